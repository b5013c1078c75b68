"""From the runs to figures, and from figures to the table, JSON, CSV, Markdown and plots."""
from __future__ import annotations

import csv
import io
import json
import math
from pathlib import Path
from typing import Any, Iterable

from . import intervals, pinning, recording, screens, xservers
from .configs import Config
from .running import RunResult
from .intervals import Estimate


def _estimate_json(e: Estimate | None, values: list[float] | None = None) -> dict[str, Any] | None:
    if e is None:
        return None
    out: dict[str, Any] = {"median": e.median, "low": e.low, "high": e.high, "runs": e.runs}
    if values:
        out["min"], out["max"] = min(values), max(values)
    out["half_width_pct"] = None if not e.has_interval else 100 * e.relative_half_width()
    return out


def fps_values(runs: list[RunResult], mode: str) -> list[float]:
    return [r.rates[mode] for r in runs if mode in r.rates]


def like_work_values(runs: list[RunResult], mode: str) -> list[float]:
    values = []
    for r in runs:
        for m in r.mode_frames():
            if m.name == mode and m.like_work_rate is not None:
                values.append(m.like_work_rate)
    return values


def figures(runs: list[RunResult], mode: str) -> dict[str, list[float]]:
    """Every figure of a mode that is reported with an interval, by name, with its runs' values."""
    return {name: values for name, values in (("fps", fps_values(runs, mode)),
                                              ("like_work_fps", like_work_values(runs, mode))) if values}


def primary_values(runs: list[RunResult], mode: str) -> list[float]:
    """The figure the stop rule watches: the program's own rate, or the recorder's when the run is too short."""
    return fps_values(runs, mode) or like_work_values(runs, mode)


def modes_seen(runs: list[RunResult]) -> list[str]:
    seen: set[str] = set()
    for r in runs:
        seen.update(r.rates)
        seen.update(m.name for m in r.mode_frames())
    return [m for m in recording.MODE_NAMES if m in seen]


def counted(runs: Iterable[RunResult], config: Config) -> list[RunResult]:
    return [r for r in runs if r.config == config.name and r.ok and not r.warmup]


def summarize(configs: list[Config], runs: list[RunResult], failures: dict[str, str],
              precision: float) -> dict[str, Any]:
    out: dict[str, Any] = {"like_work_window": recording.LIKE_WORK_WINDOW, "precision_pct": 100 * precision,
                           "interval": "95 % distribution-free interval of the median (order statistics); "
                                       "ratios: per-round pairs", "configs": [], "ratios": [], "missed": []}
    for config in configs:
        mine = counted(runs, config)
        entry: dict[str, Any] = {"name": config.name, "config": config.to_json(), "runs": len(mine),
                                 "fault": failures.get(config.name), "modes": {}}
        for mode in modes_seen(mine):
            frames: list[float] = []
            granted = None
            for r in mine:
                for m in r.mode_frames():
                    if m.name == mode:
                        frames.extend(m.frame_ms)
                        granted = m.granted
            found = figures(mine, mode)
            if not found:
                continue
            estimates = {figure: intervals.estimate(values) for figure, values in found.items()}
            entry["modes"][mode] = {
                **{figure: _estimate_json(estimates.get(figure), found.get(figure)) for figure in ("fps", "like_work_fps")},
                "frame_time": recording.frame_summary(frames),
                "granted": granted,
            }
            for figure, e in estimates.items():
                _note_missed(out["missed"], [config.name], mode, figure, e, precision)
        entry["cpus"] = cpu_use(mine)
        entry["screen"] = screens.summarize([r.record for r in mine if r.record])
        out["configs"].append(entry)
    out["ratios"] = ratios(configs, runs)
    out["switch_ratios"] = switch_ratios(configs, runs)
    for r in out["ratios"]:
        _note_missed(out["missed"], [r["numerator"], r["denominator"]], r["mode"], "ratio",
                     _as_estimate(r["ratio"]), precision)
    return out


