"""The three verdicts (slower, not slower, cannot tell), their edges, and the
gate's sequential rule: its level over many looks, and its power, on simulated
streams of rounds with a known ratio."""
import math
import random
import re

import pytest

from meshbench import errors
from meshbench.figures import gate, intervals, pairing, verdicts
from meshbench.figures.configs import cross
from meshbench.figures.intervals import Estimate
from meshbench.figures.runs import RunResult

T = 0.03


@pytest.mark.parametrize("median, low, high, drift, verdict", [
    (0.90, 0.85, 0.95, 0, verdicts.SLOWER),          # the whole interval beyond a 3 % slowdown
    (0.99, 0.98, 1.01, 0, verdicts.NOT_SLOWER),      # the interval excludes a 3 % slowdown
    (1.20, 1.10, 1.30, 0, verdicts.NOT_SLOWER),      # faster is not slower
    (0.96, 0.93, 0.99, 0, verdicts.CANNOT_TELL),     # a slowdown, but it straddles 3 %
    (0.88, 0.78, 1.22, 0, verdicts.CANNOT_TELL),     # the 18 % fixture, 10 rounds: a wide interval tells nothing
    (0.97, 0.96, 0.97, 0, verdicts.CANNOT_TELL),     # exactly at the threshold: not beyond it
    (0.98, 0.97, 0.99, 0, verdicts.CANNOT_TELL),     # its low end exactly at the threshold: not excluded
    (0.90, None, None, 0, verdicts.CANNOT_TELL),     # no interval
    (0.90, 0.85, 0.95, 0.10, verdicts.CANNOT_TELL),  # between sessions: within the machine's drift
    (0.70, 0.65, 0.75, 0.10, verdicts.SLOWER),       # beyond the drift
    (1.20, 1.15, 1.25, 0.10, verdicts.NOT_SLOWER),
])
def test_a_verdict_needs_its_whole_interval_on_one_side_of_the_threshold(median, low, high, drift, verdict):
    assert verdicts.verdict(Estimate(median, low, high, 10), T, drift) == verdict


def test_each_verdict_says_the_smallest_slowdown_it_could_have_shown():
    assert verdicts.detectable(Estimate(1.0, 0.9, 1.1, 10), T) == pytest.approx(0.13)
    assert verdicts.detectable(Estimate(1.0, 0.9, 1.1, 10), T, 0.2) == pytest.approx(0.33)
    assert verdicts.detectable(Estimate(1.0, None, None, 3), T) is None


@pytest.mark.parametrize("change, verdict", [(0.0051, verdicts.SLOWER), (0.005, verdicts.NOT_SLOWER),
                                             (-0.2, verdicts.NOT_SLOWER), (math.inf, verdicts.SLOWER)])
def test_a_count_is_exact_so_it_is_slower_only_beyond_the_threshold(change, verdict):
    assert verdicts.count_verdict(change, 0.005) == verdict


@pytest.mark.parametrize("low, high, said", [(0.99, 1.01, verdicts.ALIKE), (0.95, 1.01, verdicts.CANNOT_TELL),
                                             (1.05, 1.10, verdicts.FASTER), (0.10, 0.12, verdicts.SLOWER),
                                             (0.97, 1.01, verdicts.CANNOT_TELL)])
def test_two_configurations_ran_alike_only_when_the_interval_says_so(low, high, said):
    assert verdicts.difference(Estimate((low + high) / 2, low, high, 10), T) == said


def test_the_looks_grow_by_a_quarter_up_to_the_last_round():
    assert gate.looks(6, 30) == [10, 13, 17, 22, 28, 30]
    assert gate.looks(12, 12) == [12]
    assert gate.looks(3, 5) == [5]
    assert gate.look_confidence([10, 13, 17, 22, 28, 30]) == pytest.approx(1 - 0.05 / 6)


def stream(true_ratio: float, spread: float, rounds: int, rng: random.Random) -> list[tuple[float, float]]:
    """Paired (new, old) rates of simulated rounds: the round's drift hits both alike."""
    out = []
    for _ in range(rounds):
        old = 1000 * math.exp(rng.gauss(0, 0.3))
        out.append((old * true_ratio * math.exp(rng.gauss(0, spread)), old))
    return out


def outcomes(true_ratio: float, confirm: bool, sessions: int = 1500, spread: float = 0.08, max_runs: int = 40):
    rng = random.Random(7)
    schedule = gate.looks(6, max_runs)
    level = gate.look_confidence(schedule)
    seen = {verdicts.SLOWER: 0, verdicts.NOT_SLOWER: 0, verdicts.CANNOT_TELL: 0}
    for _ in range(sessions):
        found, _, _ = gate.gate_pair(stream(true_ratio, spread, max_runs, rng), T, schedule, level, confirm, True)
        seen[found] += 1
    return {k: v / sessions for k, v in seen.items()}


