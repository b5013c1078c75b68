"""The figures of runs that come with an interval, by mode, in one table: each
figure's name (its key in summary.json's modes, results.csv's figure column and
bencher.json's measures), the report's heading, its unit, which way is better,
whether the stop rule waits for its interval, and where its per-run values
come from. A new figure is one entry here (and its values' function)."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

from . import recording
from .records import FigureName
from .runs import RunResult


def fps_values(runs: list[RunResult], mode: str) -> list[float]:
    return [r.rates[mode] for r in runs if mode in r.rates]


def like_work_values(runs: list[RunResult], mode: str) -> list[float]:
    values = []
    for r in runs:
        for m in r.mode_frames():
            if m.name == mode and m.like_work_rate is not None:
                values.append(m.like_work_rate)
    return values


@dataclass(frozen=True)
class Figure:
    name: FigureName
    heading: str  # the report's column
    unit: str
    higher_is_better: bool  # a rate; False: a time, where smaller is faster
    stop_rule: bool  # the session goes on until its interval is within --precision
    values: Callable[[list[RunResult], str], list[float]]  # one value per run of a mode


FIGURES: tuple[Figure, ...] = (
    Figure("fps", "FPS (program) [95 % CI]", "frames/s", True, True, fps_values),
    Figure("like_work_fps", "like-work FPS [95 % CI]", "frames/s", True, True, like_work_values),
)
BY_NAME = {f.name: f for f in FIGURES}


def figures(runs: list[RunResult], mode: str) -> dict[FigureName, list[float]]:
    """Every figure of a mode that is reported with an interval, by name, with its runs' values."""
    return {f.name: values for f in FIGURES if (values := f.values(runs, mode))}


def primary_values(runs: list[RunResult], mode: str) -> list[float]:
    """The figure the stop rule watches: the program's own rate, or the recorder's when the run is too short."""
    return fps_values(runs, mode) or like_work_values(runs, mode)


def modes_seen(runs: list[RunResult]) -> list[str]:
    seen: set[str] = set()
    for r in runs:
        seen.update(r.rates)
        seen.update(m.name for m in r.mode_frames())
    return [m for m in recording.MODE_NAMES if m in seen]