def _note_missed(missed: list[dict[str, Any]], involved: list[str], mode: str, figure: str, e: Estimate,
                 precision: float) -> None:
    if not intervals.precise_enough(e, precision):
        missed.append({"config": " against ".join(involved), "involves": involved, "mode": mode, "figure": figure,
                       "runs": e.runs,
                       "half_width_pct": None if not e.has_interval else 100 * e.relative_half_width()})


def _as_estimate(e: dict[str, Any]) -> Estimate:
    return Estimate(e["median"], e["low"], e["high"], e["runs"])


def cpu_use(runs: list[RunResult]) -> dict[str, Any] | None:
    """Which CPUs a configuration's runs had and what its threads did with them: a
    configuration whose threads outnumber the CPUs it was pinned to is crowded."""
    if not runs:
        return None
    last = runs[-1]
    threads = max(r.threads for r in runs)
    seen = sorted({cpu for r in runs for cpu in r.thread_cpus})
    crowded = last.program_cpus is not None and threads > len(last.program_cpus)
    return {"program_cpus": last.program_cpus, "server_cpu": last.server_cpu, "threads": threads,
            "thread_cpus": seen, "crowded": crowded}


def cpu_words(use: dict[str, Any] | None) -> str:
    if not use:
        return "no counted run"
    cpus = None if use["program_cpus"] is None else tuple(use["program_cpus"])
    mark = " (crowded: more threads than CPUs)" if use["crowded"] else ""
    return (f"{pinning.Pinning(cpus, use['server_cpu']).describe()}; {count_text(use['threads'], 'thread')} seen on "
            f"{count_text(len(use['thread_cpus']), 'CPU')}{mark}")


# The settings a configuration is made of, in the order a ratio's axis is named.
AXES = ("pin", "program", "impl", "driver", "xserver", "recorder", "env")


def differs_in_one_axis(a: Config, b: Config) -> str | None:
    diffs = [axis for axis in AXES if getattr(a, axis) != getattr(b, axis)]
    return diffs[0] if len(diffs) == 1 else None


def ratios(configs: list[Config], runs: list[RunResult]) -> list[dict[str, Any]]:
    """Each pair of configurations that differ in one setting: the later against the earlier, mode by mode,
    paired by round. `against_first`: the earlier has the first value given for that setting."""
    out = []
    for i, base in enumerate(configs):
        for other in configs[i + 1:]:
            axis = differs_in_one_axis(base, other)
            if axis is None:
                continue
            base_runs = {r.round: r for r in counted(runs, base)}
            other_runs = {r.round: r for r in counted(runs, other)}
            rounds = sorted(set(base_runs) & set(other_runs))
            for mode in recording.MODE_NAMES:
                pairs = [(primary_values([other_runs[k]], mode), primary_values([base_runs[k]], mode))
                         for k in rounds]
                pairs = [(a[0], b[0]) for a, b in pairs if a and b]
                if not pairs:
                    continue
                ratio = intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])
                out.append({"numerator": other.name, "denominator": base.name, "axis": axis, "mode": mode,
                            "ratio": _estimate_json(ratio), "verdict": intervals.verdict(ratio, 0.0),
                            "against_first": getattr(base, axis) == getattr(configs[0], axis)})
    return out


