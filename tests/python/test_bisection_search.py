"""bisect's two searches played out over series held in memory: each commit's instructions a frame (None: it
cannot be built or counted) for the counted search, each commit's gate verdict for the timed one."""
from __future__ import annotations

from typing import Any

import pytest

from meshbench.figures import bisection_search as search
from meshbench.figures.verdicts import NOT_SLOWER, SLOWER

SKIPPED = {"skipped": "does not build"}


def count(figure: float | None) -> dict[str, Any]:
    return SKIPPED if figure is None else {"modes": [{"mode": "SWSURFACE", "instructions": figure}]}


def counted_search(series: list[float | None], threshold: float, jobs: int) -> tuple[list[search.Step], int]:
    """The counted search as bisect runs it, counting a commit when it asks: the steps found, and the counts."""
    tried: list[dict[str, Any] | None] = [None] * len(series)
    counts = 0

    def counted(wanted: list[int]) -> None:
        nonlocal counts
        assert all(tried[k] is None for k in wanted), f"{wanted}: a commit counted again"
        counts += len(wanted)
        for k in wanted:
            tried[k] = count(series[k])
    last = len(series) - 1
    counted([0, last])
    ranges = search.open_ranges(tried, [(0, last)], threshold)
    for _ in series:  # each round counts one commit at least: more rounds than commits is a search that loops
        if not ranges:
            break
        wanted = search.next_counts(tried, ranges, jobs)
        if not wanted:
            break
        counted(wanted)
        ranges = search.open_ranges(tried, ranges, threshold)
    else:
        pytest.fail("the search did not end")
    return search.find_steps(tried, threshold), counts


# Threshold 25 %, whose edges are exact in binary: 4 → 5 and 4 → 3 are at it, not beyond.
RISE = [4.0] * 9 + [5.5] * 8  # 16 commits after the good one, a step at commit 9
@pytest.mark.parametrize("series, steps, skipped_inside", [
    ([4.0] + [5.5] * 16, [(0, 1)], [[]]),  # the step at the first commit after --good
    ([4.0] * 16 + [5.5], [(15, 16)], [[]]),  # at the bad end itself
    (RISE, [(8, 9)], [[]]),
    ([4.0] * 9 + [2.5] * 8, [(8, 9)], [[]]),  # fewer instructions is a step too
    ([4.0] * 17, [], []),  # no step
    ([4.0] * 9 + [5.0] * 8, [], []),  # at the threshold: no step
    ([4.0] * 9 + [3.0] * 8, [], []),
    ([4.0] * 9 + [5.01] * 8, [(8, 9)], [[]]),  # just beyond it
    ([4.0] * 5 + [5.5] * 6 + [7.5] * 6, [(4, 5), (10, 11)], [[], []]),  # two steps, each pinned
    ([4.0] * 8 + [None] + [5.5] * 8, [(7, 9)], [[8]]),  # the commit before the step skipped
    ([4.0] * 9 + [None] + [5.5] * 7, [(8, 10)], [[9]]),  # the step's own commit skipped
    ([4.0] * 7 + [None, None] + [5.5] * 8, [(6, 9)], [[7, 8]]),
])
@pytest.mark.parametrize("jobs", [1, 3, 8])
def test_the_counted_search_pins_every_step_to_its_commit(series, steps, skipped_inside, jobs):
    found, counts = counted_search(series, 0.25, jobs)
    assert [(s.after, s.commit) for s in found] == steps
    assert [s.skipped_inside for s in found] == skipped_inside
    assert all(s.mode == "SWSURFACE" for s in found)
    if len(steps) <= 1 and None not in series:  # the dry run's most holds for one step
        assert counts <= 2 + search.counted_most(len(series) - 1, jobs)[1]


def test_ends_that_agree_are_taken_to_hold_no_step_though_every_count_shows_two():
    series = [4.0] * 5 + [5.5] * 6 + [4.0] * 6
    assert counted_search(series, 0.25, 4) == ([], 2)
    every = [count(f) for f in series]
    assert [(s.after, s.commit) for s in search.find_steps(every, 0.25)] == [(4, 5), (10, 11)]


