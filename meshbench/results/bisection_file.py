"""A bisection's bisect.json: the settings it was started with, every commit
tried (its count, its gate session's verdict, or why it was skipped) and the
steps found. The same command again goes on from it, so it is read back as
strictly as a count.json: a damaged file is named in one line, never half read."""
from __future__ import annotations

import json
import os
import re
from pathlib import Path
from typing import Any, cast

from ..errors import BadResults
from ..figures.configs import ROUNDS
from ..figures.recording import MODE_NAMES
from ..figures.records import BisectRecord
from . import formats
from .count_files import MODE_FIELDS, RESULT_FIELDS, check_mode_figures
from .files import NUMBER, atomic_write, check_at_least, check_fields, check_format, read_json

STATE = "bisect.json"
FIELDS: dict[str, Any] = {"format": str, "repo": str, "good": str, "bad": str, "figure": str, "settings": dict,
                          "commits": list, "counts": dict, "steps": list}
NONE = type(None)
# What the figures were made with: a bisection resumes with these alone.
SETTINGS_FIELDS: dict[str, Any] = {"build": str, "artifact": str, "driver": str, "impl": str, "window": str,
                                   "modes": (list, NONE), "setup": dict, "frames": (int, NONE),
                                   "threshold_pct": NUMBER,
                                   "workload": (dict, NONE)}  # not in bisections from before workloads
WORKLOAD_FIELDS: dict[str, Any] = {"name": str, "sha256": str}  # the workload counted, by its file's digest
# A timed figure's commit: its gate session's verdict against the good commit, or why it was skipped.
GATED_FIELDS: dict[str, Any] = {"verdict": (str, NONE), "ratio": (dict, NONE), "mode": (str, NONE),
                                "session": str, "can_decide_pct": (*NUMBER, NONE), "skipped": str,
                                "rounds": str}  # the session's kind of rounds; not in bisections from before
RATIO_FIELDS: dict[str, Any] = {"median": NUMBER, "low": (*NUMBER, NONE), "high": (*NUMBER, NONE), "runs": int,
                                "half_width_pct": (*NUMBER, NONE)}  # its gate pair's ratio and interval
# What SDL granted a counted mode, as the recorder told it: the step lines compare two commits' grants.
GRANTED_FIELDS: dict[str, Any] = {"driver": str, "asked": list, "granted": list, "hardware_surface": bool,
                                  "double_buffer": bool, "full_screen": bool, "bpp": (int, NONE), "pitch": (int, NONE)}
DECIDED = ("slower", "not slower")  # the verdicts a gated commit is kept with; any other is skipped
SHA = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")


def write(folder: Path, state: BisectRecord) -> None:
    atomic_write(folder / STATE, json.dumps({"format": formats.BISECT, **state}, indent=1) + "\n")


def read(folder: Path) -> BisectRecord | None:
    """The bisection kept in a folder, every field checked; None when the folder holds none."""
    path = folder / STATE
    if not os.path.lexists(path):
        return None
    data = read_json(path)
    check_format(data, path, formats.BISECT, "a bisection")
    check_fields(data, FIELDS, str(path), required=tuple(FIELDS))
    check_fields(data["settings"], SETTINGS_FIELDS, f"{path}: settings",
                 required=tuple(k for k in SETTINGS_FIELDS if k != "workload"))
    workload = data["settings"].get("workload")
    if workload is not None:
        check_fields(workload, WORKLOAD_FIELDS, f"{path}: settings: workload", required=tuple(WORKLOAD_FIELDS))
    modes = MODE_NAMES if workload is None else ()
    frames = None if workload is None else re.compile(re.escape(workload["name"]) + r" frames \d+-\d+")
    for k, commit in enumerate(data["commits"]):
        check_fields(commit, {"sha": str, "subject": str}, f"{path}: commit {k + 1}", required=("sha", "subject"))
        check_sha(commit["sha"], f"{path}: commit {k + 1}")
    for sha, found in data["counts"].items():
        check_sha(sha, f"{path}: counts")
        where = f"{path}: {sha[:10]}"
        if isinstance(found, dict) and ("skipped" in found or data["figure"] != "instructions"):
            check_gated(found, where)
        else:
            check_counted(found, where, modes, frames)
    del data["format"]  # checked above; write puts it back
    return cast(BisectRecord, data)  # JSON, every field checked above


def check_sha(sha: str, where: str) -> None:
    if not SHA.fullmatch(sha):
        raise BadResults(f"{where}: {json.dumps(sha)[:50]} is not a commit's full hexadecimal name")


def check_gated(found: Any, where: str) -> None:
    """A commit skipped (with its session, if it had one), or a gate session's decided verdict."""
    check_fields(found, GATED_FIELDS, where, required=() if "skipped" in found else ("verdict", "ratio", "session"))
    if found.get("ratio") is not None:
        check_fields(found["ratio"], RATIO_FIELDS, f"{where}: ratio", required=("median",))
        check_at_least(found["ratio"]["median"], f"{where}: ratio", "'median'")
    if found.get("rounds", ROUNDS[0]) not in ROUNDS:
        raise BadResults(f"{where}: its session's rounds are {json.dumps(found['rounds'])[:40]}, not one of "
                         f"{', '.join(ROUNDS)}")
    if "skipped" not in found:
        if found["verdict"] not in DECIDED or found["ratio"] is None:
            raise BadResults(f"{where}: a kept session's verdict should be {' or '.join(DECIDED)}, with its ratio")


def check_counted(result: Any, where: str, modes: tuple[str, ...], frames: re.Pattern[str] | None) -> None:
    """A commit's count, as count.json holds one: its modes the demo's, or the workload's measured frames."""
    check_fields(result, RESULT_FIELDS, where, required=("config", "fault", "modes"))
    for m in result["modes"]:
        check_fields(m, MODE_FIELDS, where, required=("mode", "instructions", "groups"))
        if m["mode"] not in modes and not (frames and frames.fullmatch(m["mode"])):
            raise BadResults(f"{where}: {json.dumps(m['mode'])[:40]} is not one of the modes")
        if result.get("raw") and "frames" not in m:
            raise BadResults(f"{where}: {m['mode']!r} has raw files but no 'frames'")
        check_mode_figures(m, f"{where} {m['mode']}")
        if "granted" in m:
            check_granted(m["granted"], f"{where} {m['mode']}: granted")


def check_granted(granted: dict[str, Any], where: str) -> None:
    check_fields(granted, GRANTED_FIELDS, where)
    for key in ("asked", "granted"):
        if not all(isinstance(flag, str) and flag.isidentifier() for flag in granted.get(key, [])):
            raise BadResults(f"{where}: {key!r} should be a list of SDL flags' names")
