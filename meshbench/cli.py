"""The command line: meshbench run | compare | report."""
from __future__ import annotations

import argparse
import json
import sys
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from . import compare as comparing
from . import profiling, recording, reporting
from .configs import DRIVERS, IMPLEMENTATIONS, OptionError, cross, split_list
from .running import Pinning, Program, choose_pinning
from .session import Options, Session, machine_record, progress_printers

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


def percent(text: str) -> float:
    value = float(text.rstrip("%"))
    if not 0 < value < 100:
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage between 0 and 100")
    return value / 100


def duration(text: str) -> float:
    units = {"s": 1, "m": 60, "h": 3600}
    try:
        value = float(text[:-1]) * units[text[-1]] if text and text[-1] in units else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a duration (such as 90, 90s, 20m, 1h)") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give a positive duration")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: give at least 1")
    return value


def frames_option(text: str) -> int:
    value = positive(text)
    if value > 20001:
        raise argparse.ArgumentTypeError(f"{text!r}: a run has at most 20001 frames")
    # Shorter runs end before the like-work window has a figure to give.
    shortest = recording.LIKE_WORK_FROM + recording.MIN_LIKE_WORK_FRAMES
    if value < shortest:
        raise argparse.ArgumentTypeError(f"{text!r}: a run needs at least {shortest} frames (like work starts "
                                         f"at frame {recording.LIKE_WORK_FROM} and takes "
                                         f"{recording.MIN_LIKE_WORK_FRAMES} frames at least)")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="meshbench", description="Repeated, interleaved runs of the mesh demo, "
                                "with figures that carry their uncertainty.")
    sub = p.add_subparsers(dest="command", required=True)

    run = sub.add_parser("run", help="run configurations until their figures are precise enough")
    run.add_argument("--impl", default="classic,compat", help="SDL 1.2 implementations: classic,compat")
    run.add_argument("--driver", default="x11", help="video drivers: x11 (a fresh Xvfb, or DISPLAY), dummy")
    run.add_argument("--env", action="append", default=[], metavar="NAME=VALUE[,VALUE...]",
                     help="an environment variable with the values to try; repeatable")
    run.add_argument("--frames", type=frames_option, help="end each run after N frames, 600 at least (quick looks)")
    run.add_argument("--precision", type=percent, default=0.03, metavar="PCT",
                     help="stop when every 95%% interval is within PCT of its median (default 3)")
    run.add_argument("--min-runs", type=positive, default=6, help="counted runs before the stop rule (default 6)")
    run.add_argument("--max-runs", type=positive, default=30, help="counted runs at most (default 30)")
    run.add_argument("--time-budget", type=duration, default=3600.0, help="stop starting rounds after this (default 1h)")
    run.add_argument("--timeout", type=duration, default=1200.0, help="a run that lasts longer is killed (default 20m)")
    run.add_argument("--no-pin", action="store_true", help="do not pin the program and its X server to two CPUs")
    run.add_argument("--no-warmup", action="store_true", help="count every run (no warm-up run)")
    run.add_argument("--recorder", default="on", metavar="on,off",
                     help="run with the frame recorder, without it, or both (to measure its cost)")
    run.add_argument("--out", type=Path, metavar="DIR", help=f"result folder (default {LAYOUT.results_shown}/<date-time>)")
    run.add_argument("--resume", type=Path, metavar="DIR", help="continue the session in DIR")
    run.add_argument("--program", type=Path, default=LAYOUT.program, help=argparse.SUPPRESS)
    run.add_argument("--recorder-library", type=Path, default=LAYOUT.recorder, help=argparse.SUPPRESS)
    run.add_argument("--picture", type=Path, default=LAYOUT.picture, help=argparse.SUPPRESS)
    run.add_argument("--driver-rule", type=Path, default=LAYOUT.driver_rule, help=argparse.SUPPRESS)

    prof = sub.add_parser("profile", help="where a frame's time goes: one run per configuration under perf")
    prof.add_argument("--impl", default="classic,compat", help="SDL 1.2 implementations: classic,compat")
    prof.add_argument("--driver", default="x11", help="video drivers: x11 (a fresh Xvfb, or DISPLAY), dummy")
    prof.add_argument("--env", action="append", default=[], metavar="NAME=VALUE[,VALUE...]",
                      help="an environment variable with the values to try; repeatable")
    prof.add_argument("--frames", type=frames_option, default=profiling.DEFAULT_FRAMES,
                      help=f"frames per run; frames {profiling.WINDOW_FROM} and on are sampled "
                           f"(default {profiling.DEFAULT_FRAMES})")
    prof.add_argument("--timeout", type=duration, default=1200.0, help="a run that lasts longer is killed")
    prof.add_argument("--out", type=Path, metavar="DIR", help=f"result folder (default {LAYOUT.results_shown}/profile-<date-time>)")
    prof.add_argument("--program", type=Path, default=LAYOUT.program, help=argparse.SUPPRESS)
    prof.add_argument("--recorder-library", type=Path, default=LAYOUT.recorder, help=argparse.SUPPRESS)
    prof.add_argument("--picture", type=Path, default=LAYOUT.picture, help=argparse.SUPPRESS)
    prof.add_argument("--driver-rule", type=Path, default=LAYOUT.driver_rule, help=argparse.SUPPRESS)

    cmp = sub.add_parser("compare", help="compare two result folders")
    cmp.add_argument("old", type=Path)
    cmp.add_argument("new", type=Path)
    cmp.add_argument("--threshold", type=percent, default=0.02, metavar="PCT",
                     help="a change smaller than PCT is no real change (default 2)")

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


