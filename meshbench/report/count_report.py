"""A count's report (count.md, report.html, the terminal's table) and the report
of two counts compared, each built once as a document."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from ..figures.amounts import count_text
from ..figures.count_comparison import pairs
from ..figures.counting_setup import setup_text
from ..figures.counts import FIGURE_WORDS, VERDICT_FIGURES
from ..figures.libraries import GROUP_ORDER
from ..figures.records import CountMode, CountResult, Counts
from ..results.files import atomic_write
from .document import Document, Table, code, to_html, to_markdown, to_text
from .plots import stacked_bars
from .words import FACTOR_FROM, builds_words, change_text, millions, provenance_words, shortened, span

NOT_TIMES = ("valgrind counts a `rep stos` or `rep movs` once per element, so libc's memset (the clear) "
             "counts one instruction per byte; it runs threads one at a time; code generated at run time "
             "(Mesa's) has no symbols and is counted with Mesa.")

# Measured: two counts of one build, figure by figure (docs/measurements/2026-12-25-counts.md).
UNSTEADY = ("Last-level misses are shown but left out of verdicts: two counts of sdl12-compat on X11 differed by "
            "up to 49 % in them (1,249 and 1,861 a frame: which of a frame's buffers evict each other depends on "
            "where they were mapped, which the timing of X events decides), 0.025 % of the estimated cycles; "
            "instructions, L1 misses and estimated cycles agreed within 0.1 %.")


def largest_groups(mode: CountMode, most: int = 3) -> str:
    total = mode["instructions"] or 1
    ranked = sorted(mode["groups"].items(), key=lambda kv: -kv[1]["instructions"])[:most]
    return ", ".join(f"{g} {100 * f['instructions'] / total:.0f} %" for g, f in ranked)

TABLE_HEADER = ("configuration", "mode", "instructions a frame", "estimated cycles a frame",
                "system calls a frame", "largest groups")


def rows(results: list[CountResult]) -> list[tuple[str, ...]]:
    out: list[tuple[str, ...]] = []
    for r in results:
        fault = r.get("fault")
        if fault:
            out.append((r["config"], "-", "could not count", "-", "-", shortened(fault)))
            continue
        for m in r["modes"]:
            # The time inside them is valgrind's, not work: it moves between counts of one build.
            syscalls = "-" if "syscalls" not in m else f"{m['syscalls']:.1f}"
            out.append((r["config"], m["mode"], millions(m["instructions"]), millions(m.get("estimated_cycles")),
                        syscalls, largest_groups(m)))
    return out


def sentences(data: Counts) -> list[str]:
    """Each pair of configurations that differ in one setting, their work in plain words, in the one
    notation of a change (a count is exact, so its per cent has more places than a rate's)."""
    ok = [r for r in data["results"] if not r.get("fault") and r["modes"]]
    lines = []
    for first, r in pairs(ok):
        base = {m["mode"]: m for m in first["modes"]}
        said: list[str] = []
        modes: set[str] = set()
        for figure in VERDICT_FIGURES:
            compared = [m for m in r["modes"] if m["mode"] in base and figure in m and base[m["mode"]].get(figure)]
            modes.update(m["mode"] for m in compared)
            if compared:
                said.append(f"{count_change_span([m[figure] / base[m['mode']][figure] for m in compared])} "
                            f"{FIGURE_WORDS[figure]}")
        if said:
            where = f"in {next(iter(modes))}" if len(modes) == 1 else "mode by mode"
            lines.append(f"{r['config']} against {first['config']}: {' and '.join(said)} a frame, {where}.")
    return lines + identical_programs(ok)


def count_change_span(ratios: list[float]) -> str:
    """Counts' ratios as changes: per cent to three places within ×2, a factor beyond."""
    if all(1 / FACTOR_FROM < r < FACTOR_FROM for r in ratios):
        return span([100 * (r - 1) for r in ratios], " %", signed=True, places=3)
    texts = list(dict.fromkeys(change_text({"median": r}) for r in (min(ratios), max(ratios))))
    return " to ".join(texts)


def identical_programs(results: list[CountResult]) -> list[str]:
    """Programs of one count that are the same bytes: whatever separates them is not the program."""
    by_digest: dict[str, list[str]] = {}
    for r in results:
        program = next((p.removeprefix("program=") for p in r["config"].split(" ") if p.startswith("program=")), None)
        digest = r.get("binary_sha256")
        if program and digest and program not in by_digest.get(digest, []):
            by_digest.setdefault(digest, []).append(program)
    return [f"{' and '.join(programs)} are identical binaries (SHA-256 {digest[:12]})." for digest, programs
            in by_digest.items() if len(programs) > 1]


def moved_text(moved: dict[str, Any] | None) -> str:
    if not moved or not moved["per_frame"]:
        return "-"
    change = "" if moved["change"] is None else f" ({100 * moved['change']:+.1f} %)"
    return f"{moved['group']} {moved['per_frame']:+,.0f}{change}"


def compare_sentences(result: dict[str, Any]) -> list[str]:
    """One line per configuration: did its work change beyond the threshold, and where."""
    by_config: dict[str, list[dict[str, Any]]] = {}
    for row in result["rows"]:
        by_config.setdefault(row["config"], []).append(row)
    lines = [f"Missing: {line}." for line in result.get("missing", [])]
    limit = f"{100 * result['threshold']:g} %"
    for config, rows in by_config.items():
        for figure in VERDICT_FIGURES:
            mine = [r for r in rows if r["figure"] == figure]
            if not mine:
                continue
            changes = [100 * r["change"] for r in mine]
            words = FIGURE_WORDS[figure]
            moved = [r for r in mine if abs(r["change"]) > result["threshold"]]
            if not moved:
                largest = max(changes, key=abs)
                lines.append(f"{config}: the same {words} a frame within {limit} in every mode "
                             f"(largest change {largest:+.3f} %).")
                continue
            modes = "every mode" if len(moved) == len(mine) else ", ".join(r["mode"] for r in moved)
            kinds = {"slower" if r["change"] > 0 else "less work" for r in moved}
            verdict = kinds.pop() if len(kinds) == 1 else "slower in some, less work in others"
            groups = {group for r in moved if (group := (r["moved_most"] or {}).get("group")) is not None}
            where = f", most of it in {', '.join(sorted(groups))}" if groups else ""
            changes_text = span([100 * r["change"] for r in moved], " %", signed=True)
            lines.append(f"{config}: {changes_text} {words} a frame in {modes} ({verdict} beyond {limit}){where}.")
    return lines

CYCLES = ("The estimated cycles are L1 hits + 5 × last-level hits + 35 × memory accesses of valgrind's cache "
          "simulation.")


def document(data: Counts, chart: Path | None = None) -> Document:
    m = data["machine"]
    results = data["results"]
    doc = Document("Work per frame, counted under callgrind", [
        f"{m.get('date', '?')}: {code(' '.join(data.get('command') or ['?']))}",
        provenance_words(data.get("provenance")) + ".",
        *([f"Library builds: {builds_words(data['library_builds'])}."] if data.get("library_builds") else []),
        f"{m.get('cpu', '?')} · {data['valgrind']} · {data['window_text']}"
        f"{' · cache simulation' if data['cache_sim'] else ''}"],
        [line[0].upper() + line[1:] for line in gate_lines(data)[:1]] + sentences(data))
    doc.tables.append(Table(f"Work per frame over {data['window_text']}, under {data['valgrind']}", TABLE_HEADER,
                            rows(results)))
    for r in results:
        if r.get("fault") or not r["modes"]:
            continue
        groups = [g for g in GROUP_ORDER if any(g in mode["groups"] for mode in r["modes"])]
        doc.tables.append(Table(f"{r['config']}: instructions a frame by library (the X server: "
                                f"{r.get('server') or 'none, no X11'})", ("mode", *groups), [
            (mode["mode"], *(millions(mode["groups"].get(g, {}).get("instructions")) for g in groups))
            for mode in r["modes"]], terminal=False))
        first = r["modes"][0]
        doc.tables.append(Table(f"{r['config']}: the ten costliest functions of {first['mode']}",
                                ("instructions a frame", "function", "library"),
                                [(f"{f['instructions']:,.0f}", f["function"], f["library"])
                                 for f in first.get("top_functions", [])], code=(1,), terminal=False))
    doc.notes.append(f"Counting setup: {setup_text(data.get('setup'))}.")
    if any(r.get("worker") for r in results):
        doc.notes.append("Counted on a cluster's workers: " + "; ".join(
            f"{r['config']} on {r['worker']}" for r in results if r.get("worker")) + ".")
    doc.notes += [f"{r['config']}: the X server {server}." for r in results
                  if (server := r.get("server")) and server.startswith("not counted")]
    doc.notes.append("Instructions executed per frame by the program and the X server it draws through (each "
                     f"figure is the window's count divided by its frames). Counts are not times: {NOT_TIMES}"
                     + (f" {CYCLES} {UNSTEADY}" if data["cache_sim"] else ""))
    if chart:
        doc.images.append(("Instructions a frame, by library", chart))
    return doc


def text(data: Counts) -> str:
    return to_text(document(data))


def chart(data: Counts, path: Path) -> Path | None:
    """Instructions per frame by mode and configuration, stacked by library group."""
    bars = [(f"{r['config']}\n{m['mode']}", m) for r in data["results"] if not r.get("fault") for m in r["modes"]]
    if not bars:
        return None
    groups = [g for g in GROUP_ORDER if any(g in m["groups"] for _, m in bars)]
    return stacked_bars(path, [label for label, _ in bars],
                        [{g: f.get("instructions", 0.0) / 1e6 for g, f in m["groups"].items()} for _, m in bars],
                        groups, ends=[f"{m['instructions'] / 1e6:.2f} M" for _, m in bars],
                        xlabel="instructions a frame (millions), counted under callgrind",
                        title=f"Work per frame, {data['window_text']}\n{data['machine'].get('cpu', '?')} · "
                              f"{data['machine'].get('date', '')[:10]} · {data['valgrind']}")


def write(folder: Path, data: Counts) -> list[Path]:
    """count.md, the chart and report.html."""
    drawn = chart(data, folder / "count-instructions.png")
    doc = document(data, drawn)
    written = [atomic_write(folder / "count.md", to_markdown(doc)),
               atomic_write(folder / "report.html", to_html(doc, "Work per frame"))]
    return written + ([drawn] if drawn else [])

COMPARE_HEADER = ("configuration", "mode", "per frame", "old", "new", "change", "verdict", "moved most (per frame)")


FUNCTION_HEADER = ("configuration", "mode", "function", "library", "old", "new", "moved")


def compare_document(result: dict[str, Any], differences: list[str], old: Path, new: Path) -> Document:
    doc = Document(f"Counts compared: {old} against {new}", [f"threshold {100 * result['threshold']:g} %"],
                   compare_sentences(result))
    doc.tables.append(Table("", COMPARE_HEADER, [
        (r["config"], r["mode"], FIGURE_WORDS[r["figure"]], f"{r['old']:,.0f}", f"{r['new']:,.0f}",
         f"{100 * r['change']:+.3f} %", r["verdict"], moved_text(r["moved_most"])) for r in result["rows"]]))
    if result.get("functions"):
        doc.tables.append(Table("The functions that moved most, instructions a frame", FUNCTION_HEADER, [
            (f["config"], f["mode"], f["function"], f["library"], f"{f['old']:,.0f}", f"{f['new']:,.0f}",
             f"{f['per_frame']:+,.0f}") for f in result["functions"]], code=(2,)))
    if result["not_compared"]:
        doc.lists.append(("Not compared", result["not_compared"]))
    if result["missing"]:
        doc.lists.append(("Missing, so not passed", result["missing"]))
    if result["largest"]:
        doc.notes.append("Largest change, figure by figure: " + "; ".join(
            f"{FIGURE_WORDS[f]} {100 * e['change']:+.4f} % ({e['config']} {e['mode']})"
            for f, e in result["largest"].items()))
    n = len(result["slower"])
    limit = f"the {100 * result['threshold']:g} % threshold"
    doc.notes.append(f"{count_text(n, 'figure')} slower beyond {limit}" if n else
                     f"nothing slower beyond {limit}, but {count_text(len(result['missing']), 'part')} missing"
                     if result["missing"] else f"nothing slower beyond {limit}")
    return doc


def compare_text(result: dict[str, Any], differences: list[str], old: Path, new: Path) -> str:
    return to_text(compare_document(result, differences, old, new))


def write_compare_html(path: Path, result: dict[str, Any], differences: list[str], old: Path, new: Path) -> Path:
    doc = compare_document(result, differences, old, new)
    if differences:
        doc.notes.insert(0, f"The two sides differ in: {'; '.join(differences)}")
    return atomic_write(path, to_html(doc, "Figure by figure"))


def gate_lines(data: Counts) -> list[str]:
    """count --fail-if-slower's verdict: the count's, then each figure slower beyond the threshold, and what is missing."""
    gate = data.get("gate")
    if not gate or "rows" not in gate:
        return []
    limit = f"{gate['threshold_pct']:g} %"
    against = f", each configuration against {gate['baseline']}" if gate.get("baseline") else ""
    lines = [f"the gate (--fail-if-slower {limit}{against}): {gate['verdict']}"]
    lines += [f"  slower: {r['numerator']} against {r['denominator']}, {r['mode']}: {100 * r['change']:+.3f} % "
              f"{FIGURE_WORDS[r['figure']]} a frame" for r in gate["rows"] if r["verdict"] == "slower"]
    lines += [f"  missing: {line}" for line in gate["missing"]]
    return lines
