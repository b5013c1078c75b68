"""A timed session's figures: per configuration and mode, medians with their
intervals, frame times and what SDL granted; between configurations that
differ in one setting, ratios paired by round; and the figures that missed
the precision target."""
from __future__ import annotations

from typing import Any

from . import costs, frame_parts, intervals, pacing, recording, screens, verdicts
from .configs import Config, Options
from .gate import GatedPair, Reach, gate, gate_verdict, look_confidence, reach, schedule_of
from .intervals import Estimate, estimate_json
from .pairing import by_round, counted, one_setting_pairs
from .runs import RunResult, SessionRecord
from .values import (BY_NAME, COST_FIGURES, FIGURES, GROWTH, change, figure_verdict, figures, modes_seen,
                     primary_values, verdict_words)
from .records import (CostPair, CpuUse, FigureName, GateReach, GateRecord, Granted, GrowthVerdict, Interval, Missed,
                      ModeFigures, Ratio, Summary, SwitchRatio)
from .verdicts import DEFAULT_THRESHOLD


def summarize(configs: list[Config], runs: list[RunResult], failures: dict[str, str], precision: float,
              threshold: float = DEFAULT_THRESHOLD, stutter_threshold: float = pacing.STUTTER_THRESHOLD,
              baseline: str | None = None) -> Summary:
    """`threshold`: the slowdown the ratios' verdicts are about (the gate's, when there is one);
    `stutter_threshold`: the stutter share's, in points (the stutter gate's, when there is one);
    `baseline`: the value the gates set the others against (--baseline; None: the first of each setting)."""
    out: Summary = {"like_work_window": recording.LIKE_WORK_WINDOW, "precision_pct": 100 * precision,
                    "interval": "95 % distribution-free interval of the median (order statistics); "
                                "ratios: per-round pairs", "threshold_pct": 100 * threshold, "configs": [],
                    "ratios": [], "missed": []}
    for config in configs:
        mine = counted(runs, config)
        modes: dict[str, ModeFigures] = {}
        for mode in modes_seen(mine):
            frames: list[float] = []
            granted: Granted | None = None
            for r in mine:
                for m in r.mode_frames():
                    if m.name == mode:
                        frames.extend(m.frame_ms)
                        granted = m.granted
            found = figures(mine, mode)
            if not found:
                continue
            estimates = {figure: intervals.estimate(values) for figure, values in found.items()}
            mode_figures: ModeFigures = {}
            for f in FIGURES:
                mode_figures[f.name] = estimate_json(estimates.get(f.name), found.get(f.name))
            mode_figures["frame_time"] = recording.frame_summary(frames)
            mode_figures["granted"] = granted
            mode_figures["parts"] = frame_parts.mode_parts(mine, mode)
            mode_figures["pacing"] = pacing.mode_pacing(mine, mode)
            mode_figures["growth"] = growth_verdicts(estimates)
            modes[mode] = mode_figures
            for figure, e in estimates.items():
                if BY_NAME[figure].stop_rule:
                    _note_missed(out["missed"], [config.name], mode, figure, e, precision)
        out["configs"].append({"name": config.name, "config": config.to_json(), "runs": len(mine),
                               "fault": failures.get(config.name), "modes": modes, "cpus": cpu_use(mine),
                               "binary_sha256": mine[-1].binary_sha256 if mine else "",
                               "screen": screens.summarize([r.record for r in mine if r.record])})
    out["ratios"] = ratios(configs, runs, threshold)
    out["switch_ratios"] = switch_ratios(configs, runs)
    out["part_ratios"] = frame_parts.part_ratios(configs, runs, threshold)
    out["pacing_pairs"] = pacing.pacing_pairs(configs, runs, stutter_threshold, baseline=baseline)
    out["cost_pairs"] = cost_pairs(configs, runs, threshold)
    for ratio in out["ratios"]:
        _note_missed(out["missed"], [ratio["numerator"], ratio["denominator"]], ratio["mode"], "ratio",
                     as_estimate(ratio["ratio"]), precision)
    return out


