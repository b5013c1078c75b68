"""The command line: meshbench run | compare | report | profile | count.

Exit statuses: 0 all went well (compare: nothing slower); 1 a configuration
could not run, or a figure got slower (compare, run --fail-if-slower); 2 a bad
option, folders that cannot be compared or read, or no valgrind for count;
128 + N on signal N (130 for Ctrl-C), with every finished run kept."""
from __future__ import annotations

import argparse
import math
import os
import signal
import sys
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any, Iterator

from . import compare as comparing
from . import counting, estimates, pinning, profiling, recording, reporting
from .configs import DRIVERS, IMPLEMENTATIONS, XSERVERS, OptionError, cross, split_list
from .resultfiles import BadResults
from .running import Program
from .session import Options, Session, machine_record, progress_printers, provenance

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Layout:
    """Where the program and its companions are: the build of a source tree, or
    the installed layout (lib/meshdemo beside share/meshdemo/meshbench)."""
    program: Path
    recorder: Path
    picture: Path
    driver_rule: Path
    results: Path  # the default result folder's parent
    results_shown: str  # the same, as --help names it


def _layout() -> Layout:
    source = HERE.parent
    if (source / "CMakeLists.txt").exists():
        build = source / "build"
        return Layout(build / "meshdemo", build / "recorder" / "libmeshdemo_recorder.so", source / "assets" / "test.png",
                      build / "launcher" / "video-driver", source / "out" / "meshbench", "out/meshbench")
    private = HERE.parents[2] / "lib" / "meshdemo"
    return Layout(private / "meshdemo", private / "libmeshdemo_recorder.so", HERE.parent / "test.png",
                  private / "video-driver", Path.cwd() / "meshbench-results", "./meshbench-results")


LAYOUT = _layout()


def percent(text: str, zero_allowed: bool = False) -> float:
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage") from None
    if not (0 <= value if zero_allowed else 0 < value) or not value < 100:
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage between 0 and 100")
    return value / 100


def allowance(text: str) -> float:
    """A percentage that may be 0: no allowance at all."""
    return percent(text, zero_allowed=True)


def duration(text: str) -> float:
    units = {"s": 1, "m": 60, "h": 3600}
    try:
        value = float(text[:-1]) * units[text[-1]] if text and text[-1] in units else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a duration (such as 90, 90s, 20m, 1h)") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give a positive duration (such as 90, 90s, 20m, 1h)")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: give at least 1")
    return value


# Shorter runs end before the like-work window has a figure to give.
SHORTEST_RUN = recording.LIKE_WORK_FROM + recording.MIN_LIKE_WORK_FRAMES


def frames_option(text: str) -> int:
    value = positive(text)
    if value > recording.FULL_RUN_FRAMES:
        raise argparse.ArgumentTypeError(f"{text!r}: a run has at most {recording.FULL_RUN_FRAMES} frames")
    if value < SHORTEST_RUN:
        raise argparse.ArgumentTypeError(f"{text!r}: a run needs at least {SHORTEST_RUN} frames (like work starts "
                                         f"at frame {recording.LIKE_WORK_FROM} and takes "
                                         f"{recording.MIN_LIKE_WORK_FRAMES} frames at least)")
    return value


# run's defaults, applied after parsing so that a resumed session knows which
# options were given.
RUN_DEFAULTS: dict[str, Any] = {
    "impl": "classic,compat", "driver": "x11", "env": [], "frames": None, "precision": 0.03, "min_runs": 6,
    "max_runs": 30, "time_budget": 3600.0, "timeout": 1200.0, "pin": pinning.pin_text(pinning.DEFAULT_PIN),
    "no_pin": False, "no_warmup": False, "recorder": "on", "program": None, "xserver": None,
}
# The time one run takes at least, to refuse a --time-budget that cannot hold
# one: a 600-frame run of the fastest configuration, with its start and end.
SHORTEST_RUN_SECONDS = 2.0


