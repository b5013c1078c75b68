"""A bisection's two searches, as rules over the range's commits by index
(0 the good end, the last the bad end) and what each commit tried gave:
nothing yet (None), {"skipped": why}, or its figure (a count's result, or a
gate session's verdict). The command builds, counts and keeps; these say
which commits to try next and where the steps lie.

The counted search: counts are exact, so a range whose ends differ beyond
the threshold, mode by mode, either way, holds a step, and one whose ends
agree is taken to hold none. Every such range with commits not yet tried is
split at up to its share of --jobs evenly spaced commits, round after
round, until each step lies between two neighbouring counted commits (or
has only skipped ones between them).

The timed search: a gate session's verdict is not exact, so one commit at a
time, the middle of those the range still holds that were not skipped,
halving the range towards the first commit the gate calls slower."""
from __future__ import annotations

import dataclasses
import math
from typing import Any, Mapping, Sequence

from . import verdicts

Found = Mapping[str, Any]  # a commit's count result or gate verdict, or {"skipped": why}
Tried = Sequence[Found | None]  # by commit index; None: not tried yet
Range = tuple[int, int]  # two commits' indices, lo < hi


def skipped(found: Found | None) -> bool:
    return found is not None and "skipped" in found


def tested(tried: Tried, k: int) -> bool:
    """Commit k has a figure: tried, and not skipped."""
    found = tried[k]
    return found is not None and "skipped" not in found


def untested_between(tried: Tried, lo: int, hi: int) -> bool:
    """Some commit strictly between lo and hi was not tried yet."""
    return any(tried[k] is None for k in range(lo + 1, hi))


def spaced(free: range | list[int], most: int) -> list[int]:
    """Up to `most` of these commits' indices, evenly spaced."""
    if len(free) <= most:
        return list(free)
    return sorted({free[round((i + 1) * (len(free) + 1) / (most + 1)) - 1] for i in range(most)})


def inner_points(tried: Tried, lo: int, hi: int, most: int) -> list[int]:
    """Up to `most` commits strictly between lo and hi, evenly spaced, that were not tried yet."""
    return spaced([k for k in range(lo + 1, hi) if tried[k] is None], most)


# ------------------------------------------------------------ counts: what moved

def instructions(result: Found) -> dict[str, float]:
    """A count's instructions a frame, by mode (a mode without any is left out)."""
    return {m["mode"]: m["instructions"] for m in result.get("modes", []) if m.get("instructions")}


def change(old: Found, new: Found) -> dict[str, float]:
    """Each mode's change of instructions a frame, new against old."""
    a, b = instructions(old), instructions(new)
    return {mode: b[mode] / a[mode] - 1 for mode in a if mode in b}


def moved(old: Found, new: Found, threshold: float) -> bool:
    """A mode's instructions a frame moved beyond the threshold, up or down (at it is not beyond)."""
    return any(abs(c) > threshold for c in change(old, new).values())


def range_change(good: Found, bad: Found) -> list[tuple[str, float, float]]:
    """The two ends' instructions a frame, mode by mode (the modes both counted): (mode, good's, bad's)."""
    old, new = instructions(good), instructions(bad)
    return [(m, old[m], new[m]) for m in old if m in new]


def figure_of(tried: Tried, k: int) -> Found:
    """Commit k's count: a range's end, or a commit inside it that was counted."""
    found = tried[k]
    if found is None:
        raise LookupError(f"commit {k} was not counted")
    return found


def split(tried: Tried, lo: int, hi: int, threshold: float) -> list[Range]:
    """The pieces of a range between its counted commits whose ends differ beyond the threshold."""
    points = [lo] + [k for k in range(lo + 1, hi) if tested(tried, k)] + [hi]
    return [(a, b) for a, b in zip(points, points[1:]) if moved(figure_of(tried, a), figure_of(tried, b), threshold)]


def open_ranges(tried: Tried, ranges: list[Range], threshold: float) -> list[Range]:
    """The ranges the next round still looks in: each range's pieces that moved and hold commits not tried."""
    return [(lo, hi) for a, b in ranges for lo, hi in split(tried, a, b, threshold) if untested_between(tried, lo, hi)]


def next_counts(tried: Tried, ranges: list[Range], jobs: int) -> list[int]:
    """The commits the next round counts: each open range's share of --jobs (one at the least), evenly spaced."""
    share = max(1, jobs // len(ranges)) if ranges else 0
    return [k for lo, hi in ranges for k in inner_points(tried, lo, hi, share)]


@dataclasses.dataclass(frozen=True)
class Step:
    after: int  # the counted commit before the step
    commit: int  # the first counted commit after it
    changes: dict[str, float]  # each mode's change, commit against after
    mode: str  # the mode that moved most

    @property
    def skipped_inside(self) -> list[int]:
        return list(range(self.after + 1, self.commit))


def find_steps(tried: Tried, threshold: float) -> list[Step]:
    """Every step between consecutive counted commits, with what moved in each mode."""
    points = [k for k in range(len(tried)) if tested(tried, k)]
    steps = []
    for a, b in zip(points, points[1:]):
        old, new = figure_of(tried, a), figure_of(tried, b)
        if not moved(old, new, threshold):
            continue
        changes = change(old, new)
        steps.append(Step(a, b, changes, max(changes, key=lambda m: abs(changes[m]))))
    return steps


# ------------------------------------------------------------ a dry run's most

def counted_most(last: int, jobs: int) -> tuple[int, int]:
    """The rounds and counts after the two ends that pin one step among `last` commits, `jobs` a round, wherever
    the step lies: the search's own spacing played out, piece by piece (a piece's worst depends on its length
    alone)."""
    known: dict[int, tuple[int, int]] = {}

    def worst(length: int) -> tuple[int, int]:
        if length <= 1:
            return 0, 0
        if length not in known:
            points = spaced(range(1, length), jobs)
            below = [worst(b - a) for a, b in zip([0, *points], [*points, length])]
            known[length] = (1 + max(r for r, _ in below), len(points) + max(c for _, c in below))
        return known[length]
    return worst(last)


def halvings(last: int) -> int:
    """Tries that pin one step among `last` commits one at a time, each halving the range."""
    return math.ceil(math.log2(last)) if last > 1 else 0


# ------------------------------------------------------------ gate verdicts

def verdict(found: Found | None) -> str | None:
    """A gate session's decided verdict (slower or not slower); None: not tried, skipped or not told."""
    if found is None or skipped(found) or found.get("verdict") not in (verdicts.SLOWER, verdicts.NOT_SLOWER):
        return None
    return str(found["verdict"])


def next_timed(tried: Tried, lo: int, hi: int) -> int | None:
    """The commit to try next between a not-slower lo and a slower hi: the middle of those not skipped; None when
    none is left (hi is then the first slower commit, past any skipped ones)."""
    inside = [k for k in range(lo + 1, hi) if not skipped(tried[k])]
    return inside[len(inside) // 2] if inside else None


def narrowed(tried: Tried, k: int, lo: int, hi: int) -> Range:
    """The range after commit k's verdict: slower moves hi to it, not slower moves lo; a skip leaves it."""
    said = verdict(tried[k])
    if said == verdicts.SLOWER:
        return lo, k
    if said == verdicts.NOT_SLOWER:
        return k, hi
    return lo, hi
