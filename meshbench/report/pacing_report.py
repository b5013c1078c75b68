"""How evenly frames come, in the report: a table per configuration and mode,
and one sentence where a pair of configurations is told apart."""
from __future__ import annotations

from typing import Any

from ..figures import tails as tail_rule
from ..figures.pacing import MORE, NOT_MORE, STUTTER_FACTOR
from ..figures.records import Interval, Summary
from .document import Table
from .words import estimate_text

PACING_HEADER = ("configuration", "mode", "stutter share % [95 % CI]", "frame-to-frame ms", "p99 ms",
                 "p99.9 ms", "frames over 4 ms %")
PAIR_HEADER = ("configuration", "against", "mode", "stutter share, points [95 % CI]", "p99.9 ratio", "verdict")


def rows(summary: Summary) -> list[tuple[str, ...]]:
    out: list[tuple[str, ...]] = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            p = m.get("pacing")
            if p:
                out.append((c["name"], mode, stutter_cell(p), estimate_text(p["variation_ms"], 3),
                            percentile_cell(p, "99"), percentile_cell(p, "99.9"),
                            estimate_text(p["over_pct"]["4"], 2)))
    return out


def stutter_cell(p: dict[str, Any]) -> str:
    """The stutter share with the frames it holds (the median run's count)."""
    frames = p.get("stutter_frames")
    held = f", {frames['median']:g} frames" if frames else ""
    return estimate_text(p["stutter_pct"], 2) + held


def percentile_cell(p: dict[str, Any], key: str) -> str:
    """A percentile with the frames beyond it in the run that had fewest, and the step it sits on; or,
    with too few frames beyond it, that alone (summaries from before tails were kept: the figure alone)."""
    tail = (p.get("tails") or {}).get(key)
    if key not in p["percentiles_ms"]:
        if not tail:
            return "-"
        return (f"{tail_rule.too_few_text(tail_rule.percentile_words(float(key)))} ({tail['frames_beyond']} "
                f"beyond, {tail_rule.MIN_TAIL_FRAMES} needed)")
    text = estimate_text(p["percentiles_ms"][key], 3)
    if not tail:
        return text
    return text + f", {tail['frames_beyond']} frames beyond" + step_words(tail)


def step_words(tail: dict[str, Any]) -> str:
    if not tail.get("step_runs"):
        return ""
    low, high = tail["step_ms"]
    return (f", on a step from {low:.2f} to {high:.2f} ms ({100 * (high / low - 1):+.0f} %) in "
            f"{tail['step_runs']} of {tail['runs']} runs")


def ratio_cell(e: Interval | None) -> str:
    """The 99.9th percentile's ratio, or why there is none."""
    if e is None:
        return tail_rule.too_few_text(tail_rule.percentile_words(99.9))
    return estimate_text(e, 2)


TAIL_HEADER = ("configuration", "mode", "p99: frames beyond", "p99.9: frames beyond",
               "1 % / 0.1 % mean low: frames", "steps")


def tail_rows(summary: Summary) -> list[tuple[str, ...]]:
    """What the frame-time table's tail figures rest on, over every frame of a mode's runs."""
    out: list[tuple[str, ...]] = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            ft = m.get("frame_time")
            if not ft or "p99_frames_beyond" not in ft:
                continue
            steps = [f"p{q} from {s[0]:.2f} to {s[1]:.2f} ms" for q, s in (("99", ft["p99_step_ms"]),
                                                                           ("99.9", ft["p99_9_step_ms"])) if s]
            out.append((c["name"], mode, beyond_text(ft["p99_frames_beyond"]), beyond_text(ft["p99_9_frames_beyond"]),
                        f"{beyond_text(ft['worst_1pct_frames'])} / {beyond_text(ft['worst_0_1pct_frames'])}",
                        "; ".join(steps) or "none"))
    return out


def beyond_text(frames: int) -> str:
    return str(frames) if tail_rule.enough(frames) else f"{frames}: too few"


def pair_rows(summary: Summary, gated: bool = True) -> list[tuple[str, ...]]:
    """The pairs' rows; `gated`: the session has a stutter gate, and only then a verdict column."""
    return [(p["numerator"], p["denominator"], p["mode"], signed(p["stutter_difference_points"]),
             ratio_cell(p["p99_9_ratio"]), *([p["verdict"]] if gated else []))
            for p in summary.get("pacing_pairs", [])]


def signed(e: dict[str, Any]) -> str:
    text = f"{e['median']:+.2f}"
    return text + (f" [{e['low']:+.2f}, {e['high']:+.2f}]" if e.get("low") is not None else "")


