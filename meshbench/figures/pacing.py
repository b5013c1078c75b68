"""How evenly frames come, over each mode's like-work window: per run, the
stutter share (CapFrameX's: the share of time spent in frames longer than k
times the run's mean frame, k = 2.5 by default), the share of frames over
fixed frame times, the frame-to-frame variation (the mean absolute change
between consecutive frames) and the frame time at percentiles from 50 to
99.99 (the L-shaped curve), each with the frames beyond it, refused where
too few are (figures.tails) and said where it sits on a step; per configuration and mode, each the median of
the runs with its 95 % interval; and between configurations that differ in
one setting, the stutter share's difference paired by round, with a verdict:
more stutter (the interval lies beyond the threshold, in points of frame
time), not more (it lies below), or cannot tell."""
from __future__ import annotations

from typing import Any, Callable, Sequence

from . import intervals, recording, tails
from .configs import Config
from .intervals import estimate_json
from .pairing import by_round, counted, gated_pairs
from .records import Interval
from .runs import RunResult
from .values import modes_seen

STUTTER_FACTOR = 2.5  # CapFrameX's default
OVER_MS = (2.0, 4.0, 8.0, 16.7, 33.3)  # frame times tools count frames over (16.7 and 33.3: 60 and 30 Hz)
PERCENTILES = (50.0, 75.0, 90.0, 95.0, 99.0, 99.5, 99.9, 99.95, 99.99)
STUTTER_THRESHOLD = 0.2  # points of frame time: more stutter beyond it
MORE, NOT_MORE, CANNOT_TELL = "more stutter", "not more stutter", "cannot tell"


def like_work_frames(m: recording.ModeFrames) -> list[float]:
    """The frame times of a mode's like-work window (frame_ms starts at the mode's second frame)."""
    if m.like_work_rate is None:
        return []
    return m.frame_ms[m.like_work[0]:m.like_work[1]]


def stutter_frames(frames: Sequence[float], factor: float = STUTTER_FACTOR) -> int:
    """How many frames the stutter share holds: those longer than `factor` times the mean."""
    mean = sum(frames) / len(frames)
    return sum(1 for t in frames if t > factor * mean)


def stutter_pct(frames: Sequence[float], factor: float = STUTTER_FACTOR) -> float:
    total = sum(frames)
    mean = total / len(frames)
    return 100 * sum(t for t in frames if t > factor * mean) / total


def over_pct(frames: Sequence[float], limit_ms: float) -> float:
    return 100 * sum(1 for t in frames if t > limit_ms) / len(frames)


def variation_ms(frames: Sequence[float]) -> float:
    return sum(abs(b - a) for a, b in zip(frames, frames[1:])) / max(1, len(frames) - 1)


def run_pacing(run: RunResult, mode: str, factor: float = STUTTER_FACTOR) -> dict[str, Any] | None:
    """One run's figures of a mode, or None when its window has no frames."""
    for m in run.mode_frames():
        if m.name == mode:
            frames = like_work_frames(m)
            if len(frames) < 2:
                return None
            found = {key(p): tails.tail(frames, p) for p in PERCENTILES}
            return {"stutter_pct": stutter_pct(frames, factor), "variation_ms": variation_ms(frames),
                    "stutter_frames": stutter_frames(frames, factor),
                    "over_pct": {key(limit): over_pct(frames, limit) for limit in OVER_MS},
                    "percentiles_ms": {k: t.value for k, t in found.items() if t.value is not None},
                    "tails": found}
    return None


def key(value: float) -> str:
    return f"{value:g}"


def mode_pacing(runs: list[RunResult], mode: str, factor: float = STUTTER_FACTOR) -> dict[str, Any] | None:
    """A configuration's figures of a mode: each the median of its runs, with its interval."""
    found = [p for p in (run_pacing(r, mode, factor) for r in runs) if p]
    if not found:
        return None

    def of(values: list[float]) -> Any:
        return estimate_json(intervals.estimate(values), values)
    given = [k for k in found[0]["tails"] if all(k in p["percentiles_ms"] for p in found)]
    return {"stutter_factor": factor,
            "stutter_pct": of([p["stutter_pct"] for p in found]),
            "stutter_frames": of([p["stutter_frames"] for p in found]),
            "variation_ms": of([p["variation_ms"] for p in found]),
            "over_pct": {k: of([p["over_pct"][k] for p in found]) for k in found[0]["over_pct"]},
            "percentiles_ms": {k: of([p["percentiles_ms"][k] for p in found]) for k in given},
            "tails": {k: tails_json([p["tails"][k] for p in found]) for k in found[0]["tails"]}}