def switch_ratios(configs: list[Config], runs: list[RunResult]) -> list[dict[str, Any]]:
    """Each pair of configurations that differ in their X server alone: how long the
    later's mode switches and SDL_Quit took against the earlier's, mode by mode,
    paired by round (each mode's SDL call and its switch frame)."""
    out = []
    for i, base in enumerate(configs):
        for other in configs[i + 1:]:
            if differs_in_one_axis(base, other) != "xserver":
                continue
            base_costs = {r.round: screens.run_costs(r.record) for r in counted(runs, base) if r.record}
            other_costs = {r.round: screens.run_costs(r.record) for r in counted(runs, other) if r.record}
            rounds = sorted(set(base_costs) & set(other_costs))
            modes = list(dict.fromkeys(m for k in rounds for m in other_costs[k]))
            for mode in modes:
                row: dict[str, Any] = {"numerator": other.name, "denominator": base.name, "mode": mode}
                for figure in ("call_ms", "switch_frame_ms"):
                    pairs = [(other_costs[k][mode][figure], base_costs[k][mode][figure]) for k in rounds
                             if figure in other_costs[k].get(mode, {}) and figure in base_costs[k].get(mode, {})]
                    row[figure] = _estimate_json(intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])) \
                        if pairs else None
                out.append(row)
    return out


SWITCH_HEADER = ("configuration", "against", "mode", "SDL call, time ratio [95 % CI]",
                 "switch frame, time ratio [95 % CI]")


def switch_rows(summary: dict[str, Any]) -> list[tuple[str, ...]]:
    def cell(e: dict[str, Any] | None) -> str:
        if not e:
            return ""
        ci = f" [{e['low']:.2f}, {e['high']:.2f}]" if e.get("low") is not None else ""
        return f"{e['median']:.2f}× as long{ci}"
    return [(r["numerator"], r["denominator"], r["mode"], cell(r["call_ms"]), cell(r["switch_frame_ms"]))
            for r in summary.get("switch_ratios", [])]


def slower_than_first(summary: dict[str, Any], threshold: float) -> list[str]:
    """The paired ratios against the first value of their axis that are slower beyond
    the threshold and their interval: what --fail-if-slower fails on."""
    slower = []
    for r in summary["ratios"]:
        if r["against_first"] and intervals.verdict(_as_estimate(r["ratio"]), threshold) == intervals.SLOWER:
            slower.append(f"{r['numerator']} against {r['denominator']}, {r['mode']}: {times_text(r['ratio'])}")
    return slower


