"""meshbench run: repeated, interleaved runs of every configuration until their
figures are precise enough, or a limit ends the session."""
from __future__ import annotations

import argparse
import dataclasses
import os
import shlex
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..errors import OptionError, interrupted_status
from .. import options as table
from ..figures import rounds
from ..figures.amounts import count_text
from ..figures.configs import DUET, LOCKSTEP, LOCKSTEP_PIN, OFF, SEQUENTIAL, Config, Options, pin_text
from ..layout import LAYOUT
from ..measure import estimates, pinning
from ..measure.launch import Program
from ..measure.progress import Progress
from ..measure.session import Session, describe_plan
from ..report import outputs, step_summary
from ..report.words import rounds_words
from ..results import history_adds
from ..results.folders import SESSION, claim, kind_of
from .common import check_built, configurations, default_folder, gates_baseline, launcher, program
from .common import recorded_command
from .common import result_folders, settings
from .common import signals_end_cleanly, waiter
from .common import given as given_options
from .outcome import finish
from . import workload_run

# The options that make a session what it is: kept in meta.json, so that a
# resumed session knows which were given.
SESSION_KEYS = ("impl", "driver", "xserver", "env", "program", "name", "pin", "no_pin", "frames", "precision",
                "min_runs", "max_runs", "time_budget", "timeout", "no_warmup", "recorder", "fail_if_slower",
                "no_confirm", "rounds", "fail_if_stutters", "baseline")
# The ones a resumed session may change: they only extend it.
EXTENDING = ("max_runs", "min_runs", "time_budget", "precision")
# The time one run takes at least, to refuse a --time-budget that cannot hold
# one: a 600-frame run of the fastest configuration, with its start and end.
SHORTEST_RUN_SECONDS = 2.0


def session_options(a: dict[str, Any]) -> tuple[Options, list[int | None]]:
    recorder = table.recorder_values(a["recorder"])
    if a["frames"] and False in recorder:
        raise OptionError("--frames needs the recorder to end the runs; drop --recorder off")
    configs, pins = configurations(a, "run", recorder)
    max_runs: int | None = a["max_runs"]
    if max_runs is None:
        a["max_runs"] = table.GATE_MAX_RUNS if a["fail_if_slower"] is not None else table.MAX_RUNS
    if a["min_runs"] > a["max_runs"]:
        raise OptionError("--min-runs is above --max-runs")
    if a["time_budget"] < SHORTEST_RUN_SECONDS:
        raise OptionError(f"--time-budget {a['time_budget']:g} s is shorter than one run "
                          f"({SHORTEST_RUN_SECONDS:g} s at least)")
    if a["fail_if_slower"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-slower compares configurations: give two values of a setting, such as "
                          "--program OLD,NEW")
    gated = a["fail_if_slower"] is not None or a["fail_if_stutters"] is not None
    kind, why = rounds_of(a["rounds"], configs, pins, gated)
    if kind == LOCKSTEP and a["pin"] is None and not a["no_pin"]:
        configs, pins, why = lockstep_pinned(configs, why)
    options = Options(configs, a["frames"], a["precision"], a["min_runs"], a["max_runs"], a["time_budget"],
                      a["timeout"], not a["no_warmup"], a["fail_if_slower"], not a["no_confirm"], kind,
                      a["fail_if_stutters"], rounds_why=why)
    if a["fail_if_stutters"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-stutters compares configurations: give two values of a setting, such as "
                          "--program OLD,NEW")
    options.baseline = gates_baseline(a, configs, a["fail_if_slower"] is not None or
                                      a["fail_if_stutters"] is not None)
    return options, pins


