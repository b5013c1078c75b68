"""meshbench count: work that does not drift, instructions per frame under callgrind."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any

from ..errors import PASSED, SIGNALLED, OptionError, Unreachable, interrupted_status
from ..figures.counting_setup import counting_setup
from ..figures.counts import Window
from ..measure.launch import Program
from ..measure import estimates, libraries, valgrind
from ..measure.machine import machine_record, provenance
from ..measure.progress import progress_printers
from ..report import outputs
from ..report.words import count_text
from ..measure import cluster
from ..results import counts as count_files
from ..results.files import FolderLock
from ..results.folders import COUNT, claim, kind_of, own_folder
from . import history
from .common import (check_built, cluster_of, configurations, count_everywhere, default_folder, program,
                     recorded_command, result_folders, settings, signals_end_cleanly)
from .outcome import show_counts


def count(args: argparse.Namespace) -> int:
    result_folders(args)
    a = settings(args, "count")
    configs, _ = configurations(a, "count")
    if a["fail_if_slower"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-slower compares configurations: give two values of a setting, such as "
                          "--program OLD,NEW")
    the_program = program(args)
    check_built(the_program, configs)
    jobs = a["jobs"] or max(1, min(len(configs), (os.cpu_count() or 2) // 2))
    window = a["window"] if a["modes"] is None else a["window"].only(a["modes"])
    if a["dry_run"]:
        print("\n".join(estimates.count_plan(configs, jobs, a["cache_sim"], window.run_frames(), a["cpu_features"])))
        return PASSED
    version = valgrind.valgrind_version()  # refused before anything is written
    keep_in = history.check_where(a)
    scheduler = cluster_of(a)
    if scheduler:
        cluster.check(scheduler)
    if args.resume:
        if args.out:
            raise OptionError("--resume DIR is the folder to go on in: drop --out")
        folder = args.resume
        held = resumed_folder(folder)
        kept = kept_counts(folder, configs, version, counting_setup(a["cpu_features"], a["cache_sim"]), window)
    else:
        folder = args.out or default_folder("count-")
        held = claim(folder, COUNT, f"continue it with --resume {folder}")
        kept = []
    try:
        status = counted(configs, the_program, window, jobs, folder, a, version, kept, scheduler)
        if status < SIGNALLED:  # a count that ended, not one interrupted
            history.add_after(keep_in, folder)
        return status
    except KeyboardInterrupt:
        held.discard()  # interrupted before anything was counted: the folder made for it goes
        raise
    finally:
        held.release()


def resumed_folder(folder: Path) -> FolderLock:
    """An interrupted count's folder, the caller's alone, locked for this process."""
    if kind_of(folder) != COUNT:
        raise OptionError(f"--resume {folder}: no count there to go on with")
    own_folder(folder)
    lock = FolderLock(folder)
    lock.take()
    return lock


def kept_counts(folder: Path, configs: list, version: str, setup: dict[str, Any], window: Window) -> list:
    """What an interrupted count finished, when it was counted as these settings count: under the same
    valgrind, setup and window, and of configurations these settings count too."""
    data = count_files.load(folder)
    for what, theirs, ours in (("valgrind", data["valgrind"], version), ("setup", data.get("setup"), setup),
                               ("window", data["window"], [window.first, window.last]),
                               ("modes", data.get("modes"), list(window.modes) if window.modes else None)):
        if theirs != ours:
            raise OptionError(f"--resume {folder}: its count has another {what} ({theirs}, here {ours}): give the "
                              "settings it was started with")
    names = {c.name for c in configs}
    strangers = [r["config"] for r in data["results"] if r["config"] not in names]
    if strangers:
        raise OptionError(f"--resume {folder}: it counted {', '.join(strangers)}, which these settings do not: "
                          "give the settings it was started with")
    return [r for r in data["results"] if not r["fault"] and len(r["modes"]) == len(window.counted_modes)]


def counted(configs: list, the_program: Program, window: Window, jobs: int, folder: Path, a: dict[str, Any],
            version: str, kept: list, scheduler: cluster.Scheduler | None) -> int:
    """Counts every configuration into a folder this process holds, under this valgrind, here or on a cluster;
    `kept`: what an interrupted count of the same settings finished, not counted again."""
    meta = {"command": recorded_command(), "machine": machine_record("not pinned (counts do not "
                                                                               "depend on the CPU)"),
            "provenance": provenance(sorted({the_program.of(c).binary for c in configs})),
            "valgrind": version, "setup": counting_setup(a["cpu_features"], a["cache_sim"]),
            "window": [window.first, window.last], "window_text": window.text, "cache_sim": a["cache_sim"]}
    if libraries.builds_record(configs):
        meta["library_builds"] = libraries.builds_record(configs)
    if window.modes:
        meta["modes"] = list(window.modes)
    meta = gated(meta, a)
    done = {r["config"] for r in kept}
    left = [c for c in configs if c.name not in done]
    order = [c.name for c in configs]
    results: list[dict[str, Any]] = list(kept)
    show, note = progress_printers()
    where = f"on the workers of {scheduler.address}" if scheduler else f"{jobs} at a time"
    note(f"meshbench count: {count_text(len(left), 'configuration')} under {version}, {window.text}, {where}, "
         f"results in {folder}" + (f" ({count_text(len(kept), 'configuration')} counted before, kept)" if kept
                                   else ""))

    def keep(so_far: list[dict[str, Any]]) -> None:
        results[:] = sorted(kept + so_far, key=lambda r: order.index(r["config"]))
        outputs.count_files_of(folder, meta, results)
    try:
        with signals_end_cleanly():
            count_everywhere(scheduler, left, the_program, window, meta["setup"], folder, a["timeout"], jobs, show,
                             note, keep)
    except KeyboardInterrupt as stop:
        outputs.count_files_of(folder, meta, results)
        note(f"interrupted; what was counted is in {folder}")
        return interrupted_status(stop)
    except Unreachable as lost:  # the folder is a count's still, which --resume goes on with
        outputs.count_files_of(folder, meta, results)
        raise Unreachable(f"{lost}; what was counted is in {folder}: go on with meshbench count --resume "
                          f"{folder}") from None
    note("")
    return show_counts(outputs.count_files_of(folder, meta, results))


def gated(meta: dict[str, Any], a: dict[str, Any]) -> dict[str, Any]:
    """The count's record carries its gate's threshold, so that report decides again alike."""
    return {**meta, "gate": {"threshold_pct": 100 * a["fail_if_slower"]}} if a["fail_if_slower"] is not None else meta