def count_text(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


# ------------------------------------------------------------------ text

def _fmt(e: dict[str, Any] | None, digits: int = 0) -> str:
    if not e:
        return "-"
    text = f"{e['median']:.{digits}f}"
    if e.get("low") is not None:
        text += f" [{e['low']:.{digits}f}, {e['high']:.{digits}f}]"
    return text


def _granted_words(g: dict[str, Any] | None) -> str:
    if not g:
        return "-"
    surface = "HW" if g["hardware_surface"] else "SW"
    words = [f"{surface} surface", "double buffer" if g["double_buffer"] else "no double buffer"]
    if g["full_screen"]:
        words.append("full screen")
    return f"{g['driver']} {g['bpp']} bpp, " + ", ".join(words)


FIGURE_HEADER = ("configuration", "mode", "FPS (program) [95 % CI]", "like-work FPS [95 % CI]",
                 "frame ms median / p99 / max", "1 % / 0.1 % low FPS", "runs", "granted")
RATIO_HEADER = ("configuration", "against", "mode", "rate ratio [95 % CI]", "verdict")
CPU_HEADER = ("configuration", "CPUs and threads")


def figure_rows(summary: dict[str, Any]) -> list[tuple[str, ...]]:
    """The figures' rows, the same for the terminal and for summary.md."""
    rows = []
    for c in summary["configs"]:
        if c["fault"]:
            rows.append((c["name"], "-", f"could not run: {shortened(c['fault'])}", "", "", "", str(c["runs"]), ""))
        for mode, m in c["modes"].items():
            ft = m["frame_time"]
            times = "-" if not ft else f"{ft['median_ms']:.2f} / {ft['p99_ms']:.2f} / {ft['max_ms']:.2f}"
            lows = "-" if not ft or not ft.get("low_1pct_fps") else \
                f"{ft['low_1pct_fps']:.0f} / {ft['low_0_1pct_fps']:.0f}"
            rows.append((c["name"], mode, _fmt(m["fps"]), _fmt(m["like_work_fps"]), times, lows, str(c["runs"]),
                         _granted_words(m["granted"])))
    return rows


def times_text(e: dict[str, Any]) -> str:
    """A ratio of rates as a reader says it: "12.5× faster [11.1, 13.6]" or "1.08× slower [1.02, 1.11]"."""
    m, low, high = e["median"], e.get("low"), e.get("high")
    if m >= 1:
        text, ends = f"{m:.2f}× faster", (low, high)
    else:
        text, ends = f"{1 / m:.2f}× slower", (None if high is None else 1 / high, None if low is None else 1 / low)
    if ends[0] is not None and ends[1] is not None:
        text += f" [{ends[0]:.2f}, {ends[1]:.2f}]"
    return text


def ratio_rows(summary: dict[str, Any]) -> list[tuple[str, ...]]:
    return [(r["numerator"], r["denominator"], r["mode"], times_text(r["ratio"]), r["verdict"])
            for r in summary["ratios"]]


def _as_fast(faster: str, slower: str, e: dict[str, Any], mode: str) -> tuple[str, str, str]:
    m, low, high = e["median"], e.get("low"), e.get("high")
    if m < 1:
        faster, slower = slower, faster
        m, low, high = 1 / m, (None if high is None else 1 / high), (None if low is None else 1 / low)
    ends = f" [{low:.2f}, {high:.2f}]" if low is not None and high is not None else ""
    return f"{m:.2f}×{ends} in {mode}", faster, slower


def sentences(summary: dict[str, Any]) -> list[str]:
    """One line per pair of configurations that differ in one setting, in plain words, mode by mode."""
    pairs: dict[tuple[str, str], list[dict[str, Any]]] = {}
    for r in summary["ratios"]:
        pairs.setdefault((r["numerator"], r["denominator"]), []).append(r)
    lines = []
    for (numerator, denominator), rows in pairs.items():
        real = [r for r in rows if r["verdict"] in (intervals.FASTER, intervals.SLOWER)]
        alike = [r["mode"] for r in rows if r not in real]
        parts: dict[tuple[str, str], list[str]] = {}
        for r in real:
            text, faster, slower = _as_fast(numerator, denominator, r["ratio"], r["mode"])
            parts.setdefault((faster, slower), []).append(text)
        said = [f"{faster} ran " + ", ".join(texts) + f" as fast as {slower}" for (faster, slower), texts in parts.items()]
        if alike:
            words = "too few runs to tell" if all(r["verdict"] == intervals.TOO_FEW for r in rows if r not in real) \
                else "within noise"
            said.append(f"{numerator} and {denominator} ran alike ({words}) in {', '.join(alike)}")
        lines.append("; ".join(said) + " (rates paired by round).")
    return lines + screens.full_screen_sentences(summary)


def cpu_rows(summary: dict[str, Any]) -> list[tuple[str, ...]]:
    return [(c["name"], cpu_words(c.get("cpus"))) for c in summary["configs"]]


def missed_lines(summary: dict[str, Any]) -> list[str]:
    return [f"{m['config']} {m['mode']} {m['figure']}: "
            + ("no interval yet" if m["half_width_pct"] is None else f"±{m['half_width_pct']:.1f} %")
            + f" after {m['runs']} runs" for m in summary["missed"]]


def shortened(text: str, most: int = 60) -> str:
    return text if len(text) <= most else text[:most - 1] + "…"


def aligned(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> str:
    """Columns padded to their widest cell, for the terminal."""
    table_rows = [header, *rows]
    widths = [max(len(r[k]) for r in table_rows) for k in range(len(header))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in table_rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def markdown_table(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cell.replace("|", "\\|") for cell in r) + " |" for r in rows]
    return "\n".join(lines)


def table(summary: dict[str, Any]) -> str:
    said = sentences(summary)
    text = ("\n".join(said) + "\n\n" if said else "") + aligned(FIGURE_HEADER, figure_rows(summary))
    text += "\n\nCPUs:\n" + aligned(CPU_HEADER, cpu_rows(summary))
    if screens.rows(summary):
        text += "\n\nWhat the screen did (medians of the counted runs):\n" + aligned(screens.SCREEN_HEADER,
                                                                                   screens.rows(summary))
    if switch_rows(summary):
        text += "\n\nSwitch times between X servers, paired by round:\n" + aligned(SWITCH_HEADER, switch_rows(summary))
    if summary["ratios"]:
        text += "\n\nRatios of rates, paired by round:\n" + aligned(RATIO_HEADER, ratio_rows(summary))
    if summary["missed"]:
        text += "\n\nMissed the precision target (±{:.1f} %):\n".format(summary["precision_pct"])
        text += "\n".join("  " + line for line in missed_lines(summary))
    return text


def markdown(summary: dict[str, Any], machine: dict[str, Any], meta: dict[str, Any] | None = None) -> str:
    from .session import provenance_words
    meta = meta or {}
    out = io.StringIO()
    out.write("# meshbench results\n\n")
    out.write(f"Started {machine.get('date', '?')}: `{' '.join(meta.get('command') or ['?'])}`; "
              f"{provenance_words(meta.get('provenance'))}.\n\n")
    out.write(f"Machine: {machine.get('cpu', '?')}, {machine.get('cpus', '?')} CPUs, kernel "
              f"{machine.get('kernel', '?')}; {machine.get('pinning', '')}.\n")
    out.write("Packages: " + ", ".join(f"{k} {v}" for k, v in machine.get("packages", {}).items()) + ".\n")
    if meta.get("x_servers"):
        out.write(f"X servers: {xservers.servers_text(meta['x_servers'])}.\n")
    out.write("\n")
    for line in sentences(summary):
        out.write(f"- {line}\n")
    out.write(f"\nEach figure is the median of the counted runs with its {summary['interval']}; "
              f"like work: {summary['like_work_window']}.\n\n")
    out.write(markdown_table(FIGURE_HEADER, figure_rows(summary)) + "\n\n")
    out.write(markdown_table(CPU_HEADER, cpu_rows(summary)) + "\n")
    if screens.rows(summary):
        out.write("\nWhat the screen did, by the frame recorder's looks at it (SDL call: SDL_SetVideoMode, or "
                  "SDL_Quit at exit; medians of the counted runs):\n\n")
        out.write(markdown_table(screens.SCREEN_HEADER, screens.rows(summary)) + "\n")
    if switch_rows(summary):
        out.write("\nSwitch times between X servers, paired by round:\n\n"
                  + markdown_table(SWITCH_HEADER, switch_rows(summary)) + "\n")
    if summary["ratios"]:
        out.write("\n" + markdown_table(RATIO_HEADER, ratio_rows(summary)) + "\n")
    if summary["missed"]:
        out.write(f"\nMissed the precision target (±{summary['precision_pct']:.1f} %): "
                  + "; ".join(missed_lines(summary)) + ".\n")
    return out.getvalue()


def write_csv(path: Path, summary: dict[str, Any]) -> None:
    with path.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["config", "mode", "figure", "median", "low", "high", "min", "max", "runs"])
        for c in summary["configs"]:
            for mode, m in c["modes"].items():
                for figure in ("fps", "like_work_fps"):
                    e = m[figure]
                    if e:
                        w.writerow([c["name"], mode, figure, e["median"], e["low"], e["high"], e.get("min"),
                                    e.get("max"), e["runs"]])


SUMMARY_FORMAT = "meshbench-summary 1"


def write_frame_times(path: Path, record: dict[str, Any]) -> None:
    """One run's frame times as CSV: frame, mode, milliseconds."""
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["frame", "mode", "ms"])
    w.writerows((frame, mode, f"{ms:.6f}") for frame, mode, ms in recording.frame_rows(record))
    atomic_write(path, out.getvalue())


