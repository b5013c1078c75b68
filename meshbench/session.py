"""A benchmark session: warm-up, interleaved rounds, the stop rule, and the result folder written as it goes.

The result folder:
  meta.json          the options, the configurations and the machine
  runs/*.json        every run's raw data (program lines, the recorder's record), one file per run
  summary.json, summary.md, results.csv   the figures, rewritten after every run
  *.png              the plots, drawn at the end
"""
from __future__ import annotations

import hashlib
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

from . import intervals, recording, reporting, resultfiles, xservers
from .configs import Config, why_it_cannot_run
from .pinning import PinPlan, pin_text
from .running import Program, RunResult, run_once

PACKAGES = ("libsdl1.2debian", "libsdl1.2-compat", "libsdl2-2.0-0", "libsdl-gfx1.2-5", "libsdl-image1.2",
            *(p for kind in xservers.KINDS for p in xservers.PACKAGES[kind]))


@dataclass
class Options:
    configs: list[Config]
    frames: int | None = None
    precision: float = 0.03
    min_runs: int = intervals.MIN_RUNS_FOR_INTERVAL
    max_runs: int = 30
    time_budget: float = 3600.0
    timeout: float = 1200.0
    warmup: bool = True

    def to_json(self) -> dict[str, Any]:
        d = dict(self.__dict__)
        d["configs"] = [c.to_json() for c in self.configs]
        return d

    @staticmethod
    def from_json(d: Any, where: str) -> "Options":
        resultfiles.check_fields(d, OPTION_FIELDS, where, required=tuple(OPTION_FIELDS))
        if not isinstance(d["configs"], list) or not d["configs"]:
            raise resultfiles.BadResults(f"{where}: no configurations")
        d = dict(d)
        d["configs"] = [Config.from_json(c, f"{where}: configuration {k + 1}") for k, c in enumerate(d["configs"])]
        return Options(**d)


OPTION_FIELDS: dict[str, Any] = {
    "configs": list, "frames": (int, type(None)), "precision": (int, float), "min_runs": int, "max_runs": int,
    "time_budget": (int, float), "timeout": (int, float), "warmup": bool,
}


def file_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    try:
        with path.open("rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return ""
    return digest.hexdigest()


def machine_record(pinning: str) -> dict[str, Any]:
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
        "load_average": list(os.getloadavg()), "packages": packages, "pinning": pinning,
        "date": datetime.now(timezone.utc).isoformat(timespec="seconds"), "python": platform.python_version(),
    }


