"""From the runs to figures, and from figures to the table, JSON, CSV, Markdown and plots."""
from __future__ import annotations

import csv
import io
import json
import math
from pathlib import Path
from typing import Any, Iterable

from . import recording, intervals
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
        for m in recording.mode_frames(r.record or {}):
            if m.name == mode and m.like_work_rate is not None:
                values.append(m.like_work_rate)
    return values


def primary_values(runs: list[RunResult], mode: str) -> list[float]:
    """The figure the stop rule watches: the program's own rate, or the recorder's when the run is too short."""
    return fps_values(runs, mode) or like_work_values(runs, mode)


def modes_seen(runs: list[RunResult]) -> list[str]:
    seen: set[str] = set()
    for r in runs:
        seen.update(r.rates)
        seen.update(m.name for m in recording.mode_frames(r.record or {}))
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
            fps = fps_values(mine, mode)
            like = like_work_values(mine, mode)
            frames: list[float] = []
            granted = None
            for r in mine:
                for m in recording.mode_frames(r.record or {}):
                    if m.name == mode:
                        frames.extend(m.frame_ms)
                        granted = m.granted
            values = primary_values(mine, mode)
            if not values:
                continue
            primary = intervals.estimate(values)
            entry["modes"][mode] = {
                "fps": _estimate_json(intervals.estimate(fps), fps) if fps else None,
                "like_work_fps": _estimate_json(intervals.estimate(like), like) if like else None,
                "frame_time": recording.frame_summary(frames),
                "granted": granted,
            }
            if not intervals.precise_enough(primary, precision):
                out["missed"].append({"config": config.name, "mode": mode,
                                      "half_width_pct": None if not primary.has_interval
                                      else 100 * primary.relative_half_width(), "runs": primary.runs})
        out["configs"].append(entry)
    out["ratios"] = ratios(configs, runs)
    return out


def _differs_in_one_axis(a: Config, b: Config) -> str | None:
    diffs = []
    if a.impl != b.impl:
        diffs.append("impl")
    if a.driver != b.driver:
        diffs.append("driver")
    if a.recorder != b.recorder:
        diffs.append("recorder")
    if a.env != b.env:
        diffs.append("env")
    return diffs[0] if len(diffs) == 1 else None


def ratios(configs: list[Config], runs: list[RunResult]) -> list[dict[str, Any]]:
    """Each pair of configurations that differ in one setting: the later against the earlier, mode by mode,
    paired by round."""
    out = []
    for i, base in enumerate(configs):
        for other in configs[i + 1:]:
            axis = _differs_in_one_axis(base, other)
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
                            "ratio": _estimate_json(ratio),
                            "verdict": real_difference(ratio)})
    return out


def real_difference(ratio: Estimate) -> str:
    if not ratio.has_interval:
        return "too few rounds to tell"
    assert ratio.low is not None and ratio.high is not None
    if ratio.low > 1:
        return "faster (real)"
    if ratio.high < 1:
        return "slower (real)"
    return "within noise"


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


