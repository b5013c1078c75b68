"""meshbench count: work that does not drift, instructions per frame under callgrind."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any

from ..errors import PASSED, SIGNALLED, OptionError, interrupted_status
from .. import options as table
from ..figures.counting_setup import CPU_FEATURES, counting_setup
from ..figures.counts import Window
from ..measure.launch import Program
from ..measure import estimates, libraries, valgrind
from ..measure.machine import machine_record, provenance
from ..measure.progress import progress_printers
from ..report import outputs
from ..report.words import count_text
from ..results.folders import COUNT, claim
from . import history
from .common import check_built, configurations, default_folder, program, settings, signals_end_cleanly
from .outcome import show_counts


def count(args: argparse.Namespace) -> int:
    a = settings(args, "count")
    configs, _ = configurations(a, "count")
    if a["cpu_features"] not in CPU_FEATURES:
        raise OptionError(f"--cpu-features: {a['cpu_features']!r} is not one of {', '.join(CPU_FEATURES)}")
    if a["fail_if_slower"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-slower compares configurations: give two values of a setting, such as "
                          "--program OLD,NEW")
    the_program = program(args)
    check_built(the_program, configs)
    jobs = a["jobs"] or max(1, min(len(configs), (os.cpu_count() or 2) // 2))
    window = a["window"] if a["modes"] is None else a["window"].only(table.counted_modes(a["modes"]))
    if a["dry_run"]:
        print("\n".join(estimates.count_plan(configs, jobs, a["cache_sim"], window.run_frames(), a["cpu_features"])))
        return PASSED
    version = valgrind.valgrind_version()  # refused before anything is written
    keep_in = history.check_where(a)
    folder = args.out or default_folder("count-")
    held = claim(folder, COUNT)
    try:
        status = counted(configs, the_program, window, jobs, folder, a, version)
        if status < SIGNALLED:  # a count that ended, not one interrupted
            history.add_after(keep_in, folder)
        return status
    except KeyboardInterrupt:
        held.discard()  # interrupted before anything was counted: the folder made for it goes
        raise
    finally:
        held.release()


def counted(configs: list, the_program: Program, window: Window, jobs: int, folder: Path, a: dict[str, Any],
            version: str) -> int:
    """Counts every configuration into a folder this process holds, under this valgrind."""
    meta = {"command": ["meshbench", *sys.argv[1:]], "machine": machine_record("not pinned (counts do not "
                                                                               "depend on the CPU)"),
            "provenance": provenance(sorted({the_program.of(c).binary for c in configs})),
            "valgrind": version, "setup": counting_setup(a["cpu_features"], a["cache_sim"]),
            "window": [window.first, window.last], "window_text": window.text, "cache_sim": a["cache_sim"]}
    if libraries.builds_record(configs):
        meta["library_builds"] = libraries.builds_record(configs)
    if window.modes:
        meta["modes"] = list(window.modes)
    meta = gated(meta, a)
    results: list[dict[str, Any]] = []
    show, note = progress_printers()
    note(f"meshbench count: {count_text(len(configs), 'configuration')} under {version}, "
         f"{window.text}, {jobs} at a time, results in {folder}")

    def keep(so_far: list[dict[str, Any]]) -> None:
        results[:] = so_far
        outputs.count_files_of(folder, meta, results)
    try:
        with signals_end_cleanly():
            valgrind.count_all(configs, the_program, window, meta["setup"], folder, a["timeout"], jobs, show,
                               note, keep, every=1.0 if sys.stderr.isatty() else 30.0)
    except KeyboardInterrupt as stop:
        outputs.count_files_of(folder, meta, results)
        note(f"interrupted; what was counted is in {folder}")
        return interrupted_status(stop)
    note("")
    return show_counts(outputs.count_files_of(folder, meta, results))


def gated(meta: dict[str, Any], a: dict[str, Any]) -> dict[str, Any]:
    """The count's record carries its gate's threshold, so that report decides again alike."""
    return {**meta, "gate": {"threshold_pct": 100 * a["fail_if_slower"]}} if a["fail_if_slower"] is not None else meta
