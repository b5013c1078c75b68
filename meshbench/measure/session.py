"""A timed session: warm-up, interleaved rounds, the stop rule, and its result
folder written as it goes (every run's files, then the figures so far)."""
from __future__ import annotations

import math
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any, Callable

from ..errors import BadResults
from ..figures import recording
from ..figures.amounts import count_text, seconds_text
from ..figures.configs import DUET, LOCKSTEP, Config, Options, Pinning, pin_text
from ..figures.gate import CONFIRMING, DECIDING, budget_looks, first_look, reach_line, schedule_of
from ..figures.records import Summary
from ..figures.runs import RunResult, SessionRecord
from ..figures.summary import summary_of
from ..figures.verdicts import SLOWER
from ..results import session_folder
from ..results.files import FolderLock, make_folder
from ..results.folders import trusted
from ..results.json_records import options_to_json
from . import xservers
from .launch import Program, why_it_cannot_run
from .library_builds import builds_record
from .lockstep import TurnFile, turn_file, why_not_lockstep
from .machine import file_sha256, machine_record, provenance
from .pinning import PinPlan
from .progress import Progress, unwatched
from .running import run_once


# A session ends when so many lockstep rounds in a row could not run: the pair does not take turns here.
BROKEN_ROUNDS_AT_MOST = 3


