"""How evenly frames come, in the report: a table per configuration and mode,
and one sentence where a pair of configurations is told apart."""
from __future__ import annotations

from typing import Any

from ..figures.pacing import MORE, NOT_MORE, STUTTER_FACTOR
from ..figures.records import Summary
from .document import Table
from .words import estimate_text

PACING_HEADER = ("configuration", "mode", "stutter share % [95 % CI]", "frame-to-frame ms", "p99 ms",
                 "p99.9 ms", "frames over 4 ms %")
PAIR_HEADER = ("configuration", "against", "mode", "stutter share, points [95 % CI]", "p99.9 ratio", "verdict")


def rows(summary: Summary) -> list[tuple[str, ...]]:
    out = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            p = m.get("pacing")
            if p:
                out.append((c["name"], mode, estimate_text(p["stutter_pct"], 2), estimate_text(p["variation_ms"], 3),
                            estimate_text(p["percentiles_ms"]["99"], 3), estimate_text(p["percentiles_ms"]["99.9"], 3),
                            estimate_text(p["over_pct"]["4"], 2)))
    return out


def pair_rows(summary: Summary, gated: bool = True) -> list[tuple[str, ...]]:
    """The pairs' rows; `gated`: the session has a stutter gate, and only then a verdict column."""
    return [(p["numerator"], p["denominator"], p["mode"], signed(p["stutter_difference_points"]),
             estimate_text(p["p99_9_ratio"], 2), *([p["verdict"]] if gated else []))
            for p in summary.get("pacing_pairs", [])]


def signed(e: dict[str, Any]) -> str:
    text = f"{e['median']:+.2f}"
    return text + (f" [{e['low']:+.2f}, {e['high']:+.2f}]" if e.get("low") is not None else "")


def tables(summary: Summary, gated: bool = True) -> list[Table]:
    """The pacing tables; `gated`: the session ran with --fail-if-stutters (without it, no verdict)."""
    out = []
    if rows(summary):
        factor = next(m["pacing"]["stutter_factor"] for c in summary["configs"] for m in c["modes"].values()
                      if m.get("pacing"))
        out.append(Table(f"How evenly frames come over the like-work window, medians of the runs: the stutter "
                         f"share is the time in frames longer than {factor:g} × the run's mean frame",
                         PACING_HEADER, rows(summary), terminal=False))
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
                   signed(p["stutter_difference_points"]), estimate_text(p["p99_9_ratio"], 2),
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
