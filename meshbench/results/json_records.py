"""The records of a timed session's files, to JSON and back: configurations,
options, runs and the frame recorder's record, each read strictly."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from ..errors import BadResults, RunFault
from ..figures.configs import CLASSIC_KIND, COMPAT_KIND, DRIVERS, IMPLEMENTATIONS, ROUNDS, SEQUENTIAL, XSERVERS, Config, Options, config_from_record
from ..figures import costs
from ..figures.recording import MeasuredWindow
from ..figures.runs import RunResult
from . import formats
from .files import check_at_least, check_fields, check_format, check_numbers

CONFIG_FIELDS: dict[str, Any] = {"impl": str, "driver": str, "env": list, "recorder": bool, "pin": (int, type(None)),
                                 "program": str, "varied": list, "xserver": str, "program_name": str,
                                 "library": str, "library_kind": str}  # a library build's, where it is one
CONFIG_REQUIRED = ("impl", "driver", "env", "recorder", "pin", "program", "varied")


def config_from_json(data: Any, where: str) -> Config:
    check_fields(data, CONFIG_FIELDS, where, required=CONFIG_REQUIRED)
    build = bool(data.get("library"))
    if (data["impl"] not in IMPLEMENTATIONS and not build) or data["driver"] not in DRIVERS or \
            (build and data.get("library_kind") not in (CLASSIC_KIND, COMPAT_KIND)):
        raise BadResults(f"{where}: unknown configuration {data['impl']}/{data['driver']}")
    # Older folders have no X server: their runs drew on DISPLAY or a fresh Xvfb.
    if data.get("xserver", "") not in ("", *XSERVERS):
        raise BadResults(f"{where}: unknown X server {data['xserver']!r}")
    if not all(isinstance(p, list) and len(p) == 2 and all(isinstance(x, str) for x in p) for p in data["env"]):
        raise BadResults(f"{where}: 'env' should be a list of [NAME, VALUE] pairs")
    config = config_from_record(data)
    assert config is not None
    return config

OPTION_FIELDS: dict[str, Any] = {
    "configs": list, "frames": (int, type(None)), "precision": (int, float), "min_runs": int, "max_runs": int,
    "time_budget": (int, float), "timeout": (int, float), "warmup": bool,
    "fail_if_slower": (int, float, type(None)), "confirm": bool,  # not in folders from before the gate
    "rounds": str,  # not in folders from before duet rounds
    "fail_if_stutters": (int, float, type(None)),  # not in folders from before the stutter gate
    "baseline": (str, type(None)),  # not in folders from before --baseline
    "rounds_why": str,  # not in folders from before lockstep was a default
}
OPTIONS_REQUIRED = ("configs", "frames", "precision", "min_runs", "max_runs", "time_budget", "timeout", "warmup")


def options_to_json(options: Options) -> dict[str, Any]:
    return {**options.__dict__, "configs": [c.to_json() for c in options.configs]}


def options_from_json(data: Any, where: str) -> Options:
    check_fields(data, OPTION_FIELDS, where, required=OPTIONS_REQUIRED)
    if not isinstance(data["configs"], list) or not data["configs"]:
        raise BadResults(f"{where}: no configurations")
    configs = [config_from_json(c, f"{where}: configuration {k + 1}") for k, c in enumerate(data["configs"])]
    names = [c.name for c in configs]
    twice = next((n for n in names if names.count(n) > 1), None)
    if twice is not None:
        raise BadResults(f"{where}: the configuration {twice!r} is listed twice")
    if data["frames"] is not None:
        check_at_least(data["frames"], where, "'frames'")
    for key in ("precision", "time_budget", "timeout"):
        check_at_least(data[key], where, repr(key))
    for key in ("min_runs", "max_runs"):
        check_at_least(data[key], where, repr(key), 1, strictly=False)
    if data.get("rounds", SEQUENTIAL) not in ROUNDS:
        raise BadResults(f"{where}: 'rounds' is {data['rounds']!r}, not one of {', '.join(ROUNDS)}")
    fields: dict[str, Any] = {**data, "configs": configs}
    return Options(**fields)

RUN_FIELDS: dict[str, Any] = {
    "format": str, "config": str, "round": int, "warmup": bool, "ok": bool, "fault": (str, type(None)),
    "seconds": (int, float), "rates": dict, "record": (dict, type(None)), "stdout": str, "stderr_tail": str,
    "program_cpus": (list, type(None)), "server_cpu": (int, type(None)), "threads": int, "thread_cpus": list,
    "binary": str, "binary_sha256": str, "xserver": str, "started": (int, float),
    "lockstep": (dict, type(None)), "window": dict,
}


def run_to_json(run: RunResult) -> dict[str, Any]:
    data: dict[str, Any] = {"format": formats.RUN, **run.__dict__}
    del data["_modes"]
    if run.window is None:  # the demo's run: its modes are the record's
        del data["window"]
    else:
        data["window"] = run.window.to_json()
    return data


def run_from_json(data: Any, where: str) -> RunResult:
    check_fields(data, RUN_FIELDS, where, required=("config", "round", "warmup", "ok", "seconds"))
    for mode, rate in data.get("rates", {}).items():
        check_at_least(rate, where, f"the rate of {mode!r}")
    check_at_least(data["seconds"], where, "'seconds'", strictly=False)
    check_at_least(data["round"], where, "'round'", 0 if data["warmup"] else 1, strictly=False)
    if data.get("record") is not None:
        check_record_shape(data["record"], where)
    check_format(data, Path(where), formats.RUN, "a run record", older=formats.RUN)
    window = window_from_json(data["window"], where) if "window" in data else None
    return RunResult(**{k: v for k, v in data.items() if k not in ("format", "window")}, window=window)


def window_from_json(data: dict[str, Any], where: str) -> MeasuredWindow:
    """A workload's run's measured frames: its name, first and last frame, and the frames left out."""
    check_fields(data, {"name": str, "first": int, "last": int, "left_out": list}, where,
                 required=("name", "first", "last", "left_out"))
    left_out = data["left_out"]
    if not 1 <= data["first"] <= data["last"] or not all(isinstance(k, int) and not isinstance(k, bool)
                                                          for k in left_out):
        raise BadResults(f"{where}: the run's measured frames {data['first']}-{data['last']} (leaving out "
                         f"{left_out!r}) are no window of frames")
    return MeasuredWindow(data["name"], data["first"], data["last"], tuple(left_out))


def check_record_shape(record: Any, where: str) -> None:
    """The parts of a record the figures are made from, of the types they need; flip
    times that do not increase (a frame of no time) are refused by name."""
    if not isinstance(record, dict):
        raise BadResults(f"{where}: the frame record is not an object")
    flips = record.get("flip_ns", [])
    check_numbers(flips, where, "flip_ns")
    if any(b <= a for a, b in zip(flips, flips[1:])):
        raise BadResults(f"{where}: the frame record's flip times do not increase, flip after flip")
    calls = record.get("flip_call_ns")  # not in records from before flips were timed
    if calls is not None:
        check_numbers(calls, where, "flip_call_ns")
        if len(calls) != len(flips) or any(c < 0 for c in calls) or \
                any(c > b - a for a, b, c in zip(flips, flips[1:], calls[1:])):
            raise BadResults(f"{where}: the frame record's flip calls do not fit its frames (one per flip, "
                             "none negative or longer than its frame)")
    turns = record.get("turn_ns")  # lockstep's: when each flip's turn began (-1: the run was alone)
    if turns is not None:
        check_numbers(turns, where, "turn_ns")
        if len(turns) != len(flips) or any(t > f for t, f in zip(turns, flips)):
            raise BadResults(f"{where}: the frame record's turns do not fit its flips (one per flip, each "
                             "begun before its flip returned)")
    problem = costs.record_problem(record)  # the CPU times and memory: not in records from before they were read
    if problem:
        raise BadResults(f"{where}: the frame record: {problem}")
    modes = record.get("modes", [])
    if not isinstance(modes, list):
        raise BadResults(f"{where}: the frame record's 'modes' should be a list")
    for mode in modes:
        if not isinstance(mode, dict) or isinstance(mode.get("frame"), bool) or not isinstance(mode.get("frame"), int):
            raise BadResults(f"{where}: a mode of the frame record has no whole-number 'frame'")
        if not 0 <= mode["frame"] <= max(len(flips), 1):
            raise BadResults(f"{where}: a mode of the frame record starts at frame {mode['frame']}, outside the "
                             f"run's {len(flips)} frames")
        for key in ("asked", "granted"):
            flags = mode.get(key, {})
            if not isinstance(flags, dict) or not isinstance(flags.get("names", []), list):
                raise BadResults(f"{where}: a mode's {key!r} should be an object with a list of 'names'")


def load_record(path: Path) -> dict[str, Any]:
    """The frame recorder's record of a run that just ended: a fault of the run when it is missing or unreadable."""
    try:
        record = json.loads(path.read_text())
    except FileNotFoundError:
        raise RunFault("the frame recorder wrote no record (was it preloaded?)") from None
    except (OSError, ValueError) as error:
        raise RunFault(f"the frame recorder's record is unreadable: {error}") from None
    if not isinstance(record, dict) or not str(record.get("format", "")).startswith(formats.FRAME_RECORD):
        raise RunFault("the frame recorder's record has an unknown format")
    return record


