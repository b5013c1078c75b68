"""The history's series for other tools: a CSV in Apache Otava's layout (a time
column, the commit as an attribute, one column per metric, one row per test
run), and Bencher Metric Format, one report per commit (the file names sort
in commit order), for `bencher run --file`."""
from __future__ import annotations

import csv
import io
import json
import statistics
from datetime import datetime, timezone
from pathlib import Path

from ..figures.history import Point, Series, by_commit, commit_label
from .files import atomic_write
from .folders import own_folder


def metric_name(series: Series) -> str:
    return f"{series.figure} {series.config} {series.mode}"


def _time(p: Point) -> str:
    """When a row's build was committed, as Otava's time column wants it; the measurement's date without one."""
    if p.commit_time:
        return datetime.fromtimestamp(p.commit_time, timezone.utc).isoformat(timespec="seconds")
    return p.date


def otava_csv(points: list[Point]) -> str:
    metrics = sorted({metric_name(p.series) for p in points})
    rows: dict[tuple[str, ...], dict[str, str]] = {}
    for _, group in by_commit(points):
        for p in group:
            key: tuple[str, ...] = (p.date, commit_label(p))  # a session or count of a commit is a row
            if metric_name(p.series) in rows.get(key, {}):  # two builds of one commit in one session: a row each
                key += (p.subject,)
            row = rows.setdefault(key, {"time": _time(p), "commit": commit_label(p)})
            row[metric_name(p.series)] = repr(p.value)
    out = io.StringIO()
    writer = csv.DictWriter(out, ["time", "commit", *metrics], lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows.values())
    return out.getvalue()


def write_otava(path: Path, points: list[Point]) -> Path:
    own_folder(path.parent, checked=False)
    return atomic_write(path, otava_csv(points))


def bencher_reports(points: list[Point]) -> list[tuple[str, dict[str, dict[str, dict[str, float]]]]]:
    """One Bencher Metric Format report per commit, in commit order: each series' median at that commit
    (the interval's ends the medians of its points' ends)."""
    out = []
    for label, group in by_commit(points):
        report: dict[str, dict[str, dict[str, float]]] = {}
        for series in sorted({p.series for p in group}, key=lambda s: s.key):
            mine = [p for p in group if p.series == series]
            measure = {"value": statistics.median(p.value for p in mine)}
            lows = [p.low for p in mine if p.low is not None]
            highs = [p.high for p in mine if p.high is not None]
            if len(lows) == len(highs) == len(mine):  # every point has both ends
                measure.update(lower_value=statistics.median(lows), upper_value=statistics.median(highs))
            report.setdefault(f"{series.config} {series.mode} [{series.context}]", {})[series.figure] = measure
        out.append((label, report))
    return out


def write_bencher(folder: Path, points: list[Point]) -> list[Path]:
    own_folder(folder)
    written = []
    for i, (label, report) in enumerate(bencher_reports(points)):
        name = f"{i + 1:04d}-" + "".join(c if c.isalnum() or c in "-_." else "_" for c in label[:40]) + ".json"
        written.append(atomic_write(folder / name, json.dumps(report, indent=1, allow_nan=False)))
    return written


EXPORTS = {"otava": write_otava, "bencher": write_bencher}
