"""Which figures are set against which: configurations that differ in one
setting, the earlier against the later, and their runs paired by round, so
that whatever the machine did in a round hit both alike."""
from __future__ import annotations

from typing import Iterable, Sequence, TypeVar

from .configs import AXES, Config
from .runs import RunResult

T = TypeVar("T")


def differs_in_one_axis(a: Config, b: Config) -> str | None:
    """The one setting two configurations differ in, or None (alike, or several)."""
    diffs = [axis for axis in AXES if getattr(a, axis) != getattr(b, axis)]
    return diffs[0] if len(diffs) == 1 else None


def one_setting_pairs(items: Sequence[T], config_of=lambda item: item) -> list[tuple[T, T, str]]:
    """Every pair of items whose configurations differ in one setting: (earlier,
    later, the setting), in the order given. `config_of` gives an item's
    configuration, or None for an item that has none (it pairs with nothing)."""
    known = [config_of(item) for item in items]
    out = []
    for i, base in enumerate(items):
        for j in range(i + 1, len(items)):
            if known[i] is None or known[j] is None:
                continue
            axis = differs_in_one_axis(known[i], known[j])
            if axis is not None:
                out.append((base, items[j], axis))
    return out


def counted(runs: Iterable[RunResult], config: Config) -> list[RunResult]:
    """A configuration's runs that count: finished well, and not a warm-up."""
    return [r for r in runs if r.config == config.name and r.ok and not r.warmup]


def by_round(base: Iterable[RunResult], other: Iterable[RunResult]) -> list[tuple[RunResult, RunResult]]:
    """The runs of two configurations made in the same rounds: (base's, other's), round by round."""
    base_runs = {r.round: r for r in base}
    other_runs = {r.round: r for r in other}
    return [(base_runs[k], other_runs[k]) for k in sorted(set(base_runs) & set(other_runs))]
