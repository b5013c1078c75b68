"""Each kind of file meshbench writes and reads back has one reader, in the
module that writes it, and every command reads the kind through it: a file cut
short, of another format version or with a field of the wrong type is refused
in one line that names it, never half read. The same files planted by another
user are in test_other_users.py."""
from __future__ import annotations

import json
import shutil
from pathlib import Path
from typing import Any, Callable

import pytest

from conftest import gate_session
from meshbench.errors import BadResults
from meshbench.measure import estimates
from meshbench.results import bisection_file, callgrind, count_files, formats
from meshbench.results.session_folder import read_meta, read_run, read_summary, session_rounds

DATA = Path(__file__).parent / "data"
SHA = "a" * 40, "b" * 40
BUILD = {"name": "b", "path": "/b/libSDL-1.2.so.0", "kind": "classic", "version": "1.2.68", "sha256": "ab" * 32}


def session_meta(base: Path) -> tuple[Path, Callable[[], Any]]:
    folder = base / "session"
    shutil.copytree(DATA / "recorded-session", folder)
    return folder / "meta.json", lambda: read_meta(folder)


def session_run(base: Path) -> tuple[Path, Callable[[], Any]]:
    path, _ = session_meta(base)
    run = sorted((path.parent / "runs").glob("*.json"))[0]
    return run, lambda: read_run(run)


def gate_summary(base: Path) -> tuple[Path, Callable[[], Any]]:
    folder = gate_session(base / "gate", {"looks": [10, 13], "round_seconds": 2.0}, {},
                          [{"log_sd": 0.01, "rounds": 20, "ratio": {"median": 1.01, "low": 0.99, "high": 1.03,
                                                                     "runs": 20, "half_width_pct": 2.0}}])
    return folder / "summary.json", lambda: read_summary(folder)


def count_json(base: Path) -> tuple[Path, Callable[[], Any]]:
    folder = base / "count"
    folder.mkdir(parents=True)
    (folder / "count.json").write_text(json.dumps({
        "format": formats.COUNT, "command": ["meshbench", "count"], "machine": {"cpu": "test", "packages": {}},
        "valgrind": "valgrind-3.19.0", "window": [500, 999], "window_text": "frames 500-999 of each mode",
        "cache_sim": False, "results": [{"config": "classic/x11", "fault": None, "raw": "raw/classic_x11", "modes": [
            {"mode": "SWSURFACE", "instructions": 100.0, "frames": 500,
             "groups": {"SDL_gfx": {"instructions": 100.0}}}]}]}))
    return folder / "count.json", lambda: count_files.load(folder)


def bisect_json(base: Path) -> tuple[Path, Callable[[], Any]]:
    folder = base / "bisect"
    folder.mkdir(parents=True)
    bisection_file.write(folder, {
        "repo": "/src/meshdemo", "good": SHA[0], "bad": SHA[1], "figure": "instructions",
        "settings": {"build": "cmake --build b", "artifact": "b/meshdemo", "driver": "dummy", "impl": "classic",
                     "window": "frames 500-999", "modes": None, "setup": {}, "frames": None, "threshold_pct": 0.5},
        "commits": [{"sha": SHA[0], "subject": "good"}, {"sha": SHA[1], "subject": "bad"}],
        "counts": {SHA[0]: {"config": "classic/dummy", "fault": None, "modes": [
            {"mode": "SWSURFACE", "instructions": 100.0, "groups": {}}]}}, "steps": []})
    return folder / "bisect.json", lambda: bisection_file.read(folder)


def raw_callgrind(base: Path) -> tuple[Path, Callable[[], Any]]:
    path, _ = count_json(base)
    raw = path.parent / "raw" / "classic_x11"
    raw.mkdir(parents=True)
    shutil.copyfile(DATA / "callgrind-classic-x11-mode1-program.out", raw / "program.1.out.1")
    return raw / "program.1.out.1", lambda: callgrind.kept_windows(path.parent, "raw/classic_x11")


KINDS = {"meta": session_meta, "run": session_run, "summary": gate_summary, "count": count_json,
         "bisect": bisect_json, "callgrind": raw_callgrind}


def edited(change: Callable[[Any], Any]) -> Callable[[str], str]:
    def damage(text: str) -> str:
        data = json.loads(text)
        change(data)
        return json.dumps(data)
    return damage


