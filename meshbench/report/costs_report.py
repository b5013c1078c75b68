"""A session's CPU time and memory, beside wall time: each configuration's and
mode's figures, what grows, and the configurations against each other."""
from __future__ import annotations

from typing import Any

from ..figures.records import Interval, Summary
from ..figures.values import BY_NAME, COST_FIGURES, GROWTH, MEMORY, QUIET
from .document import Table
from .words import change_text, estimate_text

COST_HEADER = ("configuration", "mode", "wall ms a frame", "program CPU ms a frame (drawing thread / all threads)",
               "X server CPU ms a frame", "wall less drawing and X server CPU, ms a frame", "program peak MiB",
               "X server peak MiB",
               "program growth, bytes a frame", "X server growth, bytes a frame")
PAIR_HEADER = ("configuration", "against", "mode", "figure", "change [95 % interval]", "verdict")
NOTE = ("CPU time and memory cover the frames of each mode after its first, as the frame times do, each a median "
        "of the counted runs [95 % interval]. Wall time less the drawing thread's and the X server's CPU time is the "
        "least time neither ran (more where they ran at once): waits on each other, on the program's other threads "
        "and on the display, and time the machine gave to others. "
        "Peak: the most resident memory by the mode's end; growth: resident memory from the mode's first frame to "
        "its last, a frame.")


def _cell(e: Any, digits: int) -> str:
    return estimate_text(e, digits) if e else "-"  # "-": no reading (no X server, or lockstep's wall time)


def _neither(m: dict[str, Any]) -> str:
    wall, cpu, server = (m.get(k) for k in ("wall_ms", "cpu_ms", "server_cpu_ms"))
    if not wall or not cpu:
        return "-"
    return f"{wall['median'] - cpu['median'] - (server['median'] if server else 0):.3f}"


def _growth(m: dict[str, Any], name: str) -> str:
    said = (m.get("growth") or {}).get(name)
    return _cell(m.get(name), 0) + (f": {said['words']}" if said else "")


def cost_rows(summary: Summary) -> list[tuple[str, ...]]:
    rows: list[tuple[str, ...]] = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            found: dict[str, Any] = dict(m)
            if not any(found.get(f.name) for f in COST_FIGURES):
                continue
            rows.append((c["name"], mode, _cell(found.get("wall_ms"), 3),
                         f"{_cell(found.get('cpu_ms'), 3)} / {_cell(found.get('process_cpu_ms'), 3)}",
                         _cell(found.get("server_cpu_ms"), 3), _neither(found), _cell(found.get("peak_mib"), 1),
                         _cell(found.get("server_peak_mib"), 1), _growth(found, "growth_bytes"),
                         _growth(found, "server_growth_bytes")))
    return rows


def pair_change(kind: str, e: Any) -> str:
    """A pair's change: a time's read as a rate's, memory's as its own, growth's in bytes a frame more."""
    if not e:
        return "-"
    if kind == GROWTH:
        text = f"{e['median']:+.0f} B a frame"
        return text + (f" [{e['low']:+.0f}, {e['high']:+.0f}]" if e.get("low") is not None else "")
    if kind == MEMORY:
        flip: Interval = {"median": 1 / e["median"], "low": None if e.get("high") is None else 1 / e["high"],
                          "high": None if e.get("low") is None else 1 / e["low"]}
        return change_text(flip)
    return change_text(e)


def pair_rows(summary: Summary) -> list[tuple[str, ...]]:
    return [(p["numerator"], p["denominator"], p["mode"], BY_NAME[p["figure"]].heading.removesuffix(" [95 % CI]"),
             pair_change(p["kind"], p["change"]), p["words"]) for p in summary.get("cost_pairs", [])]


def sentences(summary: Summary) -> list[str]:
    """What grows, and each pair whose CPU time or memory differs or cannot be told."""
    lines = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            for name, said in (m.get("growth") or {}).items():
                if said["verdict"] not in QUIET:
                    who = "the X server" if name.startswith("server") else "the program"
                    lines.append(f"{c['name']} {mode}: {who} {said['words']}.")
    told = [p for p in summary.get("cost_pairs", []) if p["verdict"] not in QUIET and p["verdict"] != "cannot tell"]
    lines += [f"{p['numerator']} against {p['denominator']}, {p['mode']}: "
              f"{BY_NAME[p['figure']].heading.removesuffix(' [95 % CI]')} {pair_change(p['kind'], p['change'])}, "
              f"{p['words']} (paired by round)." for p in told]
    return lines


def tables(summary: Summary) -> list[Table]:
    out = []
    rows = cost_rows(summary)
    if rows:
        out.append(Table("CPU time and memory beside wall time", COST_HEADER, rows))
    pairs = pair_rows(summary)
    if pairs:
        out.append(Table("CPU time and memory between configurations, paired by round", PAIR_HEADER, pairs))
    return out
