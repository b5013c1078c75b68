"""A timed session's figures: per configuration and mode, medians with their
intervals, frame times and what SDL granted; between configurations that
differ in one setting, ratios paired by round; and the figures that missed
the precision target."""
from __future__ import annotations

from typing import Any

from . import intervals, recording, screens
from .configs import Config
from .intervals import Estimate
from .pairing import by_round, counted, one_setting_pairs
from .runs import RunResult, SessionRecord
from .records import CpuUse, Interval, Missed, Ratio, Summary, SwitchRatio


def estimate_json(e: Estimate | None, values: list[float] | None = None) -> Interval | None:
    if e is None:
        return None
    out: Interval = {"median": e.median, "low": e.low, "high": e.high, "runs": e.runs}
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


def summarize(configs: list[Config], runs: list[RunResult], failures: dict[str, str],
              precision: float) -> Summary:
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
                **{figure: estimate_json(estimates.get(figure), found.get(figure)) for figure in ("fps", "like_work_fps")},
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
                     as_estimate(r["ratio"]), precision)
    return out  # type: ignore[return-value]


def _note_missed(missed: list[Missed], involved: list[str], mode: str, figure: str, e: Estimate,
                 precision: float) -> None:
    if not intervals.precise_enough(e, precision):
        missed.append({"config": " against ".join(involved), "involves": involved, "mode": mode, "figure": figure,
                       "runs": e.runs,
                       "half_width_pct": None if not e.has_interval else 100 * e.relative_half_width()})


def as_estimate(e: Interval) -> Estimate:
    return Estimate(e["median"], e["low"], e["high"], e["runs"])


def cpu_use(runs: list[RunResult]) -> CpuUse | None:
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


def ratios(configs: list[Config], runs: list[RunResult]) -> list[Ratio]:
    """Each pair of configurations that differ in one setting: the later against the earlier, mode by mode,
    paired by round. `against_first`: the earlier has the first value given for that setting."""
    out = []
    for base, other, axis in one_setting_pairs(configs):
        rounds = by_round(counted(runs, base), counted(runs, other))
        for mode in recording.MODE_NAMES:
            pairs = [(primary_values([o], mode), primary_values([b], mode)) for b, o in rounds]
            pairs = [(a[0], b[0]) for a, b in pairs if a and b]
            if not pairs:
                continue
            ratio = intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])
            out.append({"numerator": other.name, "denominator": base.name, "axis": axis, "mode": mode,
                        "ratio": estimate_json(ratio), "verdict": intervals.verdict(ratio, 0.0),
                        "against_first": getattr(base, axis) == getattr(configs[0], axis)})
    return out


def switch_ratios(configs: list[Config], runs: list[RunResult]) -> list[SwitchRatio]:
    """Each pair of configurations that differ in their X server alone: how long the
    later's mode switches and SDL_Quit took against the earlier's, mode by mode,
    paired by round (each mode's SDL call and its switch frame)."""
    out = []
    for base, other, axis in one_setting_pairs(configs):
        if axis != "xserver":
            continue
        costs = [(screens.run_costs(b.record), screens.run_costs(o.record))
                 for b, o in by_round(counted(runs, base), counted(runs, other)) if b.record and o.record]
        modes = list(dict.fromkeys(m for _, other_costs in costs for m in other_costs))
        for mode in modes:
            row: dict[str, Any] = {"numerator": other.name, "denominator": base.name, "mode": mode}
            for figure in ("call_ms", "switch_frame_ms"):
                pairs = [(o[mode][figure], b[mode][figure]) for b, o in costs
                         if figure in o.get(mode, {}) and figure in b.get(mode, {})]
                row[figure] = estimate_json(intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])) \
                    if pairs else None
            out.append(row)
    return out


def slower_than_first(summary: Summary, threshold: float) -> list[Ratio]:
    """The paired ratios against the first value of their axis that are slower beyond
    the threshold and their interval: what --fail-if-slower fails on."""
    return [r for r in summary["ratios"]
            if r["against_first"] and intervals.verdict(as_estimate(r["ratio"]), threshold) == intervals.SLOWER]


def summary_of(session: SessionRecord) -> Summary:
    """A session's figures from its runs so far."""
    return summarize(session.options.configs, session.runs, session.failures, session.options.precision)
