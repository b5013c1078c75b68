"""Lockstep: the real program's two runs take turns frame by frame through the
frame recorder, and a meshbench session of lockstep rounds pairs only the
rounds whose runs took their turns to the end."""
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, gate_session, meshbench, unspaced
from meshbench.errors import BadResults
from meshbench.figures.recording import mode_frames
from meshbench.figures.configs import LOCKSTEP, Config, Pinning
from meshbench.figures.runs import RunResult
from meshbench.measure import estimates, pinning
from meshbench.measure.lockstep import turn_file, why_not_lockstep
from meshbench.results.json_records import check_record_shape, run_to_json

PROGRAM = BUILD / "meshdemo"
RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"

needs_build = pytest.mark.skipif(not PROGRAM.exists() or not RECORDER.exists(),
                                 reason=f"needs a build in {BUILD} (bash scripts/build.sh)")


def lockstep_record(turns: list[int], flips: list[int], **said) -> dict:
    return {"flips": len(flips), "flip_ns": flips, "flip_call_ns": [1] * len(flips), "turn_ns": turns,
            "modes": [{"frame": 0, "ok": True}],
            "lockstep": {"side": 0, "deadlines_hit": 0, "alone_from": None, "why": None, **said}}


def test_a_lockstep_frame_runs_from_its_turn_to_its_flip_and_alone_from_the_flip_before():
    # The other run's frame lies between 10 and 40; the last frame had no turn (-1).
    [mode] = mode_frames(lockstep_record([0, 40, -1], [10, 50, 70]))
    assert mode.frame_ms == [10 / 1e6, 20 / 1e6]
    with pytest.raises(BadResults, match="turns do not fit its flips"):
        check_record_shape(lockstep_record([0, 60], [10, 50]), "run.json")


@pytest.mark.parametrize("said, why", [
    ({}, None),
    ({"alone_from": 2, "why": "the other run ended"}, None),  # the last frame alone: the other had drawn all its own
    ({"alone_from": 1, "why": "the other run ended"}, "went on alone after flip 1 of 3: the other run ended"),
    ({"alone_from": 2, "deadlines_hit": 1, "why": "no turn came back within 5000 ms"},
     "went on alone after flip 2: no turn came back within 5000 ms"),
    ({"side": 1}, "the recorder took no turns"),
])
def test_a_run_took_its_turns_to_the_end_or_says_why_not(said, why):
    found = why_not_lockstep(lockstep_record([0, 20, 40], [10, 30, 50], **said), 0)
    assert found == why if why is None else why in found


def start_run(folder: Path, frames: int, cpu: int, **env: str) -> subprocess.Popen:
    folder.mkdir()
    (folder / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    return subprocess.Popen(["taskset", "-c", str(cpu), str(PROGRAM)], cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "SDL_VIDEODRIVER": "dummy", "LD_PRELOAD": unspaced(RECORDER, folder),
                                 "MESHDEMO_RECORD": str(folder / "record.json"),
                                 "MESHDEMO_RECORD_FRAMES": str(frames), **env})


def one_cpu() -> int:
    return sorted(os.sched_getaffinity(0))[-1]


def frames_of(record: dict) -> list[tuple[int, int]]:
    """Each frame's turn start and flip return on the clock both runs share."""
    at = record["lockstep"]["loaded_at_ns"]
    return [(at + t, at + f) for t, f in zip(record["turn_ns"], record["flip_ns"])]


@needs_build
def test_two_runs_take_turns_frame_by_frame(tmp_path):
    with turn_file() as turns:
        runs = [start_run(tmp_path / f"side{side}", 40, one_cpu(), **turns.env(side)) for side in (0, 1)]
        for run in runs:
            assert run.wait(timeout=120) == 0, run.stderr.read()
    records = [json.loads((tmp_path / f"side{side}" / "record.json").read_text()) for side in (0, 1)]
    for side, record in enumerate(records):
        said = record["lockstep"]
        assert said["side"] == side and said["deadlines_hit"] == 0 and said["alone_from"] is None
        assert said["turns_taken"] == 40 and len(record["turn_ns"]) == 40
    first, second = frames_of(records[0]), frames_of(records[1])
    # Side 0 goes first; every frame of one lies between two frames of the other, never overlapping them.
    everything = sorted([(start, end, 0) for start, end in first] + [(start, end, 1) for start, end in second])
    assert [side for _, _, side in everything] == [0, 1] * 40
    assert all(end <= later for (_, end, _), (later, _, _) in zip(everything, everything[1:]))


