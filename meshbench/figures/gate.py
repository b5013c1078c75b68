"""The gate of run --fail-if-slower looks at its pairs after a fixed schedule of
rounds: from 10 rounds on (at least --min-runs), each look a quarter more
rounds than the last, the last at --max-runs. With K looks each one's interval
is at the level 1 - 0.05 / K (Bonferroni), so that all the looks together
still call a pair slower wrongly, or not slower wrongly, at most 2.5 % of the
time each. A pair first found slower is confirmed on fresh rounds alone, on
the same schedule: a false alarm must then happen twice (p becomes p squared);
fresh rounds that say not slower leave the pair cannot tell.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence

from . import intervals
from .configs import Config
from .intervals import Estimate
from .pairing import by_round, counted, one_setting_pairs
from .runs import RunResult
from .values import modes_seen, primary_values
from .verdicts import CANNOT_TELL, NOT_SLOWER, SLOWER, detectable, verdict

FIRST_LOOK = 10  # rounds: enough for an interval at the level of 25 looks
GROWTH = 1.25  # each look a quarter more rounds than the one before
FAMILY_CONFIDENCE = intervals.CONFIDENCE
DECIDING, CONFIRMING = "deciding", "confirming"  # a pair's state while rounds go on


def looks(min_runs: int, max_runs: int) -> list[int]:
    """The rounds after which the gate looks, the last at max_runs."""
    first = min(max(min_runs, FIRST_LOOK), max_runs)
    schedule = [first]
    while schedule[-1] < max_runs:
        schedule.append(min(max_runs, max(schedule[-1] + 1, math.ceil(schedule[-1] * GROWTH))))
    return schedule


def look_confidence(schedule: Sequence[int]) -> float:
    return 1 - (1 - FAMILY_CONFIDENCE) / len(schedule)


@dataclass
class Look:
    verdict: str
    rounds: int  # the rounds it rests on
    ratio: Estimate  # at the look's level


def first_decision(pairs: list[tuple[float, float]], threshold: float, schedule: list[int],
                   confidence: float) -> Look | None:
    """The first look of the schedule that decides, on the first n (new, old) pairs; None while none has."""
    for n in schedule:
        if n > len(pairs):
            return None
        ratio = intervals.paired_ratio([a for a, _ in pairs[:n]], [b for _, b in pairs[:n]], confidence)
        found = verdict(ratio, threshold)
        if found != CANNOT_TELL:
            return Look(found, n, ratio)
    return None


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


def gate(configs: list[Config], runs: list[RunResult], threshold: float, min_runs: int, max_runs: int,
         confirm: bool, finished: bool) -> list[GatedPair]:
    """Every configuration against the first value of the setting it differs in, mode by mode."""
    schedule = looks(min_runs, max_runs)
    confidence = look_confidence(schedule)
    out = []
    for base, other, axis in one_setting_pairs(configs):
        if getattr(base, axis) != getattr(configs[0], axis):
            continue
        rounds = by_round(counted(runs, base), counted(runs, other))
        modes = list(dict.fromkeys(m for _, o in rounds for m in modes_seen([o])))
        for mode in modes:
            pairs = [(a[0], b[0]) for a, b in ((primary_values([o], mode), primary_values([b], mode)) for b, o in rounds)
                     if a and b]
            found, decided, confirmed = gate_pair(pairs, threshold, schedule, confidence, confirm,
                                                  finished or len(pairs) >= max_runs)
            shown = confirmed or decided
            ratio = shown.ratio if shown else (intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs],
                                                                      confidence) if pairs else None)
            out.append(GatedPair(other.name, base.name, mode, found, len(pairs), ratio,
                                 decided.rounds if decided else None, confirmed.rounds if confirmed else None,
                                 detectable(ratio, threshold) if ratio else None))
    return out


def gate_verdict(pairs: list[GatedPair]) -> str:
    """The session's: slower if a pair is, not slower if every pair is, cannot tell (or still open) otherwise."""
    if any(p.verdict == SLOWER for p in pairs):
        return SLOWER
    if pairs and all(p.verdict == NOT_SLOWER for p in pairs):
        return NOT_SLOWER
    if any(p.open for p in pairs):
        return DECIDING
    return CANNOT_TELL
