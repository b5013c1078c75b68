"""The real program with the frame recorder, and one real short meshbench session."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, meshbench, rendered, unspaced

PROGRAM = BUILD / "meshdemo"
RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
PROBE = BUILD / "tests" / "libsdl_probe.so"

pytestmark = pytest.mark.skipif(not PROGRAM.exists() or not RECORDER.exists(),
                                reason=f"needs a build in {BUILD} (bash scripts/build.sh)")


def run_recorded(tmp_path: Path, **env: str) -> tuple[subprocess.CompletedProcess, dict]:
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    record = tmp_path / "record.json"
    done = subprocess.run([str(PROGRAM)], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                          env={**os.environ, "SDL_VIDEODRIVER": "dummy", "MESHDEMO_RECORD": str(record), **env})
    return done, json.loads(record.read_text())


def check_flip_times(record: dict, frames: int) -> None:
    """Every flip timed, after the library was loaded, later than the one
    before it and than its mode's call."""
    times = record["flip_ns"]
    assert record["flips"] == frames and len(times) == frames and record["flips_not_timed"] == 0
    assert times[0] > 0 and all(later > earlier for earlier, later in zip(times, times[1:]))
    for mode in record["modes"]:
        if mode["frame"] < frames:
            assert 0 < mode["at_ns"] < times[mode["frame"]]


def test_the_recorder_ends_a_run_after_n_frames_and_records_each_flip(tmp_path):
    done, record = run_recorded(tmp_path, LD_PRELOAD=unspaced(RECORDER, tmp_path), MESHDEMO_RECORD_FRAMES="25",
                                MESHDEMO_RECORD_SUMMARY="1")
    assert done.returncode == 0
    assert done.stdout.splitlines()[-1] == "SWITCHING TO SWSURFACE"
    assert record["flips"] == 25 and record["quit_pushed"] is True and record["sdl_started"] is True
    check_flip_times(record, 25)
    [mode] = record["modes"]
    assert mode["frame"] == 0 and mode["ok"] and mode["driver"] == "dummy"
    assert mode["asked"]["names"] == ["SWSURFACE", "DOUBLEBUF"]
    # What the screen has, not what was asked: the dummy driver never double-buffers.
    granted = mode["granted"]["names"]
    assert granted[0] == "SWSURFACE" and "DOUBLEBUF" not in granted and not mode["granted"]["word"] & 0x40000000
    assert (mode["width"], mode["height"], mode["bpp_asked"]) == (800, 600, 0)
    assert (mode["screen_width"], mode["screen_height"], mode["bpp"], mode["bytes_per_pixel"]) == (800, 600, 8, 1)
    assert mode["pitch"] >= 800 * mode["bytes_per_pixel"]
    assert "libSDL-1.2" in record["sdl_library"]
    assert done.stderr.splitlines() == [
        "meshdemo: mode 1 (frame 0) on the dummy driver: asked SWSURFACE DOUBLEBUF, granted SWSURFACE, 8 bits per pixel"]


def test_a_full_run_is_timed_flip_by_flip_and_its_summary_says_what_each_mode_was_granted(tmp_path):
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    done = subprocess.run(["bash", str(ROOT / "scripts" / "with-xvfb.sh"), str(PROGRAM)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL,
                          env={**os.environ, "SDL_VIDEODRIVER": "x11", "LD_PRELOAD": unspaced(RECORDER, tmp_path),
                               "MESHDEMO_RECORD": str(tmp_path / "record.json"), "MESHDEMO_RECORD_SUMMARY": "1"})
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "record.json").read_text())
    check_flip_times(record, 20001)
    assert record["quit_pushed"] is False
    assert [m["frame"] for m in record["modes"]] == [0, 5000, 10000, 15000]
    assert done.stderr.splitlines() == [
        "meshdemo: mode 1 (frame 0) on the x11 driver: asked SWSURFACE DOUBLEBUF, granted SWSURFACE, 32 bits per pixel",
        "meshdemo: mode 2 (frame 5000) on the x11 driver: asked HWSURFACE DOUBLEBUF, granted SWSURFACE, "
        "32 bits per pixel",
        "meshdemo: mode 3 (frame 10000) on the x11 driver: asked SWSURFACE DOUBLEBUF FULLSCREEN, granted SWSURFACE "
        "FULLSCREEN, 32 bits per pixel",
        "meshdemo: mode 4 (frame 15000) on the x11 driver: asked HWSURFACE DOUBLEBUF FULLSCREEN, granted SWSURFACE "
        "FULLSCREEN, 32 bits per pixel",
        "meshdemo: SDL_Quit: the screen stayed 1024 x 768"]


