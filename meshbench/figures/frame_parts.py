"""Inside a frame: the time in SDL_Flip (presenting) against the time outside it
(the program's drawing: the clear, the mesh's lines, the sprite), over each
mode's like-work window; per configuration and mode, medians over runs with
their intervals; and each part's time set against another configuration's
(paired by round) or another mode's (paired run by run), with the rates'
verdict rule applied to the part's speed."""
from __future__ import annotations

from . import intervals, verdicts
from .configs import Config
from .intervals import Estimate, estimate_json
from .pairing import by_round, counted, one_setting_pairs
from .records import FrameParts, PartName, PartRatio
from .runs import RunResult
from .values import modes_seen

PARTS: tuple[PartName, ...] = ("drawing_ms", "flip_ms")
PART_WORDS: dict[PartName, str] = {"drawing_ms": "drawing", "flip_ms": "flip"}


def run_parts(run: RunResult, mode: str) -> dict[str, float] | None:
    for m in run.mode_frames():
        if m.name == mode:
            return m.like_work_parts
    return None


def part_values(runs: list[RunResult], mode: str) -> dict[str, list[float]]:
    """Each part's per-run means, by part, over the runs that timed their flips."""
    found = [p for p in (run_parts(r, mode) for r in runs) if p]
    return {part: [p[part] for p in found] for part in PARTS} if found else {}


def mode_parts(runs: list[RunResult], mode: str) -> FrameParts | None:
    values = part_values(runs, mode)
    if not values:
        return None
    return {"drawing_ms": estimate_json(intervals.estimate(values["drawing_ms"])),
            "flip_ms": estimate_json(intervals.estimate(values["flip_ms"]))}


def speed_of(time_ratio: Estimate) -> Estimate:
    """A ratio of times as a ratio of speeds (its reciprocal, the interval's ends swapped)."""
    def inverse(v: float | None) -> float | None:
        return None if v is None or v == 0 else 1 / v
    return Estimate(1 / time_ratio.median if time_ratio.median else float("inf"), inverse(time_ratio.high),
                    inverse(time_ratio.low), time_ratio.runs)


def part_ratio(numerator: str, denominator: str, axis: str, mode: str, against_mode: str, part: PartName,
               pairs: list[tuple[float, float]], threshold: float) -> PartRatio:
    """`pairs`: (numerator's time, denominator's time), one per round or run."""
    ratio = intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])
    speed = speed_of(ratio)
    return {"numerator": numerator, "denominator": denominator, "axis": axis, "mode": mode,
            "against_mode": against_mode, "part": part, "time_ratio": estimate_json(ratio),
            "verdict": verdicts.verdict(speed, threshold), "difference": verdicts.difference(speed, threshold)}


def part_ratios(configs: list[Config], runs: list[RunResult], threshold: float) -> list[PartRatio]:
    """Configurations that differ in one setting, mode by mode and part by part, paired by
    round; then within each configuration, every mode against its first, paired run by run."""
    out = []
    for base, other, axis in one_setting_pairs(configs):
        rounds = by_round(counted(runs, base), counted(runs, other))
        for mode in modes_seen(runs):
            parts = [(run_parts(o, mode), run_parts(b, mode)) for b, o in rounds]
            both = [(o, b) for o, b in parts if o and b]
            if both:
                out += [part_ratio(other.name, base.name, axis, mode, mode, part,
                                   [(o[part], b[part]) for o, b in both], threshold) for part in PARTS]
    for config in configs:
        mine = counted(runs, config)
        first = next((mode for mode in modes_seen(mine) if part_values(mine, mode)), None)
        for mode in modes_seen(mine):
            if first is None or mode == first:
                continue
            parts = [(run_parts(r, mode), run_parts(r, first)) for r in mine]
            both = [(o, b) for o, b in parts if o and b]
            if both:
                out += [part_ratio(config.name, config.name, "mode", mode, first, part,
                                   [(o[part], b[part]) for o, b in both], threshold) for part in PARTS]
    return out


def extra_time(other: FrameParts, base: FrameParts) -> dict[PartName, float]:
    """How much longer each part of the other's frame is (ms, of the medians; negative: shorter)."""
    return {part: other[part]["median"] - base[part]["median"] for part in PARTS}