def write_summary_files(folder: Path, summary: dict[str, Any], machine: dict[str, Any],
                        meta: dict[str, Any] | None = None) -> None:
    meta = meta or {}
    header = {"format": SUMMARY_FORMAT, "date": machine.get("date"), "command": meta.get("command"),
              "provenance": meta.get("provenance")}
    atomic_write(folder / "summary.json", json.dumps({**header, **summary}, indent=1))
    atomic_write(folder / "summary.md", markdown(summary, machine, meta))
    tmp = folder / "results.csv.partial"
    write_csv(tmp, summary)
    tmp.replace(folder / "results.csv")


def write_html(folder: Path, summary: dict[str, Any], machine: dict[str, Any], meta: dict[str, Any],
               plots: list[Path]) -> Path:
    from . import htmlreport
    from .session import provenance_words
    tables = [htmlreport.Table("Figures per configuration and mode", FIGURE_HEADER, figure_rows(summary)),
              htmlreport.Table("CPUs and threads", CPU_HEADER, cpu_rows(summary))]
    if screens.rows(summary):
        tables.append(htmlreport.Table("What the screen did (SDL call: SDL_SetVideoMode, or SDL_Quit at exit; "
                                       "medians of the counted runs)", screens.SCREEN_HEADER, screens.rows(summary)))
    if switch_rows(summary):
        tables.append(htmlreport.Table("Switch times between X servers, paired by round", SWITCH_HEADER,
                                       switch_rows(summary)))
    if summary["ratios"]:
        tables.append(htmlreport.Table("Ratios of rates, paired by round", RATIO_HEADER, ratio_rows(summary)))
    captions = {"medians.png": "Frame rate by mode", "ratios.png": "Each configuration against the first value of "
                "its setting", "frame-times.png": "Frame time over the run",
                "frame-time-distribution.png": "Distribution of frame times"}
    notes = [f"Missed the precision target (±{summary['precision_pct']:.1f} %): " + "; ".join(missed_lines(summary))] \
        if summary["missed"] else []
    notes.append(f"Each figure is the median of the counted runs with its {summary['interval']}; like work: "
                 f"{summary['like_work_window']}.")
    return htmlreport.write(folder / "report.html", htmlreport.Report(
        "meshbench results",
        [f"Started {machine.get('date', '?')}: {' '.join(meta.get('command') or ['?'])}",
         provenance_words(meta.get("provenance")),
         f"{machine.get('cpu', '?')}, {machine.get('cpus', '?')} CPUs, kernel {machine.get('kernel', '?')}; "
         f"{machine.get('pinning', '')}",
         "Packages: " + ", ".join(f"{k} {v}" for k, v in machine.get("packages", {}).items()),
         *([f"X servers: {xservers.servers_text(meta['x_servers'])}"] if meta.get("x_servers") else [])],
        sentences(summary), tables, [(captions.get(p.name, p.name), p) for p in plots], notes))


