"""meshbench survey: every workload on every implementation asked for. Each cell is a timed run (does it run
its frames and end cleanly, the screens it showed, its busy rate) and a counted one (instructions a frame under
callgrind); each implementation's screens are set against the first one's. The matrix is written as each cell
ends: survey.json, summary.md and report.html."""
from __future__ import annotations

import argparse
import time
from dataclasses import asdict
from pathlib import Path
from typing import Any, Callable

from ..errors import COULD_NOT_RUN, PASSED, NotBuilt, OptionError, interrupted_status
from ..figures import survey_verdicts
from ..figures.amounts import count_text, seconds_text
from ..figures.configs import Config, Pinning
from ..figures.counting_setup import counting_setup
from ..layout import PACKAGE
from ..measure import library_builds, pinning
from ..measure.launch import Program
from ..measure.machine import machine_record
from ..measure.progress import Progress
from ..measure.workloads import WorkloadRun, count_workload, run_workload
from ..report import survey_files
from ..results import workload_files
from ..results.folders import SURVEY, claim
from ..results.workload_files import Workload
from .common import default_folder, program, recorded_command, result_folders, settings, \
    signals_end_cleanly, survey_configs, waiter

CATALOGUE = PACKAGE.parent / "workloads"  # the project's own, in a source tree
# A counted run's time limit against a timed one's: callgrind runs a program some fifty times slower.
COUNT_SLOWER = 20


def workload_paths(given: list[str]) -> list[Path]:
    if given:
        return [Path(g) for g in given]
    found = workload_files.catalogue(CATALOGUE) if CATALOGUE.is_dir() else []
    if not found:
        raise OptionError("give the workloads to survey: --workload FILE (the project's are in workloads/)")
    return found


def survey(args: argparse.Namespace) -> int:
    result_folders(args)
    a = settings(args, "survey")
    loaded = [workload_files.load(path) for path in workload_paths(a["workload"])]
    names = [w.name for w in loaded]
    twice = next((n for n in names if names.count(n) > 1), None)
    if twice:
        raise OptionError(f"--workload: {twice} is given twice")
    configs = survey_configs(a)
    the_program = program(args)
    if the_program.recorder is None or not the_program.recorder.exists():
        raise NotBuilt(f"no frame recorder at {the_program.recorder} (build it: bash scripts/build.sh)")
    folder = args.out or default_folder("survey-")
    held = claim(folder, SURVEY)
    try:
        with pinning.CpuLocks() as locks:
            locks.owner = str(folder)
            plan = pinning.plan([configs[0].pin], locks, waiting=waiter(False, a["timeout"]))
            return surveyed(loaded, configs, the_program, plan.for_pin(configs[0].pin), folder, a,
                            plan.shortfall)
    finally:
        held.release()


