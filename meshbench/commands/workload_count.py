"""meshbench count --workload FILE: a workload's measured frames counted under callgrind on each --impl, into a
count folder as the demo's counts are (count.json, its reports, the history), so that compare, report and the
history read it alike. Each implementation's count window is placed by a short timed run first, which finds
the video mode the measured frames are drawn in."""
from __future__ import annotations

import tempfile
import threading
from pathlib import Path
from typing import Any, cast

from ..figures.amounts import count_text, seconds_text
from ..errors import SIGNALLED, NotBuilt, OptionError, interrupted_status
from ..figures.configs import Config, Pinning
from ..figures.counting_setup import counting_setup
from ..figures.recording import granted_of
from ..figures.records import CountResult
from ..measure import library_builds, valgrind
from ..measure.launch import Program
from ..measure.machine import file_sha256, machine_record, provenance
from ..measure.progress import Progress
from ..measure.workloads import count_workload, run_workload
from ..report import outputs
from ..results import workload_files
from ..results import history_adds
from ..results.folders import COUNT, claim
from ..results.workload_files import Workload
from .common import default_folder, given, recorded_command, signals_end_cleanly, survey_configs
from .outcome import show_counts


# What a workload's count decides itself: its program, its window, its driver and server.
NOT_WITH_A_WORKLOAD = ("program", "name", "window", "modes", "resume", "driver", "xserver", "env", "pin", "no_pin",
                       "cluster", "dry_run")


def check_options(args: Any) -> None:
    clash = [k for k in NOT_WITH_A_WORKLOAD if k in given(args, "count")]
    if clash:
        raise OptionError(f"--workload: the workload names its own program and frames, and runs on a fresh Xvfb: "
                          f"drop --{clash[0].replace('_', '-')}")


def count_result(workload: Workload, config: Config, counted: dict[str, Any], modes: list[Any]) -> CountResult:
    """A workload's count as count.json keeps a configuration's: its measured frames as one mode."""
    binary = Path(workload.command[0])
    result: dict[str, Any] = {"config": config.name, "settings": config.to_json(), "fault": counted["fault"],
                              "binary": str(binary), "binary_sha256": file_sha256(binary),
                              "server": counted.get("server"), "modes": [], "seconds": counted["seconds"]}
    if counted["fault"] is None:
        window = counted["window"]
        call = modes[window["mode"] - 1] if 0 < window["mode"] <= len(modes) else {}
        result["modes"].append({"mode": f"{workload.name} frames {workload.skip}-{workload.last_frame}",
                                "first_frame": workload.skip, "granted": granted_of(call),
                                **{k: counted[k] for k in ("frames", "instructions", "groups", "top_functions",
                                                           "estimated_cycles", "l1_misses", "ll_misses", "syscalls",
                                                           "syscall_ms") if k in counted}})
    return cast(CountResult, result)


def count_one(workload: Workload, config: Config, program: Program, setup: dict[str, Any], folder: Path,
              timeout: float, stop: threading.Event | None = None) -> CountResult:
    """The workload counted on one configuration: a short timed run finds the mode of its measured frames, then
    the counted run; `stop`, once set, ends either."""
    with tempfile.TemporaryDirectory(prefix="meshbench-workload-probe-") as probe:
        run = run_workload(workload, config, program, timeout=timeout, pinning=Pinning(), folder=Path(probe),
                           stop=stop)
    if not run.ran_frames:
        return count_result(workload, config, {"fault": f"its timed run could not run: {run.fault}",
                                               "seconds": run.seconds}, [])
    counted = count_workload(workload, config, program, run.modes, setup, folder, timeout, stop)
    return count_result(workload, config, counted, run.modes)


def workload_count(args: Any, a: dict[str, Any], program: Program) -> int:
    check_options(args)
    workload = workload_files.load(Path(a["workload"]))
    configs = survey_configs(a)
    if a["fail_if_slower"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-slower compares configurations: give two --impl values")
    if program.recorder is None or not program.recorder.exists():
        raise NotBuilt(f"no frame recorder at {program.recorder} (build it: bash scripts/build.sh)")
    version = valgrind.valgrind_version()
    keep_in = history_adds.check_where(a)
    folder = args.out or default_folder("count-")
    held = claim(folder, COUNT)
    setup = counting_setup(a["cpu_features"], a["cache_sim"])
    meta: dict[str, Any] = {
        "command": recorded_command(), "machine": machine_record("not pinned (counts do not depend on the CPU)"),
        "provenance": provenance([Path(workload.command[0])]), "valgrind": version, "setup": setup,
        "window": [workload.skip, workload.last_frame],
        "window_text": f"frames {workload.skip}-{workload.last_frame} of the workload {workload.name}",
        "cache_sim": a["cache_sim"]}
    if library_builds.builds_record(configs):
        meta["library_builds"] = library_builds.builds_record(configs)
    if a["fail_if_slower"] is not None:
        meta["gate"] = {"threshold_pct": 100 * a["fail_if_slower"],
                        **({"baseline": a["baseline"]} if a["baseline"] is not None else {})}
    progress = Progress()
    progress.note(f"meshbench count: {workload.name} on {count_text(len(configs), 'configuration')} under {version}, "
                  f"{meta['window_text']}, results in {folder}")
    results: list[CountResult] = []
    try:
        with signals_end_cleanly():
            for config in configs:
                progress.show(f"count: {workload.name} on {config.name} ({len(results)}/{len(configs)} done)")
                results.append(count_one(workload, config, program, setup, folder, a["timeout"]))
                r = results[-1]
                progress.note(f"{config.name}: " + (f"could not count: {r['fault']}" if r["fault"] else
                                                    f"counted in {seconds_text(r['seconds'])}"))
                outputs.count_files_of(folder, meta, results)
    except KeyboardInterrupt as stop:
        outputs.count_files_of(folder, meta, results)
        progress.note(f"interrupted; what was counted is in {folder}")
        held.release()
        return interrupted_status(stop)
    held.release()
    progress.note("")
    status = show_counts(outputs.count_files_of(folder, meta, results))
    if status < SIGNALLED:
        history_adds.add_after(keep_in, folder)
    return status
