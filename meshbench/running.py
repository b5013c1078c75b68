"""One run of the program: its environment, its X server, its CPU, its time limit."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import recording
from .configs import Config, compat_library_dir


@dataclass
class Pinning:
    program_cpu: int | None = None
    server_cpu: int | None = None

    def describe(self) -> str:
        if self.program_cpu is None:
            return "not pinned"
        return f"program on CPU {self.program_cpu}, X server on CPU {self.server_cpu}"


def choose_pinning(enabled: bool) -> Pinning:
    """Two distinct CPUs, the last two the process may use, where it has two."""
    if not enabled or not hasattr(os, "sched_getaffinity"):
        return Pinning()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return Pinning()
    return Pinning(cpus[-1], cpus[-2])


@dataclass
class Program:
    binary: Path
    recorder: Path | None
    picture: Path  # the demo's test.png
    driver_rule: Path | None = None  # the launcher's video-driver: where an x11 run draws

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

    def to_json(self) -> dict[str, Any]:
        return dict(self.__dict__)

    @staticmethod
    def from_json(data: dict[str, Any]) -> "RunResult":
        return RunResult(**data)


def _pinned(cpu: int | None):
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


class XServer:
    """A fresh Xvfb on a display it chooses itself, stopped when the run ends."""

    def __init__(self, cpu: int | None, prefix: tuple[str, ...] = ()):
        self.log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            [*prefix, "Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
            preexec_fn=_pinned(cpu), start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline()  # the display number, once it accepts clients
        if not number.strip():
            self.stop()
            self.log.seek(0)
            said = self.log.read().decode(errors="replace").strip().splitlines()
            raise recording.RunFault("Xvfb did not start" + (f": {said[-1]}" if said else ""))
        self.display = f":{number.decode().strip()}"

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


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
    text = str(library.resolve())
    if " " not in text and ":" not in text:
        return text
    link = Path(tempfile.mkdtemp(prefix="meshbench-preload-")) / library.name
    link.symlink_to(library.resolve())
    return str(link)


def needs_own_server(program: Program) -> bool:
    """Whether an x11 run needs a fresh Xvfb (no DISPLAY) or uses DISPLAY, by the
    launcher's own rule; a DISPLAY that cannot be opened fails the run."""
    if program.driver_rule is None:
        return not os.environ.get("DISPLAY")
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
    result = RunResult(config.name, round_number, warmup, False, None, 0.0)
    server: XServer | None = None
    with tempfile.TemporaryDirectory(prefix="meshbench-run-") as scratch:
        work = Path(scratch)
        shutil.copyfile(program.picture, work / "test.png")
        record_path = work / "record.json"
        env = environment(config, program, record_path, frames)
        try:
            if config.driver == "x11" and needs_own_server(program):
                server = XServer(pinning.server_cpu)
                env["DISPLAY"] = server.display
            output = _run_program(program.binary, env, work, timeout, pinning.program_cpu, result)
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


def _kill_group(pid: int) -> None:
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _run_program(binary: Path, env: dict[str, str], work: Path, timeout: float, cpu: int | None,
                 result: RunResult) -> str:
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen([str(binary)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=err, preexec_fn=_pinned(cpu),
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(process.pid)
            process.communicate()
            raise recording.RunFault(f"hung: still running after {timeout:g} s, killed") from None
        except BaseException:  # Ctrl-C: the program goes with us
            _kill_group(process.pid)
            process.wait()
            raise
        err.seek(0)
        result.stderr_tail = err.read()[-2000:].decode(errors="replace")
    text = out.decode(errors="replace")
    if process.returncode != 0:
        last = text.strip().splitlines()[-1:] or result.stderr_tail.strip().splitlines()[-1:] or [""]
        how = f"exit status {process.returncode}" if process.returncode > 0 else f"signal {-process.returncode}"
        raise recording.RunFault(f"the program ended with {how}: {last[0]}")
    return text
