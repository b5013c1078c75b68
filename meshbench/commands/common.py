"""What every command shares: its settings with their defaults, the
configurations they make, the program, result folders and signals."""
from __future__ import annotations

import argparse
import dataclasses
import os
import shlex
import shutil
import signal
import sys
import time
from contextlib import contextmanager
from datetime import datetime
from pathlib import Path
from typing import Any, Callable, Iterator

from .. import options as table
from ..errors import Interrupted, NotBuilt, OptionError
from ..figures import pairing
from ..figures.amounts import seconds_text
from ..figures.configs import DEFAULT_PIN, OFF, Config, cross, pin_text
from ..figures.credentials import command_without_passwords
from ..layout import LAYOUT
from ..figures.counts import Window
from ..measure import cluster, library_builds, pinning, valgrind
from ..measure.launch import Program
from ..measure.progress import Progress
from ..measure.workloads import workload_config
from ..results.files import real_path


def given(args: argparse.Namespace, command: str) -> dict[str, Any]:
    """The options given on the command line (argparse leaves the others None)."""
    return {o.dest: getattr(args, o.dest) for o in table.COMMANDS[command]
            if getattr(args, o.dest, None) is not None and getattr(args, o.dest) is not False}


def settings(args: argparse.Namespace, command: str) -> dict[str, Any]:
    """Every option of the command: the given ones, and the table's defaults for the rest."""
    return {**table.defaults(command), **given(args, command)}


# Commands whose runs are never pinned, and why.
UNPINNED = {"profile": "profile runs are not pinned (perf samples the program wherever it runs)",
            "count": "counts do not depend on the CPUs they run on, so count runs are not pinned"}


def pin_setting(a: dict[str, Any]) -> str:
    """--pin as given; where it is not (None), the default pin (lockstep rounds may take their own after)."""
    given: str | None = a["pin"]
    return pin_text(DEFAULT_PIN) if given is None else given


def configurations(a: dict[str, Any], command: str, recorder: list[bool] | None = None) -> tuple[list[Config],
                                                                                                list[int | None]]:
    """The cross of the settings' values, and the pin values, from a command's settings."""
    try:
        pins: list[int | None] = [OFF] if a["no_pin"] else table.parse_pins(pin_setting(a))
    except ValueError as error:
        raise OptionError(str(error)) from None
    if command in UNPINNED and pins != [OFF]:
        raise OptionError(f"--pin: {UNPINNED[command]}; drop --pin")
    programs = [str(Path(p).resolve()) for p in a["program"].split(",") if p] if a["program"] else None
    if programs is not None and len(set(programs)) < len(programs):
        raise OptionError("--program: the same program is given twice")
    names = [n.strip() for n in a["name"].split(",")] if a["name"] else None
    if names is not None and (programs is None or len(names) != len(programs)):
        raise OptionError(f"--name: give one name for each program of --program ({len(programs or [])} given)")
    if names is not None and (len(set(names)) < len(names) or not all(names)):
        raise OptionError("--name: the names must differ and none be empty")
    drivers = table.listed(a["driver"])
    driver_rule(a["env"])
    xservers = table.listed(a["xserver"]) if a["xserver"] is not None else None
    if xservers and "x11" not in drivers:
        raise OptionError("--xserver: the X servers are for the x11 driver; add --driver x11")
    impls, builds = library_builds.split_impls(a["impl"])
    configs = cross(impls, drivers, a["env"], recorder, pins, programs, xservers, names)
    configs = [dataclasses.replace(c, library=builds[c.impl].path, library_kind=builds[c.impl].kind)
               if c.impl in builds else c for c in configs]
    return configs, pins


def gates_baseline(a: dict[str, Any], configs: list[Config], gated: bool) -> str | None:
    """--baseline, checked against the configurations: the value the gates set the others against. Without
    it, a gate that would set the distribution's two libraries against each other beside a library build
    says so, and how to name the baseline."""
    baseline: str | None = a["baseline"]
    if baseline is not None and not gated:
        raise OptionError("--baseline names what a gate sets the configurations against: give --fail-if-slower"
                          + (" or --fail-if-stutters" if "fail_if_stutters" in a else ""))
    if baseline is not None:
        pairing.baseline_axis(configs, baseline)
    elif gated:
        for base, other in pairing.distribution_pairs(configs, baseline)[:1]:
            builds = [c.impl for c in configs if c.library]
            print(f"meshbench: note: the gate sets {other.name} against {base.name}, the distribution's two "
                  f"libraries, as it sets every configuration against the first --impl value ({base.impl}); to "
                  f"gate {builds[0]} against {other.impl}, give --baseline {other.impl}", file=sys.stderr)
    return baseline