@dataclass
class Session(SessionRecord):
    program: Program | None = None
    reporter: Progress = field(default_factory=unwatched)  # the live line and the lines that stay
    # The files of the figures so far, written after every run (the command hands the one writer in).
    writer: Callable[[Path, Summary, dict[str, Any], dict[str, Any]], None] = lambda *files: None
    lock: FolderLock | None = None
    warmed_up: set[str] = field(default_factory=set)  # configurations warmed up by this process
    give_up_early: bool = False  # --cannot-tell fail: a gate that can no longer decide ends at once
    _rounds_here: int = 0  # counted rounds this process ran, and when the first began: the pace
    _rounds_started: float = 0.0
    _rounds_ended: float = 0.0  # when the last of them ended
    _reach_said: tuple[float, bool] | None = None
    _looked_after: int = 0  # the rounds done when the gate last looked at its reach
    _pairs: int = 1  # lockstep rounds this process runs at once at most (its plan's CPU sets)
    _broken_rounds: list[str] = field(default_factory=list)  # why each lockstep round in a row could not run
    _summary: tuple[tuple[int, int, float, int, int, bool], Summary] | None = field(default=None, repr=False)

    # ------------------------------------------------------------ the folder

    @staticmethod
    def create(folder: Path, options: Options, program: Program, plan: PinPlan, command: list[str],
               arguments: dict[str, Any], lock: FolderLock) -> "Session":
        """A new session in a folder this process has claimed (and holds the lock of)."""
        make_folder(folder / "runs")
        s = Session(folder, options, machine_record(describe_plan(options.configs, plan, options.rounds)),
                    program=program)
        s.lock = lock
        binaries = sorted({str(program.of(c).binary) for c in options.configs})
        meta = {"command": command, "arguments": arguments,
                "provenance": provenance([Path(b) for b in binaries]),
                "like_work_window": recording.LIKE_WORK_WINDOW, "options": options_to_json(options),
                "machine": s.machine,
                "x_servers": xservers.servers_used(options.configs, os.environ.get("DISPLAY"), s.machine["packages"]),
                "program": {key: None if path is None else str(path) for key, path in (
                    ("binary", program.binary), ("recorder", program.recorder), ("picture", program.picture),
                    ("driver_rule", program.driver_rule))},
                "binaries": {b: file_sha256(Path(b)) for b in binaries}}
        if builds_record(options.configs):
            meta["library_builds"] = builds_record(options.configs)
        session_folder.write_meta(folder, meta)
        s.meta = meta
        return s

    @staticmethod
    def resume(folder: Path, writing: bool = False) -> "Session":
        """The session in a folder, with the programs it started with (never the defaults of the
        meshbench that resumes it); `writing`: to run more of it, holding its lock."""
        if not (folder / "meta.json").exists():
            raise BadResults(f"{folder} is not a meshbench result folder (no meta.json)")
        lock = None
        if writing:
            trusted(folder)
            lock = FolderLock(folder)
            lock.take()
        record = session_folder.load_session(folder)
        return Session(record.folder, record.options, record.machine, record.meta, record.runs, record.failures,
                       program=Program.recorded(record.meta["program"]), lock=lock)

    def moved_to(self, pinning: str) -> None:
        """A resumed session's CPUs: the ones it runs on now, and the earlier ones where they differ
        (each run keeps its own, and the CPUs table counts them)."""
        before = self.machine.get("pinning", "")
        earlier = before.split(" (before the resume: ", 1)
        if pinning != earlier[0]:
            self.machine["pinning"] = f"{pinning} (before the resume: {earlier[0]})"
            self.meta["machine"] = self.machine
            session_folder.write_meta(self.folder, self.meta)

    def check_binaries_unchanged(self) -> None:
        """A resumed session runs the very programs it started with: a rebuilt or
        another binary would mix other runs into its figures."""
        recorded = self.meta.get("binaries", {})
        for binary in sorted({str(self._program.of(c).binary) for c in self.options.configs}):
            if recorded.get(binary) != file_sha256(Path(binary)):
                raise BadResults(f"{self.folder}: {binary} is not the program this session started "
                                 "with (its SHA-256 differs); start a new session with --out")

    @property
    def _program(self) -> Program:
        assert self.program is not None, "a session that runs needs its program"
        return self.program

    def save_run(self, run: RunResult) -> None:
        config = next(c for c in self.options.configs if c.name == run.config)
        name = f"{len(self.runs):04d}-{config.slug}{'-warmup' if run.warmup else ''}.json"
        session_folder.write_run(self.folder, name, run)
        self.runs.append(run)
        if run.failed_itself:
            self.failures[run.config] = run.fault or "failed"
        self.write_summary()

    def summary(self, finished: bool = False) -> Summary:
        """The figures of the runs so far, worked out once for each new run or failure.
        `finished`: no round will follow (the gate's open pairs then cannot tell)."""
        o = self.options
        key = (len(self.runs), len(self.failures), o.precision, o.min_runs, o.max_runs, finished)
        if self._summary is None or self._summary[0] != key:
            self._summary = (key, summary_of(self, finished))
        return self._summary[1]

    def interrupted(self) -> None:
        """The session stops before its end: its meta.json says after which round, for every report of it."""
        done = max((r.round for r in self.runs if not r.warmup), default=0)
        counted = {c.name: self.counted_runs(c) for c in self.options.configs}
        short = [name for name, n in counted.items() if n < done and name not in self.failures]
        self.meta["interrupted"] = {"after_round": done, "short_of_the_round": short}
        session_folder.write_meta(self.folder, self.meta)
        self.write_summary()

    def finished(self) -> None:
        if self.meta.pop("interrupted", None) is not None:  # a resumed session that got to its end
            session_folder.write_meta(self.folder, self.meta)

    def write_summary(self, finished: bool = False) -> Summary:
        summary = self.summary(finished)
        self.writer(self.folder, summary, self.machine, self.meta)
        return summary

    # ------------------------------------------------------------ the rounds

    def live_configs(self) -> list[Config]:
        return [c for c in self.options.configs if c.name not in self.failures]

    def precise_enough(self) -> bool:
        """Every figure reported with an interval (rates and ratios alike) within the target,
        after the least runs; a configuration that failed no longer holds the others up."""
        live = self.live_configs()
        if any(self.counted_runs(c) < self.options.min_runs for c in live):
            return False
        names = {c.name for c in live}
        return not any(set(m["involves"]) <= names for m in self.summary()["missed"])

    def gate_decided(self) -> bool:
        """Every gated configuration that still runs is decided: slower (one mode confirmed slower is
        enough, whatever the others' rounds would say), or not slower in every mode."""
        live = {c.name for c in self.live_configs()}
        pairs = self.summary()["gate"]["pairs"]
        slower = {(p["numerator"], p["denominator"]) for p in pairs if p["verdict"] == SLOWER}
        return not any(p["verdict"] in (DECIDING, CONFIRMING) and (p["numerator"], p["denominator"]) not in slower
                       for p in pairs if p["numerator"] in live and p["denominator"] in live)

    def next_round(self) -> int:
        return max((r.round for r in self.runs if not r.warmup), default=0) + 1

    def run(self, plan: PinPlan, started: float | None = None) -> str:
        """Runs until the figures are precise enough or a limit stops it; returns why it stopped.
        `started`: when the time budget began (before the wait for CPUs, where it counts)."""
        o = self.options
        started = time.monotonic() if started is None else started
        self._pairs = plan.pairs if o.rounds == LOCKSTEP else 1
        for config in o.configs:
            reason = why_it_cannot_run(config)
            if reason and config.name not in self.failures:
                self.failures[config.name] = reason
                self.reporter.note(f"{config.name}: cannot run: {reason}")
        if o.warmup:  # a resumed session is warm already, unless told to warm up again
            cold = [c for c in self.live_configs() if c.name not in self.warmed_up]
            self.warmed_up.update(c.name for c in cold)
            self._round(cold, 0, True, plan, started)
        while True:
            live = self.live_configs()
            if not live:
                return "no configuration could run"
            done = min(self.counted_runs(c) for c in live)
            if o.fail_if_slower is not None:
                self._fix_schedule(done, started)
                last = schedule_of(self.meta, o.min_runs, o.max_runs)[-1]
                if done >= last:  # every pair closed there, decided or not
                    return f"the gate's last look, after {done} rounds ({self._last_look_from()})"
                if done >= o.min_runs and self.gate_decided():
                    return f"the gate decided every configuration after {done} rounds"
                why = self._gate_reach(done)
                if why:
                    return why
            elif done >= o.min_runs and self.precise_enough():
                return f"every figure within ±{100 * o.precision:g} % after {done} runs"
            if done >= o.max_runs:
                return f"stopped at --max-runs {o.max_runs}"
            if len(self._broken_rounds) >= BROKEN_ROUNDS_AT_MOST:
                return (f"{len(self._broken_rounds)} lockstep rounds in a row could not run (the last: "
                        f"{self._broken_rounds[-1]})")
            if time.monotonic() - started >= o.time_budget:
                return f"stopped by --time-budget {seconds_text(o.time_budget)}"
            self._round(live, self.next_round(), False, plan, started, self._at_once(live, done))

    def _at_once(self, live: list[Config], done: int) -> int:
        """How many rounds the next step may run at once: lockstep rounds (on as many CPU sets as the
        plan holds then), never beyond the rounds the session may still run (the gate's last look, --max-runs)."""
        o = self.options
        if o.rounds != LOCKSTEP or len(live) != 2:
            return 1
        last = schedule_of(self.meta, o.min_runs, o.max_runs)[-1] if o.fail_if_slower is not None else o.max_runs
        return max(1, min(last - done, o.max_runs - done))

    # ------------------------------------------------------------ the gate's schedule and reach

    def _last_look_from(self) -> str:
        fixed = self.meta.get("gate_schedule")
        held = fixed.get("looks", [0])[-1] if isinstance(fixed, dict) and fixed.get("looks") else None
        return "--max-runs" if held is None or held >= self.options.max_runs else "what the --time-budget holds"

    def _fix_schedule(self, done: int, started: float) -> None:
        """At the first look, the gate's schedule from the time budget at the pace so far; kept in meta.json."""
        o = self.options
        fixed = self.meta.get("gate_schedule")
        if done < first_look(o.min_runs, o.max_runs) or (isinstance(fixed, dict) and fixed.get("looks")):
            return
        here = time.monotonic() - self._rounds_started if self._rounds_here else 0.0
        pace = here / self._rounds_here if self._rounds_here else (fixed or {}).get("round_seconds") or 0.0
        left = o.time_budget - (time.monotonic() - started)
        looks = budget_looks(o.min_runs, o.max_runs, done, pace, left)
        self.meta["gate_schedule"] = {"looks": looks, "round_seconds": pace, "fixed_after_round": done,
                                      "seconds_left": left, "rounds_at_once": self._pairs}
        session_folder.write_meta(self.folder, self.meta)
        self._summary = None
        self.reporter.note(f"meshbench: the gate looks after rounds {', '.join(map(str, looks))} (what the "
                           f"{seconds_text(max(0.0, left))} left of --time-budget holds at {pace:.1f} s a round)")

    def _gate_reach(self, done: int) -> str | None:
        """At each look: what the gate can still decide, said when it changes; with --cannot-tell fail,
        why the session ends now when it can no longer decide."""
        o = self.options
        # Rounds that run several at once may pass a look without ending on it: the look is then due all the same.
        since, self._looked_after = self._looked_after, done
        if not any(since < n <= done for n in schedule_of(self.meta, o.min_runs, o.max_runs)):
            return None
        gate = self.summary()["gate"]
        found = gate.get("reach")
        if not found:
            return None
        line = reach_line(found, gate["threshold_pct"])
        # Said again only when it moves a point or more, or the threshold falls in or out of reach.
        # (its verdict out of reach counts as out of it, so that the line never says "should decide" before
        # the session ends because it can no longer)
        within = found["can_decide_pct"] <= gate["threshold_pct"] and found.get("reachable", True)
        said = self._reach_said
        if said is None or said[1] != within or abs(said[0] - found["can_decide_pct"]) >= 1:
            self._reach_said = (found["can_decide_pct"], within)
            self.reporter.note(f"meshbench: {line}")
        if self.give_up_early and not found["reachable"]:
            return (f"the gate can no longer decide within its --time-budget ({found['pair']}), so it ends now "
                    "rather than spend the rest (--cannot-tell fail)")
        return None

    # ------------------------------------------------------------ one round

    def _round(self, configs: list[Config], round_number: int, warmup: bool, plan: PinPlan, started: float,
               at_once: int = 1) -> None:
        """A round's runs: one after the other, or a duet's two at once, the CPU sets swapped round by round;
        or `at_once` lockstep rounds from round_number on, each on a CPU set of its own."""
        if not warmup and not self._rounds_here:
            self._rounds_started = time.monotonic()
        ran = 1
        if self.options.rounds == DUET and plan.slots == 2 and len(configs) == 2:
            self._duet(configs, round_number, warmup, plan, started)
        elif self.options.rounds == LOCKSTEP and len(configs) == 2:
            ran = self._lockstep(configs, round_number, warmup, plan, started, at_once)
        else:
            for config in configs:
                if config.name not in self.failures:
                    self.reporter.show(self._progress_text(config.name, round_number, warmup, started))
                    self._save(config, self._timed(config, round_number, warmup, plan.for_pin(config.pin)))
        if not warmup:
            self._rounds_here += ran
            self._rounds_ended = time.monotonic()

    def _duet(self, configs: list[Config], round_number: int, warmup: bool, plan: PinPlan, started: float) -> None:
        swapped = round_number % 2 == 1
        slots = {c.name: (k + swapped) % 2 for k, c in enumerate(configs)}
        self.reporter.show(self._progress_text(" and ".join(c.name for c in configs) + " at once", round_number,
                                               warmup, started))
        self._side_by_side([(c, plan.for_pin(c.pin, slots[c.name])) for c in configs], round_number, warmup)

    def _side_by_side(self, placed: list[tuple[Config, Pinning]], round_number: int, warmup: bool) -> None:
        """Runs at once, each on its own CPUs, saved when all have ended."""
        stop = threading.Event()
        with ThreadPoolExecutor(len(placed), thread_name_prefix="at-once") as pool:
            running = [pool.submit(self._timed, c, round_number, warmup, where, stop) for c, where in placed]
            try:
                results = [future.result() for future in running]
            except BaseException:
                stop.set()  # the pool's end waits for every run to be killed, servers and all
                raise
        for (config, _), result in zip(placed, results):
            self._save(config, result)

    def _lockstep(self, configs: list[Config], round_number: int, warmup: bool, plan: PinPlan,
                  started: float, at_once: int = 1) -> int:
        """Both runs of a round at once on the same CPUs, taking turns frame by frame; `at_once` such
        rounds (round_number and on) at the same time, each on a CPU set of its own and a turn file of
        its own; returns how many ran. Side 0, which goes first, is the first configuration in odd
        rounds and the second in even ones (the warm-up's is 0)."""
        if warmup and plan.pairs > 1:
            self._warm_apart(configs, plan, started)
            return 1
        if not warmup and plan.grow():  # CPUs other sessions have let go: more rounds at once from here on
            beside = ", ".join(plan.for_pair(c.pin, k).describe() for k in range(1, plan.pairs) for c in configs[:1])
            self.reporter.note(f"meshbench: from round {round_number} on, {plan.pairs} lockstep rounds at once (CPUs "
                               f"{beside} beside the first)")
        count = 1 if warmup else max(1, min(at_once, plan.pairs))
        numbers = [round_number + k for k in range(count)]
        label = " and ".join(c.name for c in configs) + " in lockstep"
        if count > 1:
            label += f", rounds {numbers[0]} to {numbers[-1]} at once"
        self.reporter.show(self._progress_text(label, round_number, warmup, started))
        stop = threading.Event()
        with ExitStack() as held:
            # The turn files first, so that they outlast the pool, which waits for every run to end.
            files = [held.enter_context(turn_file()) for _ in numbers]
            pool = held.enter_context(ThreadPoolExecutor(2 * count, thread_name_prefix="lockstep"))
            running = []
            for pair, (number, turns) in enumerate(zip(numbers, files)):
                sides = lockstep_sides(configs, number)
                running.append((number, sides, [pool.submit(self._timed, c, number, warmup,
                                                            plan.for_pair(c.pin, pair), stop, turns, sides[c.name])
                                                for c in configs]))
            try:
                finished = [(number, sides, [future.result() for future in futures])
                            for number, sides, futures in running]
            except BaseException:
                stop.set()  # every pair's runs are killed, servers and all, before the pool ends
                raise
        for number, sides, results in finished:
            self._lockstep_round(configs, number, warmup, sides, results)
        return count

    def _warm_apart(self, configs: list[Config], plan: PinPlan, started: float) -> None:
        """Lockstep's warm-up where two CPU sets are held: each configuration's run alone on a set of its own,
        both at once. What a warm-up leaves to the counted runs (the binaries and libraries read, the X server's
        start) is the same alone as in turns, and alone both take one run's time, where a lockstep round takes
        both runs' frames one after the other: half the wait before anything counts."""
        self.reporter.show(self._progress_text(" and ".join(c.name for c in configs) + " at once, each alone", 0,
                                               True, started))
        self._side_by_side([(c, plan.for_pair(c.pin, k)) for k, c in enumerate(configs)], 0, True)

    def _lockstep_round(self, configs: list[Config], round_number: int, warmup: bool, sides: dict[str, int],
                        results: list[RunResult]) -> None:
        """A lockstep round's two runs, saved, and nothing from it paired unless both took their turns to the end."""
        why = round_broken(configs, results, sides)
        for config, result in zip(configs, results):
            other = next(c.name for c in configs if c is not config)
            result.lockstep = {"side": sides[config.name], "went_first": sides[config.name] == 0, "partner": other,
                               "could_not_run": None}
            if why and result.ok:
                result.ok = False
                result.fault = f"its lockstep round could not run: {why}"
                result.lockstep["could_not_run"] = why
        if not warmup:
            self._broken_rounds = [*self._broken_rounds, why] if why else []
        if why:
            self.reporter.note(f"meshbench: {'the warm-up' if warmup else f'round {round_number}'} could not run in "
                               f"lockstep: {why}; nothing from it is paired")
        for config, result in zip(configs, results):
            self._save(config, result)

    def _timed(self, config: Config, round_number: int, warmup: bool, pinning: Pinning,
               stop: threading.Event | None = None, turns: TurnFile | None = None, side: int = 0) -> RunResult:
        program = self._program.of(config)
        gone: Callable[[], None] = lambda: None
        if turns is not None:
            gone = partial(turns.end, side)
        result = run_once(config, program, frames=self._run_frames(warmup), timeout=self.options.timeout,
                          pinning=pinning, round_number=round_number, warmup=warmup, stop=stop,
                          turns=None if turns is None else turns.env(side),
                          gone=gone)
        result.binary = str(program.binary)
        result.binary_sha256 = self.meta.get("binaries", {}).get(str(program.binary), "")
        return result

    def _run_frames(self, warmup: bool) -> int | None:
        """A run's frames: the session's; a lockstep warm-up's fewer. What a warm-up leaves to the counted
        runs is the page cache (the binaries and libraries read, the X server's too), and a run's first
        frames read them as the whole run does; each counted run is a process and an X server of its own,
        so nothing else carries over. A full lockstep warm-up cost a whole round before anything counted."""
        if warmup and self.options.rounds == LOCKSTEP:
            return min(self.options.frames or recording.FULL_RUN_FRAMES, recording.LOCKSTEP_WARM_UP_FRAMES)
        return self.options.frames

    def _save(self, config: Config, result: RunResult) -> None:
        self.save_run(result)
        if result.failed_itself:
            self.reporter.note(f"{config.name}: run failed: {result.fault}; this configuration stops here")

    def _progress_text(self, running: str, round_number: int, warmup: bool, started: float) -> str:
        """The live line: counted runs done, and the time left on the one clock the gate's schedule
        keeps too (the wall time of this process's counted rounds; before the first, the runs' own)."""
        o = self.options
        elapsed = time.monotonic() - started
        live = self.live_configs()
        last, limit = o.max_runs, "--max-runs"
        if o.fail_if_slower is not None:
            fixed = isinstance(self.meta.get("gate_schedule"), dict) and self.meta["gate_schedule"].get("looks")
            schedule = schedule_of(self.meta, o.min_runs, o.max_runs)
            last, limit = (schedule[-1], "the gate's last look") if fixed else (schedule[0], "the gate's first look")
        left_runs = {c.name: max(0, last - self.counted_runs(c)) for c in live}
        label = "warm-up" if warmup else f"round {round_number}"
        counted = sum(1 for r in self.runs if not r.warmup)
        text = (f"{label}: {running} · {count_text(counted, 'counted run')} done · "
                f"{seconds_text(elapsed)} elapsed")
        at_once = o.rounds in (DUET, LOCKSTEP) and len(live) == 2
        a_round = self._round_pace(live, at_once)
        if a_round is not None:
            text += " · " + time_left_text(max(left_runs.values(), default=0), a_round,
                                           max(0.0, o.time_budget - elapsed), limit, at_once)
        return text

    def _round_pace(self, live: list[Config], at_once: bool) -> float | None:
        """Seconds a round: this process's counted rounds by the wall clock, or the schedule's pace
        (a resumed session before its first round here), or the runs' own times; None before any run."""
        if self._rounds_here:
            return (self._rounds_ended - self._rounds_started) / self._rounds_here
        fixed = self.meta.get("gate_schedule")
        if isinstance(fixed, dict) and isinstance(fixed.get("round_seconds"), (int, float)) and fixed["round_seconds"] > 0:
            return float(fixed["round_seconds"])
        # A lockstep warm-up's frames are fewer than a round's: no pace.
        paced = [r for r in self.runs if r.ok and not (r.warmup and self.options.rounds == LOCKSTEP)]
        if not paced:
            return None
        overall = sum(r.seconds for r in paced) / len(paced)
        pace = {c.name: [r.seconds for r in paced if r.config == c.name] for c in live}
        per_config = [sum(v) / len(v) if v else overall for v in pace.values()]
        return max(per_config, default=overall) if at_once else sum(per_config)