def add_layout_options(p: argparse.ArgumentParser) -> None:
    """Where the recorder, the picture and the driver rule are: for the tests, not shown."""
    p.add_argument("--recorder-library", type=Path, default=LAYOUT.recorder, help=argparse.SUPPRESS)
    p.add_argument("--picture", type=Path, default=LAYOUT.picture, help=argparse.SUPPRESS)
    p.add_argument("--driver-rule", type=Path, default=LAYOUT.driver_rule, help=argparse.SUPPRESS)


def add_config_options(p: argparse.ArgumentParser, *, defaults: bool) -> None:
    """What to run, the same for run and profile."""
    d = RUN_DEFAULTS if defaults else {k: None for k in RUN_DEFAULTS}
    p.add_argument("--impl", default=d["impl"], help="SDL 1.2 implementations: classic,compat (default both)")
    p.add_argument("--driver", default=d["driver"], help="video drivers: x11 (a fresh Xvfb, or DISPLAY), dummy")
    p.add_argument("--env", action="append", default=None, metavar="NAME=VALUE[,VALUE...]",
                   help="an environment variable with the values to try; repeatable")
    p.add_argument("--program", default=None, metavar="PATH[,PATH...]",
                   help="the programs to run, an axis like the others: for instance the builds before and after a "
                        f"change (default {LAYOUT.program})")
    p.add_argument("--no-pin", action="store_true", default=None, help="the same as --pin off")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="meshbench", description="Repeated, interleaved runs of the mesh demo, "
                                "with figures that carry their uncertainty.", epilog=__doc__.split("\n\n", 1)[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)

    run = sub.add_parser("run", help="run configurations until their figures are precise enough")
    add_config_options(run, defaults=False)
    run.add_argument("--frames", type=frames_option,
                     help=f"end each run after N frames, {SHORTEST_RUN} at least (quick looks)")
    run.add_argument("--precision", type=percent, metavar="PCT",
                     help="stop when every 95%% interval is within PCT of its median (default 3)")
    run.add_argument("--min-runs", type=positive, help="counted runs before the stop rule (default 6)")
    run.add_argument("--max-runs", type=positive, help="counted runs at most (default 30)")
    run.add_argument("--time-budget", type=duration, help="stop starting rounds after this (default 1h)")
    run.add_argument("--timeout", type=duration, help="a run that lasts longer is killed (default 20m)")
    run.add_argument("--pin", metavar="N[,N...|off]",
                     help="CPUs for the program, a list to compare (for instance 1,4,off); the X server gets a CPU "
                          f"of its own; no two sessions share a CPU (default {pinning.pin_text(pinning.DEFAULT_PIN)})")
    run.add_argument("--xserver", metavar="xvfb,xorg",
                     help="the X servers of the x11 runs, an axis like the others: a fresh Xvfb, or a fresh Xorg "
                          "with its dummy video driver, where full screen can switch the screen's mode (default: "
                          "DISPLAY, or a fresh Xvfb when there is none)")
    run.add_argument("--no-warmup", action="store_true", default=None, help="count every run (no warm-up run)")
    run.add_argument("--recorder", metavar="on,off",
                     help="run with the frame recorder, without it, or both (to measure its cost)")
    run.add_argument("--fail-if-slower", type=percent, metavar="PCT",
                     help="exit with status 1 when a configuration is slower than the first value of its axis "
                          "(the first --program, --impl, ...) by more than PCT, beyond its paired interval")
    run.add_argument("--out", type=Path, metavar="DIR", help=f"result folder (default {LAYOUT.results_shown}/<date-time>)")
    run.add_argument("--dry-run", action="store_true",
                     help="list the configurations, the runs at most and an estimate of the time, and run nothing")
    run.add_argument("--resume", type=Path, metavar="DIR",
                     help="continue the session in DIR; only --max-runs, --min-runs, --time-budget and --precision "
                          "may change")
    add_layout_options(run)

    prof = sub.add_parser("profile", help="where a frame's time goes: one run per configuration under perf, "
                                          "not pinned")
    add_config_options(prof, defaults=True)
    prof.add_argument("--frames", type=frames_option, default=profiling.DEFAULT_FRAMES,
                      help=f"frames per run, {SHORTEST_RUN} at least; frames {profiling.WINDOW_FROM} and on are "
                           f"sampled (default {profiling.DEFAULT_FRAMES})")
    prof.add_argument("--timeout", type=duration, default=1200.0, help="a run that lasts longer is killed")
    prof.add_argument("--out", type=Path, metavar="DIR",
                      help=f"result folder (default {LAYOUT.results_shown}/profile-<date-time>)")
    add_layout_options(prof)

    cnt = sub.add_parser("count", help="work that does not drift: instructions per frame under valgrind's "
                                       "callgrind, the program and its X server, one run per configuration")
    add_config_options(cnt, defaults=True)
    cnt.add_argument("--window", type=count_window, default=counting.Window.parse(counting.DEFAULT_WINDOW),
                     metavar="FIRST-LAST", help="the frames counted in every mode, from the mode's first frame "
                                                f"(default {counting.DEFAULT_WINDOW})")
    cnt.add_argument("--cache-sim", action="store_true",
                     help="add valgrind's cache simulation: L1 and last-level misses and estimated cycles "
                          "(slower)")
    cnt.add_argument("--jobs", type=positive, metavar="N",
                     help="configurations counted at once (default: all, up to half the CPUs); a count does not "
                          "depend on what runs beside it")
    cnt.add_argument("--dry-run", action="store_true",
                     help="list the configurations and an estimate of the time, and count nothing")
    cnt.add_argument("--timeout", type=duration, default=counting.DEFAULT_TIMEOUT,
                     help="a counted run that lasts longer is killed (default 3h)")
    cnt.add_argument("--out", type=Path, metavar="DIR",
                     help=f"result folder (default {LAYOUT.results_shown}/count-<date-time>)")
    add_layout_options(cnt)

    cmp = sub.add_parser("compare", help="compare two result folders, of runs or of counts (exit 0 nothing "
                                         "slower, 1 slower, 2 cannot compare)")
    cmp.add_argument("old", type=Path)
    cmp.add_argument("new", type=Path)
    cmp.add_argument("--threshold", type=percent, default=None, metavar="PCT",
                     help="a change smaller than PCT is no real change (default 2 for runs, "
                          f"{100 * counting.DEFAULT_THRESHOLD:g} for counts)")
    cmp.add_argument("--html", type=Path, metavar="FILE", help="also write the comparison as a self-contained "
                                                                "HTML page")
    cmp.add_argument("--drift", type=allowance, default=comparing.DEFAULT_DRIFT, metavar="PCT",
                     help="how far this machine drifts between sessions: a change counts only when its interval "
                          f"lies beyond it (default {100 * comparing.DEFAULT_DRIFT:g})")

    rep = sub.add_parser("report", help="print a result folder's table and draw its plots again")
    rep.add_argument("folder", type=Path)
    return p


