"""What a session will cost before it starts: the runs at most and an estimate
of the time, from this machine's last session where one is found, or from
rates measured on the development machine otherwise."""
from __future__ import annotations

import math
from pathlib import Path

from ..errors import BadResults
from ..figures import gate, intervals, recording
from ..figures.amounts import count_text, seconds_text
from ..figures.configs import DUET, LOCKSTEP, SEQUENTIAL, Config
from ..figures.gate import reach_line
from ..figures.records import PlannedReach
from ..results.json_records import options_from_json
from ..results.session_folder import read_meta, read_run, read_summary
from .launch import why_it_cannot_run

# Seconds for a full run (20001 frames) of each implementation and driver,
# measured on the development machine on 2026-12-24 (meshbench run, pinned).
STATED_RUN_SECONDS = {("classic", "x11"): 10.0, ("compat", "x11"): 75.0, ("classic", "dummy"): 150.0,
                      ("compat", "dummy"): 25.0}

# Seconds for `meshbench count` of each, the default window, measured the same day.
# Milliseconds a frame under valgrind's callgrind without the cache simulation, the
# program and its X server, for each implementation, driver and --cpu-features,
# measured on the development machine: portable on 2026-12-25, four counts at once
# beside a timed session (docs/measurements/2026-12-25-counts.md), native on
# 2026-12-24 with ten counts at once (docs/measurements/2026-12-24-counts-setup.md);
# a count runs up to its last counted mode's window.
COUNT_MS_PER_FRAME = {
    ("classic", "x11", "portable"): 5.7, ("classic", "x11", "native"): 10.6,
    ("classic", "dummy", "portable"): 46.0, ("classic", "dummy", "native"): 49.0,
    ("compat", "x11", "portable"): 61.0, ("compat", "x11", "native"): 575.0,
    ("compat", "dummy", "portable"): 13.4, ("compat", "dummy", "native"): 22.0,
}

STATED = "rates measured on the development machine (AMD EPYC, 2026-12-24 and 25)"


def last_session(folders: list[Path]) -> tuple[Path, dict[str, float]] | None:
    """The newest result folder under any of `folders` with finished runs: each configuration's mean
    seconds for a run, per frame of the runs it made."""
    for folder in newest_first(folders, "runs"):
        seconds: dict[str, list[float]] = {}
        for path in (folder / "runs").glob("*.json"):
            try:
                run = read_run(path)
            except BadResults:
                continue  # an estimate takes what it can read
            if run.ok:
                frames = (run.record or {}).get("flips") or recording.FULL_RUN_FRAMES
                # A lockstep run lasts its round, both runs' frames taking turns: its own are half of it.
                share = 2 if run.lockstep else 1
                seconds.setdefault(run.config, []).append(run.seconds / frames / share)
        if seconds:
            return folder, {name: sum(v) / len(v) for name, v in seconds.items()}
    return None


def newest_first(folders: list[Path], holding: str) -> list[Path]:
    """The result folders under `folders` that hold `holding`, the newest first."""
    found = [p for f in dict.fromkeys(folders) if f.is_dir() for p in f.iterdir() if (p / holding).exists()]
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def run_seconds(config: Config, frames: int, known: dict[str, float] | None) -> tuple[float, bool]:
    """One run's seconds, and whether it came from the last session."""
    if known and config.name in known:
        return known[config.name] * frames, True
    full = STATED_RUN_SECONDS.get((config.like, config.driver), 60.0)
    return full * frames / recording.FULL_RUN_FRAMES, False


def about(seconds: float) -> str:
    """An estimated time: "about 2m11s", or, where it rounds to nothing, not a time at all."""
    return f"about {seconds_text(seconds)}" if seconds >= 0.5 else "under a second"