@pytest.mark.parametrize("old, new, step", [
    ({"SWSURFACE": 4.0}, {"SWSURFACE": 5.0}, None),  # at the threshold
    ({"SWSURFACE": 4.0}, {"SWSURFACE": 5.01}, "SWSURFACE"),
    ({"SWSURFACE": 4.0}, {"SWSURFACE": 3.0}, None),
    ({"SWSURFACE": 4.0}, {"SWSURFACE": 2.99}, "SWSURFACE"),
    ({"SWSURFACE": 4.0, "HWSURFACE": 8.0}, {"SWSURFACE": 4.4, "HWSURFACE": 12.0}, "HWSURFACE"),  # one is enough
    ({"SWSURFACE": 4.0, "HWSURFACE": 8.0}, {"SWSURFACE": 2.0, "HWSURFACE": 12.0}, "SWSURFACE"),  # -50 % the most
    ({"SWSURFACE": 4.0}, {"HWSURFACE": 12.0}, None),  # a mode counted on one side only is no change
])
def test_a_step_is_a_move_beyond_the_threshold_either_way_in_any_mode_both_counted(old, new, step):
    def modes(figures: dict[str, float]) -> dict[str, Any]:
        return {"modes": [{"mode": m, "instructions": f} for m, f in figures.items()]}
    assert search.moved(modes(old), modes(new), 0.25) is (step is not None)
    found = search.find_steps([modes(old), modes(new)], 0.25)
    assert [(s.after, s.commit, s.mode) for s in found] == ([] if step is None else [(0, 1, step)])


@pytest.mark.parametrize("free, most, points", [
    (range(1, 16), 3, [4, 8, 12]),  # a range of 16 cut into four pieces of four
    (range(1, 16), 1, [8]),  # one count: the middle
    (range(1, 4), 3, [1, 2, 3]),  # fewer commits than counts: every one
    ([1, 2, 5, 6, 7], 2, [2, 6]),  # among those not counted yet
])
def test_a_rounds_counts_are_evenly_spaced(free, most, points):
    assert search.spaced(free, most) == points


def timed_search(verdicts: list[str | None]) -> tuple[int, int, int]:
    """The timed search as bisect runs it, from a slower bad end: the range it ends on, and the sessions it ran
    between the ends. verdicts[k] is commit k's gate verdict (None: skipped; the good end's is never asked)."""
    tried: list[dict[str, Any] | None] = [None] * len(verdicts)
    last = len(verdicts) - 1
    tried[last] = {"verdict": SLOWER}
    lo, hi, sessions = 0, last, 0
    for _ in verdicts:
        k = search.next_timed(tried, lo, hi)
        if k is None:
            return lo, hi, sessions
        assert tried[k] is None, f"commit {k} gated again"
        tried[k] = SKIPPED if verdicts[k] is None else {"verdict": verdicts[k]}
        sessions += 1
        lo, hi = search.narrowed(tried, k, lo, hi)
    pytest.fail("the search did not end")


N, S = NOT_SLOWER, SLOWER
@pytest.mark.parametrize("verdicts, lo, hi", [
    ([N] + [S] * 16, 0, 1),  # slower from the first commit
    ([N] * 16 + [S], 15, 16),  # only the bad end is
    ([N] * 9 + [S] * 8, 8, 9),
    ([N] * 2 + [S] * 2, 1, 2),
    ([N, S], 0, 1),  # no commit between the ends: nothing to gate
    ([N] * 8 + [None] + [S] * 8, 7, 9),  # the commit before it could not be told
    ([N] * 9 + [None] + [S] * 7, 8, 10),  # nor the first slower one
    ([N] + [None] * 15 + [S], 0, 16),  # nothing between the ends could be told
])
def test_the_timed_search_halves_towards_the_first_slower_commit_past_skipped_ones(verdicts, lo, hi):
    found = timed_search(verdicts)
    assert found[:2] == (lo, hi)
    if None not in verdicts:
        assert found[2] <= search.halvings(len(verdicts) - 1)
