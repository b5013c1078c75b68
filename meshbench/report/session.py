"""A timed session's report, built once and rendered three ways: the terminal's
table, summary.md and report.html."""
from __future__ import annotations

import shlex
from pathlib import Path
from typing import Any

from ..figures import screens
from ..figures.records import Ratio, Summary
from ..figures.values import FIGURES
from ..figures.verdicts import ALIKE, CANNOT_TELL, DEFAULT_THRESHOLD, FASTER, SLOWER
from ..results.files import atomic_write
from . import frame_parts
from .document import Document, Table, to_html, to_markdown, to_text
from .words import (as_fast, change_text, cpu_words, estimate_text, granted_words, provenance_words,
                    servers_text, shortened, slowdown_text)

FIGURE_HEADER = ("configuration", "mode", *(f.heading for f in FIGURES), "frame ms median / p99 / max", "1 % / 0.1 % low FPS (percentile)",
                 "1 % / 0.1 % low FPS (mean of the slowest)", "runs", "granted")

RATIO_HEADER = ("configuration", "against", "mode", "change of the rate [95 % CI]", "verdict",
                "smallest slowdown it could show")
GATE_HEADER = ("configuration", "against", "mode", "verdict", "change of the rate at the deciding look",
               "rounds", "smallest slowdown it could show")

CPU_HEADER = ("configuration", "CPUs and threads")

SWITCH_HEADER = ("configuration", "against", "mode", "SDL call, time ratio [95 % CI]",
                 "switch frame, time ratio [95 % CI]")


def figure_rows(summary: Summary) -> list[tuple[str, ...]]:
    """The figures' rows, the same for the terminal and for summary.md."""
    rows = []
    for c in summary["configs"]:
        if c["fault"]:
            rows.append((c["name"], "-", f"could not run: {shortened(c['fault'])}", "", "", "", "", str(c["runs"]),
                         ""))
        for mode, m in c["modes"].items():
            ft = m["frame_time"]
            times = "-" if not ft else f"{ft['median_ms']:.2f} / {ft['p99_ms']:.2f} / {ft['max_ms']:.2f}"
            rows.append((c["name"], mode, *(estimate_text(m.get(f.name)) for f in FIGURES), times,
                         lows_text(ft, "low_1pct_fps", "low_0_1pct_fps"),
                         lows_text(ft, "low_1pct_mean_fps", "low_0_1pct_mean_fps"), str(c["runs"]),
                         granted_words(m["granted"])))
    return rows


def lows_text(ft: dict[str, Any] | None, one: str, tenth: str) -> str:
    """A pair of lows, "-" where a frame summary has none (older summaries have no mean lows)."""
    if not ft or not ft.get(one) or not ft.get(tenth):
        return "-"
    return f"{ft[one]:.0f} / {ft[tenth]:.0f}"


def ratio_rows(summary: Summary) -> list[tuple[str, ...]]:
    return [(r["numerator"], r["denominator"], r["mode"], change_text(r["ratio"]), r["verdict"],
             slowdown_text(None if r.get("detectable_pct") is None else r["detectable_pct"] / 100))
            for r in summary["ratios"]]


def gate_rows(summary: Summary) -> list[tuple[str, ...]]:
    gate = summary.get("gate")
    if not gate:
        return []
    rows = []
    for p in gate["pairs"]:
        rounds = str(p["rounds"]) if p["decided_after"] is None else f"decided after {p['decided_after']}" + (
            f", confirmed after {p['confirmed_after']} fresh" if p["confirmed_after"] else "")
        rows.append((p["numerator"], p["denominator"], p["mode"], p["verdict"], change_text(p["ratio"]), rounds,
                     slowdown_text(None if p["detectable_pct"] is None else p["detectable_pct"] / 100)))
    return rows


def gate_lines(summary: Summary) -> list[str]:
    """The gate's verdict in a few lines: the session's, then each pair that is not "not slower"."""
    gate = summary.get("gate")
    if not gate:
        return []
    limit = f"{gate['threshold_pct']:g} %"
    lines = [f"the gate (--fail-if-slower {limit}): {gate['verdict']}" + {
        "slower": f": a configuration is slower than the first value of its setting by more than {limit}",
        "not slower": f": no configuration is slower than the first value of its setting by {limit} or more",
        "cannot tell": ": the rounds could not tell every pair (run longer: --max-runs, --time-budget)",
    }.get(gate["verdict"], "")]
    for p in gate["pairs"]:
        if p["verdict"] != "not slower":
            could = f"no interval after {p['rounds']} rounds" if p["detectable_pct"] is None else \
                f"could show a slowdown of {slowdown_text(p['detectable_pct'] / 100)}"
            lines.append(f"  {p['verdict']}: {p['numerator']} against {p['denominator']}, {p['mode']}: "
                         f"{change_text(p['ratio'])}, {could}")
    return lines


