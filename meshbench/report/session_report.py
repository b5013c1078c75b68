"""A timed session's report, built once and rendered three ways: the terminal's
table, summary.md and report.html."""
from __future__ import annotations

import shlex
from pathlib import Path
from typing import Any, Literal

from ..figures import screens
from ..figures.amounts import count_text
from ..figures.records import FrameTime, GatedPairRecord, GateRecord, Interval, Ratio, Summary
from ..figures.configs import DUET, LOCKSTEP, SEQUENTIAL
from ..figures.gate import reach_line
from ..figures.intervals import MEDIAN_INTERVAL, MIN_RUNS_FOR_INTERVAL, T_INTERVAL
from ..figures.values import RATE_FIGURES
from ..figures.verdicts import ALIKE, CANNOT_TELL, DEFAULT_THRESHOLD, FASTER, NOT_SLOWER, SLOWER
from ..results.files import atomic_write
from . import costs_report, frame_parts_report, pacing_report
from .document import Document, Table, code, to_html, to_markdown, to_text
from .words import (against_words, as_fast, builds_words, change_text, cpu_words, estimate_text, granted_words,
                    provenance_words, servers_text, shortened, slowdown_text)

FIGURE_HEADER = ("configuration", "mode", *(f.heading for f in RATE_FIGURES), "frame ms median / p99 / max", "1 % / 0.1 % low FPS (percentile)",
                 "1 % / 0.1 % low FPS (mean of the slowest)", "runs", "granted")

# Every figure of a change says what it is: the ratio table's is the median of the rounds' ratios at 95 %,
# the gate's (its verdict's one figure) its own estimator at its looks' level.
RATIO_ESTIMATOR = "median of the rounds' ratios"
RATIO_HEADER = ("configuration", "against", "mode", f"change of the rate: {RATIO_ESTIMATOR} [95 % interval]",
                "verdict at 95 %", "smallest slowdown it could show")


def gate_header(gate: GateRecord) -> tuple[str, ...]:
    return ("configuration", "against", "mode", "verdict",
            f"change of the rate: {gate_estimator(gate)} [{gate_interval(gate)}]", "rounds",
            "smallest slowdown it could show")


def gate_level(gate: GateRecord) -> str:
    return f"{100 * gate['look_confidence']:.2f} %"


def gate_interval(gate: GateRecord) -> str:
    """The gate's interval, named with its level: it is not the 95 % one of the other tables. Its level
    holds over every look the gate may take (not "sequential", which a reader takes for the rounds)."""
    return f"{gate_level(gate)} interval, the gate's, over its looks"


def gate_estimator(gate: GateRecord) -> str:
    """What the gate's figure is: the rounds' geometric mean ratio, or their median where tails are heavy."""
    methods = {p.get("method", MEDIAN_INTERVAL) for p in gate["pairs"]}
    if methods == {T_INTERVAL}:
        return "geometric mean of the rounds' ratios"
    if methods == {MEDIAN_INTERVAL}:
        return RATIO_ESTIMATOR
    return "geometric mean of the rounds' ratios (their median where the tails are heavy)"


def gate_figure(gate: GateRecord) -> str:
    """The gate's figure named in a sentence, by estimator and level."""
    return f"the gate's {gate_estimator(gate)}, {gate_level(gate)} interval over its looks"

CPU_HEADER = ("configuration", "CPUs and threads")

SWITCH_HEADER = ("configuration", "against", "mode", "SDL call, time ratio [95 % CI]",
                 "switch frame, time ratio [95 % CI]")


def figure_rows(summary: Summary) -> list[tuple[str, ...]]:
    """The figures' rows, the same for the terminal and for summary.md."""
    rows: list[tuple[str, ...]] = []
    for c in summary["configs"]:
        if c["fault"]:
            rows.append((c["name"], "-", f"could not run: {shortened(c['fault'])}", "", "", "", "", str(c["runs"]),
                         ""))
        for mode, m in c["modes"].items():
            ft = m["frame_time"]
            times = "-" if not ft else f"{ft['median_ms']:.2f} / {tail_ms(ft['p99_ms'])} / {ft['max_ms']:.2f}"
            rows.append((c["name"], mode, *(estimate_text(m.get(f.name)) for f in RATE_FIGURES), times,
                         lows_text(ft, "low_1pct_fps", "low_0_1pct_fps"),
                         lows_text(ft, "low_1pct_mean_fps", "low_0_1pct_mean_fps"), str(c["runs"]),
                         granted_words(m["granted"])))
    return rows


