"""A timed session's result folder:
  meta.json          the options, the configurations and the machine
  runs/*.json        every run's raw data (program lines, the recorder's record), one file per run,
                     and each run's frame times beside it (*.frames.csv)
  summary.json, results.csv   the figures, rewritten after every run
(summary.md, report.html and the plots are the reports' own.)

Each JSON file has its writer and its strict reader here, its format named in
formats.py; report and compare make a session's figures again from its runs,
while a bisection reads a gate session's verdict, and an estimate its pace,
from summary.json as it was written."""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path
from typing import Any, cast

from ..errors import BadResults
from ..figures import pacing, recording
from ..figures.gate import CONFIRMING, DECIDING
from ..figures.verdicts import CANNOT_TELL, NOT_SLOWER, SLOWER
from ..figures.frame_parts import PARTS
from ..figures.records import Summary
from ..figures.values import FIGURES
from ..figures.runs import RunResult, SessionRecord
from . import formats
from .files import NUMBER, atomic_write, check_at_least, check_fields, check_format, read_json
from .json_records import check_digests, check_library_builds, check_machine, check_provenance, check_x_servers
from .json_records import options_from_json, run_from_json, run_to_json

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
    if meta.get("gate_schedule") is not None:
        check_schedule(meta["gate_schedule"], f"{where}: gate_schedule")
    if "library_builds" in meta:
        check_library_builds(meta["library_builds"], str(where))
    if "x_servers" in meta:
        check_x_servers(meta["x_servers"], str(where))
    workload = meta.get("workload")  # a workload's session: what its file said, which a resume reads again
    if workload is not None and not (isinstance(workload, dict) and isinstance(workload.get("name"), str)
                                     and isinstance(workload.get("path"), str)
                                     and isinstance(meta.get("like_work_window"), str)):
        raise BadResults(f"{where}: a workload's session should name its workload's 'name' and 'path', and its "
                         "'like_work_window'")
    # An older meshbench wrote a missing path as "None".
    check_fields(meta["program"], {k: (str, type(None)) for k in PROGRAM_PATHS}, str(where), required=PROGRAM_PATHS)
    if not isinstance(meta["program"]["binary"], str) or not isinstance(meta["program"]["picture"], str):
        raise BadResults(f"{where}: the program's 'binary' and 'picture' should be paths")
    checked: dict[str, Any] = meta  # JSON, every field read checked above
    return checked


# The gate's schedule, fixed at its first look; its looks null once a resume with other limits unfixed them.
SCHEDULE_FIELDS: dict[str, Any] = {"looks": (list, type(None)), "round_seconds": NUMBER, "fixed_after_round": int,
                                   "seconds_left": NUMBER,
                                   "rounds_at_once": int}  # not in folders from before pairs ran at once


def check_schedule(schedule: Any, where: str) -> None:
    check_fields(schedule, SCHEDULE_FIELDS, where, required=("looks", "round_seconds"))
    looks = schedule["looks"] or []
    if any(isinstance(n, bool) or not isinstance(n, int) or n < 1 for n in looks) or looks != sorted(set(looks)):
        raise BadResults(f"{where}: 'looks' should be rounds, 1 or more, each after the one before")
    check_at_least(schedule["round_seconds"], where, "'round_seconds'", strictly=False)
    if "rounds_at_once" in schedule:
        check_at_least(schedule["rounds_at_once"], where, "'rounds_at_once'", 1, strictly=False)


def load_session(folder: Path, measured: bool = False) -> SessionRecord:
    """The session in a folder; `measured`: one to report or compare, which must hold a run."""
    meta = read_meta(folder)
    options = options_from_json(meta["options"], str(folder / "meta.json"))
    runs, failures = load_runs(folder, {c.name for c in options.configs})
    if measured and not runs:
        raise BadResults(f"{folder / 'runs'}: no run at all: nothing to report or compare")
    return SessionRecord(folder, options, meta["machine"], meta, runs, failures)


def read_run(path: Path) -> RunResult:
    """One run's file, every field checked."""
    return run_from_json(read_json(path), str(path))


def load_runs(folder: Path, names: set[str]) -> tuple[list[RunResult], dict[str, str]]:
    runs, failures = [], {}
    rounds: dict[tuple[str, int], Path] = {}
    for path in sorted((folder / "runs").glob("*.json")):
        run = read_run(path)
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