def cpu_rows(summary: Summary) -> list[tuple[str, ...]]:
    return [(c["name"], cpu_words(c.get("cpus"))) for c in summary["configs"]]


def switch_rows(summary: Summary) -> list[tuple[str, ...]]:
    def cell(e: dict[str, Any] | None) -> str:
        if not e:
            return ""
        ci = f" [{e['low']:.2f}, {e['high']:.2f}]" if e.get("low") is not None else ""
        return f"{e['median']:.2f}× as long{ci}"
    return [(r["numerator"], r["denominator"], r["mode"], cell(r["call_ms"]), cell(r["switch_frame_ms"]))
            for r in summary.get("switch_ratios", [])]


def sentences(summary: Summary) -> list[str]:
    """One line per pair of configurations that differ in one setting, in plain words, mode by mode:
    how much faster one ran, that they ran alike (within the threshold either way, by their
    interval), or that the runs cannot tell."""
    limit = f"±{summary.get('threshold_pct', 100 * DEFAULT_THRESHOLD):g} %"
    pairs: dict[tuple[str, str], list[Ratio]] = {}
    for r in summary["ratios"]:
        pairs.setdefault((r["numerator"], r["denominator"]), []).append(r)
    lines = [line[0].upper() + line[1:] + "." for line in gate_lines(summary)[:1]]
    for (numerator, denominator), rows in pairs.items():
        kinds = {r["mode"]: r.get("difference", CANNOT_TELL) for r in rows}
        real = [r for r in rows if kinds[r["mode"]] in (FASTER, SLOWER)]
        parts: dict[tuple[str, str], list[str]] = {}
        for r in real:
            text, faster, slower = as_fast(numerator, denominator, r["ratio"], r["mode"])
            parts.setdefault((faster, slower), []).append(text)
        said = [f"{faster} ran " + ", ".join(texts) + f" as fast as {slower}" for (faster, slower), texts in parts.items()]
        alike = [m for m, k in kinds.items() if k == ALIKE]
        if alike:
            said.append(f"{numerator} and {denominator} ran alike (within {limit}) in {', '.join(alike)}")
        unknown = [r for r in rows if kinds[r["mode"]] == CANNOT_TELL]
        if unknown:
            few = all(r["ratio"].get("low") is None for r in unknown)
            said.append(f"cannot tell whether {numerator} and {denominator} differ by {limit} in "
                        f"{', '.join(r['mode'] for r in unknown)} "
                        + ("(too few runs for an interval)" if few else "(their intervals hold both)"))
        lines.append("; ".join(said) + " (rates paired by round).")
    return lines + frame_parts.extra_sentences(summary) + frame_parts.config_sentences(summary) + \
        identical_binaries(summary) + full_screen_sentences(summary)


def identical_binaries(summary: Summary) -> list[str]:
    """Programs given as two values of --program that are the very same file's bytes."""
    by_digest: dict[str, list[str]] = {}
    for c in summary["configs"]:
        program, digest = c["config"].get("program"), c.get("binary_sha256")
        if program and digest and program not in by_digest.get(digest, []):
            by_digest.setdefault(digest, []).append(program)
    return [f"{' and '.join(programs)} are identical binaries (SHA-256 {digest[:12]}): any difference between "
            "them is the machine's." for digest, programs in by_digest.items() if len(programs) > 1]


def missed_lines(summary: Summary) -> list[str]:
    return [f"{m['config']} {m['mode']} {m['figure']}: "
            + ("no interval yet" if m["half_width_pct"] is None else f"±{m['half_width_pct']:.1f} %")
            + f" after {m['runs']} runs" for m in summary["missed"]]

SCREEN_HEADER = ("configuration", "mode", "what the screen did", "SDL call ms", "switch frame ms")


def screen_rows(summary: Summary) -> list[tuple[str, ...]]:
    """The screen table: configurations whose runs had an X screen to look at."""
    out = []
    for c in summary["configs"]:
        screen = c.get("screen")
        if not screens.looked(screen):
            continue
        for mode, m in screen["modes"].items():
            out.append((c["name"], mode, m["screen"], ms_text(m.get("call_ms_median")), ms_text(m.get("switch_frame_ms_median"))))
    return out


def ms_text(value: float | None) -> str:
    return "" if value is None else f"{value:.2f}"


def full_screen_sentences(summary: Summary) -> list[str]:
    """One line per configuration on what its full-screen modes and its exit did to the screen."""
    out = []
    for c in summary["configs"]:
        screen = c.get("screen")
        if not screens.looked(screen):
            continue
        full = {m: v["screen"] for m, v in screen["modes"].items() if m.endswith("FULLSCREEN") or m == screens.EXIT}
        if not any(m.endswith("FULLSCREEN") for m in full):
            continue
        switched = any("→" in w for w in full.values())
        said = "; ".join(f"{m} {w}" for m, w in full.items())
        out.append(f"{c['name']}: full screen {'switched' if switched else 'did not switch'} the screen ({said}).")
    return out

