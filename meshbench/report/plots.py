"""Every plot of every report, as PNG files: drawn with matplotlib, which is
loaded only when a plot is drawn, so that --help and the tables need neither it
nor numpy."""
from __future__ import annotations

import math
import os
import textwrap

from pathlib import Path
from typing import Any, Callable

from ..figures import recording
from ..figures.configs import Config
from ..figures.frame_parts import PART_WORDS
from ..figures.libraries import COLOURS
from ..figures.pairing import counted
from ..figures.records import Interval, Summary
from ..figures.runs import RunResult
from ..figures.values import mode_rate
from ..results.files import own_scratch, save_figure_bytes
from .words import against_words, change_text


def _pyplot() -> Any:
    if not os.environ.get("MPLCONFIGDIR"):  # matplotlib's own is in a home folder that may be missing or another's
        os.environ["MPLCONFIGDIR"] = str(own_scratch("matplotlib"))
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot_all(folder: Path, summary: Summary, configs: list[Config], runs: list[RunResult],
             caption: str, machine: dict[str, Any] | None = None) -> list[Path]:
    versions = library_versions(machine or {})
    caption = "\n".join(textwrap.fill(line, CAPTION_WIDTH) for line in caption.splitlines())
    return [p for p in (plot_medians(folder, summary, caption, versions), plot_ratios(folder, summary, caption),
                        plot_frame_parts(folder, summary, caption), plot_frame_times(folder, configs, runs, caption),
                        plot_flip_share(folder, configs, runs, caption),
                        plot_distributions(folder, configs, runs, caption), plot_percentiles(folder, summary, caption),
                        plot_stutter(folder, summary, caption)) if p]


CAPTION_WIDTH = 150  # characters of a plot's caption line at 9 points across 11 inches


def library_versions(machine: dict[str, Any]) -> dict[str, str]:
    """Each implementation's package version, for legends."""
    packages = machine.get("packages", {})
    return {"classic": f"SDL 1.2 {packages.get('libsdl1.2debian', '?')}",
            "compat": f"sdl12-compat {packages.get('libsdl1.2-compat', '?')} over SDL2 "
                      f"{packages.get('libsdl2-2.0-0', '?')}"}


def save_figure(fig: Any, path: Path) -> Path:
    """Writes a finished figure as a PNG and frees it."""
    plt = _pyplot()
    fig.tight_layout()
    try:
        return save_figure_bytes(fig, path, dpi=100)
    finally:
        plt.close(fig)


def readable_log_axis(axis: Any, label: Callable[[float], str] = lambda v: f"{v:g}") -> None:
    """Labelled ticks at 1, 2 and 5 of every decade, as plain numbers or as `label` says them."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter
    axis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axis.set_major_formatter(FuncFormatter(lambda v, _: label(v)))
    axis.set_minor_formatter(NullFormatter())


def plot_medians(folder: Path, summary: Summary, caption: str,
                 versions: dict[str, str] | None = None) -> Path | None:
    """Each configuration's rate per mode on a linear axis from zero, the value on each bar."""
    plt = _pyplot()
    configs = [c for c in summary["configs"] if c["modes"]]
    if not configs:
        return None
    modes = recording.mode_order([m for c in configs for m in c["modes"]])
    fig, ax = plt.subplots(figsize=(11, 5.5))
    width = 0.8 / len(configs)
    for k, c in enumerate(configs):
        xs: list[float] = []
        ys: list[float] = []
        estimates: list[Interval] = []
        for i, mode in enumerate(modes):
            m = c["modes"].get(mode)
            e = mode_rate(m) if m else None
            if not e:
                continue
            xs.append(i + (k - (len(configs) - 1) / 2) * width)
            ys.append(e["median"])
            estimates.append(e)
        impl = c.get("config", {}).get("impl", "")
        label = c["name"] + (f" ({versions[impl]})" if versions and impl in versions else "")
        bars = ax.bar(xs, ys, width * 0.95, label=label)
        # An interval where there is one; a figure without one says so, not a cap of no width.
        with_interval = [(x, e["median"], low, high) for x, e in zip(xs, estimates)
                         if (low := e.get("low")) is not None and (high := e.get("high")) is not None]
        if with_interval:
            ax.errorbar([x for x, *_ in with_interval], [median for _, median, _, _ in with_interval],
                        yerr=[[median - low for _, median, low, _ in with_interval],
                              [high - median for _, median, _, high in with_interval]],
                        fmt="none", ecolor="black", capsize=3, lw=1)
        ax.bar_label(bars, labels=[f"{e['median']:.0f}" if e.get("low") is not None else
                                   f"{e['median']:.0f}\nno interval ({e['runs']} runs)" for e in estimates],
                     padding=3, fontsize=7)
    ax.set_xticks(range(len(modes)), [m.replace("-", "\n") for m in modes])
    ax.set_ylabel("frames per second (median, 95 % interval)")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.08)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=min(2, len(configs)))
    ax.set_title("Frame rate by video mode and configuration (program's rate; like work for short runs)\n" + caption,
                 fontsize=9)
    return save_figure(fig, folder / "medians.png")