def atomic_write(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".partial")
    tmp.write_text(text)
    tmp.replace(path)


# ----------------------------------------------------------------- plots

def plot_all(folder: Path, summary: dict[str, Any], configs: list[Config], runs: list[RunResult],
             caption: str, machine: dict[str, Any] | None = None) -> list[Path]:
    import matplotlib
    matplotlib.use("Agg")
    versions = library_versions(machine or {})
    return [p for p in (plot_medians(folder, summary, caption, versions), plot_ratios(folder, summary, caption),
                        plot_frame_times(folder, configs, runs, caption),
                        plot_distributions(folder, configs, runs, caption)) if p]


def library_versions(machine: dict[str, Any]) -> dict[str, str]:
    """Each implementation's package version, for legends."""
    packages = machine.get("packages", {})
    return {"classic": f"SDL 1.2 {packages.get('libsdl1.2debian', '?')}",
            "compat": f"sdl12-compat {packages.get('libsdl1.2-compat', '?')} over SDL2 "
                      f"{packages.get('libsdl2-2.0-0', '?')}"}


def save_figure(fig: Any, path: Path) -> Path:
    """Writes a finished figure as a PNG and frees it."""
    import matplotlib.pyplot as plt
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def readable_log_axis(axis: Any) -> None:
    """Labelled ticks at 1, 2 and 5 of every decade, as plain numbers."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter
    axis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    axis.set_minor_formatter(NullFormatter())


def plot_medians(folder: Path, summary: dict[str, Any], caption: str,
                 versions: dict[str, str] | None = None) -> Path | None:
    """Each configuration's rate per mode on a linear axis from zero, the value on each bar."""
    import matplotlib.pyplot as plt
    configs = [c for c in summary["configs"] if c["modes"]]
    if not configs:
        return None
    modes = [m for m in recording.MODE_NAMES if any(m in c["modes"] for c in configs)]
    fig, ax = plt.subplots(figsize=(11, 5.5))
    width = 0.8 / len(configs)
    for k, c in enumerate(configs):
        xs, ys, lows, highs = [], [], [], []
        for i, mode in enumerate(modes):
            m = c["modes"].get(mode)
            e = m and (m["fps"] or m["like_work_fps"])
            if not e:
                continue
            xs.append(i + (k - (len(configs) - 1) / 2) * width)
            ys.append(e["median"])
            lows.append(e["median"] - (e["low"] if e["low"] is not None else e["median"]))
            highs.append((e["high"] if e["high"] is not None else e["median"]) - e["median"])
        impl = c.get("config", {}).get("impl", "")
        label = c["name"] + (f" ({versions[impl]})" if versions and impl in versions else "")
        bars = ax.bar(xs, ys, width * 0.95, label=label, yerr=[lows, highs], capsize=3)
        ax.bar_label(bars, labels=[f"{y:.0f}" for y in ys], padding=3, fontsize=7)
    ax.set_xticks(range(len(modes)), [m.replace("-", "\n") for m in modes])
    ax.set_ylabel("frames per second (median, 95 % interval)")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.08)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=min(2, len(configs)))
    ax.set_title("Frame rate by video mode and configuration (program's rate; like work for short runs)\n" + caption,
                 fontsize=9)
    return save_figure(fig, folder / "medians.png")


