"""The gate of run --fail-if-slower looks at its pairs after a fixed schedule of
rounds: from 10 rounds on (at least --min-runs), each look a quarter more
rounds than the last, the last at the rounds the session can hold: what its
--time-budget holds at the pace of its first rounds (fixed once, at the first
look), or --max-runs when that comes first. With K looks each one's interval
is at the level 1 - 0.05 / K (Bonferroni), so that all the looks together
still call a pair slower wrongly, or not slower wrongly, at most 2.5 % of the
time each; the schedule depends on the rounds' pace alone, never on their
ratios, so the bound holds. A pair first found slower is confirmed on fresh
rounds alone, on the same schedule: a false alarm must then happen twice (p
becomes p squared); fresh rounds that say not slower leave the pair cannot tell.

From its first look on the gate also says what it can decide: with the
spread of the rounds so far, how small a threshold the last look's interval
could still tell apart, and how many rounds the gate's own threshold needs.
"""
from __future__ import annotations

import math
import statistics
from dataclasses import dataclass
from typing import Any, Sequence

from . import intervals
from .amounts import minutes_text
from .configs import Config
from .intervals import Estimate, GateEstimate
from .pairing import by_round, counted, gated_pairs
from .records import GateReach, PlannedReach
from .runs import RunResult
from .values import modes_seen, primary_values
from .verdicts import CANNOT_TELL, NOT_SLOWER, SLOWER, detectable, verdict

FIRST_LOOK = 10  # rounds: enough for an interval at the level of 25 looks
GROWTH = 1.25  # each look a quarter more rounds than the one before
FAMILY_CONFIDENCE = intervals.CONFIDENCE
DECIDING, CONFIRMING = "deciding", "confirming"  # a pair's state while rounds go on
MAX_ROUNDS = 100_000  # a gate's --max-runs unless given: its time budget ends it long before


def looks(min_runs: int, max_runs: int) -> list[int]:
    """The rounds after which the gate looks, the last at max_runs."""
    first = min(max(min_runs, FIRST_LOOK), max_runs)
    schedule = [first]
    while schedule[-1] < max_runs:
        schedule.append(min(max_runs, max(schedule[-1] + 1, math.ceil(schedule[-1] * GROWTH))))
    return schedule


def first_look(min_runs: int, max_runs: int) -> int:
    return looks(min_runs, max_runs)[0]


def budget_looks(min_runs: int, max_runs: int, done: int, round_seconds: float, seconds_left: float) -> list[int]:
    """The schedule of a session that has `done` rounds at `round_seconds` each and
    `seconds_left` of its budget: the last look at the rounds the budget holds."""
    held = done + max(0, math.floor(seconds_left / round_seconds)) if round_seconds > 0 else max_runs
    return looks(min_runs, max(min(max_runs, held), min(done, max_runs), 1))


def schedule_of(meta: dict[str, Any], min_runs: int, max_runs: int) -> list[int]:
    """A session's looks: the ones fixed at its first look, or (before it) up to --max-runs."""
    fixed = meta.get("gate_schedule")
    if isinstance(fixed, dict) and isinstance(fixed.get("looks"), list) and fixed["looks"]:
        return [int(n) for n in fixed["looks"]]
    return looks(min_runs, max_runs)


def look_confidence(schedule: Sequence[int]) -> float:
    return 1 - (1 - FAMILY_CONFIDENCE) / len(schedule)


@dataclass
class Look:
    verdict: str
    rounds: int  # the rounds it rests on
    ratio: Estimate  # at the look's level
    method: str


def first_decision(pairs: list[tuple[float, float]], threshold: float, schedule: list[int],
                   confidence: float) -> Look | None:
    """The first look of the schedule that decides, on the first n (new, old) pairs; None while none has."""
    for n in schedule:
        if n > len(pairs):
            return None
        found = ratio_of(pairs[:n], confidence)
        decided = verdict(found.ratio, threshold)
        if decided != CANNOT_TELL:
            return Look(decided, n, found.ratio, found.method)
    return None


def ratio_of(pairs: Sequence[tuple[float, float]], confidence: float) -> GateEstimate:
    return intervals.gate_ratio([a for a, _ in pairs], [b for _, b in pairs], confidence)