def tails_json(found: list[tails.Tail]) -> dict[str, Any]:
    """What a percentile of a configuration's runs rests on: the fewest frames beyond it in any run, whether
    every run had enough (a percentile some run cannot give is given for none), and the runs where it sat on
    a step, with the widest such step."""
    steps = [t.step for t in found if t.step]
    widest = max(steps, key=lambda s: s[1] - s[0], default=None)
    return {"frames_beyond": min(t.beyond for t in found), "enough": all(t.value is not None for t in found),
            "step_runs": len(steps), "runs": len(found), "step_ms": list(widest) if widest else None}


def p99_9_ratio(numerators: list[dict[str, Any]], denominators: list[dict[str, Any]],
                ratio: Callable[[Sequence[float], Sequence[float]], intervals.Estimate]) -> Interval | None:
    """The 99.9th percentile's ratio, None when some run of either side has too few frames for it."""
    if not all("99.9" in p["percentiles_ms"] for p in numerators + denominators):
        return None
    return estimate_json(ratio([p["percentiles_ms"]["99.9"] for p in numerators],
                               [p["percentiles_ms"]["99.9"] for p in denominators]))


def stutter_verdict(difference: intervals.Estimate, threshold: float) -> str:
    return {1: MORE, -1: NOT_MORE, 0: CANNOT_TELL}[intervals.side_of(difference, threshold)]


def pacing_pairs(configs: list[Config], runs: list[RunResult], threshold: float = STUTTER_THRESHOLD,
                 factor: float = STUTTER_FACTOR, baseline: str | None = None) -> list[dict[str, Any]]:
    """Configurations that differ in one setting, mode by mode: the stutter share's difference (points,
    other minus base) and the 99.9th percentile's ratio, paired by round. `against_first`: the base holds
    the setting's reference value, which the stutter gate sets the other against (--baseline's, or the first)."""
    out = []
    for base, other, axis, gated in gated_pairs(configs, baseline=baseline):
        rounds = by_round(counted(runs, base), counted(runs, other))
        for mode in modes_seen(runs):
            paced = [(run_pacing(o, mode, factor), run_pacing(b, mode, factor)) for b, o in rounds]
            both = [(o, b) for o, b in paced if o and b]
            if not both:
                continue
            difference = intervals.estimate([o["stutter_pct"] - b["stutter_pct"] for o, b in both])
            out.append({"numerator": other.name, "denominator": base.name, "axis": axis, "mode": mode,
                        "stutter_difference_points": estimate_json(difference),
                        "p99_9_ratio": p99_9_ratio([o for o, _ in both], [b for _, b in both],
                                                   intervals.paired_ratio), "threshold_points": threshold,
                        "verdict": stutter_verdict(difference, threshold),
                        "against_first": gated})
    return out


def compared_pacing(config: str, old_runs: list[RunResult], new_runs: list[RunResult], threshold: float,
                    factor: float = STUTTER_FACTOR) -> list[dict[str, Any]]:
    """One configuration in two sessions, mode by mode: the stutter share's difference (points, new minus old)
    and the 99.9th percentile's ratio (new over old), the runs not paired: medians with bootstrap intervals."""
    out = []
    for mode in modes_seen(old_runs + new_runs):
        sides = [[p for p in (run_pacing(r, mode, factor) for r in runs) if p] for runs in (old_runs, new_runs)]
        if not all(sides):
            continue
        old, new = sides
        difference = intervals.bootstrap_difference([p["stutter_pct"] for p in new], [p["stutter_pct"] for p in old])
        out.append({"config": config, "mode": mode,
                    "old_stutter_pct": intervals.median([p["stutter_pct"] for p in old]),
                    "new_stutter_pct": intervals.median([p["stutter_pct"] for p in new]),
                    "stutter_difference_points": estimate_json(difference),
                    "p99_9_ratio": p99_9_ratio(new, old, intervals.bootstrap_ratio),
                    "threshold_points": threshold, "verdict": stutter_verdict(difference, threshold)})
    return out


def flat(p: dict[str, Any] | None) -> list[tuple[str, dict[str, Any]]]:
    """A mode's pacing figures one by one, named as results.csv and bencher.json name them."""
    if not p:
        return []
    frames = [("stutter_frames", p["stutter_frames"])] if "stutter_frames" in p else []
    return ([("stutter_pct", p["stutter_pct"]), *frames, ("variation_ms", p["variation_ms"])]
            + [(f"over_{k}ms_pct", e) for k, e in p["over_pct"].items()]
            + [(f"p{k}_ms", e) for k, e in p["percentiles_ms"].items()])


def gate_verdict(pairs: list[dict[str, Any]]) -> str:
    """The stutter gate's verdict over every pair and mode: more stutter in any, or cannot tell in any, or
    not more; pairs against the first value of their axis, as the rates' gate takes them."""
    verdicts = [p["verdict"] for p in pairs if p.get("against_first", True)]
    if MORE in verdicts:
        return MORE
    if CANNOT_TELL in verdicts or not verdicts:
        return CANNOT_TELL
    return NOT_MORE
