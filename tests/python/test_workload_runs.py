"""meshbench run --workload: timed sessions of the project's two small workloads, real programs, on the classic
library and Debian's sdl12-compat, their measured frames the session's one mode: the figures, the gate's
verdicts, the report read again from the runs, the history, a resumed session, and the options a workload
decides itself refused."""
from __future__ import annotations

import csv
import json
import sqlite3
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, meshbench

from meshbench.figures import recording
from meshbench.figures.configs import Config, Pinning
from meshbench.figures.recording import MeasuredWindow
from meshbench.measure.launch import compat_library_dir
from meshbench.measure.workload_session import run_result
from meshbench.measure.workloads import WorkloadRun
from meshbench.results import workload_files

RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
VECTOROIDS = ROOT / "workloads" / "vectoroids.toml"
GEMDROPX = ROOT / "workloads" / "gemdropx.toml"

needs_build = pytest.mark.skipif(not RECORDER.exists(), reason=f"needs a build in {BUILD} (bash scripts/build.sh)")


def timed(out: Path, workload: Path, *args: str) -> tuple[int, dict, str]:
    """A session of the workload into `out`: its status, summary.json, and what it said on standard error."""
    done = meshbench("run", "--recorder-library", str(RECORDER), "--workload", str(workload), "--out", str(out),
                     *args, timeout=300, fake=False)
    summary = json.loads((out / "summary.json").read_text()) if (out / "summary.json").exists() else {}
    return done.returncode, summary, done.stdout + done.stderr


def installed() -> None:
    assert (compat_library_dir() / "libSDL-1.2.so.0").exists(), "sdl12-compat: bash scripts/install-deps.sh"
    for w in (VECTOROIDS, GEMDROPX):
        assert Path(workload_files.load(w).command[0]).exists(), "bash scripts/install-deps.sh test installs it"


# ------------------------------------------------------------------ the measured frames as one mode

def record(frame_ms: list[float], delay_ms: list[float], calls_ms: list[float] | None = None) -> dict:
    """A record of frame ends `frame_ms` apart (the first at 10 ms), each frame asleep `delay_ms` of it."""
    ends, at = [], 10.0
    for ms in frame_ms:
        at += ms
        ends.append(int(at * 1e6))
    ends = [10_000_000, *ends]
    data = {"flip_ns": ends, "delay_ns": [0, *(int(d * 1e6) for d in delay_ms)],
            "modes": [{"ok": True, "frame": 0, "bpp": 32, "granted": {"names": ["SWSURFACE"]}}]}
    if calls_ms is not None:
        data["flip_call_ns"] = [0, *(int(c * 1e6) for c in calls_ms)]
    return data


@pytest.mark.parametrize("frame_ms, delay_ms, left_out, busy_ms, fps", [
    ([4.0, 4.0, 4.0, 4.0], [0, 0, 0, 0], (), [4.0, 4.0, 4.0], 250.0),  # frames 2-4: frame 1 is not measured
    ([20.0, 20.0, 20.0, 20.0], [0, 18.0, 16.0, 19.0], (), [2.0, 4.0, 1.0], 3 / 0.007),  # a program that caps itself
    ([4.0, 4.0, 9.0, 4.0], [0, 0, 0, 0], (3,), [4.0, 4.0], 250.0),  # a frame whose time holds a screen's save
])
def test_a_workloads_frames_are_timed_by_their_busy_time_without_the_frames_left_out(frame_ms, delay_ms, left_out,
                                                                                       busy_ms, fps):
    [mode] = recording.window_frames(record(frame_ms, delay_ms), MeasuredWindow("w frames 2-4", 2, 4, left_out))
    assert mode.name == "w frames 2-4" and mode.frame_ms == pytest.approx(busy_ms)
    assert mode.like_work_rate == pytest.approx(fps)
    assert mode.frames == [k for k in (2, 3, 4) if k not in left_out] and mode.like_work == (0, len(busy_ms))
    assert mode.granted["granted"] == ["SWSURFACE"]
    assert [row[0] for row in recording.frame_rows([mode])] == mode.frames


def test_the_frame_ends_call_and_the_rest_of_the_busy_time_are_a_frames_two_parts():
    [mode] = recording.window_frames(record([10.0, 10.0, 10.0], [0, 4.0, 4.0], [1.0, 2.0, 2.0]),
                                     MeasuredWindow("w", 2, 3))
    assert mode.like_work_parts == pytest.approx({"drawing_ms": 4.0, "flip_ms": 2.0})
    assert mode.costs["wall_ms"] == pytest.approx(10.0)