NONE = type(None)
SUMMARY_FIELDS: dict[str, Any] = {
    "format": str, "date": (str, NONE), "command": (list, NONE), "provenance": (dict, NONE),
    "like_work_window": str, "precision_pct": NUMBER, "interval": str, "threshold_pct": NUMBER, "configs": list,
    "ratios": list, "missed": list, "switch_ratios": list, "part_ratios": list, "pacing_pairs": list,
    "cost_pairs": list, "gate": dict}
CONFIG_FIGURES_FIELDS: dict[str, Any] = {"name": str, "config": dict, "runs": int, "fault": (str, NONE),
                                         "modes": dict, "cpus": (dict, NONE), "binary_sha256": str,
                                         "screen": (dict, NONE)}
# The gate, as a bisection and an estimate read it; fields a version gained later are optional (formats.HISTORY).
GATE_FIELDS: dict[str, Any] = {"threshold_pct": NUMBER, "baseline": (str, NONE), "looks": list,
                               "look_confidence": NUMBER, "looks_from": str, "round_seconds": (*NUMBER, NONE),
                               "interval": str, "reach": (dict, NONE), "confirm": bool, "verdict": str, "pairs": list}
GATE_PAIR_FIELDS: dict[str, Any] = {"numerator": str, "denominator": str, "mode": str, "verdict": str, "rounds": int,
                                    "ratio": (dict, NONE), "decided_after": (int, NONE),
                                    "confirmed_after": (int, NONE), "detectable_pct": (*NUMBER, NONE),
                                    "method": str, "log_sd": (*NUMBER, NONE)}
REACH_FIELDS: dict[str, Any] = {"pair": str, "rounds": int, "last_look": int, "can_decide_pct": NUMBER,
                                "can_decide_at_worst_pct": NUMBER, "rounds_needed": int,
                                "round_seconds": (*NUMBER, NONE), "seconds_left": (*NUMBER, NONE),
                                "seconds_needed": (*NUMBER, NONE), "reachable": bool}
INTERVAL_FIELDS: dict[str, Any] = {"median": NUMBER, "low": (*NUMBER, NONE), "high": (*NUMBER, NONE), "runs": int,
                                   "min": NUMBER, "max": NUMBER, "half_width_pct": (*NUMBER, NONE)}
GATE_VERDICTS = (SLOWER, NOT_SLOWER, CANNOT_TELL, DECIDING, CONFIRMING)


def read_summary(folder: Path) -> Summary:
    """summary.json as it was written, its header, its configurations and its gate checked."""
    path = folder / "summary.json"
    data = read_json(path)
    check_format(data, path, formats.SUMMARY, "a summary")
    check_fields(data, SUMMARY_FIELDS, str(path), required=("format", "configs"))
    for k, c in enumerate(data["configs"]):
        check_fields(c, CONFIG_FIGURES_FIELDS, f"{path}: configuration {k + 1}", required=("name", "modes"))
    if "gate" in data:
        check_gate(data["gate"], f"{path}: gate")
    return cast(Summary, data)  # every field read from it checked above


def check_gate(gate: Any, where: str) -> None:
    check_fields(gate, GATE_FIELDS, where, required=("threshold_pct", "looks", "confirm", "verdict", "pairs"))
    check_verdict(gate["verdict"], where)
    if gate.get("reach") is not None:
        check_fields(gate["reach"], REACH_FIELDS, f"{where}: reach", required=("can_decide_pct",))
    for k, pair in enumerate(gate["pairs"]):
        at = f"{where}: pair {k + 1}"
        check_fields(pair, GATE_PAIR_FIELDS, at, required=("numerator", "denominator", "mode", "verdict", "rounds",
                                                           "ratio"))
        check_verdict(pair["verdict"], at)
        if pair["ratio"] is not None:
            check_fields(pair["ratio"], INTERVAL_FIELDS, f"{at}: ratio", required=("median", "runs"))
            check_at_least(pair["ratio"]["median"], f"{at}: ratio", "'median'")
        if pair.get("log_sd") is not None:
            check_at_least(pair["log_sd"], at, "'log_sd'", strictly=False)


def check_verdict(verdict: str, where: str) -> None:
    if verdict not in GATE_VERDICTS:
        raise BadResults(f"{where}: the verdict {verdict[:40]!r} is not one of {', '.join(GATE_VERDICTS)}")


def session_rounds(folder: Path) -> str | None:
    """The kind of rounds a session ran, as its meta.json says; None where it has no meta.json, or one from
    before the rounds were kept."""
    if not (folder / "meta.json").exists():
        return None
    meta = read_meta(folder)
    options_from_json(meta["options"], str(folder / "meta.json"))  # every option checked, as a resume checks them
    return cast(str | None, meta["options"].get("rounds"))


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