@needs_build
@pytest.mark.parametrize("said_gone, why", [
    (True, "the other run ended"),  # meshbench saw the run die and says so in the file
    (False, "no turn came back within 700 ms"),  # nobody says so: the deadline frees it
])
def test_a_run_killed_mid_round_frees_the_other(tmp_path, said_gone, why):
    with turn_file() as turns:
        env = {**turns.env(0), "MESHDEMO_TURN_WAIT_MS": "700"}
        victim = start_run(tmp_path / "victim", 400, one_cpu(), **env)
        survivor = start_run(tmp_path / "survivor", 400, one_cpu(), **{**turns.env(1), "MESHDEMO_TURN_WAIT_MS": "700"})
        time.sleep(3)  # both past their first frames
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        if said_gone:
            turns.end(0)
        assert survivor.wait(timeout=120) == 0
    record = json.loads((tmp_path / "survivor" / "record.json").read_text())
    said = record["lockstep"]
    assert said["why"] == why and 0 < said["alone_from"] < 400 and record["flips"] == 400
    # Freed by meshbench's word when it said so, by the deadline when nobody did.
    assert said["deadlines_hit"] == (0 if said_gone else 1)
    assert record["turn_ns"][-1] == -1  # alone: its last frames had no turns


def planted_link(path: Path) -> None:
    path.symlink_to(os.devnull)


def another_user_s(path: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file to another user")
    with turn_file() as turns:
        path.write_bytes(turns.path.read_bytes())
    os.chown(path, 65534, 65534)


def not_a_turn_file(path: Path) -> None:
    path.write_bytes(bytes(64))


@needs_build
@pytest.mark.parametrize("plant, said", [
    (planted_link, "cannot open MESHDEMO_TURNS"),
    (another_user_s, "MESHDEMO_TURNS is not a file of this user's of the right size"),
    (not_a_turn_file, "MESHDEMO_TURNS is not a turn file"),
])
def test_a_turn_file_that_is_not_meshbench_s_is_refused_and_the_run_goes_on_alone(tmp_path, plant, said):
    planted = tmp_path / "planted"
    plant(planted)
    run = start_run(tmp_path / "run", 20, one_cpu(), MESHDEMO_TURNS=str(planted), MESHDEMO_TURN_SIDE="1")
    assert run.wait(timeout=120) == 0
    assert f"no lockstep: {said}" in run.stderr.read()
    record = json.loads((tmp_path / "run" / "record.json").read_text())
    assert record["flips"] == 20 and record["lockstep"]["alone_from"] == 0 and record["lockstep"]["why"] == said
    assert record["turn_ns"] == [-1] * 20


@needs_build
def test_without_a_turn_file_the_record_is_as_before(tmp_path):
    run = start_run(tmp_path / "run", 20, one_cpu())
    assert run.wait(timeout=120) == 0
    record = json.loads((tmp_path / "run" / "record.json").read_text())
    assert "lockstep" not in record and "turn_ns" not in record and record["flips"] == 20


def session(tmp_path: Path, programs: str, *extra: str, warm_up: bool = False) -> tuple[subprocess.CompletedProcess,
                                                                                        list[dict]]:
    out = tmp_path / "out"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--program", programs, "--rounds", "lockstep",
                     "--frames", "600", *([] if warm_up else ["--no-warmup"]), "--recorder-library", str(RECORDER),
                     "--out", str(out), *extra, fake=False, timeout=600)
    runs = [json.loads(p.read_text()) for p in sorted((out / "runs").glob("*.json"))] if out.exists() else []
    return done, runs


@needs_build
def test_a_lockstep_session_swaps_who_goes_first_and_pairs_its_rounds(tmp_path):
    copy = tmp_path / "copy"
    copy.write_bytes(PROGRAM.read_bytes())
    copy.chmod(0o755)
    done, runs = session(tmp_path, f"{PROGRAM},{copy}", "--max-runs", "2", "--min-runs", "2")
    assert done.returncode == 0, done.stderr
    assert "lockstep rounds: the two configurations of a round run at once on the same CPUs" in done.stderr
    assert [(r["round"], r["lockstep"]["went_first"]) for r in runs] == [(1, True), (1, False), (2, False), (2, True)]
    assert all(r["ok"] and r["lockstep"]["could_not_run"] is None for r in runs)
    # Both on the same CPUs; the program's own rate, which counts both runs' frames, is not kept as a figure.
    assert runs[0]["program_cpus"] == runs[1]["program_cpus"]
    assert all(r["rates"] == {} for r in runs)
    table = next(block for block in done.stdout.split("\n\n") if block.startswith("Ratios of rates"))
    [ratio] = [line for line in table.splitlines() if line.startswith("classic/dummy program=copy  classic")]
    assert "SWSURFACE" in ratio


