"""One run of the program: its environment, its X server, its CPU, its time limit."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

from . import recording, resultfiles
from .configs import Config, compat_library_dir
from .pinning import Pinning, pinned
from .xservers import XVFB, XServer, kill_group


@dataclass
class Program:
    binary: Path
    recorder: Path | None
    picture: Path  # the demo's test.png
    driver_rule: Path | None = None  # the launcher's video-driver: where an x11 run draws

    def of(self, config: Config) -> "Program":
        """The program a configuration runs: its own --program, or this one's binary."""
        return replace(self, binary=Path(config.program)) if config.program else self

    def check(self) -> str | None:
        if not self.binary.exists():
            return f"no program at {self.binary} (build it: bash scripts/build.sh)"
        if self.driver_rule is not None and not self.driver_rule.exists():
            return f"no video-driver rule at {self.driver_rule} (build it: bash scripts/build.sh)"
        if self.recorder is not None and not self.recorder.exists():
            return f"no frame recorder at {self.recorder} (build it: bash scripts/build.sh)"
        return None


@dataclass
class RunResult:
    config: str
    round: int
    warmup: bool
    ok: bool
    fault: str | None
    seconds: float
    rates: dict[str, float] = field(default_factory=dict)
    record: dict[str, Any] | None = None
    stdout: str = ""
    stderr_tail: str = ""
    program_cpus: list[int] | None = None  # None: not pinned
    server_cpu: int | None = None
    threads: int = 0  # the most threads the program had at once, read from /proc while it ran
    thread_cpus: list[int] = field(default_factory=list)  # the CPUs its threads were seen on
    binary: str = ""
    binary_sha256: str = ""
    xserver: str = ""  # the X server started for the run (xvfb, xorg); "": none, or DISPLAY's
    _modes: list[recording.ModeFrames] | None = field(default=None, repr=False, compare=False)

    def mode_frames(self) -> list[recording.ModeFrames]:
        """Each mode's frames and like-work window, worked out once per run."""
        if self._modes is None:
            self._modes = recording.mode_frames(self.record or {})
        return self._modes

    def to_json(self) -> dict[str, Any]:
        data = {"format": RUN_FORMAT, **self.__dict__}
        del data["_modes"]
        return data

    @staticmethod
    def from_json(data: Any, where: str) -> "RunResult":
        resultfiles.check_fields(data, RUN_FIELDS, where, required=("config", "round", "warmup", "ok", "seconds"))
        for mode, rate in data.get("rates", {}).items():
            if isinstance(rate, bool) or not isinstance(rate, (int, float)):
                raise resultfiles.BadResults(f"{where}: the rate of {mode!r} is not a number")
        if data.get("record") is not None:
            recording.check_record_shape(data["record"], where)
        if data.get("format", RUN_FORMAT) != RUN_FORMAT:
            raise resultfiles.BadResults(f"{where}: a run record of format {data['format']!r}; this meshbench reads "
                                         f"{RUN_FORMAT!r}")
        return RunResult(**{k: v for k, v in data.items() if k != "format"})


RUN_FORMAT = "meshbench-run 1"
RUN_FIELDS: dict[str, Any] = {
    "format": str, "config": str, "round": int, "warmup": bool, "ok": bool, "fault": (str, type(None)), "seconds": (int, float),
    "rates": dict, "record": (dict, type(None)), "stdout": str, "stderr_tail": str,
    "program_cpus": (list, type(None)), "server_cpu": (int, type(None)), "threads": int, "thread_cpus": list,
    "binary": str, "binary_sha256": str, "xserver": str,
}


def environment(config: Config, program: Program, record_path: Path, frames: int | None) -> dict[str, str]:
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = config.driver
    if config.impl == "compat":
        old = env.get("LD_LIBRARY_PATH")
        env["LD_LIBRARY_PATH"] = str(compat_library_dir()) + (f":{old}" if old else "")
    if program.recorder is not None and config.recorder:
        # LD_PRELOAD splits on spaces and colons: hand it a path without either.
        env["LD_PRELOAD"] = _preload_path(program.recorder, record_path.parent)
        env["MESHDEMO_RECORD"] = str(record_path)
        if frames is not None:
            env["MESHDEMO_RECORD_FRAMES"] = str(frames)
    env.update(dict(config.env))
    return env


