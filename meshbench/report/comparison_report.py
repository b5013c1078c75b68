"""The report of two timed sessions compared, built once as a document."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from ..figures.amounts import count_text
from ..figures.intervals import Estimate
from ..figures.values import GROWTH, MEMORY, QUIET, RATE, TIME
from ..results.files import atomic_write
from . import pacing_report
from .document import Document, Table, to_html, to_text
from .words import change_text, slowdown_text


def sentences(result: dict[str, Any]) -> list[str]:
    """What is missing first, then one line per figure that is not "not slower", or one saying none is."""
    limit = f"{100 * result['threshold']:g} %"
    lines = [f"Missing: {line}." for line in result.get("missing", [])]
    open_rows = [r for r in result["rows"] if r["verdict"] not in QUIET]
    lines += [f"{r['config']} {r['mode']} {r['figure']}: {figure_change(r)}, {r.get('words', r['verdict'])}"
              + (" (within the machine's drift)" if r in result["within_drift"] else "") + "." for r in open_rows]
    if not open_rows and result["rows"]:
        lines.append(f"Nothing slower by {limit} or more: every figure's interval excludes it "
                     f"({count_text(len(result['rows']), 'figure')} compared).")
    return lines + pacing_report.compared_sentences(result)


HEADER = ("configuration", "mode", "figure", "old", "new", "change of the rate [95 % CI]", "verdict",
          "smallest slowdown it could show")
# With memory's rows, whose change is their own.
COST_HEADER = (*HEADER[:5], "change of the rate; of memory: its own; of growth: bytes a frame more [95 % CI]",
               *HEADER[6:])


def figure_change(r: dict[str, Any]) -> str:
    """A row's change in its figure's terms: a rate's (a time's read as its rate), memory's own (more is up), and
    growth's in bytes a frame."""
    kind, e = r.get("kind", RATE), r["ratio"]
    if kind == GROWTH:
        return growth_text(e)
    if kind == MEMORY:
        return change_text(Estimate(1 / e.median, None if e.high is None else 1 / e.high,
                                    None if e.low is None else 1 / e.low, e.runs))
    return change_text(e)


def growth_text(e: Estimate) -> str:
    text = f"{e.median:+.0f} B a frame"
    return text + (f" [{e.low:+.0f}, {e.high:+.0f}]" if e.low is not None and e.high is not None else "")


def value_text(kind: str, value: float) -> str:
    return f"{value:.3f}" if kind == TIME else f"{value:.0f}" if kind == GROWTH else f"{value:.1f}"


def row_cells(r: dict[str, Any]) -> tuple[str, ...]:
    kind = r.get("kind", RATE)
    return (r["config"], r["mode"], r["figure"], value_text(kind, r["old"]), value_text(kind, r["new"]),
            figure_change(r), r.get("words", r["verdict"]),
            "-" if kind in (MEMORY, GROWTH) else slowdown_text(r["detectable"]))


def document(result: dict[str, Any], old: Path | None = None, new: Path | None = None) -> Document:
    doc = Document(f"Results compared: {old} against {new}",
                   [f"threshold {100 * result['threshold']:g} %, drift allowance {100 * result['drift']:g} %"],
                   sentences(result))
    memory = any(r.get("kind") in (MEMORY, GROWTH) for r in result["rows"])
    doc.tables.append(Table("", COST_HEADER if memory else HEADER, [row_cells(r) for r in result["rows"]]))
    stutter = pacing_report.compared_table(result)
    if stutter:
        doc.tables.append(stutter)
    limits = f"the {100 * result['threshold']:g} % threshold and the {100 * result['drift']:g} % drift allowance"
    n, unknown = len(result["slower"]), len(result["cannot_tell"])
    missing = len(result.get("missing", []))
    doc.notes.append(f"{count_text(n, 'figure')} slower beyond {limits}" if n else
                     f"{count_text(missing, 'part')} of one side missing: not passed" if missing else
                     f"{count_text(unknown, 'figure')} that cannot tell a slowdown of {limits}" if unknown else
                     f"nothing slower beyond {limits}")
    if result["within_drift"]:
        doc.notes.append(f"{count_text(len(result['within_drift']), 'change')} within the machine's drift: to tell, "
                         "run both in one session (meshbench run --program OLD,NEW --fail-if-slower PCT) or compare "
                         "counts of work, which do not drift")
    return doc


def text(result: dict[str, Any]) -> str:
    return to_text(document(result))


def write_html(path: Path, result: dict[str, Any], differences: list[str], old: Path, new: Path) -> Path:
    doc = document(result, old, new)
    if differences:
        doc.notes.insert(0, f"The two sides differ in: {'; '.join(differences)}")
    return atomic_write(path, to_html(doc, "Figure by figure"))
