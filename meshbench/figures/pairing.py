"""Which figures are set against which: configurations that differ in one
setting, the earlier against the later, and their runs paired by round, so
that whatever the machine did in a round hit both alike. A gate sets each
configuration against the reference value of the setting it differs in: the
value --baseline names, on the setting it is a value of, and the first value
given elsewhere (and without --baseline)."""
from __future__ import annotations

from typing import Callable, Iterable, Sequence, TypeVar

from ..errors import OptionError
from .configs import AXES, Config, pin_text
from .runs import RunResult

T = TypeVar("T")


def _own_config(item: object) -> Config | None:
    """The configuration of an item that is one: the pairings' items when no other way to it is given."""
    return item if isinstance(item, Config) else None


def differs_in_one_axis(a: Config, b: Config) -> str | None:
    """The one setting two configurations differ in, or None (alike, or several)."""
    diffs = [axis for axis in AXES if getattr(a, axis) != getattr(b, axis)]
    return diffs[0] if len(diffs) == 1 else None


def one_setting_pairs(items: Sequence[T], config_of: Callable[[T], Config | None] = _own_config
                      ) -> list[tuple[T, T, str]]:
    """Every pair of items whose configurations differ in one setting: (earlier,
    later, the setting), in the order given. `config_of` gives an item's
    configuration, or None for an item that has none (it pairs with nothing)."""
    known = [config_of(item) for item in items]
    out = []
    for i, base in enumerate(items):
        for j in range(i + 1, len(items)):
            first, second = known[i], known[j]
            if first is None or second is None:
                continue
            axis = differs_in_one_axis(first, second)
            if axis is not None:
                out.append((base, items[j], axis))
    return out


def value_names(config: Config, axis: str) -> tuple[str, ...]:
    """The words a configuration's value of a setting goes by, as its name shows it and --baseline names it."""
    if axis == "env":
        return tuple(f"{k}={v}" for k, v in config.env)
    if axis == "program":
        return tuple(n for n in dict.fromkeys((config.program_name, config.program)) if n)
    if axis == "pin":
        return (pin_text(config.pin),)
    if axis == "recorder":
        return ("recorder" if config.recorder else "no-recorder",)
    return (str(getattr(config, axis)),)


def baseline_axis(configs: Sequence[Config], baseline: str) -> str:
    """The setting --baseline names a value of: one whose values differ among the configurations."""
    varied = [axis for axis in AXES if len({getattr(c, axis) for c in configs}) > 1]
    axes = [axis for axis in varied if any(baseline in value_names(c, axis) for c in configs)]
    if len(axes) == 1:
        return axes[0]
    if axes:
        raise OptionError(f"--baseline {baseline}: it is a value of two settings ({' and '.join(axes)}); give "
                          "another name to one of them")
    values = list(dict.fromkeys(value_names(c, axis)[0] for axis in varied for c in configs if value_names(c, axis)))
    raise OptionError(f"--baseline {baseline}: no setting that varies among the configurations has this value; "
                      f"name one of {', '.join(values) or '(none: a single configuration)'}")


def gated_pairs(items: Sequence[T], config_of: Callable[[T], Config | None] = _own_config,
                baseline: str | None = None) -> list[tuple[T, T, str, bool]]:
    """Every pair of one_setting_pairs as (base, other, setting, gated): gated when one side holds the
    setting's reference value (the baseline's on the setting --baseline names a value of, the first item's
    elsewhere), which is then the base; the others as one_setting_pairs gives them."""
    known = [c for c in (config_of(item) for item in items) if c is not None]
    if not known:
        return []
    named = baseline_axis(known, baseline) if baseline is not None else None

    def reference(config: Config | None, axis: str) -> bool:
        if config is None:  # never so: one_setting_pairs pairs only items that have a configuration
            return False
        if axis == named:
            return baseline in value_names(config, axis)
        return bool(getattr(config, axis) == getattr(known[0], axis))
    out = []
    for base, other, axis in one_setting_pairs(items, config_of):
        if reference(config_of(base), axis):
            out.append((base, other, axis, True))
        elif reference(config_of(other), axis):
            out.append((other, base, axis, True))
        else:
            out.append((base, other, axis, False))
    return out


def distribution_pairs(configs: Sequence[Config], baseline: str | None) -> list[tuple[Config, Config]]:
    """Gated pairs that set one of the distribution's libraries against the other in a session that holds a
    library build too: what the first --impl value makes a gate decide without --baseline, seldom what the
    build's maintainer asks."""
    if baseline is not None or not any(c.library for c in configs):
        return []
    return [(b, o) for b, o, axis, gated in gated_pairs(configs)
            if gated and axis == "impl" and not b.library and not o.library]


def counted(runs: Iterable[RunResult], config: Config) -> list[RunResult]:
    """A configuration's runs that count: finished well, and not a warm-up."""
    return [r for r in runs if r.config == config.name and r.ok and not r.warmup]


def by_round(base: Iterable[RunResult], other: Iterable[RunResult]) -> list[tuple[RunResult, RunResult]]:
    """The runs of two configurations made in the same rounds: (base's, other's), round by round."""
    base_runs = {r.round: r for r in base}
    other_runs = {r.round: r for r in other}
    return [(base_runs[k], other_runs[k]) for k in sorted(set(base_runs) & set(other_runs))]
