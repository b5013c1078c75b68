"""meshbench count: work that does not drift, instructions per frame under callgrind."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any

from ..errors import COULD_NOT_RUN, PASSED, OptionError, interrupted_status
from ..measure import estimates, valgrind
from ..measure.machine import machine_record, provenance
from ..measure.progress import progress_printers
from ..report import counts as count_report
from ..report.words import count_text
from ..results import counts as count_files
from .common import check_built, configurations, default_folder, program, settings, signals_end_cleanly, writable_folder


def count(args: argparse.Namespace) -> int:
    a = settings(args, "count")
    configs, _ = configurations(a, "count")
    the_program = program(args)
    check_built(the_program, configs)
    jobs = a["jobs"] or max(1, min(len(configs), (os.cpu_count() or 2) // 2))
    window = a["window"]
    if a["dry_run"]:
        print("\n".join(estimates.count_plan(configs, jobs, a["cache_sim"])))
        return PASSED
    version = valgrind.valgrind_version()
    folder = writable_folder(args.out or default_folder("count-"))
    if count_files.is_count_folder(folder):
        raise OptionError(f"{folder} holds counts already: choose another with --out DIR")
    meta = {"command": ["meshbench", *sys.argv[1:]], "machine": machine_record("not pinned (counts do not "
                                                                               "depend on the CPU)"),
            "provenance": provenance(sorted({the_program.of(c).binary for c in configs})),
            "valgrind": version, "window": [window.first, window.last], "window_text": window.text,
            "cache_sim": a["cache_sim"]}
    results: list[dict[str, Any]] = []
    show, note = progress_printers()
    note(f"meshbench count: {count_text(len(configs), 'configuration')} under {version}, "
         f"{window.text}, {jobs} at a time, results in {folder}")

    def keep(so_far: list[dict[str, Any]]) -> None:
        results[:] = so_far
        write(folder, meta, results)
    try:
        with signals_end_cleanly():
            valgrind.count_all(configs, the_program, window, a["cache_sim"], folder, a["timeout"], jobs, show,
                               note, keep, every=1.0 if sys.stderr.isatty() else 30.0)
    except KeyboardInterrupt as stop:
        write(folder, meta, results)
        note(f"interrupted; what was counted is in {folder}")
        return interrupted_status(stop)
    note("")
    return show_counts(write(folder, meta, results))


def write(folder: Path, meta: dict[str, Any], results: list[dict[str, Any]]) -> tuple[dict[str, Any], list[Path]]:
    """Everything counted so far: the count's files and its reports."""
    data = count_files.write(folder, meta, results)
    return data, [folder / name for name in count_files.FILES] + count_report.write(folder, data)


def show_counts(written: tuple[dict[str, Any], list[Path]]) -> int:
    data, paths = written
    print(count_report.text(data))
    print(f"results: {', '.join(str(p) for p in paths)}", file=sys.stderr)
    return COULD_NOT_RUN if any(r.get("fault") for r in data["results"]) else PASSED