LowName = Literal["low_1pct_fps", "low_0_1pct_fps", "low_1pct_mean_fps", "low_0_1pct_mean_fps"]


def tail_ms(value: float | None) -> str:
    return "too few frames" if value is None else f"{value:.2f}"


def lows_text(ft: FrameTime | None, one: LowName, tenth: LowName) -> str:
    """A pair of lows, "-" where a frame summary has none (older summaries have no mean lows), "too few
    frames" for one that rests on too few (figures.tails)."""
    if not ft or one not in ft or tenth not in ft:
        return "-"
    return " / ".join("too few frames" if ft[k] is None else f"{ft[k]:.0f}" for k in (one, tenth))


def ratio_rows(summary: Summary) -> list[tuple[str, ...]]:
    return [(r["numerator"], r["denominator"], r["mode"], change_text(r["ratio"]), r["verdict"],
             could_show(r["verdict"], r.get("detectable_pct"))) for r in summary["ratios"]]


def could_show(verdict: str, detectable_pct: float | None) -> str:
    """The smallest slowdown a pair could have shown: beside a slowdown found, there is nothing to say."""
    if verdict == "slower":
        return "- (found slower)"
    return slowdown_text(None if detectable_pct is None else detectable_pct / 100)


def gate_rows(summary: Summary) -> list[tuple[str, ...]]:
    gate = summary.get("gate")
    if not gate:
        return []
    rows: list[tuple[str, ...]] = []
    for p in gate["pairs"]:
        rounds = str(p["rounds"]) if p["decided_after"] is None else f"decided after {p['decided_after']}" + (
            f", confirmed after {p['confirmed_after']} fresh" if p["confirmed_after"] else "")
        if p.get("method") == MEDIAN_INTERVAL:
            rounds += " (heavy tails: the median's interval)"
        rows.append((p["numerator"], p["denominator"], p["mode"], p["verdict"], change_text(p["ratio"]), rounds,
                     could_show(p["verdict"], p["detectable_pct"])))
    return rows


def gate_lines(summary: Summary) -> list[str]:
    """The gate's verdict in a few lines: the session's, then each pair that is not "not slower"."""
    gate = summary.get("gate")
    if not gate:
        return []
    limit = f"{gate['threshold_pct']:g} %"
    against = against_words(gate)
    lines = [f"the gate (--fail-if-slower {limit}): {gate['verdict']}" + {
        "slower": f": a configuration is slower than {against} by more than {limit}",
        "not slower": f": no configuration is slower than {against} by {limit} or more",
        "cannot tell": ": the rounds could not tell every pair (run longer: --time-budget; or gate a larger change)",
    }.get(gate["verdict"], "")]
    reach = gate.get("reach")
    if reach and gate["verdict"] not in ("slower", "not slower"):
        lines.append("  " + reach_line(reach, gate["threshold_pct"]))
    for p in gate["pairs"]:
        if p["verdict"] != "not slower":
            could = f"no interval after {p['rounds']} rounds" if p["detectable_pct"] is None else \
                f"could show a slowdown of {slowdown_text(p['detectable_pct'] / 100)}"
            lines.append(f"  {p['verdict']}: {p['numerator']} against {p['denominator']}, {p['mode']}: "
                         f"{change_text(p['ratio'])} ({gate_figure(gate)}), {could}")
    return lines


def cpu_rows(summary: Summary) -> list[tuple[str, ...]]:
    return [(c["name"], cpu_words(c.get("cpus"))) for c in summary["configs"]]


def switch_rows(summary: Summary) -> list[tuple[str, ...]]:
    def cell(e: Interval | None) -> str:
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
    source = threshold_source(summary)
    pairs: dict[tuple[str, str], list[Ratio]] = {}
    for r in summary["ratios"]:
        pairs.setdefault((r["numerator"], r["denominator"]), []).append(r)
    lines = [line[0].upper() + line[1:] + "." for line in gate_lines(summary)[:1]]
    gated = gate_sentences(summary)
    lines += list(gated.values())
    for (numerator, denominator), rows in pairs.items():
        if (numerator, denominator) in gated:
            continue  # what the gate holds, and nothing its verdict does not
        kinds = {r["mode"]: r.get("difference", CANNOT_TELL) for r in rows}
        real = [r for r in rows if kinds[r["mode"]] in (FASTER, SLOWER)]
        parts: dict[tuple[str, str], list[str]] = {}
        for r in real:
            text, faster, slower = as_fast(numerator, denominator, r["ratio"], r["mode"])
            parts.setdefault((faster, slower), []).append(text)
        said = [f"{faster} ran faster than {slower}: " + ", ".join(texts) for (faster, slower), texts in parts.items()]
        alike = [m for m, k in kinds.items() if k == ALIKE]
        if alike:
            said.append(f"{numerator} and {denominator} ran alike (within {limit}, {source}) in {', '.join(alike)}")
        unknown = [r for r in rows if kinds[r["mode"]] == CANNOT_TELL]
        if unknown:
            said.append(f"cannot tell whether {numerator} and {denominator} differ by {limit} ({source}) in "
                        + ", ".join(unknown_words(numerator, denominator, r) for r in unknown))
        lines.append("; ".join(said) + " (rates paired by round).")
    return lines + frame_parts_report.extra_sentences(summary) + frame_parts_report.config_sentences(summary) + \
        pacing_report.sentences(summary) + costs_report.sentences(summary) + identical_binaries(summary) + \
        full_screen_sentences(summary)


