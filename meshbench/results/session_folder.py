"""A timed session's result folder:
  meta.json          the options, the configurations and the machine
  runs/*.json        every run's raw data (program lines, the recorder's record), one file per run,
                     and each run's frame times beside it (*.frames.csv)
  summary.json, results.csv   the figures, rewritten after every run
(summary.md, report.html and the plots are the reports' own.)"""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path
from typing import Any

from ..errors import BadResults
from ..figures import pacing, recording
from ..figures.frame_parts import PARTS
from ..figures.records import Summary
from ..figures.values import FIGURES
from ..figures.runs import RunResult, SessionRecord
from . import formats
from .files import atomic_write, check_fields, check_format, read_json
from .records import check_digests, check_machine, check_provenance, options_from_json, run_from_json, run_to_json

PROGRAM_PATHS = ("binary", "recorder", "picture", "driver_rule")


def write_meta(folder: Path, meta: dict[str, Any]) -> None:
    atomic_write(folder / "meta.json", json.dumps({"format": formats.RESULTS, **meta}, indent=1))


def read_meta(folder: Path) -> dict[str, Any]:
    """meta.json, checked for what the session's figures are made from."""
    if not (folder / "meta.json").exists():
        raise BadResults(f"{folder} is not a meshbench result folder (no meta.json)")
    where = folder / "meta.json"
    meta = read_json(where)
    check_format(meta, where, formats.RESULTS, "a result folder", older="meshbench-results 1")
    for key, kind in (("options", dict), ("machine", dict), ("program", dict), ("binaries", dict)):
        if not isinstance(meta.get(key), kind):
            raise BadResults(f"{where}: {key!r} is missing or not an object")
    check_machine(meta["machine"], str(where))
    check_digests(meta["binaries"], str(where))
    check_provenance(meta.get("provenance"), str(where))
    if not isinstance(meta.get("arguments", {}), dict):
        raise BadResults(f"{where}: 'arguments' should be an object")
    # An older meshbench wrote a missing path as "None".
    check_fields(meta["program"], {k: (str, type(None)) for k in PROGRAM_PATHS}, str(where), required=PROGRAM_PATHS)
    if not isinstance(meta["program"]["binary"], str) or not isinstance(meta["program"]["picture"], str):
        raise BadResults(f"{where}: the program's 'binary' and 'picture' should be paths")
    checked: dict[str, Any] = meta  # JSON, every field read checked above
    return checked


def load_session(folder: Path, measured: bool = False) -> SessionRecord:
    """The session in a folder; `measured`: one to report or compare, which must hold a run."""
    meta = read_meta(folder)
    options = options_from_json(meta["options"], str(folder / "meta.json"))
    runs, failures = load_runs(folder, {c.name for c in options.configs})
    if measured and not runs:
        raise BadResults(f"{folder / 'runs'}: no run at all: nothing to report or compare")
    return SessionRecord(folder, options, meta["machine"], meta, runs, failures)


def load_runs(folder: Path, names: set[str]) -> tuple[list[RunResult], dict[str, str]]:
    runs, failures = [], {}
    rounds: dict[tuple[str, int], Path] = {}
    for path in sorted((folder / "runs").glob("*.json")):
        run = run_from_json(read_json(path), str(path))
        if run.config not in names:
            raise BadResults(f"{path}: a run of {run.config!r}, which the session does not have")
        if not run.warmup:
            if (run.config, run.round) in rounds:  # rounds pair runs: one run of each configuration a round
                raise BadResults(f"{path}: a second run of {run.config!r} in round {run.round} "
                                 f"(the first is {rounds[(run.config, run.round)].name})")
            rounds[(run.config, run.round)] = path
        runs.append(run)
        if not run.ok:
            failures[run.config] = run.fault or "failed"
    return runs, failures


def write_run(folder: Path, name: str, run: RunResult) -> None:
    """A finished run's files; its frame times first, since the run's own file is what makes it count."""
    if run.record:
        write_frame_times(folder / "runs" / name.replace(".json", ".frames.csv"), run.mode_frames())
    atomic_write(folder / "runs" / name, json.dumps(run_to_json(run)))


def write_frame_times(path: Path, modes: list[recording.ModeFrames]) -> None:
    """One run's frame times as CSV: frame, mode, milliseconds, and of them the
    milliseconds inside SDL_Flip and outside it (empty in a record without flip times)."""
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["frame", "mode", "ms", "flip_ms", "drawing_ms"])
    w.writerows((frame, mode, f"{ms:.6f}", "" if flip is None else f"{flip:.6f}",
                 "" if flip is None else f"{ms - flip:.6f}")
                for frame, mode, ms, flip in recording.frame_rows(modes))
    atomic_write(path, out.getvalue())


def write_summary(folder: Path, summary: Summary, machine: dict[str, Any], meta: dict[str, Any]) -> None:
    """summary.json and results.csv: the figures of the runs so far."""
    header = {"format": formats.SUMMARY, "date": machine.get("date"), "command": meta.get("command"),
              "provenance": meta.get("provenance")}
    atomic_write(folder / "summary.json", json.dumps({**header, **summary}, indent=1))
    atomic_write(folder / "results.csv", results_csv(summary))


def results_csv(summary: Summary) -> str:
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["config", "mode", "figure", "median", "low", "high", "min", "max", "runs"])
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            for figure in (f.name for f in FIGURES):
                e = m.get(figure)
                if e:
                    w.writerow([c["name"], mode, figure, e["median"], e["low"], e["high"], e.get("min"),
                                e.get("max"), e["runs"]])
            parts = m.get("parts")
            if parts:
                for part in PARTS:
                    p = parts[part]
                    w.writerow([c["name"], mode, part, p["median"], p["low"], p["high"], "", "", p["runs"]])
            for name, paced in pacing.flat(m.get("pacing")):
                w.writerow([c["name"], mode, name, paced["median"], paced["low"], paced["high"], paced.get("min"),
                            paced.get("max"), paced["runs"]])
    return out.getvalue()
