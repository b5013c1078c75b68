"""meshbench count: work that does not drift, instructions per frame under callgrind."""
from __future__ import annotations

import argparse
import os
import shlex
from pathlib import Path
from typing import Any, cast

from ..figures.amounts import count_text
from ..errors import PASSED, SIGNALLED, BadResults, OptionError, Unreachable, interrupted_status
from ..figures.counting_setup import counting_setup
from ..figures.configs import Config
from ..figures.counts import Window
from ..figures.recording import mode_name
from ..figures.records import CountResult
from ..measure.launch import Program
from ..measure import estimates, library_builds, valgrind
from ..measure.machine import machine_record, provenance
from ..measure.progress import Progress
from ..report import outputs
from ..measure import cluster
from ..results import count_files
from ..results.files import FolderLock, check_fields
from ..results import history_adds
from ..results.folders import COUNT, claim, kind_of, own_folder
from .common import (check_built, cluster_of, configurations, count_everywhere, default_folder, gates_baseline,
                     given, launcher, program, recorded_command, result_folders, settings, signals_end_cleanly)
from .outcome import show_counts
from .workload_count import workload_count


# The settings that make a count what it is, as its meta.json keeps them (programs and library builds by their
# real paths, the window as FIRST-LAST, the modes by number), so that --resume DIR alone goes on with them.
COUNT_KEYS: dict[str, Any] = {"window": str, "modes": (list, type(None)), "impl": str, "driver": str,
                              "xserver": (str, type(None)), "env": list, "program": (str, type(None)),
                              "name": (str, type(None)), "cache_sim": bool, "cpu_features": str,
                              "fail_if_slower": (int, float, type(None)), "baseline": (str, type(None))}


