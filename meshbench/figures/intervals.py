"""Intervals and the stop rule.

Every figure is a median over runs. Its 95 % confidence interval is the
distribution-free interval of a median from order statistics: with n runs
sorted, [x(k), x(n-k+1)], k the largest rank for which a Binomial(n, 1/2)
count below k has probability at most 2.5 %. Its coverage is at least 95 %
whatever the distribution of the runs, which matters on a shared machine where
run times are skewed and sometimes bimodal. It needs at least 6 runs; with
fewer there is no 95 % interval and the figure has none.

Between two configurations measured in the same rounds the runs are paired:
the ratio of each round's values, so that drift hits both alike, summarised
by the same median interval. Between two result sets (compare) the runs are
not paired: the ratio of the medians with a percentile bootstrap interval.
"""
from __future__ import annotations

import math
import random
import statistics
from dataclasses import dataclass
from typing import Sequence

from .records import Interval

CONFIDENCE = 0.95
MIN_RUNS_FOR_INTERVAL = 6


@dataclass(frozen=True)
class Estimate:
    median: float
    low: float | None  # the interval's ends, None when there are too few runs
    high: float | None
    runs: int

    @property
    def has_interval(self) -> bool:
        return self.low is not None and self.high is not None

    def relative_half_width(self) -> float:
        """The larger distance from the median to an end of the interval, as a fraction of the median."""
        if not self.has_interval or self.median == 0:
            return math.inf
        assert self.low is not None and self.high is not None
        return max(self.median - self.low, self.high - self.median) / abs(self.median)


def estimate_json(e: Estimate | None, values: Sequence[float] | None = None) -> Interval | None:
    """An estimate as the result files hold it, with the runs' extremes when given."""
    if e is None:
        return None
    out: Interval = {"median": e.median, "low": e.low, "high": e.high, "runs": e.runs}
    if values:
        out["min"], out["max"] = min(values), max(values)
    out["half_width_pct"] = None if not e.has_interval else 100 * e.relative_half_width()
    return out


def median(values: Sequence[float]) -> float:
    if not values:
        raise ValueError("median of no values")
    return statistics.median(values)


def _binomial_cdf_half(n: int, k: int) -> float:
    """P(X <= k) for X ~ Binomial(n, 1/2)."""
    return sum(math.comb(n, i) for i in range(0, k + 1)) / 2**n


def median_rank(n: int, confidence: float = CONFIDENCE) -> int | None:
    """The 1-based rank k of the interval's lower end, or None when n runs cannot give one."""
    tail = (1 - confidence) / 2
    best = None
    for k in range(1, n // 2 + 1):
        if _binomial_cdf_half(n, k - 1) <= tail:
            best = k
        else:
            break
    return best


def estimate(values: Sequence[float], confidence: float = CONFIDENCE) -> Estimate:
    ordered = sorted(values)
    n = len(ordered)
    k = median_rank(n, confidence)
    if k is None:
        return Estimate(median(ordered), None, None, n)
    return Estimate(median(ordered), ordered[k - 1], ordered[n - k], n)


def paired_ratio(numerator: Sequence[float], denominator: Sequence[float],
                 confidence: float = CONFIDENCE) -> Estimate:
    """The ratio of two figures measured in the same rounds, pair by pair."""
    if len(numerator) != len(denominator):
        raise ValueError("paired figures need the same number of rounds")
    return estimate([a / b for a, b in zip(numerator, denominator) if b], confidence)


def bootstrap_ratio(new: Sequence[float], old: Sequence[float], resamples: int = 4000,
                    seed: int = 1, confidence: float = CONFIDENCE) -> Estimate:
    """median(new) / median(old) with a percentile bootstrap interval; runs not paired."""
    if not new or not old:
        raise ValueError("a ratio needs runs on both sides")
    point = median(new) / median(old)
    if len(new) < 2 or len(old) < 2:
        return Estimate(point, None, None, min(len(new), len(old)))
    rng = random.Random(seed)
    ratios = sorted(
        median(rng.choices(new, k=len(new))) / median(rng.choices(old, k=len(old))) for _ in range(resamples))
    tail = (1 - confidence) / 2
    low = ratios[int(math.floor(tail * (resamples - 1)))]
    high = ratios[int(math.ceil((1 - tail) * (resamples - 1)))]
    return Estimate(point, low, high, min(len(new), len(old)))


def precise_enough(figure: Estimate, precision: float) -> bool:
    return figure.relative_half_width() <= precision


def percentile(values: Sequence[float], q: float) -> float:
    """The q-th percentile (0 to 100), linear between closest ranks."""
    import numpy as np  # only when figures are made: --help needs no numpy
    if not len(values):
        raise ValueError("percentile of no values")
    return float(np.percentile(values, q))