def test_repeated_looks_keep_the_false_alarms_within_the_level():
    # A slowdown exactly at the threshold is the hardest case: a gate that looked at
    # every round at 95 % would call it slower far more often than 2.5 %.
    at_threshold = outcomes(1 - T, confirm=False)
    assert at_threshold[verdicts.SLOWER] <= 0.025
    assert at_threshold[verdicts.NOT_SLOWER] <= 0.025
    assert outcomes(1 - T, confirm=True)[verdicts.SLOWER] <= 0.002
    assert outcomes(1.0, confirm=True)[verdicts.SLOWER] == 0


def test_the_gate_decides_clear_cases_and_says_cannot_tell_otherwise():
    assert outcomes(0.80, confirm=True)[verdicts.SLOWER] >= 0.95
    assert outcomes(1.0, confirm=True, spread=0.03)[verdicts.NOT_SLOWER] >= 0.95
    # A 5 % slowdown against a 3 % gate, in short sessions on a noisy machine: mostly undecided, never passed.
    short = outcomes(0.95, confirm=True, spread=0.15, max_runs=12)
    assert short[verdicts.CANNOT_TELL] >= 0.8 and short[verdicts.NOT_SLOWER] <= 0.01


def test_a_pair_still_open_is_deciding_or_confirming_until_the_rounds_end():
    rng = random.Random(3)
    schedule = gate.looks(6, 40)
    level = gate.look_confidence(schedule)
    slow = stream(0.5, 0.05, 12, rng)
    assert gate.gate_pair(slow[:9], T, schedule, level, True, False)[0] == gate.DECIDING
    found, decided, _ = gate.gate_pair(slow, T, schedule, level, True, False)
    assert (found, decided.rounds) == (gate.CONFIRMING, 10)
    found, _, confirmed = gate.gate_pair(slow + stream(0.5, 0.05, 10, rng), T, schedule, level, True, False)
    assert (found, confirmed.rounds) == (verdicts.SLOWER, 10)
    assert gate.gate_pair(slow[:10] + stream(1.0, 0.01, 10, rng), T, schedule, level, True, False)[0] == \
        verdicts.CANNOT_TELL  # fresh rounds that say not slower leave it undecided


def three_programs(rates: dict[str, float], rounds: int) -> tuple[list, list[RunResult]]:
    configs = cross(["classic"], ["dummy"], [], programs=list(rates))
    runs = [RunResult(c.name, k, False, True, None, 1.0, rates={"SWSURFACE": rates[c.program] * (1 + 0.01 * (k % 3))})
            for k in range(1, rounds + 1) for c in configs]
    return configs, runs


def test_the_gate_judges_every_program_against_the_first_alone():
    configs, runs = three_programs({"/a/old": 1000.0, "/b/new": 1000.0, "/c/other": 500.0}, 12)
    pairs = gate.gate(configs, runs, T, gate.looks(6, 12), confirm=False, finished=True)
    assert {(p.denominator, p.numerator) for p in pairs} == {(configs[0].name, configs[1].name),
                                                             (configs[0].name, configs[2].name)}
    assert {p.numerator: p.verdict for p in pairs} == {configs[1].name: verdicts.NOT_SLOWER,
                                                       configs[2].name: verdicts.SLOWER}


@pytest.mark.parametrize("baseline, against, verdicts_of", [
    (None, "old", {"new": verdicts.NOT_SLOWER, "other": verdicts.SLOWER}),  # the first value
    ("other", "other", {"old": verdicts.NOT_SLOWER, "new": verdicts.NOT_SLOWER}),
    ("new", "new", {"old": verdicts.NOT_SLOWER, "other": verdicts.SLOWER}),
])
def test_the_gate_judges_every_program_against_the_baseline_named(baseline, against, verdicts_of):
    configs, runs = three_programs({"/a/old": 1000.0, "/b/new": 1000.0, "/c/other": 500.0}, 12)
    pairs = gate.gate(configs, runs, T, gate.looks(6, 12), confirm=False, finished=True, baseline=baseline)
    named = {c.name: c.program_name for c in configs}
    assert {named[p.denominator] for p in pairs} == {against}
    assert {named[p.numerator]: p.verdict for p in pairs} == verdicts_of


