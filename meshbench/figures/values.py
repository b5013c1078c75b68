"""The figures of runs that come with an interval, by mode: the program's own
rate, and the recorder's like-work rate."""
from __future__ import annotations

from . import recording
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


def figures(runs: list[RunResult], mode: str) -> dict[str, list[float]]:
    """Every figure of a mode that is reported with an interval, by name, with its runs' values."""
    return {name: values for name, values in (("fps", fps_values(runs, mode)),
                                              ("like_work_fps", like_work_values(runs, mode))) if values}


def primary_values(runs: list[RunResult], mode: str) -> list[float]:
    """The figure the stop rule watches: the program's own rate, or the recorder's when the run is too short."""
    return fps_values(runs, mode) or like_work_values(runs, mode)


def modes_seen(runs: list[RunResult]) -> list[str]:
    seen: set[str] = set()
    for r in runs:
        seen.update(r.rates)
        seen.update(m.name for m in r.mode_frames())
    return [m for m in recording.MODE_NAMES if m in seen]