@needs_build
def test_a_lockstep_round_whose_run_dies_could_not_run_and_pairs_nothing(tmp_path):
    dying = tmp_path / "dying"
    dying.write_text(f"#!/bin/sh\n{PROGRAM} & pid=$!\nsleep 4\nkill -9 $pid\nwait $pid\nexit 9\n")
    dying.chmod(0o755)
    done, runs = session(tmp_path, f"{PROGRAM},{dying}", "--max-runs", "1", "--min-runs", "1")
    assert done.returncode == 3, done.stderr
    assert "round 1 could not run in lockstep: classic/dummy program=dying failed" in done.stderr
    survivor, died, *alone = runs
    # The configuration that still runs goes on alone, its rounds unpaired with anything.
    assert [(r["round"], r["lockstep"]) for r in alone] == [(2, None)]
    assert died["ok"] is False and died["lockstep"]["could_not_run"] is None and "exit status 9" in died["fault"]
    assert survivor["ok"] is False and survivor["lockstep"]["could_not_run"].startswith(
        "classic/dummy program=dying failed")
    assert survivor["record"]["lockstep"]["why"] == "the other run ended"
    assert survivor["record"]["lockstep"]["deadlines_hit"] == 0  # meshbench said the run had gone


def cpus_of(pinning_: Pinning) -> set[int | None]:
    return {*(pinning_.program_cpus or ()), pinning_.server_cpu}


@pytest.mark.parametrize("allowed, held_by_another, pins, pairs, expected", [
    (range(8), [], [1], 3, [{7, 6}, {5, 4}, {3, 2}]),  # enough for all three, two CPUs left to other work
    (range(8), [], [1], 5, [{7, 6}, {5, 4}, {3, 2}]),  # a fourth pair would leave other work none of its third
    (range(15), [], [1], 5, [{14, 13}, {12, 11}, {10, 9}, {8, 7}, {6, 5}]),  # five of a 15-CPU machine's
    (range(8), [6, 3], [1], 3, [{7, 5}, {4, 2}]),  # around another session's CPUs, leaving the last two free
    (range(8), [7, 6, 5, 4, 3], [1], 3, [{2, 1}]),  # another session holds most: the first pair alone
    (range(5), [], [1], 3, [{4, 3}, {2, 1}]),  # one CPU left over: too few for a third pair, let go
    (range(8), [], [2], 3, [{7, 6, 5}, {4, 3, 2}]),  # --pin 2: three CPUs a pair
    (range(8), [], [1], 1, [{7, 6}]),  # one pair asked: the plan of a round at a time
    (range(2), [], [1], 3, [{1, 0}]),
])
def test_lockstep_pairs_take_the_free_cpus_a_set_each_and_let_the_rest_go(tmp_path, allowed, held_by_another, pins,
                                                                         pairs, expected):
    with pinning.CpuLocks(tmp_path) as other, pinning.CpuLocks(tmp_path) as locks:
        for cpu in held_by_another:
            other.take(len(other.held) + 1, [cpu])
        plan = pinning.plan(pins, locks, allowed=list(allowed), pairs=pairs)
        assert plan.pairs == len(expected) and plan.shortfall is None
        sets = [cpus_of(plan.for_pair(pins[0], k)) for k in range(plan.pairs)]
        assert sets == expected
        assert set(locks.held) == set().union(*expected), "only the pairs' CPUs stay held"
        assert all(plan.for_pair(pins[0], k).server_cpu == max(s) for k, s in enumerate(sets))


@pytest.mark.parametrize("pins, allowed, pairs", [
    ([1], 15, 5),  # the default on 15 CPUs: ten CPUs in pairs, five left to other work
    ([1], 12, 4),
    ([1], 8, 3),
    ([4], 15, 2),  # five CPUs a pair
    ([1], 2, 1),  # one pair, whatever it leaves
])
def test_a_dry_run_plans_the_lockstep_pairs_a_session_would_take(pins, allowed, pairs):
    assert pinning.pairs_room(pins, 5, list(range(allowed))) == pairs