@dataclass
class GatedPair:
    numerator: str
    denominator: str
    mode: str
    verdict: str  # slower, not slower, cannot tell; "deciding" or "confirming" while rounds go on
    rounds: int  # the rounds paired so far
    ratio: Estimate | None  # at the look that decided, at the looks' level
    decided_after: int | None  # rounds
    confirmed_after: int | None  # fresh rounds
    detectable: float | None  # the smallest slowdown the deciding (or last) look could have shown
    method: str = intervals.T_INTERVAL  # how the shown interval was made
    log_mean: float | None = None  # of every round's log ratio so far
    log_sd: float | None = None

    @property
    def open(self) -> bool:
        return self.verdict in (DECIDING, CONFIRMING)


def gate_pair(pairs: list[tuple[float, float]], threshold: float, schedule: list[int], confidence: float,
              confirm: bool, finished: bool) -> tuple[str, Look | None, Look | None]:
    """One pair's verdict from its (new, old) values round by round: the verdict,
    the look that decided and the one that confirmed. `finished`: no more rounds
    will come, so what is undecided cannot tell."""
    decided = first_decision(pairs, threshold, schedule, confidence)
    if decided is None:
        return (CANNOT_TELL if finished else DECIDING), None, None
    if decided.verdict != SLOWER or not confirm:
        return decided.verdict, decided, None
    again = first_decision(pairs[decided.rounds:], threshold, schedule, confidence)
    if again is None:
        return (CANNOT_TELL if finished else CONFIRMING), decided, None
    return (SLOWER if again.verdict == SLOWER else CANNOT_TELL), decided, again


def gate(configs: list[Config], runs: list[RunResult], threshold: float, schedule: list[int],
         confirm: bool, finished: bool, baseline: str | None = None) -> list[GatedPair]:
    """Every configuration against the reference value of the setting it differs in (--baseline's, or the
    first value), mode by mode."""
    confidence = look_confidence(schedule)
    out = []
    for base, other, _, gated in gated_pairs(configs, baseline=baseline):
        if not gated:
            continue
        rounds = by_round(counted(runs, base), counted(runs, other))
        modes = list(dict.fromkeys(m for _, o in rounds for m in modes_seen([o])))
        for mode in modes:
            pairs = [(a[0], b[0]) for a, b in ((primary_values([o], mode), primary_values([b], mode)) for b, o in rounds)
                     if a and b]
            found, decided, confirmed = gate_pair(pairs, threshold, schedule, confidence, confirm,
                                                  finished or len(pairs) >= schedule[-1])
            shown = confirmed or decided
            whole = ratio_of(pairs, confidence) if pairs else None
            ratio = shown.ratio if shown else (whole.ratio if whole else None)
            method = shown.method if shown else (whole.method if whole else intervals.T_INTERVAL)
            logs = [math.log(a / b) for a, b in pairs if a > 0 and b > 0]
            out.append(GatedPair(other.name, base.name, mode, found, len(pairs), ratio,
                                 decided.rounds if decided else None, confirmed.rounds if confirmed else None,
                                 detectable(ratio, threshold) if ratio else None, method,
                                 sum(logs) / len(logs) if logs else None, whole.log_sd if whole else None))
    return out


@dataclass(frozen=True)
class Reach:
    """What a gate can still decide in the rounds its schedule has left, from the
    spread of its open pairs so far (the sd of their rounds' log ratios, and its
    95 % upper bound)."""
    pair: str  # the pair and mode it speaks of: the one that cannot be decided, or the noisiest
    rounds: int  # done so far
    last_look: int  # the rounds the schedule ends at
    can_decide: float  # the smallest threshold the last look could decide for an unchanged build (a share)
    can_decide_at_worst: float  # the same at the sd's upper bound
    rounds_needed: int  # for the gate's own threshold, at the sd so far
    reachable: bool  # does every open pair keep a fair chance (FUTILITY) of a verdict by the last look?


# A pair whose chance of a verdict by the last look falls below this is given up
# (with --cannot-tell fail): where its mean is likely to end, given the rounds
# so far, against the interval the last look will have.
FUTILITY = 0.05


# What a gate "can decide": a threshold at which an unchanged build is passed
# by the last look 9 times in 10 (its mean must also fall on the right side).
PASSES = 0.9


def half_width(rounds: int, log_sd: float, confidence: float) -> float:
    """The half-width of a t interval of a mean log ratio, in log units."""
    return intervals.t_quantile(1 - (1 - confidence) / 2, max(1, rounds - 1)) * log_sd / math.sqrt(rounds)


def passing_margin(rounds: int, log_sd: float, confidence: float) -> float:
    """How far below no change a threshold must lie for an unchanged build to pass after this many rounds
    PASSES of the time, in log units: the interval's half-width and the mean's own spread."""
    return half_width(rounds, log_sd, confidence) + statistics.NormalDist().inv_cdf(PASSES) * log_sd / \
        math.sqrt(rounds)


