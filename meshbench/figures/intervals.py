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

import functools
import math
import random
import statistics
from dataclasses import dataclass
from typing import Callable, Sequence, overload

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


@overload
def estimate_json(e: Estimate, values: Sequence[float] | None = None) -> Interval: ...
@overload
def estimate_json(e: Estimate | None, values: Sequence[float] | None = None) -> Interval | None: ...
def estimate_json(e: Estimate | None, values: Sequence[float] | None = None) -> Interval | None:
    """An estimate as the result files hold it, with the runs' extremes when given."""
    if e is None:
        return None
    out: Interval = {"median": e.median, "low": e.low, "high": e.high, "runs": e.runs}
    if values:
        out["min"], out["max"] = min(values), max(values)
    out["half_width_pct"] = None if not e.has_interval else 100 * e.relative_half_width()
    return out


def side_of(e: Estimate, threshold: float) -> int:
    """Which side of a threshold an estimate's whole interval lies: 1 above it, -1 below, 0 across it or
    without an interval (the verdicts' "cannot tell")."""
    if not e.has_interval:
        return 0
    assert e.low is not None and e.high is not None
    return 1 if e.low > threshold else -1 if e.high < threshold else 0


def median(values: Sequence[float]) -> float:
    if not values:
        raise ValueError("median of no values")
    return statistics.median(values)


def _binomial_cdf_half(n: int, k: int) -> float:
    """P(X <= k) for X ~ Binomial(n, 1/2)."""
    return sum(math.comb(n, i) for i in range(0, k + 1)) / (1 << n)  # 2**n, an int as n is never negative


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
    return _bootstrap(new, old, lambda a, b: a / b, resamples, seed, confidence)


def bootstrap_difference(new: Sequence[float], old: Sequence[float], resamples: int = 4000,
                         seed: int = 1, confidence: float = CONFIDENCE) -> Estimate:
    """median(new) - median(old) with a percentile bootstrap interval; runs not paired."""
    return _bootstrap(new, old, lambda a, b: a - b, resamples, seed, confidence)


def _bootstrap(new: Sequence[float], old: Sequence[float], combine: Callable[[float, float], float],
               resamples: int, seed: int, confidence: float) -> Estimate:
    if not new or not old:
        raise ValueError("a comparison needs runs on both sides")
    point = combine(median(new), median(old))
    if len(new) < 2 or len(old) < 2:
        return Estimate(point, None, None, min(len(new), len(old)))
    rng = random.Random(seed)
    values = sorted(combine(median(rng.choices(new, k=len(new))), median(rng.choices(old, k=len(old))))
                    for _ in range(resamples))
    tail = (1 - confidence) / 2
    low = values[int(math.floor(tail * (resamples - 1)))]
    high = values[int(math.ceil((1 - tail) * (resamples - 1)))]
    return Estimate(point, low, high, min(len(new), len(old)))


def precise_enough(figure: Estimate, precision: float) -> bool:
    return figure.relative_half_width() <= precision


def percentile(values: Sequence[float], q: float) -> float:
    """The q-th percentile (0 to 100), linear between closest ranks."""
    import numpy as np  # only when figures are made: --help needs no numpy
    if not len(values):
        raise ValueError("percentile of no values")
    return float(np.percentile(values, q))


# ---------------------------------------------------------------- the gate's interval
#
# The gate rests on the mean of the rounds' log ratios, with a Student t
# interval: on this machine's rounds the log ratios are close to normal (no
# outliers, a normality test passes), and a mean uses every round where a
# median's order statistics waste most of them (about 1.5 times fewer rounds
# for the same width). A mean is also what one wild round can drag, so the
# interval falls back to the distribution-free one of the median when the
# rounds' tails are heavy: when any round lies more than HEAVY_TAIL_SDS robust
# standard deviations (1.4826 × the median absolute deviation) from the
# median, which a normal sample of a few hundred rounds does about once in 40
# sessions, and costs it only a slower decision then.