def tables(summary: Summary, gated: bool = True) -> list[Table]:
    """The pacing tables; `gated`: the session ran with --fail-if-stutters (without it, no verdict)."""
    out = []
    if rows(summary):
        factor = next(paced["stutter_factor"] for c in summary["configs"] for m in c["modes"].values()
                      if (paced := m.get("pacing")))
        out.append(Table(f"How evenly frames come over the like-work window, medians of the runs: the stutter "
                         f"share is the time in frames longer than {factor:g} × the run's mean frame",
                         PACING_HEADER, rows(summary), terminal=False))
    if tail_rows(summary):
        out.append(Table(f"What the frame times' tails rest on: the frames beyond each percentile, over every "
                         f"frame of a mode's runs (too few: under {tail_rule.MIN_TAIL_FRAMES}, and the figure is "
                         "not given), and the steps of the sorted frames they sit on", TAIL_HEADER, tail_rows(summary),
                         terminal=False))
    if pair_rows(summary) and gated:
        out.append(Table("Stutter against another configuration, paired by round (more stutter: the interval "
                         "lies beyond the threshold in points of frame time)", PAIR_HEADER, pair_rows(summary),
                         terminal=False))
    elif pair_rows(summary):
        out.append(Table("Stutter against another configuration, paired by round (no verdict: the session has "
                         "no --fail-if-stutters gate)", PAIR_HEADER[:-1], pair_rows(summary, False), terminal=False))
    return out


def sentences(summary: Summary) -> list[str]:
    """A sentence for each pair that stutters more in some mode, and for each told to stutter no more."""
    by_pair: dict[tuple[str, str], list[dict[str, Any]]] = {}
    for p in summary.get("pacing_pairs", []):
        by_pair.setdefault((p["numerator"], p["denominator"]), []).append(p)
    return [line for (numerator, denominator), pairs in by_pair.items()
            for line in told_apart(numerator, denominator, pairs, "paired by round")]


def told_apart(numerator: str, denominator: str, pairs: list[dict[str, Any]], how: str) -> list[str]:
    """What the stutter verdicts of one pair's modes tell, in a sentence; none when some cannot tell."""
    more = [p for p in pairs if p["verdict"] == MORE]
    if more:
        return [f"{numerator} stutters more than {denominator}: " + ", ".join(
            f"{p['mode']} {signed(p['stutter_difference_points'])} points of frame time in stutter"
            for p in more) + f" (beyond {more[0]['threshold_points']:g}; {how})."]
    if pairs and all(p["verdict"] == NOT_MORE for p in pairs):
        return [f"{numerator} stutters no more than {denominator} in " + ", ".join(p["mode"] for p in pairs)
                + f" (within {pairs[0]['threshold_points']:g} points; {how})."]
    return []


COMPARED_HEADER = ("configuration", "mode", "old stutter %", "new stutter %", "change, points [95 % CI]",
                   "p99.9 ratio", "verdict")


def compared_table(result: dict[str, Any]) -> Table | None:
    """Two sessions' stutter, configuration by configuration and mode by mode; a verdict column only
    under compare --fail-if-stutters."""
    found = result.get("pacing", [])
    if not found:
        return None
    gated = result.get("stutter_gated", True)
    return Table(f"Stutter, new against old (time in frames longer than {STUTTER_FACTOR:g} × the run's mean "
                 "frame; runs not paired: medians with bootstrap intervals"
                 + ("" if gated else "; no verdict: no --fail-if-stutters gate") + ")",
                 COMPARED_HEADER if gated else COMPARED_HEADER[:-1],
                 [(p["config"], p["mode"], f"{p['old_stutter_pct']:.2f}", f"{p['new_stutter_pct']:.2f}",
                   signed(p["stutter_difference_points"]), ratio_cell(p["p99_9_ratio"]),
                   *([p["verdict"]] if gated else [])) for p in found])


def compared_sentences(result: dict[str, Any]) -> list[str]:
    """A sentence for each configuration that stutters more in the new session; the table says the rest, as
    compare's sentences say only what is not "not slower"."""
    by_config: dict[str, list[dict[str, Any]]] = {}
    for p in result.get("pacing", []):
        if p["verdict"] == MORE:
            by_config.setdefault(p["config"], []).append(p)
    return [line for config, pairs in by_config.items()
            for line in told_apart(f"{config} in the new session", "in the old", pairs, "sessions not paired")]