MACHINE_FIELDS: dict[str, Any] = {
    "host": str, "cpu": str, "cpus": (int, type(None)), "kernel": str, "kernel_version": str, "governor": str,
    "load_average": list, "packages": dict, "pinning": str, "date": str, "python": str,
}


def check_machine(machine: Any, where: str, required: tuple[str, ...] = ("cpu", "packages", "pinning", "date")) -> None:
    """The machine's record, as the reports and compare read it: every package's version a string."""
    check_fields(machine, MACHINE_FIELDS, f"{where}: machine", required=required)
    for package, version in machine["packages"].items():
        if not isinstance(version, str):
            raise BadResults(f"{where}: machine: the version of {package!r} should be a string")


PROVENANCE_FIELDS: dict[str, Any] = {"version": str, "git_commit": (str, type(None)), "git_changes": (bool, type(None)),
                                     "binaries": dict, "source_commits": dict}


def check_provenance(provenance: Any, where: str) -> None:
    """What was measured, as the reports and the history read it: the version, the checkout's commit, each
    program's SHA-256 and the commit each says it was built from (null: not recorded)."""
    if provenance is None:
        return
    check_fields(provenance, PROVENANCE_FIELDS, f"{where}: provenance", required=("version",))
    check_digests(provenance.get("binaries", {}), f"{where}: provenance")
    for binary, built in provenance.get("source_commits", {}).items():
        check_fields(built, {"commit": str, "changes": bool, "time": int}, f"{where}: provenance: {binary}",
                     required=("commit", "changes", "time"))