class UnwritableFolder(Exception):
    """A result folder that cannot be created or written: one line, status 2."""


def writable_folder(folder: Path) -> Path:
    try:
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / ".meshbench-write-test"
        probe.write_text("")
        probe.unlink()
    except OSError as error:
        raise UnwritableFolder(f"cannot write the result folder {folder}: {error.strerror or error}; "
                               "choose another with --out DIR") from None
    return folder


def default_folder(prefix: str = "") -> Path:
    """A new folder under the default place, named for the time and this process,
    so that sessions started in the same second never share one."""
    return LAYOUT.results / f"{prefix}{datetime.now().strftime('%Y%m%d-%H%M%S')}-{os.getpid()}"


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, ended as Ctrl-C is: every finished run kept."""

    def __init__(self, number: int):
        super().__init__(number)
        self.number = number


@contextmanager
def signals_end_cleanly() -> Iterator[None]:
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


def given_options(args: argparse.Namespace) -> dict[str, Any]:
    return {k: getattr(args, k) for k in RUN_DEFAULTS if getattr(args, k, None) is not None}


def options_from_args(args: argparse.Namespace) -> tuple[Options, list[int | None]]:
    a = {**RUN_DEFAULTS, **given_options(args)}
    recorder = [{"on": True, "off": False}[v] for v in split_list(a["recorder"], ("on", "off"), "--recorder")]
    if a["frames"] and False in recorder:
        raise OptionError("--frames needs the recorder to end the runs; drop --recorder off")
    try:
        pins = [pinning.OFF] if a["no_pin"] else pinning.parse_pins(a["pin"])
    except ValueError as error:
        raise OptionError(str(error)) from None
    programs = [str(Path(p).resolve()) for p in a["program"].split(",") if p] if a["program"] else None
    if programs is not None and len(set(programs)) < len(programs):
        raise OptionError("--program: the same program is given twice")
    drivers = split_list(a["driver"], DRIVERS, "--driver")
    xservers = split_list(a["xserver"], XSERVERS, "--xserver") if a["xserver"] is not None else None
    if xservers and "x11" not in drivers:
        raise OptionError("--xserver: the X servers are for the x11 driver; add --driver x11")
    configs = cross(split_list(a["impl"], IMPLEMENTATIONS, "--impl"), drivers, a["env"], recorder, pins, programs,
                    xservers)
    if a["min_runs"] > a["max_runs"]:
        raise OptionError("--min-runs is above --max-runs")
    if a["time_budget"] < SHORTEST_RUN_SECONDS:
        raise OptionError(f"--time-budget {a['time_budget']:g} s is shorter than one run "
                          f"({SHORTEST_RUN_SECONDS:g} s at least)")
    options = Options(configs, a["frames"], a["precision"], a["min_runs"], a["max_runs"], a["time_budget"],
                      a["timeout"], not a["no_warmup"])
    return options, pins


EXTENDING = ("max_runs", "min_runs", "time_budget", "precision")


def resumed_options(session: Session, args: argparse.Namespace) -> None:
    """A resumed session takes the options that only extend it; one given that
    would change what it measures is refused by name."""
    given = given_options(args)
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
    if o.min_runs > o.max_runs:
        raise OptionError("--min-runs is above --max-runs")


def command_run(args: argparse.Namespace) -> int:
    program = Program(LAYOUT.program, args.recorder_library, args.picture, args.driver_rule)
    locks = pinning.CpuLocks()
    command = ["meshbench", *sys.argv[1:]]
    if args.resume and args.dry_run:
        raise OptionError("--dry-run plans a new session; drop --resume")
    if args.resume:
        session = Session.resume(args.resume, program, writing=True)
        resumed_options(session, args)
        session.check_binaries_unchanged()
        pins = list(dict.fromkeys(c.pin for c in session.options.configs))
    else:
        options, pins = options_from_args(args)
        if args.dry_run:
            print("\n".join(estimates.run_plan(options.configs, options.frames, options.min_runs, options.max_runs,
                                                options.warmup, options.time_budget, LAYOUT.results)))
            return 0
        folder = args.out or default_folder()
        if (folder / "meta.json").exists():
            raise OptionError(f"{folder} holds results already: continue them with --resume {folder}")
        writable_folder(folder)
        session = None
    for config in session.options.configs if session else options.configs:
        problem = program.of(config).check()
        if problem:
            print(f"meshbench: {problem}", file=sys.stderr)
            return 1
    plan = pinning.plan(pins, locks)
    if session is None:
        session = Session.create(folder, options, program, plan, command, {**RUN_DEFAULTS, **given_options(args)})
    session.progress, session.note = progress_printers()
    session.note(f"meshbench: {reporting.count_text(len(session.options.configs), 'configuration')}, results in "
                 f"{session.folder}; {session.machine['pinning']}")
    if plan.shortfall:
        session.note(f"meshbench: {plan.shortfall}")
    try:
        with signals_end_cleanly():
            why = session.run(plan)
    except KeyboardInterrupt as stop:
        session.write_summary()
        session.note(f"interrupted; what was measured is in {session.folder}; "
                     f"continue with: meshbench run --resume {session.folder}")
        return 128 + stop.number if isinstance(stop, Interrupted) else 130
    session.note(f"done: {why}")
    status = finish(session)
    if args.fail_if_slower is not None:
        slower = reporting.slower_than_first(session.summary(), args.fail_if_slower)
        for line in slower:
            print(f"meshbench: slower: {line}", file=sys.stderr)
        if slower:
            return 1
        print(f"meshbench: nothing slower than the first value of its axis by more than "
              f"{100 * args.fail_if_slower:g} %", file=sys.stderr)
    return status


def command_profile(args: argparse.Namespace) -> int:
    configs = cross(split_list(args.impl, IMPLEMENTATIONS, "--impl"), split_list(args.driver, DRIVERS, "--driver"),
                    args.env or [])
    binary = Path(args.program) if args.program else LAYOUT.program
    if args.program and "," in args.program:
        raise OptionError("--program: profile runs one program")
    program = Program(binary.resolve(), args.recorder_library.resolve(), args.picture.resolve(),
                      args.driver_rule.resolve())
    problem = program.check()
    if problem:
        print(f"meshbench: {problem}", file=sys.stderr)
        return 1
    try:
        profiling.check_perf()
    except profiling.ProfileUnavailable as why:
        print(f"meshbench: {why}", file=sys.stderr)
        return 2
    folder = writable_folder(args.out or default_folder("profile-"))
    machine = machine_record("not pinned")
    caption = f"{machine['cpu']} · {machine['cpus']} CPUs · {machine['date'][:10]} · {args.frames} frames a run"
    results = []
    show, note = progress_printers()
    with signals_end_cleanly():
        for k, config in enumerate(configs):
            show(f"profile {k + 1}/{len(configs)}: {config.name}")
            result = profiling.profile_config(config, program, args.frames, folder, args.timeout)
            if result.get("fault"):
                note(f"{config.name}: could not profile: {result['fault']}")
            results.append(result)
    note("")
    written = profiling.write(folder, results, machine, caption, ["meshbench", *sys.argv[1:]],
                              provenance([program.binary]))
    print(profiling.markdown(results, caption))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return 1 if any(r.get("fault") for r in results) else 0


def count_window(text: str) -> counting.Window:
    try:
        return counting.Window.parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix(f"--window {text!r}: ")) from None


def command_count(args: argparse.Namespace) -> int:
    programs = [str(Path(p).resolve()) for p in args.program.split(",") if p] if args.program else None
    configs = cross(split_list(args.impl, IMPLEMENTATIONS, "--impl"), split_list(args.driver, DRIVERS, "--driver"),
                    args.env or [], [True], [pinning.OFF], programs)
    program = Program(LAYOUT.program, args.recorder_library.resolve(), args.picture.resolve(),
                      args.driver_rule.resolve())
    for config in configs:
        problem = program.of(config).check()
        if problem:
            print(f"meshbench: {problem}", file=sys.stderr)
            return 1
    jobs = args.jobs or max(1, min(len(configs), (os.cpu_count() or 2) // 2))
    if args.dry_run:
        print("\n".join(estimates.count_plan(configs, jobs, args.cache_sim)))
        return 0
    try:
        valgrind = counting.valgrind_version()
    except counting.CountUnavailable as why:
        print(f"meshbench: {why}", file=sys.stderr)
        return 2
    folder = writable_folder(args.out or default_folder("count-"))
    if counting.is_count_folder(folder):
        raise OptionError(f"{folder} holds counts already: choose another with --out DIR")
    meta = {"command": ["meshbench", *sys.argv[1:]], "machine": machine_record("not pinned (counts do not "
                                                                               "depend on the CPU)"),
            "provenance": provenance(sorted({program.of(c).binary for c in configs})),
            "valgrind": valgrind, "window": [args.window.first, args.window.last], "window_text": args.window.text,
            "cache_sim": args.cache_sim}
    results: list[dict[str, Any]] = []
    show, note = progress_printers()
    note(f"meshbench count: {reporting.count_text(len(configs), 'configuration')} under {valgrind}, "
         f"{args.window.text}, {jobs} at a time, results in {folder}")

    def keep(so_far: list[dict[str, Any]]) -> None:
        results[:] = so_far
        counting.write(folder, meta, results)
    try:
        with signals_end_cleanly():
            counting.count_all(configs, program, args.window, args.cache_sim, folder, args.timeout, jobs, show,
                               note, keep, every=1.0 if sys.stderr.isatty() else 30.0)
    except KeyboardInterrupt as stop:
        counting.write(folder, meta, results)
        note(f"interrupted; what was counted is in {folder}")
        return 128 + stop.number if isinstance(stop, Interrupted) else 130
    note("")
    written = counting.write(folder, meta, results)
    print(counting.table({"format": counting.FORMAT, **meta, "results": results}))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return 1 if any(r["fault"] for r in results) else 0


def report_counts(folder: Path) -> int:
    data = counting.load(folder)
    meta = {k: v for k, v in data.items() if k not in ("format", "results")}
    written = counting.write(folder, meta, data["results"])
    print(counting.table(data))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return 1 if any(r.get("fault") for r in data["results"]) else 0


def command_compare(args: argparse.Namespace) -> int:
    kinds = [counting.is_count_folder(f) for f in (args.old, args.new)]
    if kinds[0] != kinds[1]:
        counts, runs = (args.old, args.new) if kinds[0] else (args.new, args.old)
        raise comparing.CannotCompare(f"{counts} holds counts of work and {runs} timed runs: compare counts with "
                                      "counts and runs with runs")
    if kinds[0]:
        old_counts, new_counts = counting.load(args.old), counting.load(args.new)
        threshold = counting.DEFAULT_THRESHOLD if args.threshold is None else args.threshold
        result = counting.compare(old_counts, new_counts, args.old, args.new, threshold)
        differences = counting.differences(old_counts, new_counts)
        text, write_html = counting.compare_text(result), counting.write_compare_html
    else:
        old, new = Session.resume(args.old), Session.resume(args.new)
        threshold = comparing.DEFAULT_THRESHOLD if args.threshold is None else args.threshold
        result = comparing.compare(old, new, threshold, args.drift)
        differences = comparing.differences(old, new)
        text, write_html = comparing.text(result), comparing.write_html
    if differences:
        print("The two sides differ in:\n" + "\n".join(f"  {d}" for d in differences) + "\n")
    print(text)
    if args.html:
        write_html(args.html, result, differences, args.old, args.new)
    return 1 if result["slower"] else 0


def finish(session: Session) -> int:
    summary = session.write_summary()
    plots = reporting.plot_all(session.folder, summary, session.options.configs, session.runs, session.caption(),
                               session.machine)
    report = reporting.write_html(session.folder, summary, session.machine, session.meta, plots)
    print(reporting.table(summary))
    print(f"\nresults: {session.folder} ({report.name}, summary.md, summary.json, results.csv, runs/, "
          + ", ".join(p.name for p in plots) + ")", file=sys.stderr)
    for c in summary["configs"]:
        if c["fault"]:
            print(f"meshbench: {c['name']} could not run: {c['fault']}", file=sys.stderr)
    return 1 if session.failures else 0


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    try:
        if args.command == "run":
            return command_run(args)
        if args.command == "profile":
            return command_profile(args)
        if args.command == "compare":
            return command_compare(args)
        if args.command == "count":
            return command_count(args)
        if args.command == "report":
            if counting.is_count_folder(args.folder):
                return report_counts(args.folder)
            return finish(Session.resume(args.folder))
    except OptionError as error:
        p.print_usage(sys.stderr)
        print(f"meshbench: {error}", file=sys.stderr)
        return 2
    except (UnwritableFolder, BadResults, comparing.CannotCompare) as error:
        print(f"meshbench: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"meshbench: {error.filename or ''}{': ' if error.filename else ''}{error.strerror or error}",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt as stop:  # a profile: its runs, X server and perf are ended already
        print("\nmeshbench: interrupted", file=sys.stderr)
        return 128 + stop.number if isinstance(stop, Interrupted) else 130
    return 2
