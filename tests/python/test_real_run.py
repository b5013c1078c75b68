"""The real program with the frame recorder, and one real short meshbench session."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, meshbench, unspaced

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


def test_the_recorder_ends_a_run_after_n_frames_and_records_each_flip(tmp_path):
    done, record = run_recorded(tmp_path, LD_PRELOAD=unspaced(RECORDER, tmp_path), MESHDEMO_RECORD_FRAMES="25")
    assert done.returncode == 0
    assert done.stdout.splitlines()[-1] == "SWITCHING TO SWSURFACE"
    assert record["flips"] == 25 and record["quit_pushed"] is True and len(record["flip_ns"]) == 25
    assert record["flip_ns"] == sorted(record["flip_ns"])
    [mode] = record["modes"]
    assert mode["frame"] == 0 and mode["ok"] and mode["driver"] == "dummy"
    assert mode["asked"]["names"] == ["SWSURFACE", "DOUBLEBUF"]
    assert (mode["width"], mode["height"], mode["bpp_asked"]) == (800, 600, 0)
    assert mode["pitch"] >= 800 * mode["bytes_per_pixel"]
    assert "libSDL-1.2" in record["sdl_library"]


def test_the_recorder_writes_its_record_when_a_mode_is_refused(tmp_path):
    # The probe, behind the recorder, refuses the first mode: the program exits 1.
    preload = f"{unspaced(RECORDER, tmp_path)} {unspaced(PROBE, tmp_path)}"
    done, record = run_recorded(tmp_path, LD_PRELOAD=preload, PROBE_FAIL="setvideomode:1")
    assert done.returncode == 1
    assert record["flips"] == 0
    assert [m["ok"] for m in record["modes"]] == [False]
    assert "granted" not in record["modes"][0]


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
    done = meshbench("profile", "--impl", "classic", "--driver", "x11,dummy", "--frames", "700", "--out", str(out),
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