LOWS_NOTE = ("Lows, of all the counted runs' frames in the mode: percentile lows are the rates 99 % and 99.9 % of "
             "frames reach or beat (1000 / the 99th and 99.9th percentile of frame times); mean lows are 1000 / the "
             "mean of the slowest 1 % and 0.1 % of frames, as MangoHud gives them, and weigh how slow those were.")

PLOT_CAPTIONS = {"medians.png": "Frame rate by mode",
                 "ratios.png": "Each configuration against the first value of its setting",
                 "frame-times.png": "Frame time over the run",
                 "frame-time-distribution.png": "Distribution of frame times",
                 "frame-parts.png": "Inside a frame: the drawing and the flip",
                 "flip-share.png": "Frame time and the flip's part of it, over the run"}


def document(summary: Summary, machine: dict[str, Any], meta: dict[str, Any],
             plots: list[Path] | None = None) -> Document:
    doc = Document("meshbench results", [
        f"Started {machine.get('date', '?')}: `{shlex.join(meta.get('command') or ['?'])}`; "
        f"{provenance_words(meta.get('provenance'))}.",
        f"Machine: {machine.get('cpu', '?')}, {machine.get('cpus', '?')} CPUs, kernel {machine.get('kernel', '?')}; "
        f"{machine.get('pinning', '')}.",
        "Packages: " + ", ".join(f"{k} {v}" for k, v in machine.get("packages", {}).items()) + ".",
        *([f"X servers: {servers_text(meta['x_servers'])}."] if meta.get("x_servers") else [])])
    doc.sentences = interrupted_lines(meta) + sentences(summary)
    doc.tables.append(Table("", FIGURE_HEADER, figure_rows(summary)))
    doc.tables += frame_parts.tables(summary)
    doc.tables.append(Table("CPUs and threads", CPU_HEADER, cpu_rows(summary)))
    if screen_rows(summary):
        doc.tables.append(Table("What the screen did (SDL call: SDL_SetVideoMode, or SDL_Quit at exit; medians of "
                                "the counted runs)", SCREEN_HEADER, screen_rows(summary)))
    if switch_rows(summary):
        doc.tables.append(Table("Switch times between X servers, paired by round", SWITCH_HEADER,
                                switch_rows(summary)))
    if summary["ratios"]:
        doc.tables.append(Table("Ratios of rates, paired by round", RATIO_HEADER, ratio_rows(summary)))
    if gate_rows(summary):
        gate = summary["gate"]
        doc.tables.append(Table(f"The gate: each configuration against the first value of its setting, "
                                f"--fail-if-slower {gate['threshold_pct']:g} % (looks after rounds "
                                f"{', '.join(map(str, gate['looks']))}, each at {100 * gate['look_confidence']:.2f} %; "
                                f"slower verdicts {'confirmed on fresh rounds' if gate['confirm'] else 'not confirmed'})",
                                GATE_HEADER, gate_rows(summary)))
    if summary["missed"]:
        doc.lists.append((f"Missed the precision target (±{summary['precision_pct']:.1f} %)", missed_lines(summary)))
    doc.notes.append(f"Each figure is the median of the counted runs with its {summary['interval']}; "
                     f"like work: {summary['like_work_window']}.")
    doc.notes.append(LOWS_NOTE)
    doc.images = [(PLOT_CAPTIONS.get(p.name, p.name), p) for p in plots or []]
    return doc


def interrupted_lines(meta: dict[str, Any]) -> list[str]:
    """The banner of a session that stopped before its end: after which round, and what had not run it."""
    stop = meta.get("interrupted")
    if not isinstance(stop, dict):
        return []
    short = stop.get("short_of_the_round") or []
    return [f"Interrupted after round {stop.get('after_round', '?')}: these figures are of an unfinished session"
            + (f" ({', '.join(short)} had not run that round)" if short else "")
            + "; meshbench run --resume carries it on."]


def text(summary: Summary, meta: dict[str, Any] | None = None) -> str:
    """The terminal's report: the figures, without the header lines (the terminal shows no meta)."""
    return to_text(document(summary, {}, meta or {}))


def write_markdown(folder: Path, summary: Summary, machine: dict[str, Any], meta: dict[str, Any]) -> Path:
    return atomic_write(folder / "summary.md", to_markdown(document(summary, machine, meta)))


def write_html(folder: Path, summary: Summary, machine: dict[str, Any], meta: dict[str, Any],
               plots: list[Path]) -> Path:
    return atomic_write(folder / "report.html", to_html(document(summary, machine, meta, plots),
                                                        "Figures per configuration and mode"))


def caption(machine: dict[str, Any]) -> str:
    """The plots' caption: the machine, its pinning and the day."""
    m = machine
    return f"{m.get('cpu', '?')} · {m.get('cpus', '?')} CPUs · {m.get('pinning', '')} · {m.get('date', '')[:10]}"