def growth_verdicts(estimates: dict[FigureName, Estimate]) -> dict[str, GrowthVerdict]:
    """Each growth figure of a mode, in words: grows by about N bytes a frame, or by less than the floor."""
    out: dict[str, GrowthVerdict] = {}
    for figure in COST_FIGURES:
        if figure.kind == GROWTH and figure.name in estimates:
            said = costs.growth_verdict(estimates[figure.name])
            out[figure.name] = {"verdict": said, "words": costs.growth_words(said, estimates[figure.name].median)}
    return out


def cost_pairs(configs: list[Config], runs: list[RunResult], threshold: float) -> list[CostPair]:
    """Each pair of configurations that differ in one setting, the later against the earlier, mode by mode and
    cost figure by figure, paired by round: CPU time slower or not, memory more or not, growth by more or not."""
    out: list[CostPair] = []
    for base, other, axis in one_setting_pairs(configs):
        rounds = by_round(counted(runs, base), counted(runs, other))
        for mode in modes_seen(runs):
            for figure in COST_FIGURES:
                pairs = [(figure.values([o], mode), figure.values([b], mode)) for b, o in rounds]
                found = [(a[0], b[0]) for a, b in pairs if a and b]
                if not found:
                    continue
                e = change(figure, [a for a, _ in found], [b for _, b in found], paired=True)
                said = figure_verdict(figure, e, threshold)
                out.append({"numerator": other.name, "denominator": base.name, "axis": axis, "mode": mode,
                            "figure": figure.name, "kind": figure.kind, "change": estimate_json(e),
                            "verdict": said, "words": verdict_words(figure, said, e)})
    return out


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
    # Where each run ran: a resumed session, or one that waited for its CPUs, may have had others.
    placements: dict[tuple[tuple[int, ...] | None, int | None], int] = {}
    for r in runs:
        key = (None if r.program_cpus is None else tuple(r.program_cpus), r.server_cpu)
        placements[key] = placements.get(key, 0) + 1
    return {"program_cpus": last.program_cpus, "server_cpu": last.server_cpu, "threads": threads,
            "thread_cpus": seen, "crowded": crowded,
            "placements": [{"program_cpus": None if cpus is None else list(cpus), "server_cpu": server, "runs": n}
                           for (cpus, server), n in placements.items()]}


def ratios(configs: list[Config], runs: list[RunResult], threshold: float) -> list[Ratio]:
    """Each pair of configurations that differ in one setting: the later against the earlier, mode by mode,
    paired by round. `against_first`: the earlier has the first value given for that setting."""
    out: list[Ratio] = []
    for base, other, axis in one_setting_pairs(configs):
        rounds = by_round(counted(runs, base), counted(runs, other))
        for mode in modes_seen(runs):
            values = [(primary_values([o], mode), primary_values([b], mode)) for b, o in rounds]
            pairs = [(a[0], b[0]) for a, b in values if a and b]
            if not pairs:
                continue
            ratio = intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])
            out.append({"numerator": other.name, "denominator": base.name, "axis": axis, "mode": mode,
                        "ratio": estimate_json(ratio), "verdict": verdicts.verdict(ratio, threshold),
                        "difference": verdicts.difference(ratio, threshold),
                        "detectable_pct": _pct(verdicts.detectable(ratio, threshold)),
                        "against_first": getattr(base, axis) == getattr(configs[0], axis)})
    return out


