"""Bencher's Metric Format (benchmark -> measure -> value, lower_value,
upper_value), its one writer: a session's or a count's bencher.json, so that a
results service that reads it (bencher run --adapter json) keeps the history
across commits, and the history's own series as a report per commit (the file
names sort in commit order), for `bencher run --file`. A benchmark is a
configuration and a mode; a timed figure has its 95 % interval as its bounds, a
count has none (it is exact)."""
from __future__ import annotations

import json
import math
import statistics
from pathlib import Path
from typing import Any

from ..figures import pacing
from ..figures.counts import FIGURES
from ..figures.frame_parts import PARTS
from ..figures.history_series import Point, by_commit
from ..figures.records import Counts, Summary
from ..figures.values import FIGURES as RUN_FIGURES
from .files import atomic_write
from .folders import own_folder

Report = dict[str, dict[str, dict[str, float]]]  # benchmark -> measure -> value and bounds


def _metric(value: float, low: float | None = None, high: float | None = None) -> dict[str, float]:
    out = {"value": value}
    if low is not None and high is not None and math.isfinite(low) and math.isfinite(high):
        out.update(lower_value=low, upper_value=high)
    return out


def _finite(measures: dict[str, dict[str, float]]) -> dict[str, dict[str, float]]:
    """The measures with a finite value: JSON has no NaN or infinity, and Bencher keeps no such figure."""
    return {name: m for name, m in measures.items() if math.isfinite(m["value"])}


def session_metrics(summary: Summary) -> dict[str, dict[str, Any]]:
    out: dict[str, dict[str, Any]] = {}
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            measures: dict[str, dict[str, float]] = {}
            for figure in (f.name for f in RUN_FIGURES):
                e = m.get(figure)
                if e:
                    measures[figure] = _metric(e["median"], e.get("low"), e.get("high"))
            if m["frame_time"]:
                measures["frame_time_median_ms"] = _metric(m["frame_time"]["median_ms"])
                if m["frame_time"]["p99_ms"] is not None:  # None: too few frames beyond it
                    measures["frame_time_p99_ms"] = _metric(m["frame_time"]["p99_ms"])
            parts = m.get("parts")
            if parts:
                for part in PARTS:
                    e = parts[part]
                    measures[part] = _metric(e["median"], e.get("low"), e.get("high"))
            for name, paced in pacing.flat(m.get("pacing")):
                measures[name] = _metric(paced["median"], paced.get("low"), paced.get("high"))
            out[f"{c['name']} {mode}"] = _finite(measures)
    return out


def count_metrics(data: Counts) -> dict[str, dict[str, Any]]:
    return {f"{r['config']} {m['mode']}": _finite({f"{figure}_per_frame": _metric(m[figure]) for figure in FIGURES
                                                   if figure in m})
            for r in data["results"] if not r.get("fault") for m in r["modes"]}


def history_reports(points: list[Point]) -> list[tuple[str, Report]]:
    """One report per commit, in commit order: each series' median at that commit (the interval's ends the
    medians of its points' ends, where every point has both)."""
    out = []
    for label, group in by_commit(points):
        report: Report = {}
        for series in sorted({p.series for p in group}, key=lambda s: s.key):
            mine = [p for p in group if p.series == series]
            lows = [p.low for p in mine if p.low is not None]
            highs = [p.high for p in mine if p.high is not None]
            ends = (statistics.median(lows), statistics.median(highs)) if len(lows) == len(highs) == len(mine) \
                else (None, None)
            report.setdefault(f"{series.config} {series.mode} [{series.context}]", {})[series.figure] = \
                _metric(statistics.median(p.value for p in mine), *ends)
        out.append((label, report))
    return out


def _write(path: Path, report: dict[str, dict[str, Any]]) -> Path:
    return atomic_write(path, json.dumps(report, indent=1, allow_nan=False))


def write_session(folder: Path, summary: Summary) -> Path:
    return _write(folder / "bencher.json", session_metrics(summary))


def write_counts(folder: Path, data: Counts) -> Path:
    return _write(folder / "bencher.json", count_metrics(data))


def write_history(points: list[Point], folder: Path) -> list[Path]:
    own_folder(folder)
    return [_write(folder / (f"{i + 1:04d}-" + "".join(c if c.isalnum() or c in "-_." else "_" for c in label[:40])
                             + ".json"), report)
            for i, (label, report) in enumerate(history_reports(points))]