def surveyed(loaded: list[Workload], configs: list[Config], the_program: Program, pins: Pinning,
             folder: Path, a: dict[str, Any], shortfall: str | None) -> int:
    reporter = Progress()
    started = time.monotonic()
    setup = counting_setup(a["cpu_features"], False)
    data: dict[str, Any] = {
        "command": recorded_command(), "machine": machine_record(pins.describe()),
        "implementations": [c.name for c in configs], "library_builds": library_builds.builds_record(configs),
        "workloads": [workload_json(w) for w in loaded], "count_setup": None if a["no_count"] else setup,
        "cells": [], "status": None}
    reporter.note(f"meshbench survey: {count_text(len(loaded), 'workload')} on "
                  f"{count_text(len(configs), 'implementation')}, results in {folder}" + (f"; {shortfall}" if shortfall else ""))
    total = len(loaded) * len(configs)

    def progress(workload: Workload, config: Config, doing: str) -> None:
        done = sum(1 for c in data["cells"] if c["done"])
        reporter.show(f"survey: {workload.name} on {config.name}: {doing} · {done}/{total} cells done · "
                      f"{seconds_text(time.monotonic() - started)} elapsed")
    try:
        with signals_end_cleanly():
            for workload in loaded:
                runs: list[WorkloadRun] = []
                for config in configs:
                    cell: dict[str, Any] = {"workload": workload.name, "config": config.name, "done": False}
                    data["cells"].append(cell)
                    runs.append(surveyed_cell(cell, workload, config, the_program, pins, folder, a, setup,
                                              lambda doing: progress(workload, config, doing)))
                    reporter.note(f"{workload.name} on {config.name}: {survey_files.runs_text(cell['run'])}")
                    survey_files.write(folder, {**data, "seconds": time.monotonic() - started})
                looks(workload, configs, runs, data["cells"][-len(configs):], folder)
                survey_files.write(folder, {**data, "seconds": time.monotonic() - started})
    except KeyboardInterrupt as stop:
        data["cells"] = [c for c in data["cells"] if c["done"]]
        data["status"] = status = interrupted_status(stop)
        survey_files.write(folder, {**data, "seconds": time.monotonic() - started})
        reporter.note(f"interrupted; what was surveyed is in {folder}")
        return status
    data["status"] = status = COULD_NOT_RUN if survey_verdicts.could_not_run(data["cells"]) else PASSED
    survey_files.write(folder, {**data, "seconds": time.monotonic() - started})
    reporter.note("")
    print((folder / "summary.md").read_text(), end="")
    return status


def surveyed_cell(cell: dict[str, Any], workload: Workload, config: Config, the_program: Program, pins: Pinning,
                  folder: Path, a: dict[str, Any], setup: dict[str, Any],
                  progress: Callable[[str], None]) -> WorkloadRun:
    """One cell: the workload's timed run on the configuration, then its counted run (unless --no-count, or
    the timed run could not run its frames, which the count's window is placed by)."""
    progress("running")
    run = run_workload(workload, config, the_program, timeout=a["timeout"], pinning=pins, folder=folder)
    cell.update(runs=run.runs, run=run.to_json())
    if not a["no_count"] and run.ran_frames:
        progress("counting under callgrind")
        cell["count"] = count_workload(workload, config, the_program, run.modes, setup, folder,
                                       a["timeout"] * COUNT_SLOWER)
    elif not a["no_count"]:
        cell["count"] = {"config": config.name, "fault": "not counted: its timed run could not run"}
    cell["done"] = True
    return run


def workload_json(workload: Workload) -> dict[str, Any]:
    return {**asdict(workload), "path": str(workload.path)}


def looks(workload: Workload, configs: list[Config], runs: list[WorkloadRun], cells: list[dict[str, Any]],
          folder: Path) -> None:
    """Each implementation's screens of the workload against the first one's, and at the first frame that
    differs the pictures of both and of their difference."""
    first = runs[0]
    for k, (run, cell) in enumerate(zip(runs, cells)):
        if k == 0:
            cell["looks"] = {"verdict": survey_verdicts.BASELINE if first.ran_frames else survey_verdicts.CANNOT_TELL,
                             "frame": None, "frames_compared": sorted(first.hashes()),
                             "why": "" if first.ran_frames else "it could not run", "baseline": configs[0].name}
            continue
        if not first.ran_frames or not run.ran_frames:
            cell["looks"] = {"verdict": survey_verdicts.CANNOT_TELL, "frame": None, "frames_compared": [],
                             "why": "a run could not run its frames", "baseline": configs[0].name}
            continue
        look = survey_verdicts.compare_screens(first.hashes(), run.hashes())
        cell["looks"] = {**asdict(look), "baseline": configs[0].name}
        if look.verdict == survey_verdicts.DIFFERS and look.frame is not None:
            mine = {s.frame: s.picture for s in run.screens}
            theirs = {s.frame: s.picture for s in first.screens}
            cell["looks"]["pictures"] = survey_files.difference_pictures(folder, workload.name, configs[k].name, look.frame,
                                                                  theirs[look.frame], mine[look.frame])