def provenance(binaries: list[Path]) -> dict[str, Any]:
    """What was measured: the project's version and, for a program built in a git
    checkout, its commit (and whether the checkout had changes), with each
    binary's SHA-256."""
    from . import __version__
    out: dict[str, Any] = {"version": __version__, "git_commit": None, "git_changes": None,
                           "binaries": {str(b): file_sha256(b) for b in binaries if b.exists()}}
    for b in binaries:
        try:
            head = subprocess.run(["git", "-C", str(b.parent), "rev-parse", "HEAD"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=10)
            if head.returncode != 0:
                continue
            changes = subprocess.run(["git", "-C", str(b.parent), "status", "--porcelain", "--untracked-files=no"],
                                     capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            break
        out["git_commit"], out["git_changes"] = head.stdout.strip(), bool(changes.stdout.strip())
        break
    return out


def provenance_words(p: dict[str, Any] | None) -> str:
    if not p:
        return "version not recorded"
    text = f"meshdemo {p['version']}"
    if p.get("git_commit"):
        text += f", commit {p['git_commit'][:12]}" + (" with changes" if p.get("git_changes") else "")
    digests = p.get("binaries", {})
    if digests:
        text += "; " + ", ".join(f"{Path(b).name} SHA-256 {d[:12]}" for b, d in sorted(digests.items()))
    return text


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
    meta: dict[str, Any] = field(default_factory=dict)
    lock: resultfiles.FolderLock | None = None
    warmed_up: set[str] = field(default_factory=set)  # configurations warmed up by this process
    _summary: tuple[tuple[int, int, float], dict[str, Any]] | None = field(default=None, repr=False)

    # ------------------------------------------------------------ the folder

    @staticmethod
    def create(folder: Path, options: Options, program: Program, plan: PinPlan, command: list[str],
               arguments: dict[str, Any]) -> "Session":
        (folder / "runs").mkdir(parents=True, exist_ok=True)
        lock = resultfiles.FolderLock(folder)
        lock.take()
        if (folder / "meta.json").exists():  # another session got here first
            raise resultfiles.BadResults(f"{folder} holds results already: continue them with --resume {folder}")
        s = Session(folder, options, program, machine_record(describe_plan(options.configs, plan)))
        s.lock = lock
        binaries = sorted({str(program.of(c).binary) for c in options.configs})
        meta = {"format": resultfiles.FORMAT, "command": command, "arguments": arguments,
                "provenance": provenance([Path(b) for b in binaries]),
                "like_work_window": recording.LIKE_WORK_WINDOW, "options": options.to_json(), "machine": s.machine,
                "x_servers": xservers.servers_used(options.configs, os.environ.get("DISPLAY"), s.machine["packages"]),
                "program": {"binary": str(program.binary), "recorder": str(program.recorder),
                            "picture": str(program.picture), "driver_rule": str(program.driver_rule)},
                "binaries": {b: file_sha256(Path(b)) for b in binaries}}
        reporting.atomic_write(folder / "meta.json", json.dumps(meta, indent=1))
        s.meta = meta
        return s

    @staticmethod
    def resume(folder: Path, program: Program | None = None, writing: bool = False) -> "Session":
        """The session in a folder; `writing`: to run more of it, holding its lock."""
        if not (folder / "meta.json").exists():
            raise resultfiles.BadResults(f"{folder} is not a meshbench result folder (no meta.json)")
        lock = None
        if writing:
            lock = resultfiles.FolderLock(folder)
            lock.take()
        where = folder / "meta.json"
        meta = resultfiles.read_json(where)
        resultfiles.check_format(meta, where)
        for key, kind in (("options", dict), ("machine", dict), ("program", dict), ("binaries", dict)):
            if not isinstance(meta.get(key), kind):
                raise resultfiles.BadResults(f"{where}: {key!r} is missing or not an object")
        options = Options.from_json(meta["options"], str(where))
        if program is None:
            p = meta["program"]
            resultfiles.check_fields(p, {k: str for k in ("binary", "recorder", "picture", "driver_rule")}, str(where),
                                     required=("binary", "recorder", "picture", "driver_rule"))
            rule = p["driver_rule"]
            program = Program(Path(p["binary"]), None if p["recorder"] == "None" else Path(p["recorder"]),
                              Path(p["picture"]), None if rule == "None" else Path(rule))
        s = Session(folder, options, program, meta["machine"], meta=meta)
        s.lock = lock
        s.runs, s.failures = load_runs(folder, {c.name for c in options.configs})
        return s

    def check_binaries_unchanged(self) -> None:
        """A resumed session runs the very programs it started with: a rebuilt or
        another binary would mix other runs into its figures."""
        recorded = self.meta.get("binaries", {})
        for binary in sorted({str(self.program.of(c).binary) for c in self.options.configs}):
            if recorded.get(binary) != file_sha256(Path(binary)):
                raise resultfiles.BadResults(f"{self.folder}: {binary} is not the program this session started "
                                             "with (its SHA-256 differs); start a new session with --out")

    def save_run(self, run: RunResult) -> None:
        config = next(c for c in self.options.configs if c.name == run.config)
        name = f"{len(self.runs):04d}-{config.slug}{'-warmup' if run.warmup else ''}.json"
        if run.record:  # before the run's file, which is what makes the run count
            reporting.write_frame_times(self.folder / "runs" / name.replace(".json", ".frames.csv"), run.record)
        tmp = self.folder / "runs" / (name + ".partial")
        tmp.write_text(json.dumps(run.to_json()))
        tmp.replace(self.folder / "runs" / name)
        self.runs.append(run)
        if not run.ok:
            self.failures[run.config] = run.fault or "failed"
        self.write_summary()

    def summary(self) -> dict[str, Any]:
        """The figures of the runs so far, worked out once for each new run or failure."""
        key = (len(self.runs), len(self.failures), self.options.precision)
        if self._summary is None or self._summary[0] != key:
            self._summary = (key, reporting.summarize(self.options.configs, self.runs, self.failures,
                                                      self.options.precision))
        return self._summary[1]

    def write_summary(self) -> dict[str, Any]:
        summary = self.summary()
        reporting.write_summary_files(self.folder, summary, self.machine, self.meta)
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
        """Every figure reported with an interval (rates and ratios alike) within the target,
        after the least runs; a configuration that failed no longer holds the others up."""
        live = self.live_configs()
        if any(self.counted_runs(c) < self.options.min_runs for c in live):
            return False
        names = {c.name for c in live}
        return not any(set(m["involves"]) <= names for m in self.summary()["missed"])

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
            if done >= o.min_runs and self.precise_enough():
                return f"every figure within ±{100 * o.precision:g} % after {done} runs"
            if done >= o.max_runs:
                return f"stopped at --max-runs {o.max_runs}"
            if time.monotonic() - started >= o.time_budget:
                return f"stopped by --time-budget {o.time_budget:g} s"
            round_number = self.next_round()
            for config in live:
                if config.name not in self.failures:
                    self._one(config, round_number, False, plan, started)

    def _one(self, config: Config, round_number: int, warmup: bool, plan: PinPlan, started: float) -> None:
        self.progress(self._progress_text(config, round_number, warmup, started))
        program = self.program.of(config)
        result = run_once(config, program, frames=self.options.frames, timeout=self.options.timeout,
                          pinning=plan.for_pin(config.pin), round_number=round_number, warmup=warmup)
        result.binary = str(program.binary)
        result.binary_sha256 = self.meta.get("binaries", {}).get(str(program.binary), "")
        self.save_run(result)
        if not result.ok:
            self.note(f"{config.name}: run failed: {result.fault}; this configuration stops here")

    def _progress_text(self, config: Config, round_number: int, warmup: bool, started: float) -> str:
        o = self.options
        elapsed = time.monotonic() - started
        timed = [r.seconds for r in self.runs if r.ok]
        live = self.live_configs()
        left_runs = sum(max(0, o.max_runs - self.counted_runs(c)) for c in live)
        label = "warm-up" if warmup else f"round {round_number}"
        text = (f"{label}: {config.name} · {reporting.count_text(len(self.runs), 'run')} done · "
                f"{reporting.seconds_text(elapsed)} elapsed")
        if timed:
            per_run = sum(timed) / len(timed)
            left = min(left_runs * per_run, max(0.0, o.time_budget - elapsed))
            text += (f" · up to {reporting.seconds_text(left)} left (estimate: {per_run:.0f} s a run so far × "
                     f"{reporting.count_text(left_runs, 'run')} before --max-runs, within the time budget; the "
                     "precision target may end it sooner)")
        return text


def describe_plan(configs: list[Config], plan: PinPlan) -> str:
    """The session's pinning in one line: each pin value's CPUs, and any shortfall."""
    pins = list(dict.fromkeys(c.pin for c in configs))
    parts = [f"--pin {pin_text(pin)}: {plan.for_pin(pin).describe()}" for pin in pins]
    return "; ".join(parts + ([plan.shortfall] if plan.shortfall else []))


def load_runs(folder: Path, names: set[str]) -> tuple[list[RunResult], dict[str, str]]:
    runs, failures = [], {}
    for path in sorted((folder / "runs").glob("*.json")):
        run = RunResult.from_json(resultfiles.read_json(path), str(path))
        if run.config not in names:
            raise resultfiles.BadResults(f"{path}: a run of {run.config!r}, which the session does not have")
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