def test_a_record_without_the_measured_frames_gives_no_mode():
    assert recording.window_frames(record([4.0, 4.0], [0, 0]), MeasuredWindow("w", 5, 9)) == []


GOOD_RECORD = {"flip_ns": [1, 2, 3]}


@pytest.mark.parametrize("run, ok, fault, said", [
    (WorkloadRun("w", "classic", ran_frames=True, clean=True, exit_status=0, record=GOOD_RECORD), True, None, ""),
    # noiz2sa's way: every frame drawn, then status 1 on the quit; the frames are good, the end is said
    (WorkloadRun("w", "classic", ran_frames=True, exit_status=1, ended_by="itself", record=GOOD_RECORD), True, None,
     "no clean end: ended by itself, status 1"),
    (WorkloadRun("w", "classic", fault="hung: the program did not reach frame 9"), False, "hung: the program", ""),
    (WorkloadRun("w", "classic", ran_frames=True, clean=True, record={"flip_ns": [3, 2]}), False,
     "frame-end times do not increase", ""),
    (WorkloadRun("w", "classic", ran_frames=True, clean=True), False, "wrote no record", ""),
])
def test_a_workloads_run_is_good_when_it_drew_its_frames_whatever_its_end(run, ok, fault, said):
    result = run_result(run, Config("classic", "x11"), 1, False, Pinning(), MeasuredWindow("w", 1, 2), 0.0)
    assert result.ok is ok and (fault or "") in (result.fault or "") and (fault is None) == (result.fault is None)
    assert result.stderr_tail.startswith(said) and (result.record is not None) is ok and result.window is not None


# ------------------------------------------------------------------ real sessions

@needs_build
@pytest.mark.parametrize("workload, other", [(VECTOROIDS, "compat"), (GEMDROPX, "mine")],
                         ids=["vectoroids-compat", "gemdropx-library-build"])
def test_a_session_of_a_real_program_on_two_implementations_has_the_figures_of_its_measured_frames(tmp_path,
                                                                                                  workload, other):
    installed()
    w = workload_files.load(workload)
    mode = f"{w.name} frames {w.skip}-{w.last_frame}"
    out, history = tmp_path / "session", tmp_path / "history.sqlite"
    # Debian's sdl12-compat given as a library build stands for one built from a checkout.
    impl = "classic,compat" if other == "compat" else f"classic,mine={compat_library_dir()}"
    status, summary, said = timed(out, workload, "--impl", impl, "--pin", "off", "--min-runs", "3",
                                  "--max-runs", "3", "--history", str(history))
    assert status == 0, said
    assert [c["name"] for c in summary["configs"]] == ["classic/x11@xvfb", f"{other}/x11@xvfb"]
    for c in summary["configs"]:
        assert c["fault"] is None and c["runs"] == 3 and list(c["modes"]) == [mode]
        m = c["modes"][mode]
        # A run's busy time a frame lies within its wall time a frame: its busy rate at least the clock's.
        assert m["frame_time"]["median_ms"] > 0 and m["like_work_fps"]["min"] >= 1000 / m["wall_ms"]["max"] * 0.9999
        assert 10 < m["like_work_fps"]["median"] < 1e6 and m["fps"] is None
        assert m["parts"]["flip_ms"]["median"] > 0 and m["granted"]["driver"] == "x11"
    [ratio] = summary["ratios"]
    assert (ratio["numerator"], ratio["denominator"], ratio["mode"]) == (f"{other}/x11@xvfb", "classic/x11@xvfb", mode)
    assert summary["like_work_window"].startswith(f"frames {w.skip}-{w.last_frame} of the workload {w.name}")
    meta = json.loads((out / "meta.json").read_text())
    assert meta["workload"]["name"] == w.name and meta["program"]["binary"] == w.command[0]
    assert meta["options"]["rounds"] == "sequential"  # --pin off: duet cannot run, and lockstep is not a workload's
    if other == "mine":
        assert meta["library_builds"]["mine"]["kind"] == "sdl12-compat"
    run_files = sorted((out / "runs").glob("*.json"))
    assert len(run_files) == 8  # a warm-up and three rounds of each
    data = json.loads(run_files[-1].read_text())
    assert data["window"] == {"name": mode, "first": w.skip, "last": w.last_frame, "left_out": [w.last_frame]}
    with open(run_files[-1].with_suffix("").with_suffix(".frames.csv")) as f:
        rows = list(csv.DictReader(f))
    assert [int(r["frame"]) for r in rows] == list(range(w.skip, w.last_frame)) and {r["mode"] for r in rows} == {mode}
    assert mode in (out / "summary.md").read_text() and mode in (out / "report.html").read_text()
    # The report of the folder reads the runs again into the same figures.
    again = meshbench("report", str(out), "--out", str(tmp_path / "again"), fake=False)
    assert again.returncode == 0, again.stderr
    reread = json.loads((tmp_path / "again" / "summary.json").read_text())
    assert [c["modes"][mode]["like_work_fps"] for c in reread["configs"]] == \
        [c["modes"][mode]["like_work_fps"] for c in summary["configs"]]
    # The history keeps the session's points as series of their own, named by the workload.
    with sqlite3.connect(history) as store:
        series = store.execute("SELECT mode, context FROM series WHERE figure = 'like_work_fps'").fetchall()
    assert len(series) == 2 and all(m == mode and f"runs of the workload {w.name}" in ctx for m, ctx in series)


