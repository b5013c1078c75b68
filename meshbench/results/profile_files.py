"""A profile folder: profile.json, every configuration's shares of the samples
(profile.md, report.html and the chart are the reports' own)."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from ..figures.records import Profile
from . import formats
from .files import atomic_write


def write(folder: Path, meta: dict[str, Any], results: list[Profile]) -> Path:
    return atomic_write(folder / "profile.json", json.dumps({"format": formats.PROFILE, **meta, "results": results},
                                                            indent=1))