def run_plan(configs: list[Config], frames: int | None, min_runs: int, max_runs: int, warmup: bool,
             time_budget: float, folders: list[Path], rounds: str = SEQUENTIAL, gated: bool = False,
             at_once: int = 1) -> list[str]:
    """What a session would run and cost, as --help says its limits: --min-runs to --max-runs counted
    runs, or with a gate from its first look to what the --time-budget holds; `rounds` as the session
    would run them (`at_once`: lockstep rounds at the same time, where the CPUs are free); `folders`:
    where the last session to take the pace from may be."""
    frames = frames or recording.FULL_RUN_FRAMES
    found = last_session(folders)
    known = found[1] if found else None
    covered = recording.MODE_NAMES[:min(len(recording.MODE_NAMES), -(-frames // recording.MODE_LENGTH))]
    least_rounds = gate.first_look(min_runs, max_runs) if gated else min_runs
    lines = [f"{count_text(len(configs), 'configuration')}, {frames} frames a run"
             + ("" if len(covered) == len(recording.MODE_NAMES) else
                f" (covering {', '.join(covered)} only: a mode is {recording.MODE_LENGTH} frames)")
             + (f",{' a warm-up run each, then' if warmup else ''} {least_rounds} counted runs each at least (the "
                "gate's first look) and as many more as the --time-budget holds"
                + (f", --max-runs {max_runs} at most" if max_runs < gate.MAX_ROUNDS else "") if gated else
                f", {min_runs} to {max_runs} counted runs each" + (" after a warm-up run" if warmup else ""))
             + ":"]
    seconds, sources = [], set()
    for c in configs:
        reason = why_it_cannot_run(c)
        if reason:
            lines.append(f"  {c.name}: cannot run here: {reason}")
            continue
        run, from_last = run_seconds(c, frames, known)
        seconds.append(run)
        sources.add(from_last)
        lines.append(f"  {c.name}: {about(run)} a run" if run >= 0.5 else
                     f"  {c.name}: a run's time unknown (its runs {'there' if from_last else 'here'} took under "
                     "a second)")
    duet = rounds == DUET and len(seconds) == 2
    lockstep = rounds == LOCKSTEP and len(seconds) == 2
    if len(seconds) > 1:
        lines.append("rounds: duet (the two configurations of a round at once, each on CPUs and an X server of "
                     "its own)" if duet else
                     "rounds: lockstep (the two configurations of a round at once on the same CPUs, taking turns "
                     "frame by frame: a round lasts both runs' frames)"
                     + (f", {at_once} rounds at once where the CPUs for them are free (fewer when other sessions "
                        "hold them: then longer)" if at_once > 1 else "") if lockstep else
                     "rounds: sequential (one configuration after the other)")
    # A lockstep round is both runs' frames on one CPU, as long as the two one after the other.
    one_round = (max(seconds) if duet else sum(seconds)) if seconds else 0.0
    together = at_once if lockstep else 1  # rounds that run at the same time
    warm = 0.0 if not warmup else lockstep_warm_up(seconds, frames, together) if lockstep else one_round
    # The session starts rounds while its budget lasts: the rounds that begin within it, at this pace.
    held = together * math.ceil(max(0.0, time_budget - warm) / one_round) if one_round > 0 else max_runs
    most_rounds = min(max_runs, held)
    budget_decides = most_rounds < max_runs
    least_rounds = min(least_rounds, most_rounds)  # a budget that ends a session before its least runs
    least = warm + one_round * math.ceil(least_rounds / together)
    most = warm + one_round * math.ceil(most_rounds / together)
    runs = len(seconds)
    limits = (f"--time-budget {seconds_text(time_budget)}" if budget_decides else
              f"--max-runs {max_runs}, --time-budget {seconds_text(time_budget)}")
    first = (f"{about(least)} if the gate decides at its first look, after {least_rounds} rounds" if gated else
             f"{about(least)} if the figures are precise after {least_rounds} runs")
    lines.append(f"runs: {runs * (least_rounds + warmup)} at least, "
                 + (f"about {runs * (most_rounds + warmup)} at most (what the --time-budget holds)" if budget_decides
                    else f"{runs * (most_rounds + warmup)} at most")
                 + f"; time: {first}, up to {about(most).removeprefix('about ')} ({limits})")
    said = []
    if True in sources and found:
        said.append(f"the last session on this machine ({found[0]})")
    if False in sources:
        said.append(STATED)
    lines.append("estimate from " + " and ".join(said or ["nothing that can run"]) + "; nothing was run")
    return lines


def lockstep_warm_up(seconds: list[float], frames: int, at_once: int) -> float:
    """A lockstep warm-up's time: its runs' fewer frames, the two alone at once on two CPU sets, or
    taking turns on one."""
    short = [s * min(1.0, recording.LOCKSTEP_WARM_UP_FRAMES / frames) for s in seconds]
    return max(short) if at_once > 1 else sum(short)


def count_plan(configs: list[Config], jobs: int, cache_sim: bool, frames: int, cpu_features: str) -> list[str]:
    """One counted run of `frames` frames per configuration, `jobs` at a time, at the
    measured cost of a frame under valgrind."""
    lines = [f"{count_text(len(configs), 'configuration')}, one counted run each of {frames} frames, "
             f"{jobs} at a time, --cpu-features {cpu_features}:"]
    seconds = []
    for c in configs:
        s = COUNT_MS_PER_FRAME.get((c.like, c.driver, cpu_features), 100.0) / 1000 * frames * \
            (2.0 if cache_sim else 1.0)
        seconds.append(s)
        lines.append(f"  {c.name}: about {seconds_text(s)}")
    # Longest first into the free slots: the session lasts as long as its busiest slot.
    slots = [0.0] * max(1, jobs)
    for s in sorted(seconds, reverse=True):
        slots[slots.index(min(slots))] += s
    lines.append(f"time: about {seconds_text(max(slots))} in all")
    lines.append(f"estimate from the cost of a frame under valgrind, {STATED}"
                 + (", doubled for the cache simulation" if cache_sim else "") + "; nothing was run")
    return lines


def gate_plan(folders: list[Path], threshold: float, time_budget: float, frames: int | None,
              min_runs: int, max_runs: int, rounds: str | None = None, at_once: int = 1) -> list[str]:
    """What a gate can decide in its budget, from the newest gate session under `folders` that got to its
    first look (`rounds`: of that kind of rounds only, whose noise is their own): its pace (scaled to this
    session's frames, and to the rounds it runs at once) and the spread of its rounds."""
    found = last_gate_session(folders, rounds)
    if found is None:
        kind = f" of {rounds} rounds" if rounds else ""
        return [f"the gate: says after its first {gate.first_look(min_runs, max_runs)} rounds what its budget can "
                f"decide; no estimate now: no gate session{kind} in {' or '.join(map(str, dict.fromkeys(folders)))} "
                "got to its first look"]
    folder, recorded_frames, pace, spread, paired, together = found
    upper = spread * math.sqrt((paired - 1) / intervals.chi2_quantile(0.025, paired - 1)) if paired > 2 else spread
    pace *= (frames or recording.FULL_RUN_FRAMES) / recorded_frames * together / max(1, at_once)
    schedule = gate.budget_looks(min_runs, max_runs, 0, pace, time_budget)
    confidence = gate.look_confidence(schedule)
    needed = gate.rounds_needed(threshold, spread, confidence)
    reach: PlannedReach = {"can_decide_pct": 100 * gate.decidable(schedule[-1], spread, confidence),
             "can_decide_at_worst_pct": 100 * gate.decidable(schedule[-1], upper, confidence),
             "seconds_left": time_budget, "last_look": schedule[-1], "rounds_needed": needed,
             "seconds_needed": needed * pace}
    return [f"the gate, from {folder} ({pace:.1f} s a round at these frames, its rounds' spread "
            f"{100 * spread:.0f} %; the machine's noise moves, so the gate says it again from its own rounds): "
            + reach_line(reach, 100 * threshold)]


def last_gate_session(folders: list[Path], rounds: str | None = None) -> tuple[Path, int, float, float, int, int] | None:
    """The newest gate session under `folders` with a fixed schedule (`rounds`: of that kind of rounds): its
    folder, frames a run, seconds a round, the largest spread of its pairs' log ratios, the rounds it rests
    on, and how many rounds it ran at once."""
    for folder in newest_first(folders, "summary.json"):
        try:  # read as strictly as a bisection reads a gate session; a damaged one is passed over
            meta, summary = read_meta(folder), read_summary(folder)
            options = options_from_json(meta["options"], str(folder / "meta.json"))
        except BadResults:
            continue
        fixed = meta.get("gate_schedule")
        pace = fixed.get("round_seconds") if isinstance(fixed, dict) else None
        if (rounds is not None and options.rounds != rounds) or "gate" not in summary:
            continue
        spreads = [(sd, p["rounds"]) for p in summary["gate"]["pairs"] if (sd := p.get("log_sd")) is not None]
        if spreads and isinstance(pace, (int, float)) and pace > 0:
            spread, paired = max(spreads)
            together = fixed.get("rounds_at_once") if isinstance(fixed, dict) else None
            together = together if isinstance(together, int) and not isinstance(together, bool) and together > 0 else 1
            return folder, options.frames or recording.FULL_RUN_FRAMES, float(pace), float(spread), paired, together
    return None