def test_a_baseline_names_the_reference_of_its_own_setting_and_the_first_values_hold_elsewhere():
    configs = cross(["classic", "compat", "mine"], ["x11", "dummy"], [])
    found = {(b.name, o.name) for b, o, _, gated in pairing.gated_pairs(configs, baseline="compat") if gated}
    assert found == {("compat/x11", "classic/x11"), ("compat/x11", "mine/x11"), ("compat/dummy", "classic/dummy"),
                     ("compat/dummy", "mine/dummy"),  # the implementations against compat, driver by driver
                     ("classic/x11", "classic/dummy"), ("compat/x11", "compat/dummy"), ("mine/x11", "mine/dummy")}
    default = {(b.name, o.name) for b, o, _, gated in pairing.gated_pairs(configs) if gated}
    assert ("classic/x11", "compat/x11") in default and ("compat/x11", "mine/x11") not in default


@pytest.mark.parametrize("baseline, said", [
    ("x11", "--baseline x11: no setting that varies among the configurations has this value; name one of compat, "
            "new, classic"),  # the programs by their names, then the implementations
    ("wayland", "--baseline wayland: no setting that varies"),
    ("compat", "--baseline compat: it is a value of two settings (program and impl)"),
])
def test_a_baseline_that_names_no_setting_or_two_is_refused(baseline, said):
    configs = cross(["classic", "compat"], ["x11"], [], programs=["/a/compat", "/b/new"])
    with pytest.raises(errors.OptionError, match=re.escape(said)):
        pairing.baseline_axis(configs, baseline)


def test_a_pair_with_its_last_round_at_max_runs_is_finished():
    configs, runs = three_programs({"/a/old": 1000.0, "/b/new": 1000.0}, 10)
    for k, run in enumerate(r for r in runs if r.config == configs[1].name):
        run.rates = {"SWSURFACE": 1100.0 if k % 2 else 850.0}  # too noisy to decide in 10 rounds
    [pair] = gate.gate(configs, runs, T, gate.looks(10, 10), confirm=False, finished=False)
    assert pair.rounds == 10 and not pair.open, "no round follows --max-runs: undecided is cannot tell"


@pytest.mark.parametrize("verdicts_of_pairs, session", [
    ([], verdicts.CANNOT_TELL),  # no pair at all (a session stopped after its warm-up) decides nothing
    ([verdicts.NOT_SLOWER, verdicts.NOT_SLOWER], verdicts.NOT_SLOWER),
    ([verdicts.NOT_SLOWER, verdicts.SLOWER], verdicts.SLOWER),
    ([verdicts.NOT_SLOWER, gate.DECIDING], gate.DECIDING),
    ([verdicts.NOT_SLOWER, verdicts.CANNOT_TELL], verdicts.CANNOT_TELL),
])
def test_the_sessions_gate_verdict_is_not_slower_only_when_every_pair_is(verdicts_of_pairs, session):
    pairs = [gate.GatedPair("b", "a", "SWSURFACE", v, 10, None, None, None, None) for v in verdicts_of_pairs]
    assert gate.gate_verdict(pairs) == session


def test_an_interval_that_touches_one_is_not_faster():
    assert verdicts.difference(Estimate(1.05, 1.0, 1.1, 10), T) == verdicts.CANNOT_TELL
    assert verdicts.difference(Estimate(0.95, 0.9, 1.0, 10), T) == verdicts.CANNOT_TELL


@pytest.mark.parametrize("could_not_run, slower, cannot_tell, passes, status", [
    (True, True, True, False, errors.COULD_NOT_RUN),  # a broken build is never read as a regression
    (False, True, True, False, errors.SLOWER),
    (False, False, True, False, errors.CANNOT_TELL),
    (False, False, True, True, errors.PASSED),
    (False, True, True, True, errors.SLOWER),  # --cannot-tell pass never passes a slowdown
])
def test_one_status_for_an_outcome_in_the_order_that_keeps_a_failure_from_passing(could_not_run, slower,
                                                                                  cannot_tell, passes, status):
    assert errors.verdict_status(could_not_run, slower, cannot_tell, passes) == status


@pytest.mark.parametrize("p, df, table", [(0.975, 9, 2.2622), (0.975, 30, 2.0423), (0.995, 4, 4.6041),
                                          (0.9975, 99, 2.8713), (0.05, 19, -1.7291)])
def test_the_t_quantiles_are_the_tables(p, df, table):
    assert intervals.t_quantile(p, df) == pytest.approx(table, abs=2e-4)


