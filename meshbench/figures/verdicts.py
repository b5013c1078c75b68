"""The one rule of every verdict, and the gate's sequential rule.

Every comparison ends in one of three verdicts about a slowdown of the
threshold T or more (a rate ratio new / old, higher is faster; a count's
change, more work is slower):
  slower       the interval lies beyond a slowdown of T: the whole of it below 1 - T
  not slower   the interval excludes a slowdown as large as T: the whole of it above 1 - T
  cannot tell  it straddles 1 - T, or there is no interval (too few runs)
Between two sessions the machine's drift D widens the interval both ways, so
slower needs high + D < 1 - T and not slower low - D > 1 - T. A count has no
interval: it is exact, so slower is a change beyond T and not slower the rest.
Each verdict comes with the smallest slowdown the figure could have shown:
T plus the interval's upper half-width plus the drift.
"""
from __future__ import annotations

from ..errors import verdict_status
from .intervals import Estimate

SLOWER, NOT_SLOWER, CANNOT_TELL = "slower", "not slower", "cannot tell"
# The slowdowns the verdicts are about when no gate says: of a rate, and of a count.
DEFAULT_THRESHOLD = 0.02
COUNT_THRESHOLD = 0.005
# Words for a pair's difference either way, in the sentences of a session.
FASTER, ALIKE = "faster", "alike"


def verdict(ratio: Estimate, threshold: float, drift: float = 0.0) -> str:
    if not ratio.has_interval:
        return CANNOT_TELL
    assert ratio.low is not None and ratio.high is not None
    if ratio.high + drift < 1 - threshold:
        return SLOWER
    if ratio.low - drift > 1 - threshold:
        return NOT_SLOWER
    return CANNOT_TELL


def gate_status(could_not_run: bool, gate: str | None, cannot_tell_passes: bool = False) -> int:
    """A command's exit status from its gate's verdict (None: no gate): the one rule of run, count and report."""
    return verdict_status(could_not_run, gate == SLOWER, gate is not None and gate != NOT_SLOWER, cannot_tell_passes)


def detectable(ratio: Estimate, threshold: float, drift: float = 0.0) -> float | None:
    """The smallest slowdown, as a share of the rate, that a ratio measured this precisely would call slower."""
    if not ratio.has_interval:
        return None
    assert ratio.high is not None
    return threshold + max(0.0, ratio.high - ratio.median) + drift


def count_verdict(change: float, threshold: float) -> str:
    """A count's change (more work is slower) against the threshold: exact, so never cannot tell."""
    return SLOWER if change > threshold else NOT_SLOWER


def difference(ratio: Estimate, threshold: float) -> str:
    """How two configurations of one session differ, for its sentences: faster or
    slower when the interval excludes no change and a change within ±T; alike
    when it lies within ±T; cannot tell otherwise."""
    if not ratio.has_interval:
        return CANNOT_TELL
    assert ratio.low is not None and ratio.high is not None
    if 1 - threshold < ratio.low and ratio.high < 1 + threshold:
        return ALIKE
    if ratio.low > 1:
        return FASTER
    if ratio.high < 1:
        return SLOWER
    return CANNOT_TELL