def cut_short(text: str) -> str:
    return text[:len(text) // 2]


def gate_pair(s: dict) -> dict:
    return s["gate"]["pairs"][0]


# Each kind cut short, of another version, and with a field of the wrong type (where a reader took it before).
DAMAGED = [
    ("meta", cut_short, "not valid JSON, cut short or damaged"),
    ("meta", edited(lambda m: m.__setitem__("format", "meshbench-results 3")),
     "a result folder of format 'meshbench-results 3'; this meshbench reads 'meshbench-results 2'"),
    ("meta", edited(lambda m: m.__setitem__("machine", ["host"])), "'machine' is missing or not an object"),
    ("meta", edited(lambda m: m.__setitem__("gate_schedule", {"looks": ["10"], "round_seconds": 2.0})),
     "gate_schedule: 'looks' should be rounds, 1 or more"),
    ("meta", edited(lambda m: m.__setitem__("gate_schedule", {"looks": [13, 10], "round_seconds": 2.0})),
     "each after the one before"),
    ("meta", edited(lambda m: m.__setitem__("gate_schedule", {"looks": [10], "round_seconds": "2 s"})),
     "gate_schedule: 'round_seconds' should be a whole number or a number"),
    ("meta", edited(lambda m: m.__setitem__("library_builds", ["/b/libSDL-1.2.so.0"])),
     "'library_builds' should be an object, each build by its name"),
    ("meta", edited(lambda m: m.__setitem__("library_builds", {"b": {**BUILD, "sha256": 5}})),
     "library build b: 'sha256' should be a string"),
    ("meta", edited(lambda m: m.__setitem__("x_servers", ["Xvfb"])), "'x_servers' should be an object"),
    ("meta", edited(lambda m: m.__setitem__("x_servers", {"xvfb": {"name": "Xvfb", "packages": {"xvfb": 21}}})),
     "X server xvfb: each package's version should be a string"),
    ("meta", edited(lambda m: m.__setitem__("workload", {"name": "gemdropx"})),
     "a workload's session should name its workload's 'name' and 'path'"),
    ("run", cut_short, "not valid JSON, cut short or damaged"),
    ("run", edited(lambda r: r.__setitem__("format", "meshbench-run 2")), "a run record of format 'meshbench-run 2'"),
    ("run", edited(lambda r: r.__setitem__("ok", "yes")), "'ok' should be true or false"),
    ("summary", cut_short, "not valid JSON, cut short or damaged"),
    ("summary", edited(lambda s: s.__setitem__("format", "meshbench-summary 2")),
     "a summary of format 'meshbench-summary 2'; this meshbench reads 'meshbench-summary 1'"),
    ("summary", edited(lambda s: s.pop("format")), "a summary of format None"),
    ("summary", edited(lambda s: s.__setitem__("gate", [])), "'gate' should be an object"),
    ("summary", edited(lambda s: s["gate"].__setitem__("pairs", {})), "gate: 'pairs' should be a list"),
    ("summary", edited(lambda s: gate_pair(s).__setitem__("rounds", "20")), "gate: pair 1: 'rounds' should be a whole"),
    ("summary", edited(lambda s: gate_pair(s).__setitem__("ratio", 1.01)), "pair 1: 'ratio' should be an object or"),
    ("summary", edited(lambda s: gate_pair(s)["ratio"].__setitem__("median", 0)),
     "pair 1: ratio: 'median' should be a finite number above 0"),
    ("summary", edited(lambda s: gate_pair(s).__setitem__("log_sd", -0.1)), "'log_sd' should be a finite number 0 or"),
    ("summary", edited(lambda s: s["gate"].__setitem__("verdict", "faster")), "gate: the verdict 'faster' is not one"),
    ("summary", edited(lambda s: s["gate"].__setitem__("reach", {"can_decide_pct": "4"})),
     "gate: reach: 'can_decide_pct' should be"),
    ("summary", edited(lambda s: s["configs"].append({"name": "a", "modes": [], "runs": 1})),
     "configuration 1: 'modes' should be an object"),
    ("count", cut_short, "not valid JSON, cut short or damaged"),
    ("count", edited(lambda c: c.__setitem__("format", "meshbench-count 2")), "is not in the format 'meshbench-count 1'"),
    ("count", edited(lambda c: c.__setitem__("cache_sim", "no")), "'cache_sim' should be true or false"),
    ("count", edited(lambda c: c["machine"].__setitem__("packages", ["libsdl1.2debian"])),
     "machine: 'packages' should be an object"),
    ("count", edited(lambda c: c["machine"].pop("cpu")), "machine: key 'cpu' is missing"),
    ("count", edited(lambda c: c.__setitem__("library_builds", {"b": {**BUILD, "kind": None}})),
     "library build b: 'kind' should be a string"),
    ("bisect", cut_short, "not valid JSON, cut short or damaged"),
    ("bisect", edited(lambda b: b.__setitem__("format", "meshbench-bisect 2")), "a bisection of format"),
    ("bisect", edited(lambda b: b["settings"].__setitem__("frames", "600")), "settings: 'frames' should be"),
    ("callgrind", cut_short, "a raw file of the count is damaged"),
    ("callgrind", lambda text: text.replace("# callgrind format", "# cachegrind format", 1),
     "not a callgrind output file"),
    ("callgrind", lambda text: text.replace("\n0 ", "\n0 many ", 1), "a cost line that is not numbers"),
]


@pytest.mark.parametrize("kind, damage, said", DAMAGED)
def test_a_damaged_file_of_each_kind_is_refused_by_its_reader_in_one_line_naming_it(tmp_path, kind, damage, said):
    path, read = KINDS[kind](tmp_path)
    read()  # the file as written is read
    path.write_text(damage(path.read_text()))
    with pytest.raises(BadResults) as refused:
        read()
    assert str(path) in str(refused.value) and said in str(refused.value), refused.value
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("planted, said", [
    (lambda path: path.mkdir(), "not a plain file"),  # a folder where the file was
    (lambda path: path.symlink_to("/dev/null"), "not a plain file"),  # a link of its own user: followed, to a device
])
def test_what_is_not_a_plain_file_is_refused_before_anything_is_read(tmp_path, kind, planted, said):
    path, read = KINDS[kind](tmp_path)
    path.unlink()
    planted(path)
    with pytest.raises(BadResults, match=said) as refused:
        read()
    assert str(path) in str(refused.value)


def test_a_callgrind_folder_a_count_names_outside_its_own_is_refused(tmp_path):
    path, _ = raw_callgrind(tmp_path)
    outside = tmp_path / "elsewhere"
    shutil.copytree(path.parent, outside)
    with pytest.raises(BadResults, match="which the count says it kept, are not there"):
        callgrind.kept_windows(path.parent.parent.parent, "../elsewhere")
    assert callgrind.kept_windows(path.parent.parent.parent, "raw/classic_x11")[0], "inside it, read"


@pytest.mark.parametrize("rounds, said", [
    ("lockstep", "lockstep"),
    (None, None),  # a session from before the rounds were kept says none
    (5, "'rounds' should be a string"),
    ("turns", "'rounds' is 'turns', not one of"),
])
def test_a_gate_sessions_rounds_are_read_from_its_checked_meta(tmp_path, rounds, said):
    path, _ = session_meta(tmp_path)
    meta = json.loads(path.read_text())
    meta["options"].pop("rounds", None)
    if rounds is not None:
        meta["options"]["rounds"] = rounds
    path.write_text(json.dumps(meta))
    if said is None or said == rounds:
        assert session_rounds(path.parent) == said
    else:
        with pytest.raises(BadResults, match=said):
            session_rounds(path.parent)


def test_an_estimate_passes_over_a_damaged_gate_session_to_the_one_before(tmp_path):
    good = gate_session(tmp_path / "older", {"looks": [10, 13], "round_seconds": 2.0}, {"frames": 2500},
                        [{"log_sd": 0.15, "rounds": 40}])
    found = estimates.last_gate_session([tmp_path])
    assert found is not None and found[0] == good
    damaged = gate_session(tmp_path / "newer", {"looks": [10, 13], "round_seconds": 3.0}, {"frames": 2500},
                           [{"log_sd": 0.15, "rounds": 40}])
    summary = json.loads((damaged / "summary.json").read_text())
    summary["gate"]["pairs"][0]["rounds"] = "40"
    (damaged / "summary.json").write_text(json.dumps(summary))
    (damaged / "summary.json").touch()
    found = estimates.last_gate_session([tmp_path])
    assert found is not None and found[0] == good, "the damaged newer one is not taken"
