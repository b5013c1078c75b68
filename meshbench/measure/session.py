"""A timed session: warm-up, interleaved rounds, the stop rule, and its result
folder written as it goes (every run's files, then the figures so far)."""
from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from ..errors import BadResults
from ..figures import recording
from ..figures.configs import Config, Options, pin_text
from ..figures.gate import CONFIRMING, DECIDING
from ..figures.records import Summary
from ..figures.runs import RunResult, SessionRecord
from ..figures.summary import summary_of
from ..report.words import count_text, seconds_text
from ..results import session_folder
from ..results.files import FolderLock, make_folder
from ..results.folders import trusted
from ..results.records import options_to_json
from . import xservers
from .launch import Program, why_it_cannot_run
from .machine import file_sha256, machine_record, provenance
from .pinning import PinPlan
from .running import run_once


@dataclass
class Session(SessionRecord):
    program: Program | None = None
    progress: Callable[[str], None] = lambda text: None  # the live line
    note: Callable[[str], None] = lambda text: None  # a line that stays
    # The files of the figures so far, written after every run (the command hands the one writer in).
    writer: Callable[[Path, Summary, dict[str, Any], dict[str, Any]], None] = lambda *files: None
    lock: FolderLock | None = None
    warmed_up: set[str] = field(default_factory=set)  # configurations warmed up by this process
    _summary: tuple[tuple[int, int, float, int, int, bool], Summary] | None = field(default=None, repr=False)

    # ------------------------------------------------------------ the folder

    @staticmethod
    def create(folder: Path, options: Options, program: Program, plan: PinPlan, command: list[str],
               arguments: dict[str, Any], lock: FolderLock) -> "Session":
        """A new session in a folder this process has claimed (and holds the lock of)."""
        make_folder(folder / "runs")
        s = Session(folder, options, machine_record(describe_plan(options.configs, plan)), program=program)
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
        if not run.ok:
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
        """Every gated pair of configurations that still run is decided (slower, confirmed, or not slower)."""
        live = {c.name for c in self.live_configs()}
        return not any(p["verdict"] in (DECIDING, CONFIRMING) for p in self.summary()["gate"]["pairs"]
                       if p["numerator"] in live and p["denominator"] in live)

    def next_round(self) -> int:
        return max((r.round for r in self.runs if not r.warmup), default=0) + 1

    def run(self, plan: PinPlan) -> str:
        """Runs until the figures are precise enough or a limit stops it; returns why it stopped."""
        o = self.options
        started = time.monotonic()
        for config in o.configs:
            reason = why_it_cannot_run(config)
            if reason and config.name not in self.failures:
                self.failures[config.name] = reason
                self.note(f"{config.name}: cannot run: {reason}")
        if o.warmup:  # a resumed session warms up again: the machine has moved on since
            for config in self.live_configs():
                if config.name not in self.warmed_up:
                    self.warmed_up.add(config.name)
                    self._one(config, 0, True, plan, started)
        while True:
            live = self.live_configs()
            if not live:
                return "no configuration could run"
            done = min(self.counted_runs(c) for c in live)
            if o.fail_if_slower is not None:
                if done >= o.min_runs and self.gate_decided():
                    return f"the gate decided every pair after {done} rounds"
            elif done >= o.min_runs and self.precise_enough():
                return f"every figure within ±{100 * o.precision:g} % after {done} runs"
            if done >= o.max_runs:
                return f"stopped at --max-runs {o.max_runs}"
            if time.monotonic() - started >= o.time_budget:
                return f"stopped by --time-budget {seconds_text(o.time_budget)}"
            round_number = self.next_round()
            for config in live:
                if config.name not in self.failures:
                    self._one(config, round_number, False, plan, started)

    def _one(self, config: Config, round_number: int, warmup: bool, plan: PinPlan, started: float) -> None:
        self.progress(self._progress_text(config, round_number, warmup, started))
        program = self._program.of(config)
        result = run_once(config, program, frames=self.options.frames, timeout=self.options.timeout,
                          pinning=plan.for_pin(config.pin), round_number=round_number, warmup=warmup)
        result.binary = str(program.binary)
        result.binary_sha256 = self.meta.get("binaries", {}).get(str(program.binary), "")
        self.save_run(result)
        if not result.ok:
            self.note(f"{config.name}: run failed: {result.fault}; this configuration stops here")

    def _progress_text(self, config: Config, round_number: int, warmup: bool, started: float) -> str:
        """The live line, with the time left at each configuration's own pace so far."""
        o = self.options
        elapsed = time.monotonic() - started
        timed = [r.seconds for r in self.runs if r.ok]
        live = self.live_configs()
        left_runs = {c.name: max(0, o.max_runs - self.counted_runs(c)) for c in live}
        label = "warm-up" if warmup else f"round {round_number}"
        text = (f"{label}: {config.name} · {count_text(len(self.runs), 'run')} done · "
                f"{seconds_text(elapsed)} elapsed")
        if timed:
            overall = sum(timed) / len(timed)
            pace = {c.name: [r.seconds for r in self.runs if r.ok and r.config == c.name] for c in live}
            per_config = {name: sum(v) / len(v) if v else overall for name, v in pace.items()}
            left = min(sum(left_runs[n] * per_config[n] for n in left_runs), max(0.0, o.time_budget - elapsed))
            paces = ", ".join(f"{n} {per_config[n]:.0f} s" for n in left_runs)
            text += (f" · up to {seconds_text(left)} left ({count_text(sum(left_runs.values()), 'run')} before "
                     f"--max-runs at each one's pace so far: {paces}; within the time budget; the stop rule may "
                     "end it sooner)")
        return text


def describe_plan(configs: list[Config], plan: PinPlan) -> str:
    """The session's pinning in one line: each pin value's CPUs, and any shortfall."""
    pins = list(dict.fromkeys(c.pin for c in configs))
    parts = [f"--pin {pin_text(pin)}: {plan.for_pin(pin).describe()}" for pin in pins]
    return "; ".join(parts + ([plan.shortfall] if plan.shortfall else []))
