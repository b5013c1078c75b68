"""A count folder: meta.json, count.json (every configuration's counts),
count.csv and callgrind's raw files in raw/ (count.md, report.html and the
chart are the reports' own)."""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path
from typing import Any, cast

from ..errors import BadResults
from ..figures.counts import FIGURES
from ..figures.records import CountResult, Counts
from . import formats
from .files import atomic_write, check_at_least, check_fields, read_json
from .json_records import check_library_builds, check_machine, check_provenance

COUNT_FIELDS: dict[str, Any] = {"format": str, "command": list, "machine": dict, "provenance": dict, "valgrind": str,
                                "window": list, "window_text": str, "cache_sim": bool, "results": list,
                                "gate": dict,  # the gate's verdicts, with count --fail-if-slower
                                "setup": dict,  # not in folders from before setups were recorded
                                "modes": list,  # with count --modes: the modes counted
                                "library_builds": dict,  # the --impl NAME=PATH builds: not in older folders
                                "arguments": dict}  # the settings it was started with: not in older folders
COUNT_REQUIRED = ("format", "command", "machine", "valgrind", "window", "window_text", "cache_sim", "results")

RESULT_FIELDS: dict[str, Any] = {"config": str, "settings": dict, "fault": (str, type(None)), "binary": str,
                                 "binary_sha256": str, "server": (str, type(None)), "modes": list, "raw": str,
                                 "seconds": (int, float),
                                 "worker": str}  # with count --cluster: the worker that counted it

MODE_FIELDS: dict[str, Any] = {"mode": str, "first_frame": int, "granted": dict, "frames": int,
                               "instructions": (int, float), "estimated_cycles": (int, float),
                               "l1_misses": (int, float), "ll_misses": (int, float), "syscalls": (int, float),
                               "syscall_ms": (int, float), "groups": dict,
                               "top_functions": list}


def load(folder: Path) -> Counts:
    """A count folder's counts, every field checked: a damaged or edited file is named, not half read."""
    path = folder / "count.json"
    if not path.exists():
        raise BadResults(f"{folder} is not a count folder (no count.json)")
    data = read_json(path)
    if not isinstance(data, dict) or data.get("format") != formats.COUNT:
        raise BadResults(f"{path} is not in the format {formats.COUNT!r}")
    check_fields(data, COUNT_FIELDS, str(path), required=COUNT_REQUIRED)
    check_machine(data["machine"], str(path), required=("cpu", "packages"))  # what compare tells counts apart by
    check_provenance(data.get("provenance"), str(path))
    if "library_builds" in data:
        check_library_builds(data["library_builds"], str(path))
    configs: set[str] = set()
    for r in data["results"]:
        check_result(r, str(path))
        if r["config"] in configs:
            raise BadResults(f"{path}: {r['config']!r} is counted twice")
        configs.add(r["config"])
    return cast(Counts, data)  # every field checked above


def check_result(r: Any, where: str) -> None:
    """One configuration's count, as count.json keeps it (and a cluster's worker gives it): every field known
    and of its type, each mode once, its figures what a count can be."""
    check_fields(r, RESULT_FIELDS, where, required=("config", "fault", "modes"))
    modes: set[str] = set()
    for m in r["modes"]:
        at = f"{where}: {r['config']}"
        check_fields(m, MODE_FIELDS, at, required=("mode", "instructions", "groups"))
        if m["mode"] in modes:
            raise BadResults(f"{at}: {m['mode']!r} is counted twice")
        modes.add(m["mode"])
        if r.get("raw") and "frames" not in m:  # the raw files' costs are made per frame with it
            raise BadResults(f"{at}: {m['mode']!r} has raw files but no 'frames'")
        check_mode_figures(m, f"{at} {m['mode']}")


def check_mode_figures(m: Any, where: str) -> None:
    """A mode's counts as only a count can be: work above zero a frame, nothing below zero."""
    check_at_least(m["instructions"], where, "'instructions'")
    for key in ("frames", "estimated_cycles"):
        if key in m:
            check_at_least(m[key], where, repr(key))
    for key in ("first_frame", *FIGURES):
        if key in m:
            check_at_least(m[key], where, repr(key), strictly=False)
    for group, figures in m["groups"].items():
        check_fields(figures, {f: (int, float) for f in FIGURES}, f"{where} {group}", required=("instructions",))
        for figure, value in figures.items():
            check_at_least(value, f"{where} {group}", repr(figure), strictly=False)
    for k, f in enumerate(m.get("top_functions", [])):
        check_fields(f, {"function": str, "library": str, **{g: (int, float) for g in FIGURES}},
                     f"{where}: top function {k + 1}", required=("function", "instructions"))


def is_count_folder(folder: Path) -> bool:
    return (folder / "count.json").exists()


def write(folder: Path, meta: dict[str, Any], results: list[CountResult]) -> Counts:
    """meta.json, count.json and count.csv of everything counted so far; the counts as one record."""
    # meta holds the count's other fields, as the count command makes them
    data = cast(Counts, {"format": formats.COUNT, **meta, "results": results})
    atomic_write(folder / "meta.json", json.dumps({"format": formats.COUNT, **meta}, indent=1))
    atomic_write(folder / "count.json", json.dumps(data, indent=1))
    atomic_write(folder / "count.csv", csv_text(results))
    return data

FILES = ("meta.json", "count.json", "count.csv")


def csv_text(results: list[CountResult]) -> str:
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["config", "mode", "group", "figure", "per_frame"])
    for r in results:
        for m in r["modes"]:
            for figure in FIGURES:
                if figure in m:
                    w.writerow([r["config"], m["mode"], "all", figure, repr(m[figure])])
            for g, f in m["groups"].items():
                for figure in FIGURES:
                    if figure in f:
                        w.writerow([r["config"], m["mode"], g, figure, repr(f[figure])])
    return out.getvalue()
