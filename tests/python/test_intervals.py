"""The intervals, the ratios and the verdicts, on samples whose answer is known."""
import math
import random

import pytest

from meshbench.figures import intervals as st


@pytest.mark.parametrize("n, rank", [(5, None), (6, 1), (8, 1), (9, 2), (10, 2), (12, 3), (20, 6), (30, 10)])
def test_the_interval_takes_the_largest_rank_with_95_percent_coverage(n, rank):
    assert st.median_rank(n) == rank


def exact_coverage(n: int) -> float:
    k = st.median_rank(n)
    return 1 - 2 * sum(math.comb(n, i) for i in range(k)) / 2**n


@pytest.mark.parametrize("n", [6, 9, 15, 30])
def test_the_median_interval_covers_a_known_median_as_often_as_it_claims(n):
    # Skewed run times, as on a shared machine: a lognormal with median 100.
    rng = random.Random(n)
    trials = 3000
    hits = 0
    for _ in range(trials):
        sample = [100 * math.exp(rng.gauss(0, 0.3)) for _ in range(n)]
        e = st.estimate(sample)
        hits += e.low <= 100 <= e.high
    assert exact_coverage(n) >= 0.95
    assert abs(hits / trials - exact_coverage(n)) < 0.015


def test_too_few_runs_give_a_median_without_an_interval():
    e = st.estimate([3.0, 1.0, 2.0])
    assert (e.median, e.low, e.high, e.runs) == (2.0, None, None, 3)
    assert e.relative_half_width() == math.inf
    assert not st.precise_enough(e, 0.5)


def test_the_stop_rule_compares_the_wider_side_with_the_median():
    e = st.estimate([96, 99, 100, 100, 101, 103])  # interval [96, 103] around 100
    assert e.relative_half_width() == pytest.approx(0.04)
    assert st.precise_enough(e, 0.04) and not st.precise_enough(e, 0.039)


def test_paired_ratios_cancel_drift_that_hits_both_sides():
    drift = [1.0, 0.6, 1.3, 0.8, 1.1, 0.7, 1.2]
    old = [1000 * d for d in drift]
    new = [1100 * d for d in drift]
    e = st.paired_ratio(new, old)
    assert e.median == pytest.approx(1.1) and e.low == pytest.approx(1.1) and e.high == pytest.approx(1.1)
    with pytest.raises(ValueError):
        st.paired_ratio([1.0], [1.0, 2.0])


# Unequal run counts too: each side resampled at its own size, or the interval is too narrow
# when the old side has fewer runs (coverage about 80 %) and too wide when it has more (100 %).
@pytest.mark.parametrize("new_runs, old_runs", [(10, 10), (30, 6), (6, 30)])
@pytest.mark.parametrize("bootstrap, truth", [(st.bootstrap_ratio, 0.8), (st.bootstrap_difference, -200)])
def test_the_bootstrap_covers_a_known_ratio_and_difference(bootstrap, truth, new_runs, old_runs):
    rng = random.Random(7)
    trials, hits = 200, 0
    for _ in range(trials):
        old = [1000 * math.exp(rng.gauss(0, 0.05)) for _ in range(old_runs)]
        new = [800 * math.exp(rng.gauss(0, 0.05)) for _ in range(new_runs)]
        e = bootstrap(new, old, resamples=1000, seed=rng.randrange(1 << 30))
        hits += e.low <= truth <= e.high
    assert 0.9 <= hits / trials <= 0.99


def test_the_bootstrap_interval_for_a_fixed_sample_and_seed():
    # Pinned ends: a 90 % interval ([0.8870, 0.9144]) or another resampling would move them.
    old = [1000, 1020, 990, 1010, 980, 1005, 995, 1015]
    new = [900, 910, 880, 905, 895, 920, 890, 915]
    e = st.bootstrap_ratio(new, old, seed=1)
    assert e.median == pytest.approx(902.5 / 1002.5, rel=1e-12)
    assert (e.low, e.high) == (pytest.approx(0.8842364532019704, rel=1e-12), pytest.approx(0.9168765743073047, rel=1e-12))
    assert e.runs == 8


def test_percentiles_interpolate_between_ranks():
    values = list(range(1, 101))
    assert st.percentile(values, 50) == pytest.approx(50.5)
    assert st.percentile(values, 99) == pytest.approx(99.01)
    assert st.percentile([5.0], 99) == 5.0


# Rounds around 0 whose median absolute deviation is 1: a robust sd of 1.4826, and the guard's edge
# at HEAVY_TAIL_SDS (4) of them, 5.9304 from the median.
AROUND = [-1.0, -1.0, -1.0, 0.0, 1.0, 1.0]
EDGE = st.HEAVY_TAIL_SDS * 1.4826


@pytest.mark.parametrize("rounds, heavy", [
    (AROUND + [EDGE], False),  # at the edge: not beyond it
    (AROUND + [5.93], False),
    (AROUND + [5.931], True),
    ([-v for v in AROUND] + [-5.931], True),  # either tail
    (AROUND + [4.5], False),  # beyond 4 median absolute deviations, within 4 robust sds
    ([0.01] * 7, False),  # all alike: a mean is as good as any
    ([0.01] * 6 + [0.0100001], True),  # all but one alike: no spread to judge the one by
    ([0.01] * 3 + [0.015] + [0.02] * 3, False),  # few values, but spread evenly about the median
])
def test_the_heavy_tail_guard_fires_beyond_four_robust_sds_and_on_rounds_all_but_a_few_alike(rounds, heavy):
    assert st.heavy_tailed(rounds) is heavy
