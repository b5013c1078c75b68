"""A benchmark session: warm-up, interleaved rounds, the stop rule, and the result folder written as it goes.

The result folder:
  meta.json          the options, the configurations and the machine
  runs/*.json        every run's raw data (program lines, the recorder's record), one file per run
  summary.json, summary.md, results.csv   the figures, rewritten after every run
  *.png              the plots, drawn at the end
"""
from __future__ import annotations

import json
import os
import platform
import subprocess
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable

from . import reporting, intervals
from .configs import Config, why_it_cannot_run
from .running import Pinning, Program, RunResult, run_once

PACKAGES = ("libsdl1.2debian", "libsdl1.2-compat", "libsdl2-2.0-0", "libsdl-gfx1.2-5", "libsdl-image1.2", "xvfb")


@dataclass
class Options:
    configs: list[Config]
    frames: int | None = None
    precision: float = 0.03
    min_runs: int = intervals.MIN_RUNS_FOR_INTERVAL
    max_runs: int = 30
    time_budget: float = 3600.0
    timeout: float = 1200.0
    pin: bool = True
    warmup: bool = True

    def to_json(self) -> dict[str, Any]:
        d = dict(self.__dict__)
        d["configs"] = [c.to_json() for c in self.configs]
        return d

    @staticmethod
    def from_json(d: dict[str, Any]) -> "Options":
        d = dict(d)
        d["configs"] = [Config.from_json(c) for c in d["configs"]]
        return Options(**d)


def machine_record(pinning: Pinning) -> dict[str, Any]:
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    packages = {}
    for p in PACKAGES:
        try:
            v = subprocess.run(["dpkg-query", "-W", "-f=${Version}", p], capture_output=True, text=True).stdout
        except OSError:
            v = ""
        packages[p] = v or "not installed"
    governor = Path("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")
    return {
        "host": platform.node(), "cpu": cpu, "cpus": os.cpu_count(), "kernel": platform.release(),
        "governor": governor.read_text().strip() if governor.exists() else "unknown",
        "load_average": list(os.getloadavg()), "packages": packages, "pinning": pinning.describe(),
        "date": datetime.now(timezone.utc).isoformat(timespec="seconds"), "python": platform.python_version(),
    }


