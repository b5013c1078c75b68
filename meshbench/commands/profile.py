"""meshbench profile: where a frame's time goes, one run per configuration under perf."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..errors import COULD_NOT_RUN, PASSED
from ..figures.configs import Config
from ..figures.profiles import FREQUENCY
from ..figures.records import Profile
from ..measure import perf
from ..measure.launch import Program
from ..measure.machine import machine_record, provenance
from ..measure.progress import Progress
from ..report import profiles as profile_report
from ..results import profiles as profile_files
from ..results.folders import PROFILE, claim
from .common import (check_built, configurations, default_folder, program, recorded_command, result_folders,
                     settings, signals_end_cleanly)


def profile(args: argparse.Namespace) -> int:
    result_folders(args)
    a = settings(args, "profile")
    configs, _ = configurations(a, "profile")
    the_program = program(args)
    check_built(the_program, configs)
    perf.check_perf()
    folder = args.out or default_folder("profile-")
    held = claim(folder, PROFILE)
    try:
        return profiled(configs, the_program, folder, a)
    except KeyboardInterrupt:
        held.discard()  # a profile is written at its end: an interrupted one leaves no folder it made
        raise
    finally:
        held.release()


def profiled(configs: list[Config], the_program: Program, folder: Path, a: dict[str, Any]) -> int:
    """Profiles every configuration into a folder this process holds."""
    machine = machine_record("not pinned")
    caption = f"{machine['cpu']} · {machine['cpus']} CPUs · {machine['date'][:10]} · {a['frames']} frames a run"
    results: list[Profile] = []
    progress = Progress()
    with signals_end_cleanly():
        for k, config in enumerate(configs):
            progress.show(f"profile {k + 1}/{len(configs)}: {config.name}")
            result = perf.profile_config(config, the_program, a["frames"], folder, a["timeout"])
            if result.get("fault"):
                progress.note(f"{config.name}: could not profile: {result['fault']}")
            results.append(result)
    progress.note("")
    command = recorded_command()
    origin = provenance(sorted({the_program.of(c).binary for c in configs}))
    written = [profile_files.write(folder, {"machine": machine, "command": command, "provenance": origin,
                                            "frequency_hz": FREQUENCY}, results),
               *profile_report.write(folder, results, caption, command, origin)]
    print(profile_report.markdown(results, caption))
    print(f"results: {', '.join(str(p) for p in written)}", file=sys.stderr)
    return COULD_NOT_RUN if any(r.get("fault") for r in results) else PASSED