def lockstep_sides(configs: list[Config], round_number: int) -> dict[str, int]:
    """Each configuration's side in a lockstep round: side 0 goes first, the first configuration in
    odd rounds and the warm-up, the second in even ones."""
    first = round_number % 2 == 0 and round_number > 0
    return {c.name: (k + first) % 2 for k, c in enumerate(configs)}


def round_broken(configs: list[Config], results: list[RunResult], sides: dict[str, int]) -> str | None:
    """Why a lockstep round could not run (None: both runs took their turns to the end): a run that
    failed, or a record that shows a run went on alone."""
    for config, result in zip(configs, results):
        if not result.ok:
            return f"{config.name} failed ({result.fault})"
    for config, result in zip(configs, results):
        why = why_not_lockstep(result.record, sides[config.name])
        if why:
            return f"{config.name}: {why}"
    return None


def describe_plan(configs: list[Config], plan: PinPlan, rounds: str = "") -> str:
    """The session's pinning in one line: each pin value's CPUs (a duet's two sets), lockstep rounds,
    and any shortfall."""
    pins = list(dict.fromkeys(c.pin for c in configs))
    parts = [f"--pin {pin_text(pin)}: {plan.for_pin(pin).describe()}" for pin in pins]
    if plan.slots == 2:
        parts = [f"{part}, and {plan.for_pin(pin, 1).describe()}" for pin, part in zip(pins, parts)]
        parts.append("duet rounds: the two configurations of a round run at once, their CPU sets swapped every round")
    if rounds == LOCKSTEP and len(configs) == 2:
        parts.append("lockstep rounds: the two configurations of a round run at once on the same CPUs, taking turns "
                     "frame by frame, their X servers on the X server's CPU, who goes first swapped every round")
        if plan.pairs > 1:
            parts.append(f"{plan.pairs} lockstep rounds at once, each on CPUs of its own: " + ", ".join(
                f"{plan.for_pair(pin, k).describe()}" for k in range(1, plan.pairs) for pin in pins)
                + " beside the first")
    return "; ".join(parts + ([plan.shortfall] if plan.shortfall else []))


def time_left_text(rounds_left: int, a_round: float, budget_left: float, limit: str, at_once: bool) -> str:
    """The live line's time left, on one clock (the rounds' own pace): the rounds left before `limit`
    at that pace, or, where the time budget ends first, the rounds that budget holds at it."""
    pace = f"at {a_round:.1f} s a round{', both at once,' if at_once else ''}"
    if rounds_left * a_round <= budget_left:
        return (f"up to {seconds_text(rounds_left * a_round)} left ({count_text(rounds_left, 'round')} {pace} "
                f"before {limit}; the stop rule may end it sooner)")
    held = math.floor(budget_left / a_round)
    return (f"up to {seconds_text(budget_left)} left (the --time-budget ends first: about "
            f"{count_text(held, 'round')} {pace} of the {rounds_left} before {limit}; the stop rule may end "
            "it sooner)")