def threshold_source(summary: Summary) -> str:
    """Where the threshold of a session's sentences comes from."""
    if summary.get("gate"):
        return "the gate's --fail-if-slower"
    return "meshbench's threshold for a real change; --fail-if-slower sets another"


def unknown_words(numerator: str, denominator: str, r: Ratio) -> str:
    """A mode the runs cannot tell: its interval holds both sides of the threshold, or there is none yet,
    and then the medians' ratio is said with the rounds it rests on."""
    ratio = r["ratio"]
    if ratio.get("low") is not None:
        return f"{r['mode']} (its interval, {change_text(ratio)}, holds both)"
    text, faster, _ = as_fast(numerator, denominator, ratio, r["mode"])
    return (f"{r['mode']} ({faster} about {text.removeprefix(r['mode'] + ' ')} faster, {count_text(ratio['runs'], 'round')}; "
            f"no interval before {MIN_RUNS_FOR_INTERVAL})")


def gate_sentences(summary: Summary) -> dict[tuple[str, str], str]:
    """One sentence per gated pair of configurations, from the gate's verdicts and interval alone."""
    gate = summary.get("gate")
    if not gate:
        return {}
    by_pair: dict[tuple[str, str], list[GatedPairRecord]] = {}
    for p in gate["pairs"]:
        by_pair.setdefault((p["numerator"], p["denominator"]), []).append(p)
    out = {}
    for (numerator, denominator), rows in by_pair.items():
        said = []
        for verdict in dict.fromkeys(p["verdict"] for p in rows):
            modes = [p for p in rows if p["verdict"] == verdict]
            changes = ", ".join(f"{p['mode']} {change_text(p['ratio'])}" for p in modes)
            said.append(f"{verdict} by {gate['threshold_pct']:g} % in {changes}")
        out[(numerator, denominator)] = (f"The gate on {numerator} against {denominator}: " + "; ".join(said)
                                         + f" ({gate_figure(gate)}; rates paired by round).")
    return out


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
    out: list[tuple[str, ...]] = []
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
                 "flip-share.png": "Frame time and the flip's part of it, over the run",
                 "frame-time-percentiles.png": "Frame time by percentile: how slow the slowest frames are",
                 "stutter.png": "Stutter share by mode"}