def check_digests(binaries: Any, where: str) -> None:
    """Each program's path and SHA-256, both strings."""
    if not isinstance(binaries, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in binaries.items()):
        raise BadResults(f"{where}: 'binaries' should map each program's path to its SHA-256")


LIBRARY_BUILD_FIELDS: dict[str, Any] = {"name": str, "path": str, "kind": str, "version": str, "sha256": str,
                                        "commit": str, "commit_time": int}  # the two where it is in a checkout


def check_library_builds(builds: Any, where: str) -> None:
    """The --impl NAME=PATH builds a session or count ran, by name, as the reports and the history read them."""
    if not isinstance(builds, dict):
        raise BadResults(f"{where}: 'library_builds' should be an object, each build by its name")
    for name, build in builds.items():
        check_fields(build, LIBRARY_BUILD_FIELDS, f"{where}: library build {name}",
                     required=("name", "path", "kind", "version", "sha256"))


def check_x_servers(servers: Any, where: str) -> None:
    """The X servers a session drew on, by kind: each one's name, and its packages' versions."""
    if not isinstance(servers, dict):
        raise BadResults(f"{where}: 'x_servers' should be an object, each server by its kind")
    for kind, server in servers.items():
        check_fields(server, {"name": str, "packages": dict}, f"{where}: X server {kind}", required=("name",))
        if not all(isinstance(v, str) for v in server.get("packages", {}).values()):
            raise BadResults(f"{where}: X server {kind}: each package's version should be a string")