def test_flip_times_keep_increasing_when_the_wall_clock_jumps_back(tmp_path):
    jump = BUILD / "tests" / "libclock_jump.so"
    done, record = run_recorded(tmp_path, LD_PRELOAD=f"{unspaced(RECORDER, tmp_path)} {unspaced(jump, tmp_path)}",
                                MESHDEMO_RECORD_FRAMES="200")
    assert done.returncode == 0, done.stderr
    check_flip_times(record, 200)


def test_the_recorder_writes_a_record_when_sdl_cannot_start(tmp_path):
    done, record = run_recorded(tmp_path, LD_PRELOAD=unspaced(RECORDER, tmp_path), SDL_VIDEODRIVER="no-such-driver")
    assert done.returncode == 1 and done.stdout.startswith("Initializing SDL.\nCould not initialize SDL:")
    assert record["sdl_started"] is False and record["flips"] == 0 and record["modes"] == []


def test_the_recorder_writes_its_record_when_a_mode_is_refused(tmp_path):
    # The probe, behind the recorder, refuses the first mode: the program exits 1.
    preload = f"{unspaced(RECORDER, tmp_path)} {unspaced(PROBE, tmp_path)}"
    done, record = run_recorded(tmp_path, LD_PRELOAD=preload, PROBE_FAIL="setvideomode:1")
    assert done.returncode == 1
    assert record["flips"] == 0
    assert [m["ok"] for m in record["modes"]] == [False]
    assert "granted" not in record["modes"][0]


def test_the_docs_stand_alone_recorder_command_works_from_a_path_with_a_space(tmp_path):
    page = (ROOT / "docs" / "recorder.md").read_text()
    command = page.split("It can be used alone:\n\n```sh\n", 1)[1].split("```", 1)[0]
    project = tmp_path / "a project with a space"
    (project / "build" / "recorder").mkdir(parents=True)
    for name in ("meshdemo", "test.png", "recorder/libmeshdemo_recorder.so"):
        shutil.copy2(BUILD / name, project / "build" / name)
    done = subprocess.run(["bash", "-c", command], cwd=project, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    record = json.loads((project / "build" / "run.json").read_text())
    assert record["flips"] == 600 and record["quit_pushed"] is True


def test_a_short_real_session_on_both_implementations_and_drivers(tmp_path):
    out = tmp_path / "real"
    done = meshbench("run", "--impl", "classic,compat", "--driver", "x11,dummy", "--frames", "700", "--no-warmup",
                     "--min-runs", "1", "--max-runs", "1", "--out", str(out), fake=False, timeout=600,
                     env={"DISPLAY": ""})
    assert done.returncode == 0, done.stderr
    summary = json.loads((out / "summary.json").read_text())
    by_name = {c["name"]: c for c in summary["configs"]}
    assert set(by_name) == {"classic/x11", "classic/dummy", "compat/x11", "compat/dummy"}
    for name, c in by_name.items():
        mode = c["modes"]["SWSURFACE"]
        assert mode["fps"] is None, "700 frames print no rate line"
        assert mode["like_work_fps"]["median"] > 0 and mode["frame_time"]["max_ms"] > 0
        assert mode["granted"]["driver"] == name.split("/")[1]
    assert by_name["classic/dummy"]["modes"]["SWSURFACE"]["granted"]["bpp"] == 8
    assert by_name["classic/x11"]["modes"]["SWSURFACE"]["granted"]["bpp"] == 32
    libraries = {}
    for path in (out / "runs").glob("*.json"):
        run = json.loads(path.read_text())
        libraries[run["config"]] = run["record"]["sdl_library"]
    assert "sdl12-compat" in libraries["compat/x11"] and "sdl12-compat" not in libraries["classic/x11"]


def test_a_real_profile_of_both_drivers(tmp_path):
    out = tmp_path / "profile"
    done = meshbench("profile", "--impl", "classic", "--driver", "x11,dummy", "--frames", "700", "--no-pin",
                     "--out", str(out),
                     fake=False, timeout=600, env={"DISPLAY": ""})
    if done.returncode == 2:
        pytest.skip(done.stderr.strip())
    assert done.returncode == 0, done.stderr
    results = {r["config"]: r for r in json.loads((out / "profile.json").read_text())["results"]}
    x11, dummy = results["classic/x11"], results["classic/dummy"]
    assert x11["groups"]["the X server"]["samples"] > 0, "the X server is sampled too"
    assert "the X server" not in dummy["groups"]
    assert dummy["groups"]["SDL 1.2"]["share_pct"] > 50, "the 8-bit palette search dominates"
    assert (out / "profile-shares.png").stat().st_size > 0 and "| classic/x11 |" in (out / "profile.md").read_text()
    assert f"{x11['groups']['the X server']['samples']} samples" in (out / "profile.md").read_text()
    assert done.stdout.count("a frame took") == 2, "a sentence per configuration before the table"
    page = rendered(out / "report.html")
    assert "1 of 1 pictures shown" in page and page.count("<table>") == 3