def _result_folder(folder: Path) -> Path:
    if not (folder / "meta.json").exists():
        raise OptionError(f"{folder} is not a meshbench result folder (no meta.json)")
    return folder


def command_run(args: argparse.Namespace, fail) -> int:
    program = Program(args.program, args.recorder_library, args.picture, args.driver_rule)
    problem = program.check()
    if problem:
        print(f"meshbench: {problem}", file=sys.stderr)
        return 1
    if args.resume:
        session = Session.resume(_result_folder(args.resume), program)
        pinning = choose_pinning(session.machine.get("pinning", "not pinned") != "not pinned")
    else:
        recorder = [{"on": True, "off": False}[v] for v in split_list(args.recorder, ("on", "off"), "--recorder")]
        if args.frames and False in recorder:
            raise OptionError("--frames needs the recorder to end the runs; drop --recorder off")
        configs = cross(split_list(args.impl, IMPLEMENTATIONS, "--impl"),
                        split_list(args.driver, DRIVERS, "--driver"), args.env, recorder)
        if args.min_runs > args.max_runs:
            raise OptionError("--min-runs is above --max-runs")
        options = Options(configs, args.frames, args.precision, args.min_runs, args.max_runs, args.time_budget,
                          args.timeout, not args.no_pin, not args.no_warmup)
        folder = args.out or LAYOUT.results / datetime.now().strftime("%Y%m%d-%H%M%S")
        if (folder / "meta.json").exists():
            raise OptionError(f"{folder} holds results already: continue them with --resume {folder}")
        writable_folder(folder)
        pinning = choose_pinning(options.pin)
        session = Session.create(folder, options, program, pinning)
    session.progress, session.note = progress_printers()
    session.note(f"meshbench: {len(session.options.configs)} configurations, results in {session.folder}; "
                 f"{session.machine['pinning']}")
    try:
        why = session.run(pinning)
    except KeyboardInterrupt:
        session.write_summary()
        session.note(f"interrupted; what was measured is in {session.folder}; "
                     f"continue with: meshbench run --resume {session.folder}")
        return 130
    session.note(f"done: {why}")
    return finish(session)


def command_profile(args: argparse.Namespace) -> int:
    if args.frames <= profiling.WINDOW_FROM + 100:
        raise OptionError(f"--frames: give more than {profiling.WINDOW_FROM + 100}; "
                          f"frames {profiling.WINDOW_FROM} and on are sampled")
    configs = cross(split_list(args.impl, IMPLEMENTATIONS, "--impl"), split_list(args.driver, DRIVERS, "--driver"),
                    args.env)
    program = Program(args.program.resolve(), args.recorder_library.resolve(), args.picture.resolve(),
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
    folder = writable_folder(args.out or LAYOUT.results / datetime.now().strftime("profile-%Y%m%d-%H%M%S"))
    machine = machine_record(Pinning())
    caption = f"{machine['cpu']} · {machine['cpus']} CPUs · {machine['date'][:10]} · {args.frames} frames a run"
    results = []
    show, note = progress_printers()
    for k, config in enumerate(configs):
        show(f"profile {k + 1}/{len(configs)}: {config.name}")
        result = profiling.profile_config(config, program, args.frames, folder, args.timeout)
        if result.get("fault"):
            note(f"{config.name}: could not profile: {result['fault']}")
        results.append(result)
    note("")
    written = profiling.write(folder, results, machine, caption)
    print(profiling.markdown(results, caption))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return 1 if any(r.get("fault") for r in results) else 0


def finish(session: Session) -> int:
    summary = session.write_summary()
    plots = reporting.plot_all(session.folder, summary, session.options.configs, session.runs, session.caption())
    print(reporting.table(summary))
    print(f"\nresults: {session.folder} (summary.md, summary.json, results.csv, runs/, "
          + ", ".join(p.name for p in plots) + ")", file=sys.stderr)
    for name, fault in summary_faults(summary):
        print(f"meshbench: {name} could not run: {fault}", file=sys.stderr)
    return 1 if session.failures else 0


def summary_faults(summary: dict) -> list[tuple[str, str]]:
    return [(c["name"], c["fault"]) for c in summary["configs"] if c["fault"]]


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)

    def fail(message: str) -> int:
        p.print_usage(sys.stderr)
        print(f"meshbench: {message}", file=sys.stderr)
        return 2
    try:
        if args.command == "run":
            return command_run(args, fail)
        if args.command == "profile":
            return command_profile(args)
        if args.command == "compare":
            result = comparing.compare(_result_folder(args.old), _result_folder(args.new), args.threshold)
            print(comparing.text(result))
            return 1 if result["slower"] else 0
        if args.command == "report":
            session = Session.resume(_result_folder(args.folder))
            return finish(session)
    except OptionError as error:
        return fail(str(error))
    except UnwritableFolder as error:
        print(f"meshbench: {error}", file=sys.stderr)
        return 2
    except (OSError, json.JSONDecodeError) as error:
        print(f"meshbench: {error}", file=sys.stderr)
        return 1
    return 2
