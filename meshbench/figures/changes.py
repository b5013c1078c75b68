"""Change points of a series over commits.

Counts are exact (two counts of one build agree within 0.001 %), so a count's
change is a step between two neighbouring commits beyond the threshold.

Timed figures carry the machine's noise, which moves from day to day, so their
change points come from E-divisive means (Matteson and James, "A Nonparametric
Approach for Multiple Change Point Analysis of Multivariate Data", JASA 2014)
with Student's t-test for significance, as Apache Otava (formerly Hunter,
Fleming et al., "Hunter: Using Change Point Detection to Hunt for Performance
Regressions", ICPE 2023) does: the split that most separates the two sides'
distributions is a candidate, kept when the t-test between the sides is
significant (allowing for the split being the best of many), and each side
is searched again; afterwards each change point is
tested again between its neighbours and the weakest is dropped until every one
left is significant and beyond the threshold. Splits fall only between
commits. Figures are taken in logarithms (a rate's change is a ratio), and
each point's own interval is a floor under the sides' variance, so that a few
sessions that agree by chance cannot make a change the points' own
uncertainty does not allow."""
from __future__ import annotations

import math
import statistics
from dataclasses import dataclass
from typing import Sequence

from .intervals import t_cdf, t_quantile

# A candidate is the best of a segment's n - 1 possible splits, so its t-test's p
# is multiplied by n - 1 (Bonferroni) before it is held against MAX_P: Otava's
# uncorrected 0.001 called a change in 1.5 % of simulated 40-commit series with
# none, this in 0.3 %, finding as many planted steps.
MAX_P = 0.01
Z95 = 1.959964


@dataclass(frozen=True)
class Commit:
    """One commit's points of a series, in commit order."""
    commit: str
    values: tuple[float, ...]
    sds: tuple[float, ...] = ()  # each value's own standard error, in logarithms; () for exact counts


@dataclass(frozen=True)
class Change:
    before: str  # the last commit of the old level
    after: str  # the first commit of the new one
    at: int  # the index of `after` among the commits
    size: float  # the new level over the old, less 1
    low: float  # its 95 % interval
    high: float
    p: float | None = None  # the t-test's, for timed figures


def count_steps(commits: Sequence[Commit], threshold: float) -> list[Change]:
    """Steps of an exact figure between neighbouring commits, beyond the threshold; each commit's median
    is its level, and the interval spans every pair of the two commits' counts."""
    out = []
    for at in range(1, len(commits)):
        old, new = commits[at - 1], commits[at]
        size = statistics.median(new.values) / statistics.median(old.values) - 1
        if abs(size) > threshold:
            ratios = [b / a - 1 for a in old.values for b in new.values]
            out.append(Change(old.commit, new.commit, at, size, min(ratios), max(ratios)))
    return out


def _fenwick_pair_sums(values: Sequence[float]) -> list[float]:
    """W[k]: the sum of |x_i - x_j| over pairs i < j < k, for k = 0..n, in O(n log n)."""
    order = sorted(range(len(values)), key=values.__getitem__)
    rank = [0] * len(values)
    for r, i in enumerate(order):
        rank[i] = r + 1
    size = len(values)
    counts, sums = [0] * (size + 1), [0.0] * (size + 1)
    out, total, seen_sum = [0.0], 0.0, 0.0
    for k, x in enumerate(values):
        below_count, below_sum, r = 0, 0.0, rank[k]
        while r > 0:
            below_count += counts[r]
            below_sum += sums[r]
            r -= r & -r
        above_count, above_sum = k - below_count, seen_sum - below_sum
        total += x * below_count - below_sum + above_sum - x * above_count
        out.append(total)
        r = rank[k]
        while r <= size:
            counts[r] += 1
            sums[r] += x
            r += r & -r
        seen_sum += x
    return out