def rounds_of(asked: str | None, configs: list[Config], pins: list[int | None], gated: bool) -> tuple[str, str]:
    """The session's rounds and why, in words: those asked for, refused saying why where they cannot run
    (or, for lockstep under a gate, where the rule says it does not suit the configurations); or the
    default: lockstep where the rule says it suits them, else duet where they can be had (two pinned
    configurations, CPUs here for both sets), else sequential."""
    fit = rounds.lockstep_fit(configs)
    if asked == SEQUENTIAL:
        return SEQUENTIAL, "asked for (--rounds sequential)"
    lockstep_why_not, duet_why_not = lockstep_refused(configs, pins), duet_refused(configs, pins)
    if asked in (LOCKSTEP, DUET):
        refused = lockstep_why_not if asked == LOCKSTEP else duet_why_not
        if refused:
            raise OptionError(f"--rounds {asked}: {refused.why}" + (f"; {refused.fix}" if refused.fix else ""))
        if asked == DUET or fit.suits:
            return asked, f"asked for (--rounds {asked})"
        if gated:
            raise OptionError(f"--rounds lockstep: a gate's verdict on lockstep rounds holds for two builds of one "
                              f"program or of one library, and {fit.why}; drop --rounds lockstep")
        return LOCKSTEP, (f"asked for (--rounds lockstep), though lockstep does not suit them ({fit.why}): their "
                          "difference in lockstep is not their difference alone")
    if len(configs) != 2:
        return SEQUENTIAL, f"the default for {count_text(len(configs), 'configuration')} (duet and lockstep rounds " \
                           "pair two)"
    if not rounds.LOCKSTEP_BY_DEFAULT:
        instead = "lockstep is not the default"
    elif not fit.suits:
        instead = f"lockstep does not suit them ({fit.why})"
    elif lockstep_why_not:
        instead = f"lockstep would suit {fit.what}, but {lockstep_why_not.why}"
    else:
        return LOCKSTEP, f"the default for {fit.what} ({fit.why})"
    if duet_why_not:
        return SEQUENTIAL, f"the default here: {instead}, and duet cannot run: {duet_why_not.why}"
    return DUET, f"the default here: {instead}"


def lockstep_pinned(configs: list[Config], why: str) -> tuple[list[Config], list[int | None], str]:
    """Lockstep rounds where --pin is not given: on lockstep's own pin, as they were measured (one program
    draws at a time, so one CPU holds both, and a pair takes two CPUs), said with the rounds' why."""
    pinned = [dataclasses.replace(c, pin=LOCKSTEP_PIN) for c in configs]
    return pinned, [LOCKSTEP_PIN], (f"{why}; on --pin {pin_text(LOCKSTEP_PIN)}, lockstep's own where --pin is not "
                                     "given (the two programs on one CPU, both X servers on another)")


@dataclass(frozen=True)
class Refusal:
    """Why a kind of rounds cannot run a session's configurations, and the option to drop for it."""
    why: str
    fix: str = ""


def duet_refused(configs: list[Config], pins: list[int | None]) -> Refusal | None:
    """Why duet rounds cannot run these configurations here (None: they can): two of them, pinned,
    and CPUs on this machine for both sets."""
    cpus = pinning.cpus_wanted(pins, 2)
    if len(configs) != 2:
        return Refusal(f"it runs two configurations at once, and this session has {len(configs)}")
    if OFF in pins:
        return Refusal("it needs pinned runs", "drop --pin off")
    if len(pinning.allowed_cpus()) < cpus:
        return Refusal(f"it needs {cpus} CPUs (two sets of the program's and the X server's), and this machine has "
                       f"{len(pinning.allowed_cpus())} for meshbench")
    return None


def lockstep_refused(configs: list[Config], pins: list[int | None]) -> Refusal | None:
    """Why lockstep rounds cannot run these configurations (None: they can): two of them, pinned,
    both timed by the recorder, which takes the turns."""
    if len(configs) != 2:
        return Refusal(f"it runs two configurations at once, and this session has {len(configs)}")
    if OFF in pins:
        return Refusal("it needs pinned runs (both programs on the same CPUs)", "drop --pin off")
    if not all(c.recorder for c in configs):
        return Refusal("the recorder takes the turns and times the frames", "drop --recorder off")
    return None