@dataclass
class Session:
    folder: Path
    options: Options
    program: Program
    machine: dict[str, Any]
    runs: list[RunResult] = field(default_factory=list)
    failures: dict[str, str] = field(default_factory=dict)
    progress: Callable[[str], None] = lambda text: None  # the live line
    note: Callable[[str], None] = lambda text: None  # a line that stays

    # ------------------------------------------------------------ the folder

    @staticmethod
    def create(folder: Path, options: Options, program: Program, pinning: Pinning) -> "Session":
        (folder / "runs").mkdir(parents=True, exist_ok=True)
        s = Session(folder, options, program, machine_record(pinning))
        meta = {"options": options.to_json(), "machine": s.machine,
                "program": {"binary": str(program.binary), "recorder": str(program.recorder),
                            "picture": str(program.picture), "driver_rule": str(program.driver_rule)}}
        (folder / "meta.json").write_text(json.dumps(meta, indent=1))
        return s

    @staticmethod
    def resume(folder: Path, program: Program | None = None) -> "Session":
        meta = json.loads((folder / "meta.json").read_text())
        options = Options.from_json(meta["options"])
        if program is None:
            p = meta["program"]
            rule = p.get("driver_rule", "None")
            program = Program(Path(p["binary"]), None if p["recorder"] == "None" else Path(p["recorder"]),
                              Path(p["picture"]), None if rule == "None" else Path(rule))
        s = Session(folder, options, program, meta["machine"])
        s.runs, s.failures = load_runs(folder)
        return s

    def save_run(self, run: RunResult) -> None:
        config = next(c for c in self.options.configs if c.name == run.config)
        name = f"{len(self.runs):04d}-{config.slug}{'-warmup' if run.warmup else ''}.json"
        tmp = self.folder / "runs" / (name + ".partial")
        tmp.write_text(json.dumps(run.to_json()))
        tmp.replace(self.folder / "runs" / name)
        self.runs.append(run)
        if not run.ok:
            self.failures[run.config] = run.fault or "failed"
        self.write_summary()

    def summary(self) -> dict[str, Any]:
        return reporting.summarize(self.options.configs, self.runs, self.failures, self.options.precision)

    def write_summary(self) -> dict[str, Any]:
        summary = self.summary()
        reporting.write_summary_files(self.folder, summary, self.machine)
        return summary

    def caption(self) -> str:
        m = self.machine
        return f"{m.get('cpu', '?')} · {m.get('cpus', '?')} CPUs · {m.get('pinning', '')} · {m.get('date', '')[:10]}"

    # ------------------------------------------------------------ the rounds

    def live_configs(self) -> list[Config]:
        return [c for c in self.options.configs if c.name not in self.failures]

    def counted_runs(self, config: Config) -> int:
        return len(reporting.counted(self.runs, config))

    def precise_enough(self) -> bool:
        for config in self.live_configs():
            mine = reporting.counted(self.runs, config)
            if len(mine) < self.options.min_runs:
                return False
            for mode in reporting.modes_seen(mine):
                values = reporting.primary_values(mine, mode)
                # A mode a short run opens too late to measure has no figure to wait for.
                if values and not intervals.precise_enough(intervals.estimate(values), self.options.precision):
                    return False
        return True

    def next_round(self) -> int:
        return max((r.round for r in self.runs if not r.warmup), default=0) + 1

    def run(self, pinning: Pinning) -> str:
        """Runs until the figures are precise enough or a limit stops it; returns why it stopped."""
        o = self.options
        started = time.monotonic()
        for config in o.configs:
            reason = why_it_cannot_run(config)
            if reason and config.name not in self.failures:
                self.failures[config.name] = reason
                self.note(f"{config.name}: cannot run: {reason}")
        if o.warmup:
            for config in self.live_configs():
                if not any(r.config == config.name and r.warmup for r in self.runs):
                    self._one(config, 0, True, pinning, started)
        while True:
            live = self.live_configs()
            if not live:
                return "no configuration could run"
            done = min(self.counted_runs(c) for c in live)
            if done >= o.min_runs and self.precise_enough():
                return f"every figure within ±{100 * o.precision:g} % after {done} runs"
            if done >= o.max_runs:
                return f"stopped at --max-runs {o.max_runs}"
            if time.monotonic() - started >= o.time_budget:
                return f"stopped by --time-budget {o.time_budget:g} s"
            round_number = self.next_round()
            for config in live:
                if config.name not in self.failures:
                    self._one(config, round_number, False, pinning, started)

    def _one(self, config: Config, round_number: int, warmup: bool, pinning: Pinning, started: float) -> None:
        self.progress(self._progress_text(config, round_number, warmup, started))
        result = run_once(config, self.program, frames=self.options.frames, timeout=self.options.timeout,
                          pinning=pinning, round_number=round_number, warmup=warmup)
        self.save_run(result)
        if not result.ok:
            self.note(f"{config.name}: run failed: {result.fault}; this configuration stops here")

    def _progress_text(self, config: Config, round_number: int, warmup: bool, started: float) -> str:
        o = self.options
        elapsed = time.monotonic() - started
        timed = [r.seconds for r in self.runs if r.ok]
        per_run = sum(timed) / len(timed) if timed else float("nan")
        live = self.live_configs()
        left_runs = sum(max(0, o.max_runs - self.counted_runs(c)) for c in live)
        left = min(left_runs * per_run, max(0.0, o.time_budget - elapsed)) if timed else float("nan")
        label = "warm-up" if warmup else f"round {round_number}"
        return (f"{label}: {config.name} · {len(self.runs)} runs done · {reporting.seconds_text(elapsed)} elapsed"
                f" · at most {reporting.seconds_text(left)} left")


def load_runs(folder: Path) -> tuple[list[RunResult], dict[str, str]]:
    runs, failures = [], {}
    for path in sorted((folder / "runs").glob("*.json")):
        run = RunResult.from_json(json.loads(path.read_text()))
        runs.append(run)
        if not run.ok:
            failures[run.config] = run.fault or "failed"
    return runs, failures


def progress_printers(stream=sys.stderr) -> tuple[Callable[[str], None], Callable[[str], None]]:
    """The live line (redrawn in place on a terminal, one line per update otherwise) and lines that stay."""
    tty = stream.isatty()

    def show(text: str) -> None:
        stream.write(("\r\033[K" + text) if tty else text + "\n")
        stream.flush()

    def note(text: str) -> None:
        stream.write(("\r\033[K" if tty else "") + text + "\n")
        stream.flush()
    return show, note