def test_the_gate_interval_covers_a_mean_log_ratio_at_its_level_and_falls_back_on_heavy_tails():
    rng = random.Random(11)
    truth, covered, trials = 0.97, 0, 2000
    for _ in range(trials):
        old = [1000 * math.exp(rng.gauss(0, 0.3)) for _ in range(20)]
        new = [o * truth * math.exp(rng.gauss(0, 0.15)) for o in old]
        found = intervals.gate_ratio(new, old, 0.95)
        assert found.method == intervals.T_INTERVAL or intervals.heavy_tailed([math.log(a / b) for a, b in zip(new, old)])
        covered += found.ratio.low < truth < found.ratio.high
    assert 0.93 <= covered / trials <= 0.97
    # One wild round among steady ones: the mean would follow it, the median's interval does not.
    new, old = [1.0] * 29 + [0.2], [1.0 + 0.01 * (k % 3) for k in range(30)]
    wild = intervals.gate_ratio(new, old, 0.95)
    assert wild.method == intervals.MEDIAN_INTERVAL and wild.ratio.low > 0.97


def test_the_looks_end_where_the_time_budget_does_at_the_first_rounds_pace():
    # 10 rounds done at 2 s each, 600 s left: 300 more rounds, 310 in all.
    assert gate.budget_looks(6, 100_000, 10, 2.0, 600.0)[-1] == 310
    assert gate.budget_looks(6, 40, 10, 2.0, 600.0)[-1] == 40  # --max-runs comes first
    assert gate.budget_looks(6, 100_000, 10, 2.0, 0.0) == [10]  # a budget spent: the first look is the last
    meta = {"gate_schedule": {"looks": [10, 13, 20], "round_seconds": 2.0}}
    assert gate.schedule_of(meta, 6, 100_000) == [10, 13, 20]
    assert gate.schedule_of({}, 6, 30) == gate.looks(6, 30)


@pytest.mark.parametrize("min_runs, max_runs, done, round_seconds, left, last", [
    (6, 100_000, 10, 2.0, 599.0, 309),  # 299.5 rounds left: the half round would run past the budget
    (6, 100_000, 10, 2.0, 601.0, 310),
    (6, 100_000, 10, 2.0, -30.0, 10),  # already past it: no round more
    (6, 100_000, 3, 2.0, 10.0, 8),  # a budget that ends before the usual first look: the one look is there
    (6, 40, 50, 2.0, 600.0, 40),  # never past --max-runs, whatever was done
    (6, 40, 10, 0.0, 600.0, 40),  # no pace yet: --max-runs
])
def test_the_last_look_is_the_last_round_the_budget_holds_and_never_one_past_it(min_runs, max_runs, done,
                                                                                 round_seconds, left, last):
    schedule = gate.budget_looks(min_runs, max_runs, done, round_seconds, left)
    assert schedule[-1] == last and schedule == sorted(set(schedule))


def open_pair(mean: float, sd: float, rounds: int) -> gate.GatedPair:
    return gate.GatedPair("new", "old", "SWSURFACE", gate.DECIDING, rounds, None, None, None, None,
                          intervals.T_INTERVAL, mean, sd)


@pytest.mark.parametrize("sd, last, threshold, within", [
    (0.144, 300, 0.05, True),    # duet rounds on the development machine: 5 % in a few minutes
    (0.144, 300, 0.03, False),   # ... but not 3 %
    (0.30, 100, 0.05, False),    # a noisy stretch with few rounds left
])
def test_the_reach_says_which_thresholds_the_rounds_left_can_decide(sd, last, threshold, within):
    schedule = gate.looks(10, last)
    found = gate.reach([open_pair(0.0, sd, 20)], threshold, schedule)
    assert (found.can_decide <= threshold) == within
    assert found.can_decide <= found.can_decide_at_worst
    # The rounds it would need pass an unchanged build, simulated, about 9 times in 10.
    rng, level, passed = random.Random(5), gate.look_confidence(schedule), 0
    for _ in range(400):
        logs = [rng.gauss(0, sd) for _ in range(found.rounds_needed)]
        half = gate.half_width(len(logs), sd, level)
        passed += sum(logs) / len(logs) - half > math.log(1 - threshold)
    assert 0.8 <= passed / 400 <= 0.97


def test_a_pair_is_given_up_only_when_its_verdict_is_out_of_reach():
    schedule = gate.looks(10, 60)
    hopeless = gate.reach([open_pair(0.0, 0.25, 40)], 0.01, schedule)  # 1 % in 60 rounds of a 25 % spread
    assert not hopeless.reachable and hopeless.pair == "new against old, SWSURFACE"
    assert gate.reach([open_pair(0.0, 0.25, 10)], 0.01, schedule).reachable  # too early to give up
    assert gate.reach([open_pair(-0.3, 0.25, 40)], 0.01, schedule).reachable  # a large slowdown will be called
    assert gate.reach([open_pair(0.0, 0.25, 5)], 0.01, schedule) is None  # before the first look