def resumed_options(session: Session, args: argparse.Namespace) -> None:
    """A resumed session takes the options that only extend it; one given that
    would change what it measures is refused by name."""
    given = {k: v for k, v in given_options(args, "run").items() if k in SESSION_KEYS}
    stored = session.meta.get("arguments", {})
    changed = [k for k, v in given.items() if k not in EXTENDING and stored.get(k) != v]
    if changed:
        names = ", ".join("--" + k.replace("_", "-") for k in changed)
        raise OptionError(f"--resume: {names} would change what the session measures; start a new session with "
                          "--out, or give only --max-runs, --min-runs, --time-budget or --precision")
    o = session.options
    for key in EXTENDING:
        if key in given:
            setattr(o, key, given[key])
    if any(key in given for key in EXTENDING) and isinstance(session.meta.get("gate_schedule"), dict):
        session.meta["gate_schedule"]["looks"] = None  # the gate's schedule is fixed again, for the new limits
    if o.min_runs > o.max_runs:
        raise OptionError("--min-runs is above --max-runs")


def run(args: argparse.Namespace) -> int:
    result_folders(args)
    the_program = program(args)
    a = settings(args, "run")
    if workload_run.wanted(args):  # a real program's session: the same parts, its runs its own
        return workload_run.workload_run(args, a, workload_run.SessionParts(
            SESSION_KEYS, session_options, duet_refused, resumed_options, measured, owner))
    if args.resume and args.dry_run:
        raise OptionError("--dry-run plans a new session; drop --resume")
    if not args.resume:
        options, pins = session_options(a)
        check_built(the_program, options.configs)
        if args.out and kind_of(args.out) == SESSION:  # what a real run would refuse, a dry run refuses too
            raise OptionError(f"{args.out} holds a timed session already: continue them with --resume "
                              f"{shlex.quote(str(args.out))}")
        if args.dry_run:
            # Where the last sessions may be: beside the one asked for, and in the results folder.
            places = ([args.out.parent] if args.out else []) + [LAYOUT.results]
            at_once = pinning.pairs_room(pins, a["lockstep_pairs"]) if options.rounds == LOCKSTEP else 1
            print("\n".join(estimates.run_plan(options.configs, options.frames, options.min_runs, options.max_runs,
                                                options.warmup, options.time_budget, places, options.rounds,
                                                options.fail_if_slower is not None, at_once)))
            if len(options.configs) > 1:
                print(f"why {options.rounds} rounds: {options.rounds_why}")
            if options.fail_if_slower is not None:
                print("\n".join(estimates.gate_plan(places, options.fail_if_slower, options.time_budget,
                                                     options.frames, options.min_runs, options.max_runs,
                                                     LOCKSTEP if options.rounds == LOCKSTEP else None, at_once)))
            return 0
    keep_in = history_adds.check_where(a)
    started = time.monotonic()  # the time budget holds the wait for CPUs too
    with pinning.CpuLocks() as locks:  # the session's CPUs, no other session's until this command ends
        try:
            with signals_end_cleanly():  # from the start: a signal while the folder is made or CPUs awaited ends cleanly too
                if args.resume:
                    session, plan = resumed_session(args, a, locks)
                else:
                    session, plan = new_session(args, a, options, pins, the_program, locks)
        except KeyboardInterrupt as stop:
            print("\nmeshbench: interrupted before the first run: nothing was measured", file=sys.stderr)
            return interrupted_status(stop)
        return measured(session, plan, a, None if a["wait_outside_budget"] else started, keep_in)


def measured(session: Session, plan: pinning.PinPlan, a: dict[str, Any], started: float | None,
             keep_in: str | None) -> int:
    """A session's runs to their end, on the CPUs its plan holds, then its report and verdict."""
    reporter = session.reporter = Progress()
    session.give_up_early = a["cannot_tell"] == "fail"
    session.writer = outputs.session_progress
    o = session.options
    rounds = f"; {rounds_words(o.rounds, o.rounds_why)}" if len(o.configs) > 1 else ""
    reporter.note(f"meshbench: {count_text(len(o.configs), 'configuration')}, results in {session.folder}{rounds}; "
                  f"{session.machine['pinning']}")
    if plan.shortfall:
        reporter.note(f"meshbench: {plan.shortfall}")
    try:
        with signals_end_cleanly():
            why = session.run(plan, started)
    except KeyboardInterrupt as stop:
        reporter.note(left_when_interrupted(session))
        return interrupted_status(stop)
    reporter.note(f"done: {why}")
    session.finished()
    status, summary = finish(session, a["cannot_tell"] == "pass",
                             step_summary=step_summary.target_of(a["step_summary"], os.environ))
    history_adds.add_session_after(keep_in, session.folder, session.meta, summary)
    return status