def _preload_path(library: Path, scratch: Path) -> str:
    """The library's path, or a link to it in the run's scratch folder, which goes
    with the run, when the path has a space or a colon, which LD_PRELOAD splits on."""
    text = str(library.resolve())
    if " " not in text and ":" not in text:
        return text
    link = scratch / library.name
    if " " in str(link) or ":" in str(link):
        raise recording.RunFault(f"the recorder's path and the scratch folder {scratch} both have a space or a "
                                 "colon, which LD_PRELOAD cannot take: set TMPDIR to a folder without")
    link.symlink_to(library.resolve())
    return str(link)


def needs_own_server(program: Program) -> bool:
    """Whether an x11 run needs a fresh Xvfb (no DISPLAY) or uses DISPLAY, by the
    launcher's own rule; a DISPLAY that cannot be opened fails the run."""
    if program.driver_rule is None:
        raise recording.RunFault("no video-driver rule to say where an x11 run draws")
    asked = subprocess.run([str(program.driver_rule), "--xvfb"], env={**os.environ, "SDL_VIDEODRIVER": "x11"},
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if asked.returncode != 0:
        said = asked.stderr.strip().splitlines()
        raise recording.RunFault(said[-1].removeprefix("meshdemo: ") if said else "no X display to draw on")
    return asked.stdout.strip() == "xvfb"


def run_once(config: Config, program: Program, *, frames: int | None, timeout: float, pinning: Pinning,
             round_number: int, warmup: bool) -> RunResult:
    expected_frames = frames if frames is not None else recording.FULL_RUN_FRAMES
    started = time.monotonic()
    result = RunResult(config.name, round_number, warmup, False, None, 0.0,
                       program_cpus=None if pinning.program_cpus is None else list(pinning.program_cpus),
                       server_cpu=pinning.server_cpu if config.driver == "x11" else None)
    server: XServer | None = None
    with tempfile.TemporaryDirectory(prefix="meshbench-run-") as scratch:
        work = Path(scratch)
        shutil.copyfile(program.picture, work / "test.png")
        record_path = work / "record.json"
        env = environment(config, program, record_path, frames)
        try:
            if config.driver == "x11" and (config.xserver or needs_own_server(program)):
                server = XServer(pinning.server_cpu, kind=config.xserver or XVFB)
                env["DISPLAY"] = server.display
                result.xserver = server.kind
            output = _run_program(program.binary, env, work, timeout, pinning.program_cpus, result)
            result.stdout = output
            parsed = recording.parse_program_output(output)
            result.rates = parsed.rates
            recording.check_program_output(parsed, expected_frames)
            if config.recorder and program.recorder is not None:
                record = recording.load_record(record_path)
                recording.check_record(record, expected_frames)
                result.record = record
            result.ok = True
        except recording.RunFault as fault:
            result.fault = str(fault)
        finally:
            if server is not None:
                server.stop()
    result.seconds = time.monotonic() - started
    return result


class ThreadWatch:
    """The program's threads, read from /proc while it runs: how many at once,
    and on which CPUs they were seen (each thread's last CPU, at every look)."""

    def __init__(self, pid: int):
        self.tasks = Path(f"/proc/{pid}/task")
        self.most = 0
        self.cpus: set[int] = set()

    def look(self) -> None:
        try:
            threads = list(self.tasks.iterdir())
        except OSError:
            return
        self.most = max(self.most, len(threads))
        for thread in threads:
            try:
                fields = (thread / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if len(fields) > 36:
                self.cpus.add(int(fields[36]))  # "processor", the 39th field of stat


def _run_program(binary: Path, env: dict[str, str], work: Path, timeout: float, cpus: tuple[int, ...] | None,
                 result: RunResult) -> str:
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen([str(binary)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, preexec_fn=pinned(cpus), start_new_session=True)
        watch = ThreadWatch(process.pid)
        deadline = time.monotonic() + timeout
        try:
            while process.poll() is None:
                watch.look()
                if time.monotonic() > deadline:
                    raise recording.RunFault(f"hung: still running after {timeout:g} s, killed")
                time.sleep(0.1)
        except BaseException:  # hung, or Ctrl-C: the program goes with us
            kill_group(process.pid)
            process.wait()
            raise
        result.threads, result.thread_cpus = watch.most, sorted(watch.cpus)
        err.seek(0)
        result.stderr_tail = err.read()[-2000:].decode(errors="replace")
        out.seek(0)
        text = out.read().decode(errors="replace")
    if process.returncode != 0:
        last = text.strip().splitlines()[-1:] or result.stderr_tail.strip().splitlines()[-1:] or [""]
        how = f"exit status {process.returncode}" if process.returncode > 0 else f"signal {-process.returncode}"
        raise recording.RunFault(f"the program ended with {how}: {last[0]}")
    return text