HEAVY_TAIL_SDS = 4.0
T_INTERVAL, MEDIAN_INTERVAL = "t interval of the mean log ratio", "order statistics of the median ratio"


def _incomplete_beta(a: float, b: float, x: float) -> float:
    """The regularized incomplete beta function I_x(a, b), by its continued fraction (Lentz)."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    if x > (a + 1) / (a + b + 2):
        return 1 - _incomplete_beta(b, a, 1 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x)) / a
    tiny, c, d = 1e-300, 1.0, 1 - (a + b) * x / (a + 1)
    d = 1 / (d if abs(d) > tiny else tiny)
    result = d
    for m in range(1, 300):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1 + numerator * d
            d = 1 / (d if abs(d) > tiny else tiny)
            c = 1 + numerator / c
            c = c if abs(c) > tiny else tiny
            result *= c * d
        if abs(c * d - 1) < 1e-14:
            break
    return front * result


def t_cdf(t: float, df: float) -> float:
    tail = 0.5 * _incomplete_beta(df / 2, 0.5, df / (df + t * t))
    return 1 - tail if t > 0 else tail


@functools.lru_cache(maxsize=4096)  # a gate asks for the same few, look after look
def t_quantile(p: float, df: float) -> float:
    """The p quantile of Student's t with df degrees of freedom (bisection on its distribution function)."""
    if not 0 < p < 1:
        raise ValueError("a quantile needs 0 < p < 1")
    low, high = -1e3, 1e3
    for _ in range(200):
        middle = (low + high) / 2
        if t_cdf(middle, df) < p:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def chi2_quantile(p: float, df: float) -> float:
    """The p quantile of chi-square with df degrees of freedom (Wilson and Hilferty: within 1 % from 10 on)."""
    z = statistics.NormalDist().inv_cdf(p)
    return df * (1 - 2 / (9 * df) + z * math.sqrt(2 / (9 * df))) ** 3


def heavy_tailed(values: Sequence[float]) -> bool:
    middle = statistics.median(values)
    robust_sd = 1.4826 * statistics.median(abs(v - middle) for v in values)
    if robust_sd == 0:
        return len(set(values)) > 1  # all but a few alike: nothing a mean could be trusted with
    return any(abs(v - middle) > HEAVY_TAIL_SDS * robust_sd for v in values)


@dataclass(frozen=True)
class GateEstimate:
    """The ratio a gate decides on: its point and interval at the look's level, how
    it was made, and the rounds' spread (the sd of their log ratios)."""
    ratio: Estimate
    method: str  # T_INTERVAL or MEDIAN_INTERVAL
    log_sd: float | None  # None with fewer than 2 rounds


def gate_ratio(numerator: Sequence[float], denominator: Sequence[float], confidence: float) -> GateEstimate:
    """new / old over rounds paired in time: exp(mean log ratio) with a t interval at
    `confidence`, or, when the rounds' tails are heavy, the median ratio with its
    order-statistics interval."""
    if len(numerator) != len(denominator):
        raise ValueError("paired figures need the same number of rounds")
    logs = [math.log(a / b) for a, b in zip(numerator, denominator) if a > 0 and b > 0]
    n = len(logs)
    sd = statistics.stdev(logs) if n >= 2 else None
    if n >= 2 and heavy_tailed(logs):
        return GateEstimate(estimate([math.exp(x) for x in logs], confidence), MEDIAN_INTERVAL, sd)
    if n < MIN_RUNS_FOR_INTERVAL or sd is None:
        point = math.exp(statistics.fmean(logs)) if logs else math.nan
        return GateEstimate(Estimate(point, None, None, n), T_INTERVAL, sd)
    mean = statistics.fmean(logs)
    half = t_quantile(1 - (1 - confidence) / 2, n - 1) * sd / math.sqrt(n)
    return GateEstimate(Estimate(math.exp(mean), math.exp(mean - half), math.exp(mean + half), n), T_INTERVAL, sd)
