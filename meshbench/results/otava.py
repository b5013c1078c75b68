"""The history's series as a CSV in Apache Otava's layout: a time column, the
commit as an attribute, one column per metric, one row per test run."""
from __future__ import annotations

import csv
import io
from datetime import datetime, timezone
from pathlib import Path

from ..figures.history_series import Point, Series, by_commit, commit_label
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


def write_otava(points: list[Point], path: Path) -> list[Path]:
    own_folder(path.parent, checked=False)
    return [atomic_write(path, otava_csv(points))]