@needs_build
def test_lockstep_rounds_run_several_at_once_each_pair_on_cpus_of_its_own(tmp_path):
    copy = tmp_path / "copy"
    copy.write_bytes(PROGRAM.read_bytes())
    copy.chmod(0o755)
    done, runs = session(tmp_path, f"{PROGRAM},{copy}", "--max-runs", "3", "--min-runs", "3", "--lockstep-pairs", "2",
                         "--pin", "1")
    assert done.returncode == 0, done.stderr
    by_round = {n: [r for r in runs if r["round"] == n] for n in (1, 2, 3)}
    assert all(len(pair) == 2 and all(r["ok"] for r in pair) for pair in by_round.values())
    # Who goes first still swaps round by round, whichever rounds run together.
    assert [[r["lockstep"]["went_first"] for r in by_round[n]] for n in (1, 2, 3)] == [[True, False], [False, True],
                                                                                       [True, False]]
    cpus = {n: [(tuple(r["program_cpus"]), r["server_cpu"]) for r in pair] for n, pair in by_round.items()}
    assert all(a == b for a, b in cpus.values()), "the two runs of a round share their CPUs"
    if pinning.pairs_room([1], 2) < 2:  # room for one pair (the program's CPU and the X server's): one at a time
        assert "lockstep rounds at once" not in done.stderr
        return
    assert "2 lockstep rounds at once, each on CPUs of its own" in done.stderr
    first, second = (set(cpus[n][0][0]) for n in (1, 2))
    assert not first & second and cpus[3] == cpus[1]  # the third, alone, on the first pair's CPUs
    # Rounds 1 and 2 ran at the same time; round 3 after both.
    spans = {n: [(r["started"], r["started"] + r["seconds"]) for r in pair] for n, pair in by_round.items()}
    assert max(s for s, _ in spans[1] + spans[2]) < min(e for _, e in spans[1] + spans[2])
    assert min(s for s, _ in spans[3]) >= max(e for _, e in spans[1] + spans[2]) - 1.0


@needs_build
@pytest.mark.parametrize("pairs", [1, 2])
def test_a_lockstep_warm_up_runs_alone_on_two_pairs_at_once_and_in_turns_on_one(tmp_path, pairs):
    copy = tmp_path / "copy"
    copy.write_bytes(PROGRAM.read_bytes())
    copy.chmod(0o755)
    done, runs = session(tmp_path, f"{PROGRAM},{copy}", "--max-runs", "1", "--min-runs", "1", "--lockstep-pairs",
                         str(pairs), "--frames", "700", warm_up=True)
    assert done.returncode == 0, done.stderr
    warm = [r for r in runs if r["warmup"]]
    assert len(warm) == 2 and all(r["ok"] for r in warm) and len([r for r in runs if not r["warmup"]]) == 2
    # Its runs are short, a like-work window's worth; the counted runs have the session's frames.
    assert sorted((r["warmup"], r["record"]["flips"]) for r in runs) == [(False, 700)] * 2 + [(True, 600)] * 2
    apart = pinning.pairs_room([1], pairs) > 1  # room for two pairs here, or one at a time
    if apart:  # each alone, on CPUs of its own, at the same time
        assert all(r["lockstep"] is None for r in warm)
        assert not set(warm[0]["program_cpus"]) & set(warm[1]["program_cpus"])
        spans = [(r["started"], r["started"] + r["seconds"]) for r in warm]
        assert max(s for s, _ in spans) < min(e for _, e in spans)
    else:  # one pair: the warm-up takes turns as the rounds do, and checks them before anything counts
        assert sorted(r["lockstep"]["went_first"] for r in warm) == [False, True]
        assert warm[0]["program_cpus"] == warm[1]["program_cpus"]


CLASSIC_X11 = [Config("classic", "x11", program=f"/{n}/meshdemo", varied=("program",), program_name=n) for n in "ab"]


@pytest.mark.parametrize("at_once, first_look", [
    # The stated rate is 10 s a classic/x11 run: a lockstep round is both runs' frames, 20 s; the warm-up's runs
    # are 600 frames (0.3 s), in turns on one pair (0.6 s), at once each alone on two pairs or more.
    (1, "about 3m21s if the gate decides at its first look, after 10 rounds"),
    (3, "about 1m20s if the gate decides at its first look"),  # rounds 1-3, 4-6, 7-9, then 10 alone
    (5, "about 40s if the gate decides at its first look"),
])
def test_a_lockstep_dry_run_times_its_rounds_as_both_runs_frames_several_at_once(tmp_path, at_once, first_look):
    lines = estimates.run_plan(CLASSIC_X11, None, 6, 100_000, True, 900, [tmp_path], LOCKSTEP, True, at_once)
    assert lines[3].startswith("rounds: lockstep") and (f"{at_once} rounds at once" in lines[3]) == (at_once > 1)
    assert first_look in lines[4]