def driver_rule(env_variants: list[str]) -> None:
    """The video driver is chosen by --driver alone: a run labelled x11 that draws on the
    dummy driver would be a wrong result, so SDL_VIDEODRIVER set anywhere else is refused."""
    library = [v for v in env_variants if v.split("=", 1)[0] == "LD_LIBRARY_PATH"]
    if library:
        raise OptionError(f"--env {library[0]}: another SDL 1.2 library would run under the label of --impl; give a "
                          "library build as --impl NAME=PATH (a folder holding libSDL-1.2.so.0, or the file), which "
                          "is named by what it is and checked on every run")
    named = [v for v in env_variants if v.split("=", 1)[0] == "SDL_VIDEODRIVER"]
    if named:
        raise OptionError(f"--env {named[0]}: the video driver is chosen by --driver (x11, dummy, wayland); give "
                          f"--driver {named[0].split('=', 1)[1] or 'x11'} instead")
    if os.environ.get("SDL_VIDEODRIVER"):
        raise OptionError(f"SDL_VIDEODRIVER={os.environ['SDL_VIDEODRIVER']} is set in meshbench's environment: the "
                          "video driver is chosen by --driver alone (x11, dummy, wayland); unset it and give --driver")


def program(args: argparse.Namespace) -> Program:
    """The program and its companions, as the layout has them (the tests may point elsewhere)."""
    return Program(LAYOUT.program, args.recorder_library.resolve(), args.picture.resolve(), args.driver_rule.resolve())


def recorded_command() -> list[str]:
    """This command line as result folders record it and reports show it: a store's password left out."""
    return ["meshbench", *command_without_passwords(sys.argv[1:])]


def launcher() -> str:
    """How this meshbench was started, for a line to type again: the command on PATH, the module, or the script."""
    started = sys.argv[0]
    if Path(started).name == "__main__.py":
        return "python3 -m meshbench"
    on_path = shutil.which("meshbench")
    if on_path and os.path.realpath(on_path) == os.path.realpath(started):
        return "meshbench"
    return shlex.quote(started)


def check_built(program: Program, configs: list[Config]) -> None:
    for config in configs:
        problem = program.of(config).check()
        if problem:
            raise NotBuilt(problem)


def default_folder(prefix: str = "") -> Path:
    """A new folder under the default place, named for the time and this process,
    so that sessions started in the same second never share one (its real path, as result_folders gives)."""
    return real_path(LAYOUT.results / f"{prefix}{datetime.now().strftime('%Y%m%d-%H%M%S')}-{os.getpid()}")


def result_folders(args: argparse.Namespace) -> None:
    """--out and --resume resolved once, at the start, to the real folders they name: every later check,
    write, build and lookup goes there, never through the path as given, so that a link re-pointed
    meanwhile (or a relative path read from another folder, as git's worktrees are) sends nothing
    elsewhere; a link that neither the caller nor root owns is refused."""
    for name in ("out", "resume"):
        given = getattr(args, name, None)
        if given is not None:
            setattr(args, name, real_path(given))


@contextmanager
def signals_end_cleanly() -> Iterator[None]:
    """SIGTERM and SIGHUP end a command as Ctrl-C does, every finished run kept."""
    def raise_interrupted(number: int, _frame: Any) -> None:
        # Once: a second signal must not break off the cleanup the first one started.
        for n in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(n, signal.SIG_IGN)
        raise Interrupted(number)
    before = {n: signal.signal(n, raise_interrupted) for n in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for n, handler in before.items():
            signal.signal(n, handler)


def cluster_of(a: dict[str, Any]) -> cluster.Scheduler | None:
    """The Dask scheduler to count on, --cluster or MESHBENCH_CLUSTER, and this client's certificates; None:
    count here."""
    address = a.get("cluster") or os.environ.get(cluster.ENVIRONMENT)
    return cluster.scheduler_of(address, a["cluster_ca"], a["cluster_cert"], a["cluster_key"],
                                bool(a["insecure_cluster"])) if address else None


def count_everywhere(address: cluster.Scheduler | None, configs: list[Config], the_program: Program, window: Window,
                     setup: dict[str, Any], folder: Path, timeout: float, jobs: int,
                     progress: Progress) -> list[dict[str, Any]]:
    """Every configuration counted: here, `jobs` at a time, or on a cluster's workers."""
    if address:
        return cluster.count_all(address, configs, the_program, window, setup, folder, timeout, progress)
    return valgrind.count_all(configs, the_program, window, setup, folder, timeout, jobs, progress)


def waiter(no_wait: bool, at_most: float) -> Callable[[str], bool]:
    """What a session does while other sessions hold its CPUs: says so on its progress line (again
    only when the holders change, but for the time on a terminal) and waits up to `at_most` seconds,
    or, with --no-wait, refuses at once."""
    progress = Progress()
    started, last = time.monotonic(), [""]

    def wait(said: str) -> bool:
        if no_wait:
            return False
        waited = time.monotonic() - started
        if waited >= at_most:
            raise pinning.CpuBusy(f"{said.removeprefix('waiting for ')}: gave up after waiting "
                                  f"{seconds_text(waited)} (--wait-at-most); try again later, or give --pin off")
        if said != last[0] or sys.stderr.isatty():
            progress.show(f"meshbench: {said} for {seconds_text(waited)} of at most {seconds_text(at_most)} "
                 "(--no-wait refuses at once)")
            last[0] = said
        time.sleep(1.0)
        return True
    return wait


def survey_configs(a: dict[str, Any]) -> list[Config]:
    """The implementations, each as a workload runs it: x11 on a fresh Xvfb."""
    configs, _ = configurations({**a, "driver": "x11", "xserver": "xvfb", "env": [], "program": None,
                                 "name": None}, "survey")
    return [workload_config(c) for c in configs]