def plot_ratios(folder: Path, summary: dict[str, Any], caption: str) -> Path | None:
    """Each configuration against the first value of the setting it differs in, mode by mode: its paired
    ratio of rates with its interval, on a log axis around 1, labelled "N× faster" or "N× slower"."""
    import matplotlib.pyplot as plt
    rows = [r for r in summary["ratios"] if r["against_first"]]
    if not rows:
        return None
    fig, ax = plt.subplots(figsize=(11, 1.4 + 0.45 * len(rows)))
    ys = range(len(rows))
    medians = [r["ratio"]["median"] for r in rows]
    lows = [m - (r["ratio"]["low"] if r["ratio"]["low"] is not None else m) for m, r in zip(medians, rows)]
    highs = [(r["ratio"]["high"] if r["ratio"]["high"] is not None else m) - m for m, r in zip(medians, rows)]
    colours = ["#2ca02c" if m >= 1 else "#d62728" for m in medians]
    ax.errorbar(medians, list(ys), xerr=[lows, highs], fmt="none", ecolor="black", capsize=3, lw=1)
    ax.scatter(medians, list(ys), c=colours, zorder=3)
    for y, r in zip(ys, rows):
        ax.annotate(f"{times_text(r['ratio'])} · {r['verdict']}", (r["ratio"]["median"], y),
                    textcoords="offset points", xytext=(8, 6), fontsize=7)
    ax.axvline(1.0, color="grey", lw=1)
    ax.set_xscale("log")
    readable_log_axis(ax.xaxis)
    ends = [m - lo for m, lo in zip(medians, lows)] + [m + hi for m, hi in zip(medians, highs)] + [1.0]
    ax.set_xlim(min(ends) / 1.6, max(ends) * 1.6)
    ax.set_yticks(list(ys), [f"{r['numerator']}\nagainst {r['denominator']} · {r['mode']}" for r in rows],
                  fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("ratio of frame rates, paired by round (right of the line: faster than the one it is against)")
    ax.set_title("Each configuration against the first value of its setting\n" + caption, fontsize=9)
    return save_figure(fig, folder / "ratios.png")


def _median_run(mine: list[RunResult]) -> RunResult | None:
    with_record = [r for r in mine if r.record and r.record.get("flip_ns")]
    if not with_record:
        return None
    with_record.sort(key=lambda r: r.record["flip_ns"][-1] - r.record["flip_ns"][0])  # type: ignore[index]
    return with_record[len(with_record) // 2]


def plot_frame_times(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    import matplotlib.pyplot as plt
    import numpy as np
    chosen = [(c, _median_run(counted(runs, c))) for c in configs]
    chosen = [(c, r) for c, r in chosen if r is not None]
    if not chosen:
        return None
    fig, ax = plt.subplots(figsize=(11, 5.5))
    last = 0
    for c, r in chosen:
        flips = np.asarray(r.record["flip_ns"], dtype=float)  # type: ignore[index]
        ms = np.diff(flips) / 1e6
        last = max(last, len(flips))
        window = 25 if len(ms) > 500 else 1
        smooth = np.convolve(ms, np.ones(window) / window, mode="valid") if window > 1 else ms
        ax.plot(np.arange(1, len(smooth) + 1) + window // 2, smooth, lw=0.8, label=f"{c.name} (round {r.round})")
    for k, name in enumerate(recording.MODE_NAMES):
        start = k * recording.MODE_LENGTH
        if start >= last:
            break
        if k:
            ax.axvline(start, color="grey", ls="--", lw=0.8)
        ax.text(start + last * 0.005, 1.0, name, transform=ax.get_xaxis_transform(), fontsize=7, va="bottom")
    ax.axvspan(0, min(recording.LIKE_WORK_FROM, last), color="orange", alpha=0.15, lw=0,
               label="unfolding (not like work)")
    ax.set_xlim(0, last)
    ax.set_yscale("log")
    readable_log_axis(ax.yaxis)
    ax.set_xlabel("frame")
    ax.set_ylabel("frame time, ms (mean of 25 frames)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=min(3, len(chosen) + 1))
    ax.set_title("Frame time over the run (the median run of each configuration)\n" + caption, fontsize=9, pad=14)
    return save_figure(fig, folder / "frame-times.png")


def plot_distributions(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    import matplotlib.pyplot as plt
    data, labels = [], []
    for c in configs:
        per_mode: dict[str, list[float]] = {}
        for r in counted(runs, c):
            for m in r.mode_frames():
                per_mode.setdefault(m.name, []).extend(m.frame_ms)
        for mode in recording.MODE_NAMES:
            if per_mode.get(mode):
                data.append(per_mode[mode])
                labels.append(f"{c.name}\n{mode}")
    if not data:
        return None
    fig, ax = plt.subplots(figsize=(11, max(3.0, 0.45 * len(data) + 1.5)))
    ax.boxplot(data, vert=False, whis=(1, 99), showfliers=False, labels=labels)
    ax.set_xscale("log")
    readable_log_axis(ax.xaxis)
    ax.set_xlabel("frame time, ms (box: quartiles, whiskers: 1st and 99th percentiles)")
    ax.tick_params(axis="y", labelsize=7)
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.invert_yaxis()
    ax.set_title("Distribution of frame times per mode\n" + caption, fontsize=9)
    return save_figure(fig, folder / "frame-time-distribution.png")


def seconds_text(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "?"
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds}s"
    return f"{seconds // 60}m{seconds % 60:02d}s"
