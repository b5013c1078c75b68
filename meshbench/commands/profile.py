"""meshbench profile: where a frame's time goes, one run per configuration under perf; with --workload, of a
real program's measured frames on each --impl, each run on a fresh Xvfb."""
from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ..errors import COULD_NOT_RUN, PASSED, NotBuilt, OptionError
from ..figures.configs import Config
from ..figures.profiles import FREQUENCY
from ..figures.records import Profile
from ..measure import perf
from ..measure.machine import machine_record, provenance
from ..measure.progress import Progress
from ..measure.workloads import profile_workload
from ..report import profile_report
from ..results import profile_files
from ..results import workload_files
from ..results.folders import PROFILE, claim
from .common import (check_built, configurations, default_folder, given, program, recorded_command,
                     result_folders, settings, signals_end_cleanly, survey_configs)

# What a workload decides itself: its program and frames, its driver and server.
NOT_WITH_A_WORKLOAD = ("program", "name", "driver", "xserver", "env", "pin", "no_pin", "frames")


@dataclass(frozen=True)
class Profiled:
    """What is profiled: the configurations and how one is run, the words for its frames, and the binaries."""
    configs: list[Config]
    one: Callable[[Config, Path], Profile]  # a configuration's run, into the folder
    frames: str  # the caption's words for the frames of a run
    sampled: str  # the report's words for the frames sampled
    binaries: list[Path]


def profile(args: argparse.Namespace) -> int:
    result_folders(args)
    a = settings(args, "profile")
    what = of_workload(args, a) if a["workload"] is not None else of_the_demo(args, a)
    perf.check_perf()
    folder = args.out or default_folder("profile-")
    held = claim(folder, PROFILE)
    try:
        return profiled(what, folder)
    except KeyboardInterrupt:
        held.discard()  # a profile is written at its end: an interrupted one leaves no folder it made
        raise
    finally:
        held.release()


def of_the_demo(args: argparse.Namespace, a: dict[str, Any]) -> Profiled:
    configs, _ = configurations(a, "profile")
    the_program = program(args)
    check_built(the_program, configs)
    return Profiled(configs, lambda c, folder: perf.profile_config(c, the_program, a["frames"], folder, a["timeout"]),
                    f"{a['frames']} frames a run", profile_report.SAMPLED,
                    sorted({the_program.of(c).binary for c in configs}))


def of_workload(args: argparse.Namespace, a: dict[str, Any]) -> Profiled:
    clash = [k for k in NOT_WITH_A_WORKLOAD if k in given(args, "profile")]
    if clash:
        raise OptionError(f"--workload: the workload names its own program and frames, and runs on a fresh Xvfb: "
                          f"drop --{clash[0].replace('_', '-')}")
    workload = workload_files.load(Path(a["workload"]))
    configs = survey_configs(a)
    the_program = program(args)
    if the_program.recorder is None or not the_program.recorder.exists():
        raise NotBuilt(f"no frame recorder at {the_program.recorder} (build it: bash scripts/build.sh)")
    return Profiled(configs, lambda c, _: profile_workload(workload, c, the_program, a["timeout"]),
                    f"{workload.name} frames {workload.skip}-{workload.last_frame}",
                    f"the workload's measured frames, {workload.skip} to {workload.last_frame - 1} (the last one, "
                    "whose screen is kept, left out)", [Path(workload.command[0])])


def profiled(what: Profiled, folder: Path) -> int:
    """Profiles every configuration into a folder this process holds."""
    machine = machine_record("not pinned")
    caption = f"{machine['cpu']} · {machine['cpus']} CPUs · {machine['date'][:10]} · {what.frames}"
    results: list[Profile] = []
    progress = Progress()
    with signals_end_cleanly():
        for k, config in enumerate(what.configs):
            progress.show(f"profile {k + 1}/{len(what.configs)}: {config.name}")
            result = what.one(config, folder)
            if result.get("fault"):
                progress.note(f"{config.name}: could not profile: {result['fault']}")
            results.append(result)
    progress.note("")
    command = recorded_command()
    origin = provenance(what.binaries)
    written = [profile_files.write(folder, {"machine": machine, "command": command, "provenance": origin,
                                            "frequency_hz": FREQUENCY}, results),
               *profile_report.write(folder, results, caption, command, origin, what.sampled)]
    print(profile_report.markdown(results, caption, what.sampled))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return COULD_NOT_RUN if any(r.get("fault") for r in results) else PASSED
