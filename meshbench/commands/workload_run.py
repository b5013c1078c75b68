"""meshbench run --workload FILE: a timed session of a workload, a real program's measured frames, on each
--impl, with the session's own machinery: warm-up, rounds (sequential or duet), the stop rule, the figures
and their intervals, the verdicts, the gate, the reports and the history. Each run is one of the workload's
program on a fresh Xvfb; its measured frames are the run's one mode, named as its count names it."""
from __future__ import annotations

import argparse
import shlex
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ..errors import BadResults, NotBuilt, OptionError, interrupted_status
from ..figures.configs import DUET, LOCKSTEP, SEQUENTIAL, Config, Options
from ..measure import pinning
from ..measure.launch import Program
from ..measure.session import describe_plan
from ..measure.workload_session import WorkloadSession
from ..measure.workloads import workload_config
from ..results import history_adds, session_folder, workload_files
from ..results.folders import SESSION, claim, kind_of
from ..results.workload_files import Workload
from .common import default_folder, given, pin_setting, program, recorded_command, signals_end_cleanly, waiter

# What a workload decides itself: its program and frames, its driver and server, and that the recorder times
# it. --dry-run plans the demo's runs, whose length a workload's are not.
NOT_WITH_A_WORKLOAD = ("program", "name", "driver", "xserver", "env", "frames", "recorder", "dry_run")
LOCKSTEP_REFUSED = ("--rounds lockstep: not for a workload: a real program paces its own frames (its clock, its "
                    "SDL_Delay), and frames taken in turns would time its waits for the other run; use --rounds duet "
                    "or sequential")


@dataclass(frozen=True)
class SessionParts:
    """What the run command makes a session of the demo with, handed in by it: a workload's session is made
    and run with the same."""
    keys: tuple[str, ...]  # the options kept in meta.json
    options: Callable[[dict[str, Any]], tuple[Options, list[int | None]]]
    duet_refused: Callable[[list[Config], list[int | None]], Any]
    resumed_options: Callable[[Any, argparse.Namespace], None]
    measured: Callable[[Any, pinning.PinPlan, dict[str, Any], float | None, str | None], int]
    owner: Callable[[Path], str]


def wanted(args: argparse.Namespace) -> bool:
    """Whether the run is a workload's: --workload, or --resume of a workload's session."""
    return args.workload is not None or (args.resume is not None and workload_session_in(args.resume))


def workload_session_in(folder: Path) -> bool:
    """Whether a folder holds a workload's session (a folder that cannot be read is the demo's run to refuse)."""
    try:
        return isinstance(session_folder.read_meta(folder).get("workload"), dict)
    except (BadResults, OSError):
        return False


def check_options(args: argparse.Namespace) -> None:
    clash = [k for k in NOT_WITH_A_WORKLOAD if k in given(args, "run")]
    if clash:
        raise OptionError(f"--workload: the workload names its own program and frames, and runs on a fresh Xvfb "
                          f"with the recorder: drop --{clash[0].replace('_', '-')}")
    if args.resume is not None and args.workload is not None:
        raise OptionError("--resume: the session keeps its workload: drop --workload")
    if args.rounds == LOCKSTEP:
        raise OptionError(LOCKSTEP_REFUSED)


def workload_options(a: dict[str, Any], parts: SessionParts) -> tuple[Options, list[int | None]]:
    """The session's options as the demo's are made, on the implementations as a workload runs them; its
    rounds duet or sequential (lockstep, the default for two builds of one library, is not a workload's)."""
    options, pins = parts.options({**a, "pin": pin_setting(a), "driver": "x11", "xserver": "xvfb", "env": [],
                                   "program": None, "name": None, "frames": None, "recorder": "on"})
    options.configs = [workload_config(c) for c in options.configs]
    if a["rounds"] is None and len(options.configs) == 2:  # not lockstep, run's default for two builds of one library
        refused = parts.duet_refused(options.configs, pins)
        options.rounds, options.rounds_why = (
            (SEQUENTIAL, f"the default for a workload's two configurations (a real program paces its own frames, "
                         f"so not lockstep) where duet cannot run: {refused.why}") if refused else
            (DUET, "the default for a workload's two configurations (a real program paces its own frames, so not "
                   "lockstep)"))
    return options, pins


def workload_run(args: argparse.Namespace, a: dict[str, Any], parts: SessionParts) -> int:
    """The run command's session of a workload, `a` its settings."""
    check_options(args)
    the_program = program(args)
    if the_program.recorder is None or not the_program.recorder.exists():
        raise NotBuilt(f"no frame recorder at {the_program.recorder} (build it: bash scripts/build.sh)")
    if args.resume is None:
        workload = workload_files.load(Path(a["workload"]))
        options, pins = workload_options(a, parts)
        if args.out and kind_of(args.out) == SESSION:
            raise OptionError(f"{args.out} holds a timed session already: continue them with --resume "
                              f"{shlex.quote(str(args.out))}")
    keep_in = history_adds.check_where(a)
    started = time.monotonic()
    with pinning.CpuLocks() as locks:
        try:
            with signals_end_cleanly():
                if args.resume is not None:
                    session, plan = resumed(args, a, locks, parts)
                else:
                    session, plan = new_session(args, a, workload, options, pins, the_program, locks, parts)
        except KeyboardInterrupt as stop:
            print("\nmeshbench: interrupted before the first run: nothing was measured", file=sys.stderr)
            return interrupted_status(stop)
        return parts.measured(session, plan, a, None if a["wait_outside_budget"] else started, keep_in)


def new_session(args: argparse.Namespace, a: dict[str, Any], workload: Workload, options: Options,
                pins: list[int | None], the_program: Program, locks: pinning.CpuLocks,
                parts: SessionParts) -> tuple[WorkloadSession, pinning.PinPlan]:
    """The workload's session in a folder claimed first, then its CPUs (as the demo's session takes them)."""
    folder = args.out or default_folder()
    lock = claim(folder, SESSION, f"continue them with --resume {shlex.quote(str(folder))}")
    try:
        locks.owner = parts.owner(folder)
        plan = pinning.plan(pins, locks, waiting=waiter(args.no_wait, a["wait_at_most"] or a["time_budget"]),
                            slots=2 if options.rounds == DUET else 1)
        arguments = {**{k: a[k] for k in parts.keys}, "workload": str(a["workload"])}
        return WorkloadSession.create_for(workload, folder, options, the_program, plan, recorded_command(),
                                          arguments, lock), plan
    except BaseException:
        lock.discard()
        raise


def resumed(args: argparse.Namespace, a: dict[str, Any], locks: pinning.CpuLocks,
            parts: SessionParts) -> tuple[WorkloadSession, pinning.PinPlan]:
    """A workload's session run on, with the workload it began with, as the demo's is resumed."""
    session = WorkloadSession.resume_workload(args.resume)
    parts.resumed_options(session, args)
    session.check_binaries_unchanged()
    o = session.options
    locks.owner = parts.owner(args.resume)
    plan = pinning.plan(list(dict.fromkeys(c.pin for c in o.configs)), locks,
                        waiting=waiter(args.no_wait, a["wait_at_most"] or o.time_budget),
                        slots=2 if o.rounds == DUET else 1)
    session.moved_to(describe_plan(o.configs, plan, o.rounds))
    if not args.warm_up_again:
        session.warmed_up.update(r.config for r in session.runs if r.warmup)
    return session, plan