def table(summary: dict[str, Any]) -> str:
    rows = [("configuration", "mode", "FPS (program) [95 % CI]", "like-work FPS [95 % CI]", "frame ms med/p99/max",
             "runs", "granted")]
    for c in summary["configs"]:
        if c["fault"]:
            rows.append((c["name"], "-", f"could not run: {c['fault']}", "", "", str(c["runs"]), ""))
        for mode, m in c["modes"].items():
            ft = m["frame_time"]
            times = "-" if not ft else f"{ft['median_ms']:.2f}/{ft['p99_ms']:.2f}/{ft['max_ms']:.1f}"
            rows.append((c["name"], mode, _fmt(m["fps"]), _fmt(m["like_work_fps"]), times, str(c["runs"]),
                         _granted_words(m["granted"])))
    widths = [max(len(r[k]) for r in rows) for k in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    text = "\n".join(lines)
    if summary["ratios"]:
        text += "\n\n" + ratio_lines(summary)
    if summary["missed"]:
        text += "\n\nMissed the precision target (±{:.1f} %):\n".format(summary["precision_pct"])
        text += "\n".join(f"  {m['config']} {m['mode']}: " +
                          ("no interval yet" if m["half_width_pct"] is None else f"±{m['half_width_pct']:.1f} %") +
                          f" after {m['runs']} runs" for m in summary["missed"])
    return text


def ratio_lines(summary: dict[str, Any]) -> str:
    lines = ["Ratios (rate of the first over the second, paired by round) [95 % CI]:"]
    for r in summary["ratios"]:
        lines.append(f"  {r['numerator']} / {r['denominator']}  {r['mode']}: {_fmt(r['ratio'], 3)}  {r['verdict']}")
    return "\n".join(lines)


def markdown(summary: dict[str, Any], machine: dict[str, Any]) -> str:
    out = io.StringIO()
    out.write("# meshbench results\n\n")
    out.write(f"Machine: {machine.get('cpu', '?')}, {machine.get('cpus', '?')} CPUs, kernel "
              f"{machine.get('kernel', '?')}; {machine.get('pinning', '')}.\n")
    out.write("Packages: " + ", ".join(f"{k} {v}" for k, v in machine.get("packages", {}).items()) + ".\n\n")
    out.write(f"Each figure is the median of the counted runs with its {summary['interval']}; "
              f"like work: {summary['like_work_window']}.\n\n")
    out.write("| configuration | mode | FPS (program) | like-work FPS | frame ms median / p99 / max | runs | granted |\n")
    out.write("|---|---|---|---|---|---|---|\n")
    for c in summary["configs"]:
        if c["fault"]:
            out.write(f"| {c['name']} | | could not run: {c['fault']} | | | {c['runs']} | |\n")
        for mode, m in c["modes"].items():
            ft = m["frame_time"]
            times = "-" if not ft else f"{ft['median_ms']:.2f} / {ft['p99_ms']:.2f} / {ft['max_ms']:.1f}"
            out.write(f"| {c['name']} | {mode} | {_fmt(m['fps'])} | {_fmt(m['like_work_fps'])} | {times} | "
                      f"{c['runs']} | {_granted_words(m['granted'])} |\n")
    if summary["ratios"]:
        out.write("\n| ratio | mode | value [95 % CI] | verdict |\n|---|---|---|---|\n")
        for r in summary["ratios"]:
            out.write(f"| {r['numerator']} / {r['denominator']} | {r['mode']} | {_fmt(r['ratio'], 3)} | "
                      f"{r['verdict']} |\n")
    if summary["missed"]:
        out.write("\nMissed the precision target: " + "; ".join(f"{m['config']} {m['mode']}" for m in summary["missed"])
                  + ".\n")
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


def write_summary_files(folder: Path, summary: dict[str, Any], machine: dict[str, Any]) -> None:
    _atomic_write(folder / "summary.json", json.dumps(summary, indent=1))
    _atomic_write(folder / "summary.md", markdown(summary, machine))
    tmp = folder / "results.csv.partial"
    write_csv(tmp, summary)
    tmp.replace(folder / "results.csv")


def _atomic_write(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".partial")
    tmp.write_text(text)
    tmp.replace(path)


# ----------------------------------------------------------------- plots

def plot_all(folder: Path, summary: dict[str, Any], configs: list[Config], runs: list[RunResult],
             caption: str) -> list[Path]:
    import matplotlib
    matplotlib.use("Agg")
    return [p for p in (plot_medians(folder, summary, caption), plot_frame_times(folder, configs, runs, caption),
                        plot_distributions(folder, configs, runs, caption)) if p]


def save_figure(fig: Any, path: Path) -> Path:
    """Writes a finished figure as a PNG and frees it."""
    import matplotlib.pyplot as plt
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def plot_medians(folder: Path, summary: dict[str, Any], caption: str) -> Path | None:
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
        ax.bar(xs, ys, width * 0.95, label=c["name"], yerr=[lows, highs], capsize=3)
    ax.set_xticks(range(len(modes)), [m.replace("-", "\n") for m in modes])
    ax.set_ylabel("frames per second (median, 95 % interval)")
    ax.set_yscale("log")
    ax.grid(axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title("Frame rate by video mode and configuration\n" + caption, fontsize=9)
    return save_figure(fig, folder / "medians.png")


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
    for c, r in chosen:
        flips = np.asarray(r.record["flip_ns"], dtype=float)  # type: ignore[index]
        ms = np.diff(flips) / 1e6
        window = 25 if len(ms) > 500 else 1
        smooth = np.convolve(ms, np.ones(window) / window, mode="valid") if window > 1 else ms
        ax.plot(np.arange(1, len(smooth) + 1) + window // 2, smooth, lw=0.8, label=f"{c.name} (round {r.round})")
    for k in range(1, len(recording.MODE_NAMES)):
        ax.axvline(k * recording.MODE_LENGTH, color="grey", ls="--", lw=0.8)
    for k, name in enumerate(recording.MODE_NAMES):
        ax.text(k * recording.MODE_LENGTH + 50, 1.0, name, transform=ax.get_xaxis_transform(), fontsize=7, va="top")
    ax.axvspan(0, recording.LIKE_WORK_FROM, color="orange", alpha=0.15, lw=0, label="unfolding (not like work)")
    ax.set_yscale("log")
    ax.set_xlabel("frame")
    ax.set_ylabel("frame time, ms (mean of 25 frames)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper right")
    ax.set_title("Frame time over the run (the median run of each configuration)\n" + caption, fontsize=9)
    return save_figure(fig, folder / "frame-times.png")


def plot_distributions(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    import matplotlib.pyplot as plt
    data, labels = [], []
    for c in configs:
        per_mode: dict[str, list[float]] = {}
        for r in counted(runs, c):
            for m in recording.mode_frames(r.record or {}):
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
