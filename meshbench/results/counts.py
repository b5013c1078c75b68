"""A count folder: meta.json, count.json (every configuration's counts),
count.csv and callgrind's raw files in raw/ (count.md, report.html and the
chart are the reports' own)."""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path
from typing import Any

from ..errors import BadResults
from ..figures.counts import FIGURES
from ..figures.records import CountResult, Counts
from . import formats
from .files import atomic_write, check_fields

COUNT_FIELDS: dict[str, Any] = {"format": str, "command": list, "machine": dict, "provenance": dict, "valgrind": str,
                                "window": list, "window_text": str, "cache_sim": bool, "results": list,
                                "gate": dict,  # the gate's verdicts, with count --fail-if-slower
                                "setup": dict,  # not in folders from before setups were recorded
                                "modes": list}  # with count --modes: the modes counted
COUNT_REQUIRED = ("format", "command", "machine", "valgrind", "window", "window_text", "cache_sim", "results")

RESULT_FIELDS: dict[str, Any] = {"config": str, "settings": dict, "fault": (str, type(None)), "binary": str,
                                 "binary_sha256": str, "server": (str, type(None)), "modes": list, "raw": str,
                                 "seconds": (int, float)}

MODE_FIELDS: dict[str, Any] = {"mode": str, "first_frame": int, "granted": dict, "frames": int,
                               "instructions": (int, float), "estimated_cycles": (int, float),
                               "l1_misses": (int, float), "ll_misses": (int, float), "syscalls": (int, float),
                               "syscall_ms": (int, float), "groups": dict,
                               "top_functions": list}


def load(folder: Path) -> Counts:
    """A count folder's counts, every field checked: a damaged or edited file is named, not half read."""
    path = folder / "count.json"
    try:
        data = json.loads(path.read_text())
    except FileNotFoundError:
        raise BadResults(f"{folder} is not a count folder (no count.json)") from None
    except (OSError, ValueError) as error:
        raise BadResults(f"{path} is unreadable: {error}") from None
    if not isinstance(data, dict) or data.get("format") != formats.COUNT:
        raise BadResults(f"{path} is not in the format {formats.COUNT!r}")
    check_fields(data, COUNT_FIELDS, str(path), required=COUNT_REQUIRED)
    for r in data["results"]:
        check_fields(r, RESULT_FIELDS, str(path), required=("config", "fault", "modes"))
        for m in r["modes"]:
            where = f"{path}: {r['config']}"
            check_fields(m, MODE_FIELDS, where, required=("mode", "instructions", "groups"))
            for group, figures in m["groups"].items():
                check_fields(figures, {f: (int, float) for f in FIGURES}, f"{where} {group}",
                             required=("instructions",))
    return data


def is_count_folder(folder: Path) -> bool:
    return (folder / "count.json").exists()


def write(folder: Path, meta: dict[str, Any], results: list[CountResult]) -> Counts:
    """meta.json, count.json and count.csv of everything counted so far; the counts as one record."""
    data = {"format": formats.COUNT, **meta, "results": results}
    atomic_write(folder / "meta.json", json.dumps({"format": formats.COUNT, **meta}, indent=1))
    atomic_write(folder / "count.json", json.dumps(data, indent=1))
    atomic_write(folder / "count.csv", csv_text(results))
    return data

FILES = ("meta.json", "count.json", "count.csv")


def csv_text(results: list[CountResult]) -> str:
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["config", "mode", "group", "figure", "per_frame"])
    for r in results:
        for m in r["modes"]:
            for figure in FIGURES:
                if figure in m:
                    w.writerow([r["config"], m["mode"], "all", figure, repr(m[figure])])
            for g, f in m["groups"].items():
                for figure in FIGURES:
                    if figure in f:
                        w.writerow([r["config"], m["mode"], g, figure, repr(f[figure])])
    return out.getvalue()
