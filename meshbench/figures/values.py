"""The figures of runs that come with an interval, by mode, in one table: each
figure's name (its key in summary.json's modes, results.csv's figure column and
bencher.json's measures), the report's heading, its unit, which way is better,
whether the stop rule waits for its interval, its kind (which verdict it gets)
and where its per-run values come from. A new figure is one entry here (and its
values' function)."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

from . import costs, intervals, recording, verdicts
from .intervals import Estimate
from .records import FigureName, Interval, ModeFigures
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


def cost_values(name: str) -> Callable[[list[RunResult], str], list[float]]:
    """A figure of what a mode's frames cost besides wall time (figures.costs), one value per run."""
    def values(runs: list[RunResult], mode: str) -> list[float]:
        return [m.costs[name] for r in runs for m in r.mode_frames() if m.name == mode and name in m.costs]
    return values


# What a figure's verdicts are about: a rate or a time (slower), memory (uses more memory), or growth in
# bytes a frame (a difference, not a ratio: grows by N bytes a frame).
RATE, TIME, MEMORY, GROWTH = "rate", "time", "memory", "growth"


@dataclass(frozen=True)
class Figure:
    name: FigureName
    heading: str  # the report's column
    unit: str
    higher_is_better: bool  # a rate; False: a time, where smaller is faster
    stop_rule: bool  # the session goes on until its interval is within --precision
    values: Callable[[list[RunResult], str], list[float]]  # one value per run of a mode
    kind: str = RATE
    in_history: bool = False  # the history keeps it as a series over commits (figures.history)

    @property
    def gates(self) -> bool:
        """Its verdicts say slower or not: a speed figure (memory's are reported, never gated)."""
        return self.kind in (RATE, TIME)


def _cost(name: FigureName, heading: str, unit: str, kind: str, in_history: bool = False) -> Figure:
    return Figure(name, heading, unit, False, False, cost_values(name), kind, in_history)


FIGURES: tuple[Figure, ...] = (
    Figure("fps", "FPS (program) [95 % CI]", "frames/s", True, True, fps_values, in_history=True),
    Figure("like_work_fps", "like-work FPS [95 % CI]", "frames/s", True, True, like_work_values, in_history=True),
    _cost("wall_ms", "wall ms a frame [95 % CI]", "ms", TIME),
    _cost("cpu_ms", "program CPU ms a frame [95 % CI]", "ms", TIME, in_history=True),
    _cost("process_cpu_ms", "program CPU ms a frame, all threads [95 % CI]", "ms", TIME),
    _cost("server_cpu_ms", "X server CPU ms a frame [95 % CI]", "ms", TIME, in_history=True),
    _cost("peak_mib", "program peak MiB [95 % CI]", "MiB", MEMORY, in_history=True),
    _cost("server_peak_mib", "X server peak MiB [95 % CI]", "MiB", MEMORY, in_history=True),
    _cost("growth_bytes", "program growth, bytes a frame [95 % CI]", "bytes", GROWTH),
    _cost("server_growth_bytes", "X server growth, bytes a frame [95 % CI]", "bytes", GROWTH),
)
BY_NAME = {f.name: f for f in FIGURES}
RATE_FIGURES = tuple(f for f in FIGURES if f.kind == RATE)  # the figures table's; the rest are the costs table's
COST_FIGURES = tuple(f for f in FIGURES if f.kind != RATE)


def figures(runs: list[RunResult], mode: str) -> dict[FigureName, list[float]]:
    """Every figure of a mode that is reported with an interval, by name, with its runs' values."""
    return {f.name: values for f in FIGURES if (values := f.values(runs, mode))}


def primary_values(runs: list[RunResult], mode: str) -> list[float]:
    """The figure the stop rule watches: the first of the rate figures the runs have (the program's own rate,
    or the recorder's when the run is too short for the program's)."""
    return next((values for f in RATE_FIGURES if (values := f.values(runs, mode))), [])


def mode_rate(m: ModeFigures) -> Interval | None:
    """A mode's rate as a plot draws it, by the same rule: the first of the rate figures it has."""
    return next((e for f in RATE_FIGURES if (e := m.get(f.name))), None)


def modes_seen(runs: list[RunResult]) -> list[str]:
    """The modes the runs timed: the demo's, in their order, then a workload's measured frames."""
    seen: set[str] = set()
    for r in runs:
        seen.update(r.rates)
        seen.update(m.name for m in r.mode_frames())
    windows = [r.window.name for r in runs if r.window is not None]
    return [m for m in recording.mode_order([*recording.MODE_NAMES, *windows]) if m in seen]


USES_MORE_MEMORY, NOT_MORE_MEMORY = "uses more memory", "not more memory"
# The verdicts that leave nothing to say of a figure.
QUIET = (verdicts.NOT_SLOWER, NOT_MORE_MEMORY, costs.GROWS_LESS)


def change(figure: Figure, new: list[float], old: list[float], paired: bool) -> Estimate:
    """The new side against the old, with its interval: a ratio where higher is better (new over old for a rate,
    old over new for a time or memory), or for growth the difference new less old, in bytes a frame. `paired`:
    the values are rounds' pairs (one session), else two sessions' runs (bootstrap)."""
    if figure.kind == GROWTH:
        if paired:
            return intervals.estimate([a - b for a, b in zip(new, old)])
        return intervals.bootstrap_difference(new, old)
    top, bottom = (new, old) if figure.higher_is_better else (old, new)
    return intervals.paired_ratio(top, bottom) if paired else intervals.bootstrap_ratio(top, bottom)


def figure_verdict(figure: Figure, found: Estimate, threshold: float, drift: float = 0.0) -> str:
    """A change's verdict in the figure's own terms. Memory does not drift as a machine's speed does: its
    verdicts allow for none."""
    if figure.kind == GROWTH:
        return costs.growth_verdict(found)
    if figure.kind == MEMORY:
        said = verdicts.verdict(found, threshold)
        return {verdicts.SLOWER: USES_MORE_MEMORY, verdicts.NOT_SLOWER: NOT_MORE_MEMORY}.get(said, said)
    return verdicts.verdict(found, threshold, drift)


def verdict_words(figure: Figure, verdict: str, found: Estimate) -> str:
    """A change's verdict as a sentence says it: growth's with its bytes a frame."""
    return costs.growth_words(verdict, found.median, more=True) if figure.kind == GROWTH else verdict
