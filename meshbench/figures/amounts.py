"""How many and how long, in the words every line says them, whether a run's
live line, its plan or its report: "3 rounds", "2m05s", "8 min"."""
from __future__ import annotations

import math


def count_text(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


def seconds_text(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "?"
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds}s"
    return f"{seconds // 60}m{seconds % 60:02d}s"


def minutes_text(seconds: float) -> str:
    """A longer time, as one reads it: "40 s", "8 min", "2.5 h"."""
    if not math.isfinite(seconds):
        return "?"
    if seconds < 90:
        return f"{seconds:.0f} s"
    if seconds < 5400:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"