@needs_build
@pytest.mark.parametrize("impl, status, verdict", [
    ("classic,compat", 1, "slower"),  # sdl12-compat draws vectoroids' title several times slower
    ("compat,classic", 0, "not slower"),
])
def test_the_gate_decides_on_a_real_programs_measured_frames(tmp_path, impl, status, verdict):
    installed()
    out = tmp_path / "gated"
    found, summary, said = timed(out, VECTOROIDS, "--impl", impl, "--fail-if-slower", "50", "--max-runs", "10",
                                 "--no-confirm", "--no-history")
    assert found == status, said
    [pair] = summary["gate"]["pairs"]
    assert (pair["mode"], pair["verdict"]) == ("vectoroids frames 20-119", verdict)
    assert summary["gate"]["verdict"] == verdict
    meta = json.loads((out / "meta.json").read_text())
    assert meta["options"]["rounds"] in ("duet", "sequential")  # never lockstep for a workload


@needs_build
def test_a_workloads_session_resumes_with_its_workload_and_refuses_a_changed_file(tmp_path):
    installed()
    workload = tmp_path / "vectoroids.toml"
    workload.write_text(VECTOROIDS.read_text().replace("frames = 100", "frames = 40").replace("[20, 60]", "[20]"))
    out = tmp_path / "session"
    status, _, said = timed(out, workload, "--impl", "classic", "--pin", "off", "--min-runs", "2", "--max-runs", "2",
                            "--no-history")
    assert status == 0, said
    done = meshbench("run", "--recorder-library", str(RECORDER), "--resume", str(out), "--max-runs", "3",
                     "--no-history", fake=False)
    summary = json.loads((out / "summary.json").read_text())
    assert done.returncode == 0, done.stderr
    assert summary["configs"][0]["runs"] == 3 and list(summary["configs"][0]["modes"]) == ["vectoroids frames 20-59"]
    workload.write_text(workload.read_text().replace("frames = 40", "frames = 50"))
    done = meshbench("run", "--recorder-library", str(RECORDER), "--resume", str(out), "--max-runs", "4",
                     "--no-history", fake=False)
    assert done.returncode == 2 and "no longer says what it said when the session began" in done.stderr


@pytest.mark.parametrize("args, said", [
    (("--program", "/bin/true"), "drop --program"),
    (("--driver", "dummy"), "drop --driver"),
    (("--xserver", "xorg"), "drop --xserver"),
    (("--env", "A=1"), "drop --env"),
    (("--frames", "600"), "drop --frames"),
    (("--recorder", "off"), "drop --recorder"),
    (("--dry-run",), "drop --dry-run"),
    (("--rounds", "lockstep"), "--rounds lockstep: not for a workload"),
    (("--resume", "/nowhere"), "--resume: the session keeps its workload: drop --workload"),
])
def test_run_of_a_workload_refuses_what_the_workload_decides_itself_in_one_line(tmp_path, args, said):
    done = meshbench("run", "--workload", str(VECTOROIDS), *args, "--out", str(tmp_path / "out"), fake=False)
    assert done.returncode == 2 and said in done.stderr and not (tmp_path / "out").exists()
    assert len([line for line in done.stderr.splitlines() if line.startswith("meshbench:")]) == 1
