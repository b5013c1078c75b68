"""A profile's report (profile.md, report.html, the terminal's table), built once as a document."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from ..figures.libraries import GROUP_ORDER
from ..figures.profiles import FEW_SAMPLES, FREQUENCY
from ..figures.records import GroupShare, Profile
from ..results.files import atomic_write
from .document import Document, Table, to_html, to_markdown
from .plots import stacked_bars
from .words import provenance_words

SAMPLED = "the frames after the unfolding"  # a profile of the demo's


def share_text(e: GroupShare | None) -> str:
    if not e:
        return "-"
    mark = "*" if e["samples"] < FEW_SAMPLES else ""
    return f"{e['share_pct']:.1f} % ({e['us_per_frame']:.0f} µs, {e['samples']} samples{mark})"


def sentences(results: list[Profile]) -> list[str]:
    """Per configuration, in plain words: the frame and the libraries that take most of it."""
    lines = []
    for r in results:
        if r.get("fault"):
            lines.append(f"{r['config']} could not be profiled: {r['fault']}.")
            continue
        ranked = sorted(r["groups"].items(), key=lambda kv: -kv[1]["samples"])[:3]
        parts = [f"{g} {e['share_pct']:.0f} %" for g, e in ranked]
        line = (f"{r['config']}: a frame took {r.get('frame_ms', 0):.2f} ms (wall); most of its CPU time went to "
                + ", ".join(parts) + f" ({r['samples']} samples in all).")
        if not r.get("kernel_sampled", True):
            line += " The kernel was not sampled, so these shares leave out the time spent in it."
        if r.get("ended"):
            line += f" The program drew its frames, then ended uncleanly ({r['ended']})."
        lines.append(line)
    return lines


def table_rows(results: list[Profile]) -> tuple[tuple[str, ...], list[tuple[str, ...]]]:
    groups = [g for g in GROUP_ORDER if any(g in r.get("groups", {}) for r in results)]
    rows = []
    for r in results:
        if r.get("fault"):
            rows.append((r["config"], f"could not run: {r['fault']}", *[""] * len(groups)))
            continue
        rows.append((r["config"], f"{r.get('frame_ms', 0):.2f}", *(share_text(r["groups"].get(g)) for g in groups)))
    return ("configuration", "frame (ms, wall)", *groups), rows


def document(results: list[Profile], caption: str, command: list[str] | None = None,
             provenance: dict[str, Any] | None = None, chart: Path | None = None, sampled: str = SAMPLED) -> Document:
    doc = Document("Where a frame's time goes", [caption, "Command: " + " ".join(command or ["?"]),
                                                 provenance_words(provenance)], sentences(results))
    doc.notes.append(f"perf samples of the CPU clock at {FREQUENCY} Hz in the program and its X server, over "
                     f"{sampled}; a share is of all samples, and µs per frame is CPU time. * marks a "
                     f"share resting on fewer than {FEW_SAMPLES} samples: its count alone is uncertain by a tenth "
                     "or more.")
    not_sampled = [r["config"] for r in results if not r.get("fault") and not r.get("kernel_sampled", True)]
    if not_sampled:
        doc.notes.append(f"The kernel was not sampled in {', '.join(not_sampled)} (perf may not see it here), so "
                         "the other shares there leave out the time spent in it rather than being renormalised.")
    header, rows = table_rows(results)
    doc.tables.append(Table("Each library's share of the CPU samples", header, rows))
    for r in results:
        if not r.get("fault"):
            doc.tables.append(Table(f"{r['config']}: the ten costliest functions",
                                    ("share", "samples", "function", "library"),
                                    [(f"{f['share_pct']:.1f} %", str(f["samples"]), f["function"], f["library"])
                                     for f in r["top_functions"]], code=(2,), terminal=False))
    if chart:
        doc.images.append(("Each library's share of a frame", chart))
    return doc


def chart(results: list[Profile], path: Path, caption: str) -> Path | None:
    ok = [r for r in results if not r.get("fault")]
    if not ok:
        return None
    groups = [g for g in GROUP_ORDER if any(g in r["groups"] for r in ok)]
    return stacked_bars(path, [f"{r['config']} · {r.get('frame_ms', 0):.2f} ms a frame" for r in ok],
                        [{g: e.get("share_pct", 0.0) for g, e in r["groups"].items()} for r in ok], groups,
                        xlabel="share of the CPU samples in the program and its X server (%)",
                        title="Where a frame's time goes\n" + caption, xlim=100)


def write(folder: Path, results: list[Profile], caption: str, command: list[str] | None,
          provenance: dict[str, Any] | None, sampled: str = SAMPLED) -> list[Path]:
    """profile.md, the chart and report.html."""
    drawn = chart(results, folder / "profile-shares.png", caption)
    doc = document(results, caption, command, provenance, drawn, sampled)
    written = [atomic_write(folder / "profile.md", to_markdown(doc)),
               atomic_write(folder / "report.html", to_html(doc))]
    return written + ([drawn] if drawn else [])


def markdown(results: list[Profile], caption: str, sampled: str = SAMPLED) -> str:
    """The terminal's report: profile.md under its caption alone."""
    doc = document(results, caption, sampled=sampled)
    doc.meta = [caption]
    return to_markdown(doc)