def count(args: argparse.Namespace) -> int:
    result_folders(args)
    if args.workload:
        return workload_count(args, settings(args, "count"), program(args))
    if args.resume and args.out:
        raise OptionError("--resume DIR is the folder to go on in: drop --out")
    if args.resume and args.dry_run:
        raise OptionError("--dry-run plans a new count; drop --resume")
    a = resumed_settings(args) if args.resume else settings(args, "count")
    configs, _ = configurations(a, "count")
    if a["fail_if_slower"] is not None and len(configs) < 2:
        raise OptionError("--fail-if-slower compares configurations: give two values of a setting, such as "
                          "--program OLD,NEW")
    gates_baseline(a, configs, a["fail_if_slower"] is not None)
    the_program = program(args)
    check_built(the_program, configs)
    jobs = a["jobs"] or max(1, min(len(configs), (os.cpu_count() or 2) // 2))
    window = a["window"] if a["modes"] is None else a["window"].only(a["modes"])
    if a["dry_run"]:
        print("\n".join(estimates.count_plan(configs, jobs, a["cache_sim"], window.run_frames(), a["cpu_features"])))
        return PASSED
    version = valgrind.valgrind_version()  # refused before anything is written
    keep_in = history_adds.check_where(a)
    scheduler = cluster_of(a)
    if scheduler:
        cluster.check(scheduler)
    if args.resume:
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
            history_adds.add_after(keep_in, folder)
        return status
    except KeyboardInterrupt:
        held.discard()  # interrupted before anything was counted: the folder made for it goes
        raise
    finally:
        held.release()


def stored_settings(a: dict[str, Any]) -> dict[str, Any]:
    """The settings of COUNT_KEYS as meta.json keeps them, and as --resume compares the ones given with them."""
    def stored(key: str, value: Any) -> Any:
        if key == "window":
            return f"{value.first}-{value.last}"
        if key == "modes":
            return None if value is None else list(value)
        if key == "program":
            return None if value is None else ",".join(str(Path(p).resolve()) for p in value.split(",") if p)
        if key == "impl":
            return ",".join(impl_value(v) for v in value.split(",") if v.strip())
        return value
    return {key: stored(key, a[key]) for key in COUNT_KEYS}


def impl_value(value: str) -> str:
    """An --impl value with a library build's path made the real path of its library file."""
    name, eq, path = value.strip().partition("=")
    return f"{name}={library_builds.library_file(path)}" if eq else name


def resumed_settings(args: argparse.Namespace) -> dict[str, Any]:
    """The settings of the count in --resume DIR: the ones it was started with, which its folder keeps,
    and the others (--jobs, --timeout, the cluster's, the history's) as given now. A setting given that
    would change what it counts is refused by name. A folder from before the settings were kept goes on
    with the settings given, which kept_counts holds to what it counted."""
    folder = args.resume
    resumable(folder)
    now = settings(args, "count")
    kept = count_files.load(folder).get("arguments")
    if kept is None:
        return now
    where = f"{folder / 'count.json'}: 'arguments'"
    check_fields(kept, COUNT_KEYS, where, required=tuple(COUNT_KEYS))
    if not all(isinstance(v, str) for v in kept["env"]) or \
            not all(type(m) is int for m in kept["modes"] or []):  # a bool is no mode number
        raise BadResults(f"{where}: 'env' should hold texts and 'modes' mode numbers")
    asked = {k: v for k, v in stored_settings(now).items() if k in given(args, "count")}
    changed = [k for k, v in asked.items() if v != kept[k]]
    if changed:
        flags = " and ".join("--" + k.replace("_", "-") for k in changed)
        raise OptionError(f"--resume {folder}: its count has " + ", ".join(
            changed_words(k, kept[k], asked[k]) for k in changed) + f": drop {flags}, or start a new count with --out")
    return {**now, **kept, "window": Window.parse(kept["window"]),
            "modes": None if kept["modes"] is None else tuple(kept["modes"])}


def setting_words(key: str, value: Any) -> str:
    """A setting of a count, as a message says it."""
    if key == "modes":
        return "every mode" if not value else ", ".join(mode_name(m - 1) if type(m) is int and m >= 1 else str(m)
                                                        for m in value)
    if key == "setup":
        return "no recorded setup" if not isinstance(value, dict) else \
            f"--cpu-features {value.get('cpu_features')}" + (", --cache-sim" if value.get("cache_geometry") else "")
    if key == "window":
        return f"frames {value[0]}-{value[1]}" if isinstance(value, list) and len(value) == 2 else f"frames {value}"
    if key == "env":
        return " ".join(f"--env {v}" for v in value) or "none"
    if isinstance(value, bool):
        return "on" if value else "off"
    if key == "fail_if_slower" and value is not None:
        return f"{100 * value:g} %"
    return "none" if value is None else str(value)


def changed_words(key: str, theirs: Any, ours: Any) -> str:
    """"another window (frames 500-999; here frames 500-899)": a setting of a count and what is asked instead."""
    what = {"modes": "other modes"}.get(key, "another " + (key if key in ("valgrind", "setup", "window") else
                                                            "--" + key.replace("_", "-")))
    return f"{what} ({setting_words(key, theirs)}; here {setting_words(key, ours)})"


def resumable(folder: Path) -> None:
    """An interrupted count's folder, the caller's alone."""
    if kind_of(folder) != COUNT:
        raise OptionError(f"--resume {folder}: no count there to go on with")
    own_folder(folder)


def resumed_folder(folder: Path) -> FolderLock:
    """An interrupted count's folder, the caller's alone, locked for this process."""
    resumable(folder)
    lock = FolderLock(folder)
    lock.take()
    return lock


def kept_counts(folder: Path, configs: list[Config], version: str, setup: dict[str, Any],
                window: Window) -> list[CountResult]:
    """What an interrupted count finished, when it was counted as these settings count: under the same
    valgrind, setup and window, and of configurations these settings count too."""
    data = count_files.load(folder)
    started = "give the settings it was started with"
    for what, theirs, ours in (("valgrind", data["valgrind"], version), ("setup", data.get("setup"), setup),
                               ("window", data["window"], [window.first, window.last]),
                               ("modes", data.get("modes"), list(window.modes) if window.modes else None)):
        if theirs != ours:
            raise OptionError(f"--resume {folder}: its count has {changed_words(what, theirs, ours)}: " + (
                "counts under another valgrind do not compare: start a new count with --out" if what == "valgrind"
                else started))
    names = {c.name for c in configs}
    strangers = [r["config"] for r in data["results"] if r["config"] not in names]
    if strangers:
        raise OptionError(f"--resume {folder}: it counted {', '.join(strangers)}, which these settings do not: "
                          f"{started}")
    return [r for r in data["results"] if not r["fault"] and len(r["modes"]) == len(window.counted_modes)]


def counted(configs: list[Config], the_program: Program, window: Window, jobs: int, folder: Path, a: dict[str, Any],
            version: str, kept: list[CountResult], scheduler: cluster.Scheduler | None) -> int:
    """Counts every configuration into a folder this process holds, under this valgrind, here or on a cluster;
    `kept`: what an interrupted count of the same settings finished, not counted again."""
    meta = {"command": recorded_command(), "machine": machine_record("not pinned (counts do not "
                                                                               "depend on the CPU)"),
            "provenance": provenance(sorted({the_program.of(c).binary for c in configs})),
            "valgrind": version, "setup": counting_setup(a["cpu_features"], a["cache_sim"]),
            "window": [window.first, window.last], "window_text": window.text, "cache_sim": a["cache_sim"],
            "arguments": stored_settings(a)}
    if library_builds.builds_record(configs):
        meta["library_builds"] = library_builds.builds_record(configs)
    if window.modes:
        meta["modes"] = list(window.modes)
    meta = gated(meta, a)
    done = {r["config"] for r in kept}
    left = [c for c in configs if c.name not in done]
    order = [c.name for c in configs]
    results: list[CountResult] = list(kept)
    progress = Progress()
    where = f"on the workers of {scheduler.address}" if scheduler else f"{jobs} at a time"
    progress.note(f"meshbench count: {count_text(len(left), 'configuration')} under {version}, {window.text}, {where}, "
                  f"results in {folder}" + (f" ({count_text(len(kept), 'configuration')} counted before, kept)" if kept
                                            else ""))

    def keep(so_far: list[dict[str, Any]]) -> None:
        # measure/ makes its counts as plain dicts, of CountResult's fields
        results[:] = sorted(kept + cast(list[CountResult], so_far), key=lambda r: order.index(r["config"]))
        outputs.count_files_of(folder, meta, results)
    try:
        with signals_end_cleanly():
            count_everywhere(scheduler, left, the_program, window, meta["setup"], folder, a["timeout"], jobs,
                             progress.with_results(keep))
    except KeyboardInterrupt as stop:
        outputs.count_files_of(folder, meta, results)
        progress.note(f"interrupted; what was counted is in {folder}; continue with: {resume_line(folder)}")
        return interrupted_status(stop)
    except Unreachable as lost:  # the folder is a count's still, which --resume goes on with
        outputs.count_files_of(folder, meta, results)
        raise Unreachable(f"{lost}; what was counted is in {folder}: go on with meshbench count --resume "
                          f"{folder}") from None
    progress.note("")
    return show_counts(outputs.count_files_of(folder, meta, results))


def resume_line(folder: Path) -> str:
    """The command that goes on with an interrupted count: its folder alone, which keeps its settings."""
    return f"{launcher()} count --resume {shlex.quote(str(folder))}"


def gated(meta: dict[str, Any], a: dict[str, Any]) -> dict[str, Any]:
    """The count's record carries its gate's threshold, so that report decides again alike."""
    if a["fail_if_slower"] is None:
        return meta
    return {**meta, "gate": {"threshold_pct": 100 * a["fail_if_slower"],
                             **({"baseline": a["baseline"]} if a["baseline"] is not None else {})}}
