"""The history's change points in words and as JSON: one line per change."""
from __future__ import annotations

from typing import Any

from ..figures.amounts import count_text
from ..figures.history_series import Found
from .words import change_text


def size_text(f: Found) -> str:
    c = f.change
    if f.series.kind == "count":
        text = f"{100 * c.size:+.3f} %"
        return text + (f" [{100 * c.low:+.3f} %, {100 * c.high:+.3f} %]" if c.low != c.high else "")
    return change_text({"median": 1 + c.size, "low": 1 + c.low, "high": 1 + c.high})


def direction(f: Found) -> str:
    if f.series.kind == "count":
        return "more work" if f.worse else "less work"
    return "slower" if f.worse else "faster"


def line(f: Found) -> str:
    c = f.change
    significance = f", p = {c.p:.2g}" if c.p is not None else ""
    return (f"{f.series.title} [{f.series.context}]: {short(c.before)} -> {short(c.after)}: {size_text(f)} "
            f"({direction(f)}{significance})")


def short(commit: str) -> str:
    """A commit as git's short form names it, keeping what follows it (+changes)."""
    head, plus, rest = commit.partition("+")
    return (head[:12] if len(head) == 40 and all(ch in "0123456789abcdef" for ch in head) else head) + plus + rest


def text(found: list[Found], series: int, points: int, new: list[Found], since: str | None) -> str:
    head = (f"{count_text(len(found), 'change point')} in {series} series "
            f"({count_text(points, 'point')})")
    if since is not None:
        worse_new = [f for f in new if f.worse]
        head += f"; {count_text(len(worse_new), 'regression')} new since {short(since)}"
    lines = [head] + [("NEW " if f in new else "    ") + line(f) for f in found]
    return "\n".join(lines)


def record(found: list[Found], new: list[Found], thresholds: dict[str, float]) -> dict[str, Any]:
    return {"thresholds_pct": {k: 100 * v for k, v in thresholds.items()},
            "changes": [{"series": f.series.key, "kind": f.series.kind, "figure": f.series.figure,
                         "config": f.series.config, "mode": f.series.mode, "context": f.series.context,
                         "before": f.change.before, "after": f.change.after, "size_pct": 100 * f.change.size,
                         "low_pct": 100 * f.change.low, "high_pct": 100 * f.change.high, "p": f.change.p,
                         "worse": f.worse, "new": f in new} for f in found]}