def switch_ratios(configs: list[Config], runs: list[RunResult]) -> list[SwitchRatio]:
    """Each pair of configurations that differ in their X server alone: how long the
    later's mode switches and SDL_Quit took against the earlier's, mode by mode,
    paired by round (each mode's SDL call and its switch frame)."""
    out: list[SwitchRatio] = []
    for base, other, axis in one_setting_pairs(configs):
        if axis != "xserver":
            continue
        costs = [(screens.run_costs(b.record), screens.run_costs(o.record))
                 for b, o in by_round(counted(runs, base), counted(runs, other)) if b.record and o.record]
        modes = list(dict.fromkeys(m for _, other_costs in costs for m in other_costs))
        for mode in modes:
            def ratio(figure: str) -> Interval | None:
                pairs = [(o[mode][figure], b[mode][figure]) for b, o in costs
                         if figure in o.get(mode, {}) and figure in b.get(mode, {})]
                return estimate_json(intervals.paired_ratio([a for a, _ in pairs], [b for _, b in pairs])) \
                    if pairs else None
            out.append({"numerator": other.name, "denominator": base.name, "mode": mode,
                        "call_ms": ratio("call_ms"), "switch_frame_ms": ratio("switch_frame_ms")})
    return out


def _pct(share: float | None) -> float | None:
    return None if share is None else 100 * share


def summary_of(session: SessionRecord, finished: bool = False) -> Summary:
    """A session's figures from its runs so far, and its gate's verdicts where it has one.
    `finished`: no round will follow, so a gated pair still undecided cannot tell."""
    o = session.options
    summary = summarize(o.configs, session.runs, session.failures, o.precision,
                        o.fail_if_slower if o.fail_if_slower is not None else DEFAULT_THRESHOLD,
                        o.fail_if_stutters if o.fail_if_stutters is not None else pacing.STUTTER_THRESHOLD,
                        o.baseline)
    if isinstance(session.meta.get("workload"), dict):  # a workload's session: its measured frames
        summary["like_work_window"] = str(session.meta.get("like_work_window"))
    if o.fail_if_slower is not None:
        schedule = schedule_of(session.meta, o.min_runs, o.max_runs)
        pairs = gate(o.configs, session.runs, o.fail_if_slower, schedule, o.confirm, finished, o.baseline)
        summary["gate"] = gate_record(pairs, o, schedule, session.meta.get("gate_schedule"))
    return summary


def gate_record(pairs: list[GatedPair], o: Options, schedule: list[int], fixed: dict[str, Any] | None) -> GateRecord:
    assert o.fail_if_slower is not None
    level = look_confidence(schedule)
    return {"threshold_pct": 100 * o.fail_if_slower, "baseline": o.baseline, "looks": schedule,
            "look_confidence": level,
            "looks_from": "the time budget at the first rounds' pace" if fixed else "--max-runs, until the first look",
            "round_seconds": fixed.get("round_seconds") if fixed else None,
            "interval": f"{100 * level:.2f} % interval, the gate's",
            "confirm": o.confirm, "verdict": gate_verdict(pairs),
            "reach": reach_record(reach(pairs, o.fail_if_slower, schedule), fixed),
            "pairs": [{"numerator": p.numerator, "denominator": p.denominator, "mode": p.mode, "verdict": p.verdict,
                       "rounds": p.rounds, "ratio": estimate_json(p.ratio), "decided_after": p.decided_after,
                       "confirmed_after": p.confirmed_after, "detectable_pct": _pct(p.detectable),
                       "method": p.method, "log_sd": p.log_sd} for p in pairs]}


def reach_record(found: Reach | None, fixed: dict[str, Any] | None) -> GateReach | None:
    if found is None:
        return None
    pace = fixed.get("round_seconds") if fixed else None
    return {"pair": found.pair, "rounds": found.rounds, "last_look": found.last_look,
            "can_decide_pct": 100 * found.can_decide, "can_decide_at_worst_pct": 100 * found.can_decide_at_worst,
            "rounds_needed": found.rounds_needed, "round_seconds": pace,
            "seconds_left": None if pace is None else pace * max(0, found.last_look - found.rounds),
            "seconds_needed": None if pace is None else pace * found.rounds_needed,
            "reachable": found.reachable}