def document(summary: Summary, machine: dict[str, Any], meta: dict[str, Any],
             plots: list[Path] | None = None) -> Document:
    doc = Document("meshbench results", [
        f"Started {machine.get('date', '?')}: {code(shlex.join(meta.get('command') or ['?']))}; "
        f"{provenance_words(meta.get('provenance'))}.",
        f"Machine: {machine.get('cpu', '?')}, {machine.get('cpus', '?')} CPUs, kernel {machine.get('kernel', '?')}; "
        f"{machine.get('pinning', '')}.",
        "Packages: " + ", ".join(f"{k} {v}" for k, v in machine.get("packages", {}).items()) + ".",
        *([f"X servers: {servers_text(meta['x_servers'])}."] if meta.get("x_servers") else []),
        *([f"Library builds: {builds_words(meta['library_builds'])}."] if meta.get("library_builds") else []),
        *rounds_line(meta)])
    doc.sentences = interrupted_lines(meta) + sentences(summary)
    doc.tables.append(Table("", FIGURE_HEADER, figure_rows(summary)))
    doc.tables += frame_parts_report.tables(summary)
    doc.tables += costs_report.tables(summary)
    doc.tables += pacing_report.tables(summary, (meta.get("options") or {}).get("fail_if_stutters") is not None)
    doc.tables.append(Table("CPUs and threads", CPU_HEADER, cpu_rows(summary)))
    if screen_rows(summary):
        doc.tables.append(Table("What the screen did (SDL call: SDL_SetVideoMode, or SDL_Quit at exit; medians of "
                                "the counted runs)", SCREEN_HEADER, screen_rows(summary)))
    if switch_rows(summary):
        doc.tables.append(Table("Switch times between X servers, paired by round", SWITCH_HEADER,
                                switch_rows(summary)))
    if summary["ratios"]:
        doc.tables.append(Table(f"Ratios of rates, paired by round: the {RATIO_ESTIMATOR} at 95 %" + (
            " (not the gate's figure: its verdicts rest on its own estimator and interval, in its table)"
            if summary.get("gate") else ""), RATIO_HEADER, ratio_rows(summary)))
    if gate_rows(summary):
        gate = summary["gate"]
        doc.tables.append(Table(f"The gate: each configuration against {against_words(gate)}, "
                                f"--fail-if-slower {gate['threshold_pct']:g} % ({looks_words(gate)}; "
                                f"slower verdicts {'confirmed on fresh rounds' if gate['confirm'] else 'not confirmed'})",
                                gate_header(gate), gate_rows(summary)))
    if summary["missed"] and not gate_decided(summary):
        doc.lists.append((f"Missed the precision target (±{summary['precision_pct']:.1f} %)", missed_lines(summary)))
    doc.notes.append(f"Each figure is the median of the counted runs with its {summary['interval']}; "
                     f"like work: {summary['like_work_window']}." + (
                         " Two configurations' medians are not set against each other: their change is the rounds' "
                         "ratios, paired, in the tables of ratios and of the gate." if summary["ratios"] else ""))
    doc.notes.append(LOWS_NOTE)
    if costs_report.cost_rows(summary):
        doc.notes.append(costs_report.NOTE)
    doc.images = [(PLOT_CAPTIONS.get(p.name, p.name), p) for p in plots or []]
    return doc


def gate_decided(summary: Summary) -> bool:
    """A gate decided the session: its verdict, not the precision target, is what the session ends on."""
    gate = summary.get("gate")
    if not gate:
        return False
    return gate.get("verdict") in (SLOWER, NOT_SLOWER)


def looks_words(gate: GateRecord) -> str:
    """When the gate looks: its schedule once fixed, or its first look before."""
    if gate.get("round_seconds") is None and len(gate["looks"]) > 12:
        return (f"first look after {gate['looks'][0]} rounds, the others fixed then from what the time budget "
                "holds")
    pace = f", fixed at the first look from the time budget at {gate['round_seconds']:.1f} s a round" \
        if gate.get("round_seconds") else ""
    return (f"looks after rounds {', '.join(map(str, gate['looks']))}{pace}, each a "
            f"{100 * gate['look_confidence']:.2f} % interval ({gate_method_words(gate)})")


def gate_method_words(gate: GateRecord) -> str:
    methods = {p.get("method", MEDIAN_INTERVAL) for p in gate["pairs"]}
    if methods == {T_INTERVAL}:
        return "a t interval of the mean log ratio"
    if methods == {MEDIAN_INTERVAL}:
        return "the median ratio's order statistics, the rounds' tails being heavy"
    return "a t interval of the mean log ratio, or the median's where the rounds' tails are heavy"


def rounds_line(meta: dict[str, Any]) -> list[str]:
    """How the rounds ran their configurations, for a session of more than one, and why those rounds."""
    options = meta.get("options") or {}
    if len(options.get("configs") or []) < 2:
        return []
    why = options.get("rounds_why")
    chosen = f"; {why}" if isinstance(why, str) and why else ""
    return [f"Rounds: {ROUND_WORDS.get(options.get('rounds') or SEQUENTIAL, ROUND_WORDS[SEQUENTIAL])}{chosen}."]


# What each kind of rounds did, as the report says it.
ROUND_WORDS = {
    DUET: "duet (the two configurations of each round ran at once, each on CPUs and an X server of its own, the CPU "
          "sets swapped every round)",
    LOCKSTEP: "lockstep (the two configurations of each round ran at once on the same CPUs, taking turns frame by "
              "frame, each frame timed from its turn's start to its flip's return, who went first swapped every "
              "round; the programs' own rates count both runs' frames and are left out; a round whose runs did not "
              "take their turns to the end is not paired)",
    SEQUENTIAL: "sequential (one configuration after the other in each round)",
}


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
