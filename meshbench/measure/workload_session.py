"""A timed session of a workload: the session's warm-up, rounds, stop rule and files as the demo's, each run a
run of the workload's real program (measure.workloads), whose measured frames are the run's one mode.

A timed run keeps no screen but the last measured frame's, which is how meshbench sees the quit pushed: that
frame's time holds the save, so it is left out of the figures, as the survey leaves out every frame whose
screen it kept."""
from __future__ import annotations

import dataclasses
import json
import tempfile
import threading
import time
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

from ..errors import BadResults
from ..figures import costs
from ..figures.configs import Config, Options, Pinning
from ..figures.recording import MeasuredWindow
from ..figures.runs import RunResult
from ..results import session_folder, workload_files
from ..results.files import FolderLock
from ..results.workload_files import Workload
from .launch import Program
from .lockstep import TurnFile
from .pinning import PinPlan
from .session import Session
from .workloads import WorkloadRun, run_workload


def window_of(workload: Workload) -> MeasuredWindow:
    """The workload's measured frames as a session's one mode, named as its count names it."""
    return MeasuredWindow(f"{workload.name} frames {workload.skip}-{workload.last_frame}", workload.skip,
                          workload.last_frame, (workload.last_frame,))


def window_text(workload: Workload) -> str:
    return (f"frames {workload.skip}-{workload.last_frame} of the workload {workload.name} (the last left out: "
            "its screen is saved), each frame's time less the program's own SDL_Delay")


def workload_record(workload: Workload) -> dict[str, Any]:
    """The workload as its session keeps it in meta.json (as JSON reads it back): what was read from its file."""
    read: dict[str, Any] = json.loads(json.dumps({**dataclasses.asdict(workload), "path": str(workload.path)}))
    return read


def record_problem(record: dict[str, Any] | None) -> str | None:
    """What would make a workload run's record unreadable as a session's run (None: nothing)."""
    if record is None:
        return "the frame recorder wrote no record"
    ends = record.get("flip_ns", [])
    if not isinstance(ends, list) or any(b <= a for a, b in zip(ends, ends[1:])):
        return "the recorder's frame-end times do not increase, frame after frame"
    return costs.record_problem(record)


def run_result(run: WorkloadRun, config: Config, round_number: int, warmup: bool, pinning: Pinning,
               window: MeasuredWindow, started: float) -> RunResult:
    """A workload's run as a session keeps one: good when the program drew every measured frame and its record
    was read (an end that is not clean, a status of 1 on its quit, is the program's own way, said in its output)."""
    problem = run.fault or (None if run.ran_frames else "it did not draw its frames") or record_problem(run.record)
    said = "" if run.clean else (f"no clean end: ended by {run.ended_by or 'itself'}, status {run.exit_status}, "
                                 f"signal {run.signal}\n")
    return RunResult(config.name, round_number, warmup, problem is None, problem, run.seconds,
                     record=run.record if problem is None else None, stderr_tail=(said + run.stderr_tail)[-2000:],
                     program_cpus=None if pinning.program_cpus is None else list(pinning.program_cpus),
                     server_cpu=pinning.server_cpu, xserver="xvfb", started=started, window=window)


@dataclass
class WorkloadSession(Session):
    workload: Workload | None = None

    @staticmethod
    def create_for(workload: Workload, folder: Path, options: Options, program: Program, plan: PinPlan,
                   command: list[str], arguments: dict[str, Any], lock: FolderLock) -> "WorkloadSession":
        """A new session of the workload in a folder this process has claimed; its meta.json keeps the workload."""
        made = Session.create(folder, options, replace(program, binary=Path(workload.command[0])), plan, command,
                              arguments, lock)
        session = WorkloadSession(**{f.name: getattr(made, f.name) for f in dataclasses.fields(Session)},
                                  workload=workload)
        session.meta["workload"] = workload_record(workload)
        session.meta["like_work_window"] = window_text(workload)
        session_folder.write_meta(folder, session.meta)
        return session

    @staticmethod
    def resume_workload(folder: Path) -> "WorkloadSession":
        """A workload's session in a folder, to run more of it: its workload read again from its file, which
        must say what it said when the session began."""
        made = Session.resume(folder, writing=True)
        try:
            kept = made.meta.get("workload")
            if not isinstance(kept, dict) or not isinstance(kept.get("path"), str):
                raise BadResults(f"{folder}: not a workload's session (its meta.json names no workload)")
            workload = workload_files.load(Path(kept["path"]))
            if workload_record(workload) != kept:
                raise BadResults(f"{folder}: {kept['path']} no longer says what it said when the session began; "
                                 "start a new session with --out")
        except BaseException:
            assert made.lock is not None
            made.lock.release()
            raise
        return WorkloadSession(**{f.name: getattr(made, f.name) for f in dataclasses.fields(Session)},
                               workload=workload)

    def _timed(self, config: Config, round_number: int, warmup: bool, pinning: Pinning,
               stop: threading.Event | None = None, turns: TurnFile | None = None, side: int = 0) -> RunResult:
        assert self.workload is not None and turns is None, "a workload's session runs no lockstep rounds"
        program = self._program.of(config)
        started = time.time()
        with tempfile.TemporaryDirectory(prefix="meshbench-workload-run-") as kept:
            run = run_workload(replace(self.workload, screens=()), config, program, timeout=self.options.timeout,
                               pinning=pinning, folder=Path(kept), stop=stop)
        result = run_result(run, config, round_number, warmup, pinning, window_of(self.workload), started)
        result.binary = str(program.binary)
        result.binary_sha256 = self.meta.get("binaries", {}).get(str(program.binary), "")
        return result
