"""Two result folders, figure by figure: each change with its interval and a verdict."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from . import reporting, intervals
from .session import Session


def compare(old_folder: Path, new_folder: Path, threshold: float) -> dict[str, Any]:
    old, new = Session.resume(old_folder), Session.resume(new_folder)
    old_configs = {c.name: c for c in old.options.configs}
    rows = []
    for config in new.options.configs:
        if config.name not in old_configs:
            continue
        old_runs = reporting.counted(old.runs, old_configs[config.name])
        new_runs = reporting.counted(new.runs, config)
        for mode in reporting.modes_seen(new_runs):
            for figure, values in (("fps", reporting.fps_values), ("like_work_fps", reporting.like_work_values)):
                a, b = values(old_runs, mode), values(new_runs, mode)
                if not a or not b:
                    continue
                ratio = intervals.bootstrap_ratio(b, a)
                rows.append({"config": config.name, "mode": mode, "figure": figure,
                             "old": intervals.median(a), "new": intervals.median(b),
                             "ratio": ratio, "verdict": intervals.verdict(ratio, threshold)})
    return {"threshold": threshold, "rows": rows, "slower": [r for r in rows if r["verdict"] == intervals.SLOWER]}


def text(result: dict[str, Any]) -> str:
    lines = [f"{'configuration':<28} {'mode':<22} {'figure':<14} {'old':>9} {'new':>9}  change [95 % CI]  verdict"]
    for r in result["rows"]:
        e: intervals.Estimate = r["ratio"]
        change = f"{100 * (e.median - 1):+6.1f} %"
        if e.has_interval:
            assert e.low is not None and e.high is not None
            change += f" [{100 * (e.low - 1):+.1f}, {100 * (e.high - 1):+.1f}]"
        lines.append(f"{r['config']:<28} {r['mode']:<22} {r['figure']:<14} {r['old']:>9.1f} {r['new']:>9.1f}  "
                     f"{change}  {r['verdict']}")
    if not result["rows"]:
        lines.append("(no figure in common)")
    n = len(result["slower"])
    lines.append(f"\n{n} figure{'s' if n != 1 else ''} slower beyond the {100 * result['threshold']:g} % threshold"
                 if n else f"\nnothing slower beyond the {100 * result['threshold']:g} % threshold")
    return "\n".join(lines)