def _divergences(values: Sequence[float]) -> list[float]:
    """E-divisive's statistic Q for a split before each index 1..n-1 (alpha = 1)."""
    n = len(values)
    left = _fenwick_pair_sums(values)
    right = _fenwick_pair_sums(values[::-1])[::-1]  # right[k]: pairs within values[k:]
    total = left[n]
    out = []
    for tau in range(1, n):
        m = n - tau
        cross = total - left[tau] - right[tau]
        within_left = left[tau] / (tau * (tau - 1) / 2) if tau > 1 else 0.0
        within_right = right[tau] / (m * (m - 1) / 2) if m > 1 else 0.0
        out.append(tau * m / n * (2 * cross / (tau * m) - within_left - within_right))
    return out


@dataclass(frozen=True)
class _Test:
    p: float
    size: float
    low: float
    high: float


def _t_test(old: Sequence[Commit], new: Sequence[Commit]) -> _Test | None:
    """Student's t-test between two sides' log values, the pooled variance floored by the points' own."""
    a = [v for c in old for v in c.values]
    b = [v for c in new for v in c.values]
    df = len(a) + len(b) - 2
    if df < 1:
        return None
    mean_a, mean_b = statistics.fmean(a), statistics.fmean(b)
    squares = sum((v - mean_a) ** 2 for v in a) + sum((v - mean_b) ** 2 for v in b)
    own = [s * s for c in (*old, *new) for s in c.sds]
    variance = max(squares / df, statistics.fmean(own) if own else 0.0)
    diff = mean_b - mean_a
    se = math.sqrt(variance * (1 / len(a) + 1 / len(b)))
    if se == 0:
        return _Test(0.0 if diff else 1.0, math.expm1(diff), math.expm1(diff), math.expm1(diff))
    p = 2 * (1 - t_cdf(abs(diff) / se, df))
    reach = t_quantile(0.975, df) * se
    return _Test(p, math.expm1(diff), math.expm1(diff - reach), math.expm1(diff + reach))


def _best_split(commits: Sequence[Commit]) -> int | None:
    """The commit index where E-divisive's statistic is largest, splitting only between commits."""
    if len(commits) < 2:
        return None
    flat = [v for c in commits for v in c.values]
    q = _divergences(flat)
    best, best_q, edge = None, -math.inf, 0
    for at in range(1, len(commits)):
        edge += len(commits[at - 1].values)
        if q[edge - 1] > best_q:
            best, best_q = at, q[edge - 1]
    return best


def _segment(commits: Sequence[Commit], start: int, max_p: float, found: set[int]) -> None:
    at = _best_split(commits)
    if at is None:
        return
    test = _t_test(commits[:at], commits[at:])
    if test is None or test.p * (len(commits) - 1) >= max_p:  # the best of len - 1 splits
        return
    found.add(start + at)
    _segment(commits[:at], start, max_p, found)
    _segment(commits[at:], start + at, max_p, found)


def _tested(commits: Sequence[Commit], points: list[int]) -> list[_Test | None]:
    edges = [0, *points, len(commits)]
    return [_t_test(commits[edges[i - 1]:edges[i]], commits[edges[i]:edges[i + 1]]) for i in range(1, len(edges) - 1)]


def timed_changes(commits: Sequence[Commit], threshold: float, max_p: float = MAX_P) -> list[Change]:
    """Change points of a noisy figure (values and sds in logarithms): significant at max_p between their
    neighbouring change points, and beyond the threshold."""
    found: set[int] = set()
    _segment(commits, 0, max_p, found)
    points = sorted(found)
    while points:
        tests = _tested(commits, points)
        def strength(i: int) -> tuple[bool, float]:
            t = tests[i]
            return (t is not None and t.p < max_p and abs(t.size) >= threshold, abs(t.size) if t else 0.0)
        weakest = min(range(len(points)), key=strength)
        test = tests[weakest]
        if test is not None and test.p < max_p and abs(test.size) >= threshold:
            break
        points.pop(weakest)
    return [Change(commits[at - 1].commit, commits[at].commit, at, t.size, t.low, t.high, t.p)
            for at, t in zip(points, _tested(commits, points)) if t is not None]


def log_sd(low: float | None, high: float | None) -> float:
    """A point's standard error in logarithms, from its 95 % interval; 0 where it has none."""
    if not low or not high or low <= 0 or high <= 0:
        return 0.0
    return (math.log(high) - math.log(low)) / (2 * Z95)