def left_when_interrupted(session: Session) -> str:
    """Ends an interrupted session, saying what it leaves: what was measured, or, before its first
    counted run, nothing, and then no folder when the folder was made for it and holds no run."""
    resume = f"{launcher()} run --resume {shlex.quote(str(session.folder))}"
    if any(not r.warmup for r in session.runs):
        session.interrupted()
        return f"interrupted; what was measured is in {session.folder}; continue with: {resume}"
    if not session.runs and session.lock is not None and session.lock.made:
        session.lock.discard()  # the folder goes when it holds nothing but the session's settings
        if not session.folder.exists():
            return (f"interrupted during the first run: nothing was measured, and {session.folder}, made for the "
                    "session, is removed: the same command starts it again")
    else:
        session.interrupted()
    warmed = " and its warm-up runs" if session.runs else ""
    return (f"interrupted before the first counted run: nothing was measured; {session.folder} holds the session's "
            f"settings{warmed}: continue with: {resume}")


def resumed_session(args: argparse.Namespace, a: dict[str, Any],
                    locks: pinning.CpuLocks) -> tuple[Session, pinning.PinPlan]:
    """The session in a folder, run on with the programs it started with (never today's defaults),
    on CPUs taken in `locks`, which the caller holds for as long as it runs."""
    session = Session.resume(args.resume, writing=True)
    resumed_options(session, args)
    session.check_binaries_unchanged()
    pins = list(dict.fromkeys(c.pin for c in session.options.configs))
    assert session.program is not None, "a resumed session has the programs it started with"
    check_built(session.program, session.options.configs)
    locks.owner = owner(args.resume)  # CPUs only once the folder is the session's
    plan = pinning.plan(pins, locks, waiting=waiter(args.no_wait, a["wait_at_most"] or session.options.time_budget),
                        slots=2 if session.options.rounds == DUET else 1,
                        pairs=a["lockstep_pairs"] if session.options.rounds == LOCKSTEP else 1)
    session.moved_to(describe_plan(session.options.configs, plan, session.options.rounds))
    if not args.warm_up_again:  # warmed up when it started; the runs so far hold the caches' state it left
        session.warmed_up.update(r.config for r in session.runs if r.warmup)
    return session, plan


def new_session(args: argparse.Namespace, a: dict[str, Any], options: Options, pins: list[int | None],
                the_program: Program, locks: pinning.CpuLocks) -> tuple[Session, pinning.PinPlan]:
    """A session in a folder claimed first, then its CPUs, taken in `locks`, which the caller holds
    for as long as it runs; refused or interrupted before its first run, it leaves no folder it made behind."""
    folder = args.out or default_folder()
    lock = claim(folder, SESSION, f"continue them with --resume {shlex.quote(str(folder))}")
    try:
        locks.owner = owner(folder)
        plan = pinning.plan(pins, locks, waiting=waiter(args.no_wait, a["wait_at_most"] or a["time_budget"]),
                            slots=2 if options.rounds == DUET else 1,
                            pairs=a["lockstep_pairs"] if options.rounds == LOCKSTEP else 1)
        command = recorded_command()
        return Session.create(folder, options, the_program, plan, command, {k: a[k] for k in SESSION_KEYS},
                              lock), plan
    except BaseException:
        lock.discard()
        raise


def owner(folder: Path) -> str:
    """The result folder of the session that holds the CPUs, as a session waiting for them is told
    (its pid and user come from the kernel)."""
    return str(folder.resolve())