def decidable(rounds: int, log_sd: float, confidence: float) -> float:
    """The smallest slowdown threshold at which this many rounds pass an unchanged build PASSES of the time."""
    return 1 - math.exp(-passing_margin(rounds, log_sd, confidence))


def rounds_needed(threshold: float, log_sd: float, confidence: float) -> int:
    """The rounds after which an unchanged build passes a gate at the threshold PASSES of the time."""
    limit = -math.log(1 - threshold)
    n = 2
    while passing_margin(n, log_sd, confidence) >= limit:
        n = max(n + 1, math.ceil(n * 1.05))
    return n


def chance_of_a_verdict(p: GatedPair, last: int, threshold: float, confidence: float) -> float:
    """How likely the pair's interval at the last look lies wholly to one side of the threshold: its final
    mean taken as normal about today's, with the spread the rounds still to come leave it."""
    sd, mean, limit = p.log_sd or 0.0, p.log_mean or 0.0, math.log(1 - threshold)
    half = half_width(last, sd, confidence)
    spread = sd * math.sqrt(max(0.0, 1 / p.rounds - 1 / last))
    if spread == 0:
        return 1.0 if abs(mean - limit) > half else 0.0
    normal = statistics.NormalDist(mean, spread)
    return 1 - normal.cdf(limit + half) + normal.cdf(limit - half)


def reach(pairs: list[GatedPair], threshold: float, schedule: list[int]) -> Reach | None:
    """The gate's reach, from its first look on and while pairs are open; None before or after."""
    open_pairs = [p for p in pairs if p.verdict == DECIDING and p.log_sd is not None and p.rounds >= 3]
    if not open_pairs or open_pairs[0].rounds < schedule[0]:
        return None
    confidence = look_confidence(schedule)
    last = max(schedule[-1], open_pairs[0].rounds)
    hardest = max(open_pairs, key=lambda p: p.log_sd or 0.0)
    n, sd = hardest.rounds, hardest.log_sd or 0.0
    upper = sd * math.sqrt((n - 1) / intervals.chi2_quantile(0.025, n - 1))
    hopeless = [p for p in open_pairs if chance_of_a_verdict(p, last, threshold, confidence) < FUTILITY]
    named = hopeless[0] if hopeless else hardest
    return Reach(f"{named.numerator} against {named.denominator}, {named.mode}", n, last,
                 decidable(last, sd, confidence), decidable(last, upper, confidence),
                 rounds_needed(threshold, sd, confidence), not hopeless)


def gate_verdict(pairs: list[GatedPair]) -> str:
    """The session's: slower if a pair is, not slower if every pair is, cannot tell (or still open) otherwise."""
    if any(p.verdict == SLOWER for p in pairs):
        return SLOWER
    if pairs and all(p.verdict == NOT_SLOWER for p in pairs):
        return NOT_SLOWER
    if any(p.open for p in pairs):
        return DECIDING
    return CANNOT_TELL


def reach_line(reach: GateReach | PlannedReach, threshold_pct: float) -> str:
    """What a gate can still decide, in one line: whether its threshold is within reach
    of what is left of its budget, and what to do when it is not."""
    can, worst = reach["can_decide_pct"], reach["can_decide_at_worst_pct"]
    left = reach.get("seconds_left")
    needed = reach.get("seconds_needed")
    within = f"in the {minutes_text(left)} left" if left is not None else f"in {reach['last_look']} rounds"
    # "can decide" a threshold: an unchanged build is passed by the last look 9 times in 10
    spread = f"{can:.1f} % or more ({worst:.1f} % if its noise is at its 95 % upper bound)"
    need = (f"about {minutes_text(needed)}" if needed is not None else f"about {reach['rounds_needed']} rounds")
    if can <= threshold_pct and not reach.get("reachable", True):
        return (f"{within} this machine can decide changes of {spread}, but {reach.get('pair')} lies so near "
                f"the {threshold_pct:g} % threshold that the gate's last look is unlikely to decide it (it "
                "would then end as cannot tell): a larger --time-budget, or meshbench count for small changes")
    if can <= threshold_pct:
        return (f"{within} this machine can decide changes of {spread}, so the {threshold_pct:g} % gate should "
                f"decide (an unchanged build passes within {need} of rounds 9 times in 10 at this noise)")
    return (f"{within} this machine can decide changes of {spread}, not {threshold_pct:g} %: a {threshold_pct:g} % "
            f"gate would need {need} of rounds; use --fail-if-slower {math.ceil(worst):d}, a larger "
            "--time-budget, or meshbench count for small changes")