def test_a_lockstep_dry_run_takes_a_run_s_own_share_of_the_last_lockstep_round(tmp_path):
    # A lockstep run lasts its round: both runs' frames, 20001 each, in 40 s: 20 s of its own.
    runs = tmp_path / "last" / "runs"
    runs.mkdir(parents=True)
    for k, config in enumerate(CLASSIC_X11):
        run = RunResult(config.name, 1, False, True, None, 40.0, record={"flips": 20001},
                        lockstep={"side": k, "went_first": k == 0, "partner": "", "could_not_run": None})
        (runs / f"000{k}.json").write_text(json.dumps(run_to_json(run)))
    lines = estimates.run_plan(CLASSIC_X11, None, 6, 6, False, 3600, [tmp_path], LOCKSTEP)
    assert lines[1:3] == [f"  {c.name}: about 20s a run" for c in CLASSIC_X11]
    assert "time: about 4m00s if the figures are precise after 6 runs" in lines[4]


@pytest.mark.parametrize("recorded_at_once, at_once, pace", [
    (None, 1, "12.0 s a round"),  # a session from before several rounds at once: one at a time
    (3, 1, "36.0 s a round"),  # its pace was three rounds' at once: one at a time takes three times as long
    (3, 4, "9.0 s a round"),
])
def test_a_lockstep_gate_s_dry_run_scales_the_last_pace_to_the_rounds_it_runs_at_once(tmp_path, recorded_at_once,
                                                                                      at_once, pace):
    fixed = {"looks": [10, 13], "round_seconds": 12.0, **({"rounds_at_once": recorded_at_once} if recorded_at_once
                                                          else {})}
    session = gate_session(tmp_path / "gate", fixed, {"rounds": LOCKSTEP, "frames": None},
                           [{"log_sd": 0.01, "rounds": 20}])
    [line] = estimates.gate_plan([tmp_path], 0.05, 900, None, 6, 100_000, LOCKSTEP, at_once)
    assert f"the gate, from {session} ({pace} at these frames, its rounds' spread 1 %" in line


def test_a_lockstep_plan_takes_the_pairs_other_sessions_let_go_later_up_to_the_pairs_asked(tmp_path):
    with pinning.CpuLocks(tmp_path) as other, pinning.CpuLocks(tmp_path) as locks:
        other.take(6, list(range(8)))  # 7 to 2: one pair's CPUs are free
        plan = pinning.plan([1], locks, allowed=list(range(8)), pairs=3)
        assert plan.pairs == 1 and plan.grow() == 0, "nothing let go yet"
        other.release([7, 6])
        assert plan.grow() == 0 and not {7, 6} & set(locks.held), "a pair there would leave other work nothing"
        other.release([5, 4])
        assert plan.grow() == 1 and plan.pairs == 2 and cpus_of(plan.for_pair(1, 1)) == {7, 6}
        other.release()
        assert plan.grow() == 1 and plan.pairs == 3 and plan.grow() == 0, "never beyond the pairs asked"
        assert sorted(locks.held) == [0, 1, 4, 5, 6, 7]


@needs_build
def test_a_gate_of_rounds_several_at_once_looks_at_every_look_its_steps_pass(tmp_path):
    # Steps of three rounds end after rounds 3, 6, 9, 12 and 14: none on the first look (10), which is
    # due all the same once passed, with what the gate can decide said there.
    copy = tmp_path / "copy"
    copy.write_bytes(PROGRAM.read_bytes())
    copy.chmod(0o755)
    done, runs = session(tmp_path, f"{PROGRAM},{copy}", "--pin", "1", "--lockstep-pairs", "3", "--max-runs", "14",
                         "--fail-if-slower", "0.5", "--time-budget", "20m")
    assert done.returncode in (0, 4), done.stderr
    assert "meshbench: the gate looks after rounds 10, 13, 14" in done.stderr
    # The first look was taken after round 12, the step that passed it: there the gate decided (a quiet
    # machine), or said what it can decide and then went on to the last look, or ended there when it could
    # no longer decide (--cannot-tell fail, the default).
    assert ("done: the gate decided every configuration after 12 rounds" in done.stderr
            or "this machine can decide changes of" in done.stderr), done.stderr
    assert {r["round"] for r in runs} >= set(range(1, 13)) and all(r["ok"] for r in runs), done.stderr
