"""What a tail figure of frame times rests on: how many frames lie beyond a
percentile (or make a mean low), whether there are enough of them to give the
figure at all, and whether the percentile sits on a step of the sorted frames.

Too few frames. Of n frames, the q-th percentile has about m = n (1 - q) of
them beyond it, and how many lie beyond the true percentile is binomial, close
to Poisson(m): the order statistic the figure lands on wanders by about √m
ranks from sample to sample. With no frame beyond the true percentile (chance
e^-m) the sample cannot even bound it from above: the 95 % distribution-free
interval of a percentile, taken from the order statistics, has its upper end
inside the sample only when e^-m < 2.5 %, m > ln 40 = 3.7. So a figure needs
MIN_TAIL_FRAMES = 4 frames beyond it, or it is refused ("too few frames for
the 99.9th percentile"). Below that it is the slowest frame or two, as a p99 of
71 frames is the maximum and spread 23.5 % over twelve identical runs. At 4
frames the interval still spans the slowest nine or so, which the step check
below says when they differ much. A mean low (the mean of the slowest 0.1 %)
is held to the same count: a mean of fewer slowest frames is the maximum.

A step. Where the sorted frame times jump (a run whose frames are either fast
or stalled), a percentile whose rank lies near the jump lands on one side or
the other by the luck of a few frames, and moves by the whole jump from run
to run (a p90 that moved 20 % this way). Within one binomial standard
deviation of its rank, √(n q (1 - q)) ranks either way (at least the two
frames it lies between), a gap between neighbouring frames wider than
STEP_SHARE of the percentile is said: "on a step from 1.00 to 5.00 ms". A
tenth is five times the 2 % slowdown the rates' verdicts are about, and a
smooth tail's neighbours lie far closer than that."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

from . import intervals

MIN_TAIL_FRAMES = 4
STEP_SHARE = 0.10


@dataclass(frozen=True)
class Tail:
    """A percentile of some frames and what it rests on."""
    q: float  # 0 to 100
    beyond: int  # frames beyond the percentile's rank
    value: float | None  # None: too few frames beyond it
    step: tuple[float, float] | None = None  # the neighbouring frames far apart near its rank, in ms

    def to_json(self) -> dict[str, Any]:
        return {"frames_beyond": self.beyond, "enough": self.value is not None,
                "step_ms": list(self.step) if self.step else None}


def frames_beyond(n: int, q: float) -> int:
    """How many of n sorted frames lie above the q-th percentile's rank (linear between ranks)."""
    if n < 1:
        return 0
    return n - 1 - math.floor((n - 1) * q / 100 + 1e-9)


def enough(beyond: int) -> bool:
    return beyond >= MIN_TAIL_FRAMES


def tail(values: Sequence[float], q: float) -> Tail:
    """The q-th percentile of the values, refused below MIN_TAIL_FRAMES beyond it, with its step."""
    beyond = frames_beyond(len(values), q)
    if not enough(beyond):
        return Tail(q, beyond, None)
    return Tail(q, beyond, intervals.percentile(values, q), step(sorted(values), q))


def step(ordered: Sequence[float], q: float) -> tuple[float, float] | None:
    """The widest gap between neighbouring frames within a standard deviation of the q-th percentile's
    rank, when it is wider than STEP_SHARE of the percentile; None on a smooth stretch."""
    n = len(ordered)
    rank = (n - 1) * q / 100
    spread = math.sqrt(n * (q / 100) * (1 - q / 100))
    first = max(0, min(math.floor(rank), math.floor(rank - spread)))
    last = min(n - 1, max(math.floor(rank) + 1, math.ceil(rank + spread)))
    value = intervals.percentile(ordered, q)
    gaps = [(ordered[k + 1] - ordered[k], k) for k in range(first, last)]
    if not gaps or value <= 0:
        return None
    widest, k = max(gaps)
    return (ordered[k], ordered[k + 1]) if widest > STEP_SHARE * value else None


def ordinal(q: float) -> str:
    """99.9 -> "99.9th", 1 -> "1st": the percentile's name."""
    text = f"{q:g}"
    if "." not in text and int(text) % 100 not in (11, 12, 13) and int(text) % 10 in (1, 2, 3):
        return text + {1: "st", 2: "nd", 3: "rd"}[int(text) % 10]
    return text + "th"


def too_few_text(what: str) -> str:
    """A refused figure, in words: "too few frames for the 99.9th percentile"."""
    return f"too few frames for the {what}"


def percentile_words(q: float) -> str:
    return f"{ordinal(q)} percentile"