def plot_ratios(folder: Path, summary: Summary, caption: str) -> Path | None:
    """Each configuration against the first value of the setting it differs in, mode by mode: its paired
    ratio of rates with its interval, on a log axis around 1, labelled "N× faster" or "N× slower"."""
    plt = _pyplot()
    gate = summary.get("gate")
    # A gate's pairs are drawn with the interval its verdicts rest on, not the 95 % one.
    rows: list[Any] = [p for p in gate["pairs"] if p["ratio"]] if gate else \
        [r for r in summary["ratios"] if r["against_first"]]
    if not rows:
        return None
    level = f"the gate's {100 * gate['look_confidence']:.2f} % intervals" if gate else "95 % intervals"
    fig, ax = plt.subplots(figsize=(11, 1.4 + 0.45 * len(rows)))
    ys = range(len(rows))
    medians = [r["ratio"]["median"] for r in rows]
    lows = [m - (r["ratio"]["low"] if r["ratio"]["low"] is not None else m) for m, r in zip(medians, rows)]
    highs = [(r["ratio"]["high"] if r["ratio"]["high"] is not None else m) - m for m, r in zip(medians, rows)]
    colours = ["#2ca02c" if m >= 1 else "#d62728" for m in medians]
    shown = [k for k, r in enumerate(rows) if r["ratio"]["low"] is not None]  # no caps of no width
    ax.errorbar([medians[k] for k in shown], [ys[k] for k in shown], xerr=[[lows[k] for k in shown],
                [highs[k] for k in shown]], fmt="none", ecolor="black", capsize=3, lw=1)
    ax.scatter(medians, list(ys), c=colours, zorder=3)
    for y, r in zip(ys, rows):
        said = change_text(r["ratio"]) if r["ratio"]["low"] is not None else \
            f"{change_text(r['ratio'])}, no interval ({r['ratio']['runs']} runs)"
        ax.annotate(f"{said} · {r['verdict']}", (r["ratio"]["median"], y),
                    textcoords="offset points", xytext=(8, 6), fontsize=7)
    ax.axvline(1.0, color="grey", lw=1)
    ax.set_xscale("log")
    # The ticks read as the labels do: the change of the rate, in per cent.
    readable_log_axis(ax.xaxis, lambda v: f"{100 * (v - 1):+.0f} %" if v != 1 else "0")
    ends = [m - lo for m, lo in zip(medians, lows)] + [m + hi for m, hi in zip(medians, highs)] + [1.0]
    ax.set_xlim(min(ends) / 1.6, max(ends) * 1.6)
    ax.set_yticks(list(ys), [f"{r['numerator']}\nagainst {r['denominator']} · {r['mode']}" for r in rows],
                  fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("change of the frame rate, paired by round (right of the line: faster than the one it is against)")
    ax.set_title(f"Each configuration against {against_words(gate)}, {level}\n" + caption, fontsize=9)
    return save_figure(fig, folder / "ratios.png")


def _flips(run: RunResult) -> list[int]:
    """When each flip of a run returned (ns); none without a record."""
    flips: list[int] = (run.record or {}).get("flip_ns") or []
    return flips


def _median_run(mine: list[RunResult]) -> RunResult | None:
    with_record = [r for r in mine if _flips(r)]
    if not with_record:
        return None
    with_record.sort(key=lambda r: _flips(r)[-1] - _flips(r)[0])
    return with_record[len(with_record) // 2]


def plot_frame_times(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    import numpy as np
    plt = _pyplot()
    medians = [(c, _median_run(counted(runs, c))) for c in configs]
    chosen = [(c, r) for c, r in medians if r is not None]
    if not chosen:
        return None
    fig, ax = plt.subplots(figsize=(11, 5.5))
    last = 0
    for c, r in chosen:
        flips = np.asarray(_flips(r), dtype=np.float64)
        ms = np.diff(flips) / 1e6
        last = max(last, len(flips))
        window = 25 if len(ms) > 500 else 1
        smooth = np.convolve(ms, np.ones(window) / window, mode="valid") if window > 1 else ms
        ax.plot(np.arange(1, len(smooth) + 1) + window // 2, smooth, lw=0.8, label=f"{c.name} (round {r.round})")
    measured = chosen[0][1].window
    if measured is not None:  # a workload's run: its measured frames, the rest shaded
        ax.text(measured.first + last * 0.005, 1.0, measured.name, transform=ax.get_xaxis_transform(), fontsize=7,
                va="bottom")
        ax.axvspan(0, measured.first, color="orange", alpha=0.15, lw=0, label="not measured")
        after = measured.last if measured.last in measured.left_out else measured.last + 1  # the save's frame too
        ax.axvspan(after, max(last, after), color="orange", alpha=0.15, lw=0)
    for k, name in enumerate(recording.MODE_NAMES if measured is None else ()):
        start = k * recording.MODE_LENGTH
        if start >= last:
            break
        if k:
            ax.axvline(start, color="grey", ls="--", lw=0.8)
        ax.text(start + last * 0.005, 1.0, name, transform=ax.get_xaxis_transform(), fontsize=7, va="bottom")
    if measured is None:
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


PART_COLOURS = {"drawing_ms": "#1f77b4", "flip_ms": "#ff7f0e"}


def plot_frame_parts(folder: Path, summary: Summary, caption: str) -> Path | None:
    """A bar per mode and configuration, its drawing and its flip stacked, with the medians' values."""
    plt = _pyplot()
    bars = [(f"{c['name']}  {mode}", parts) for c in summary["configs"] for mode, m in c["modes"].items()
            if (parts := m.get("parts"))]
    if not bars:
        return None
    fig, ax = plt.subplots(figsize=(11, max(2.6, 1.6 + 0.42 * len(bars))))
    left = [0.0] * len(bars)
    for part, word in PART_WORDS.items():
        widths = [parts[part]["median"] for _, parts in bars]
        ax.barh(range(len(bars)), widths, left=left, color=PART_COLOURS[part],
                label=f"{word} ({'outside SDL_Flip' if part == 'drawing_ms' else 'inside SDL_Flip'})")
        left = [a + b for a, b in zip(left, widths)]
    for k, (_, parts) in enumerate(bars):
        flip = parts["flip_ms"]["median"]
        ax.text(left[k], k, f" {left[k]:.2f} ms, flip {flip:.2f} ({100 * flip / left[k]:.0f} %)", va="center",
                fontsize=8)
    ax.set_yticks(range(len(bars)), [label for label, _ in bars], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, max(left) * 1.3)
    ax.set_xlabel("ms a frame, like-work window (medians of the runs)")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))  # beside the bars, never on their values
    ax.set_title("Inside a frame: the drawing and the flip, per mode\n" + caption, fontsize=9)
    return save_figure(fig, folder / "frame-parts.png")


def plot_flip_share(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    """For each configuration's median run: its frame time over the run, the flip's part shaded beneath."""
    import numpy as np
    plt = _pyplot()
    medians = [(c, _median_run(counted(runs, c))) for c in configs]
    chosen = [(c, r) for c, r in medians if r is not None and any(m.flip_ms for m in r.mode_frames())]
    if not chosen:
        return None
    fig, axes = plt.subplots(len(chosen), 1, figsize=(11, 1.2 + 2.2 * len(chosen)), sharex=True, squeeze=False)
    for ax, (c, r) in zip(axes[:, 0], chosen):
        for k, m in enumerate(r.mode_frames()):
            if not m.flip_ms:
                continue
            window = 25 if len(m.frame_ms) > 500 else 1
            kernel = np.ones(window) / window
            frame = np.convolve(m.frame_ms, kernel, mode="valid")
            flip = np.convolve(m.flip_ms, kernel, mode="valid")
            x = m.first_frame + 1 + np.arange(len(frame)) + window // 2
            ax.fill_between(x, 0, flip, color=PART_COLOURS["flip_ms"], lw=0,
                            label="flip" if k == 0 else None)
            ax.fill_between(x, flip, frame, color=PART_COLOURS["drawing_ms"], alpha=0.6, lw=0,
                            label="drawing" if k == 0 else None)
            if m.first_frame:
                ax.axvline(m.first_frame, color="grey", ls="--", lw=0.8)
            ax.text(m.first_frame, 1.0, f" {m.name}", transform=ax.get_xaxis_transform(), fontsize=7, va="bottom")
        ax.set_ylim(bottom=0)
        ax.set_ylabel("ms", fontsize=8)
        ax.grid(alpha=0.3)
        ax.set_title(f"{c.name} (round {r.round})", fontsize=8, loc="left", pad=12)
        ax.legend(fontsize=7, loc="upper right")
    axes[-1, 0].set_xlabel("frame (mean of 25 frames)")
    fig.suptitle("Frame time over the run, the flip's part of it shaded (the median run of each configuration)\n"
                 + caption, fontsize=9)
    return save_figure(fig, folder / "flip-share.png")


def plot_distributions(folder: Path, configs: list[Config], runs: list[RunResult], caption: str) -> Path | None:
    plt = _pyplot()
    data, labels = [], []
    for c in configs:
        per_mode: dict[str, list[float]] = {}
        for r in counted(runs, c):
            for m in r.mode_frames():
                per_mode.setdefault(m.name, []).extend(m.frame_ms)
        for mode in recording.mode_order(list(per_mode)):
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


def stacked_bars(path: Path, labels: list[str], parts: list[dict[str, float]], groups: list[str], *, xlabel: str,
                 title: str, ends: list[str] | None = None, xlim: float | None = None) -> Path:
    """One horizontal bar per label, stacked by library group in the one order and
    colours of every chart; `ends`: a text at the end of each bar."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(12, max(2.6, 1.6 + 0.42 * len(labels))))
    left = [0.0] * len(labels)
    for g in groups:
        widths = [p.get(g, 0.0) for p in parts]
        ax.barh(range(len(labels)), widths, left=left, label=g, color=COLOURS[g])
        left = [a + b for a, b in zip(left, widths)]
    for k, text in enumerate(ends or []):
        ax.text(left[k], k, f" {text}", va="center", fontsize=8)
    ax.set_yticks(range(len(labels)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, xlim if xlim is not None else max(left) * 1.18)
    ax.set_xlabel(xlabel)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), title="library group", title_fontsize=8)
    ax.set_title(title, fontsize=9)
    return save_figure(fig, path)


def _nines(percentile: float) -> float:
    """A percentile on the axis that gives each nine the same room: 90 at 1, 99 at 2, 99.9 at 3."""
    return -math.log10(1 - percentile / 100)


def plot_percentiles(folder: Path, summary: Summary, caption: str) -> Path | None:
    """The L-shaped curve: frame time at each percentile, one line per configuration (the runs' median
    at each percentile) in its band (the runs' fastest and slowest there), a panel per mode."""
    modes = [m for m in recording.mode_order([m for c in summary["configs"] for m in c["modes"]])
             if any((c["modes"].get(m) or {}).get("pacing") for c in summary["configs"])]
    if not modes:
        return None
    plt = _pyplot()
    fig, axes = plt.subplots(1, len(modes), figsize=(max(11.0, 4.2 * len(modes) + 1), 4.6), squeeze=False,
                             sharey=True)
    for ax, mode in zip(axes[0], modes):
        for c in summary["configs"]:
            p = (c["modes"].get(mode) or {}).get("pacing")
            if not p:
                continue
            points = sorted((float(k), e) for k, e in p["percentiles_ms"].items())
            x = [_nines(k) for k, _ in points]
            line, = ax.plot(x, [e["median"] for _, e in points], marker=".", label=c["name"])
            ax.fill_between(x, [e.get("min", e["median"]) for _, e in points],
                            [e.get("max", e["median"]) for _, e in points], color=line.get_color(), alpha=0.2)
        ticks = [50.0, 90.0, 99.0, 99.9, 99.99]
        ax.set_xticks([_nines(t) for t in ticks], [f"{t:g}" for t in ticks])
        ax.set_xlabel("percentile of frames")
        ax.set_title(mode, fontsize=9)
        ax.grid(alpha=0.3)
    axes[0][0].set_ylabel("frame time, ms")
    axes[0][0].legend(fontsize=7, loc="upper left")
    fig.suptitle("Frame time by percentile over the like-work window (line: the runs' median; band: their "
                 "range)\n" + caption, fontsize=9)
    return save_figure(fig, folder / "frame-time-percentiles.png")


def plot_stutter(folder: Path, summary: Summary, caption: str) -> Path | None:
    """The stutter share by mode and configuration, each the runs' median with its interval."""
    rows = [(c["name"], mode, paced) for c in summary["configs"] for mode, m in c["modes"].items()
            if (paced := m.get("pacing"))]
    if not rows:
        return None
    plt = _pyplot()
    configs = list(dict.fromkeys(name for name, _, _ in rows))
    modes = recording.mode_order([mode for _, mode, _ in rows])
    width = 0.8 / len(configs)
    fig, ax = plt.subplots(figsize=(11, 4.4))
    for i, name in enumerate(configs):
        xs, heights, below, above = [], [], [], []
        for j, mode in enumerate(modes):
            found = [p for n, m, p in rows if n == name and m == mode]
            if not found:
                continue
            e = found[0]["stutter_pct"]
            xs.append(j + (i - (len(configs) - 1) / 2) * width)
            heights.append(e["median"])
            below.append(e["median"] - e["low"] if e.get("low") is not None else 0)
            above.append(e["high"] - e["median"] if e.get("high") is not None else 0)
        ax.bar(xs, heights, width, yerr=[below, above], capsize=3, label=name)
    ax.set_xticks(range(len(modes)), modes, fontsize=8)
    factor = rows[0][2]["stutter_factor"]
    ax.set_ylabel(f"% of time in frames over {factor:g} × the mean")
    ax.legend(fontsize=7)
    ax.grid(axis="y", alpha=0.3)
    ax.set_title("Stutter share by mode (median of the runs, 95 % interval)\n" + caption, fontsize=9)
    return save_figure(fig, folder / "stutter.png")
