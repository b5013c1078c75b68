"""The report of two timed sessions compared, built once as a document."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from ..figures import intervals
from .document import Document, Table, to_html, to_text
from ..results.files import atomic_write
from .words import change_text, count_text

HEADER = ("configuration", "mode", "figure", "old", "new", "change [95 % CI]", "verdict")


def sentences(result: dict[str, Any]) -> list[str]:
    """One line per configuration and mode that changed, or one saying nothing did."""
    moved = [r for r in result["rows"] if r["verdict"] != intervals.NO_CHANGE]
    lines = [f"{r['config']} {r['mode']} {r['figure']}: {change_text(r['ratio'])}, {r['verdict']}." for r in moved]
    if not moved and result["rows"]:
        lines.append(f"No figure changed beyond the {100 * result['threshold']:g} % threshold "
                     f"({count_text(len(result['rows']), 'figure')} compared).")
    return lines


def document(result: dict[str, Any], old: Path | None = None, new: Path | None = None) -> Document:
    doc = Document(f"Results compared: {old} against {new}",
                   [f"threshold {100 * result['threshold']:g} %, drift allowance {100 * result['drift']:g} %"],
                   sentences(result))
    doc.tables.append(Table("", HEADER, [(r["config"], r["mode"], r["figure"], f"{r['old']:.1f}", f"{r['new']:.1f}",
                                          change_text(r["ratio"]), r["verdict"]) for r in result["rows"]]))
    limits = f"the {100 * result['threshold']:g} % threshold and the {100 * result['drift']:g} % drift allowance"
    n = len(result["slower"])
    doc.notes.append(f"{count_text(n, 'figure')} slower beyond {limits}" if n else f"nothing slower beyond {limits}")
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
