"""One timed run of the program: its X server, its CPUs, its time limit, and what
it gave, checked as a good run's output."""
from __future__ import annotations

import tempfile
import threading
import time
from pathlib import Path
from typing import Callable

from ..errors import RunFault
from ..figures import recording
from ..figures.configs import Config, Pinning
from ..figures.runs import RunResult
from ..results.json_records import load_record
from .launch import Program, check_loaded, ended, killed_unless_done, scaffold, start


class Stopped(Exception):
    """The session is ending (Ctrl-C, a signal) while this run went on in a thread of its own: it is killed."""


def run_once(config: Config, program: Program, *, frames: int | None, timeout: float, pinning: Pinning,
             round_number: int, warmup: bool, stop: threading.Event | None = None,
             turns: dict[str, str] | None = None, gone: Callable[[], None] = lambda: None) -> RunResult:
    """One run; `stop`, set by another thread, kills it (Stopped) as an interruption would.
    `turns`: the recorder's lockstep settings; `gone` is called once the program has ended,
    however it ended, so that the run it takes turns with waits no longer for it."""
    expected_frames = frames if frames is not None else recording.FULL_RUN_FRAMES
    started = time.monotonic()
    result = RunResult(config.name, round_number, warmup, False, None, 0.0,
                       program_cpus=None if pinning.program_cpus is None else list(pinning.program_cpus),
                       server_cpu=pinning.server_cpu if config.driver != "dummy" else None, started=time.time())
    with scaffold(config, program, frames, "run", turns) as run:
        try:
            if run.kind:
                result.xserver = run.start_server(config.driver, pinning.server_cpu).kind
            try:
                output = _run_program(program.binary, run.env, run.scratch, timeout, pinning.program_cpus, result,
                                      stop)
            finally:
                gone()
            result.stdout = output
            parsed = recording.parse_program_output(output)
            # In lockstep the program's own rate counts the other run's frames too: the recorder's is the figure.
            result.rates = {} if turns else parsed.rates
            recording.check_program_output(parsed, expected_frames)
            if config.recorder and program.recorder is not None:
                record = load_record(run.record_path)
                recording.check_record(record, expected_frames)
                check_loaded(config, record)
                result.record = record
            result.ok = True
        except RunFault as fault:
            result.fault = str(fault)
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
                 result: RunResult, stop: threading.Event | None = None) -> str:
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = start([str(binary)], env, work, stdout=out, stderr=err, cpus=cpus)
        watch = ThreadWatch(process.pid)
        deadline = time.monotonic() + timeout
        with killed_unless_done(process):  # hung, or Ctrl-C: the program goes with us
            while process.poll() is None:
                watch.look()
                if time.monotonic() > deadline:
                    raise RunFault(f"hung: still running after {timeout:g} s, killed")
                if stop is not None and stop.is_set():
                    raise Stopped("the session is ending")
                time.sleep(0.1)
        result.threads, result.thread_cpus = watch.most, sorted(watch.cpus)
        err.seek(0)
        result.stderr_tail = err.read()[-2000:].decode(errors="replace")
        out.seek(0)
        text = out.read().decode(errors="replace")
    if process.returncode != 0:
        raise ended("the program", process.returncode, text if text.strip() else result.stderr_tail)
    return text
