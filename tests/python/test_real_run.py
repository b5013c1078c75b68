"""The real program with the frame recorder, and one real short meshbench session."""
import csv
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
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
    check_flip_calls(record)
    for mode in record["modes"]:
        if mode["frame"] < frames:
            assert 0 < mode["at_ns"] < times[mode["frame"]]


def check_flip_calls(record: dict) -> None:
    """Every flip's SDL_Flip timed, frame by frame: it took some time, and less than its frame."""
    times, calls = record["flip_ns"], record["flip_call_ns"]
    assert len(calls) == len(times) and 0 < calls[0] < times[0]
    assert all(0 < call < later - earlier for earlier, later, call in zip(times, times[1:], calls[1:]))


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
    check_the_flips_of_a_real_session(out, by_name)


def check_the_flips_of_a_real_session(out: Path, by_name: dict) -> None:
    """Each run's flips timed frame by frame, on both implementations and drivers; the
    summary's drawing and flip add up to the like-work frame time (one run: the medians are
    its own); the frames CSV and both exports hold the same flips."""
    for path in sorted((out / "runs").glob("*.json")):
        run = json.loads(path.read_text())
        check_flip_calls(run["record"])
        parts = by_name[run["config"]]["modes"]["SWSURFACE"]["parts"]
        frame_ms = 1000 / by_name[run["config"]]["modes"]["SWSURFACE"]["like_work_fps"]["median"]
        assert parts["flip_ms"]["median"] > 0 and parts["drawing_ms"]["median"] > 0
        assert parts["drawing_ms"]["median"] + parts["flip_ms"]["median"] == pytest.approx(frame_ms, rel=1e-9)
        rows = list(csv.DictReader(path.with_name(path.name.replace(".json", ".frames.csv")).open()))
        assert len(rows) == 699 and all(
            float(r["flip_ms"]) + float(r["drawing_ms"]) == pytest.approx(float(r["ms"]), abs=2e-6) for r in rows)
        calls = run["record"]["flip_call_ns"]
        assert [float(r["flip_ms"]) for r in rows] == pytest.approx([c / 1e6 for c in calls[1:]], abs=1e-6)
    reported = {name: (out / name).stat().st_mtime_ns for name in ("summary.md", "report.html", "medians.png")}
    done = meshbench("report", str(out), "--export", "presentmon", str(out / "presentmon.csv"))
    assert done.returncode == 0, done.stderr
    assert {name: (out / name).stat().st_mtime_ns for name in reported} == reported, "the export alone is written"
    presents = list(csv.DictReader((out / "presentmon.csv").open()))
    assert list(presents[0])[:6] == ["Application", "ProcessID", "SwapChainAddress", "TimeInSeconds",
                                     "msInPresentAPI", "msBetweenPresents"]
    assert len(presents) == 4 * 699 and {p["meshbench_config"] for p in presents} == set(by_name)
    assert all(p["Application"] == "meshdemo" and p["SwapChainAddress"].startswith("0x") for p in presents)
    # Between two presents' entries lies the whole of the earlier present's call.
    assert all(0 < float(a["msInPresentAPI"]) < float(b["msBetweenPresents"])
               for a, b in zip(presents, presents[1:]) if a["ProcessID"] == b["ProcessID"])
    done = meshbench("report", str(out), "--export", "mangohud", str(out / "mangohud"))
    assert done.returncode == 0, done.stderr
    logs = sorted((out / "mangohud").glob("*.csv"))
    assert len(logs) == 4
    lines = logs[0].read_text().splitlines()
    assert lines[0] == "os,cpu,gpu,ram,kernel,driver,cpuscheduler" and lines[2] == "fps,frametime,elapsed"
    samples = [line.split(",") for line in lines[3:]]
    assert len(samples) == 699 and all(float(fps) == pytest.approx(1000 / float(ms), rel=1e-3)
                                       for fps, ms, _ in samples)
    assert [int(e) for _, _, e in samples] == sorted(int(e) for _, _, e in samples)
    for kind, target in (("presentmon-stats", "stats/presentmon-stats.csv"), ("capframex", "capframex")):
        done = meshbench("report", str(out), "--export", kind, str(out / target))
        assert done.returncode == 0, done.stderr
    stats = list(csv.DictReader((out / "stats" / "presentmon-stats.csv").open()))
    assert len(stats) == 4 and all(s["Frames"] == "699" for s in stats)
    flips = {str(r["record"]["pid"]): r["record"]["flip_ns"]
             for r in (json.loads(p.read_text()) for p in (out / "runs").glob("*.json"))}
    for s in stats:
        assert float(s["FrameTime Min"]) <= float(s["FrameTime 99%"]) <= float(s["FrameTime Max"])
        run = flips[s["ProcessID"]]  # its frames, from the first flip's return to the last's
        assert float(s["Duration"]) == pytest.approx((run[-1] - run[0]) / 1e9, abs=2e-6)
    captures = sorted((out / "capframex").glob("CX_meshdemo_*_round*_mode1_SWSURFACE.csv"))
    assert len(captures) == 4
    rows = list(csv.DictReader(captures[0].open()))
    assert len(rows) == 699 and rows[0]["Runtime"] == "Other" and rows[0]["Dropped"] == "0"


def test_real_runs_on_xwayland_and_on_wayland_itself(tmp_path):
    """Both implementations on Xwayland under weston, and sdl12-compat on SDL2's own Wayland
    backend on the same compositor; the classic library, which has no Wayland driver, could
    not run, in one line; nothing of the compositor is left once the session ends."""
    out = tmp_path / "wayland"
    scratch = Path(tempfile.mkdtemp(prefix="mbw-", dir="/tmp"))  # short: a Wayland socket's path must fit
    try:
        done = meshbench("run", "--impl", "classic,compat", "--driver", "x11,wayland", "--xserver", "xwayland",
                         "--frames", "700", "--no-warmup", "--min-runs", "1", "--max-runs", "1", "--out", str(out),
                         fake=False, timeout=600,  # the plots' cache kept apart: it outlives sessions on purpose
                         env={"TMPDIR": str(scratch), "MPLCONFIGDIR": str(tmp_path / "matplotlib")})
        left = list(scratch.iterdir())
    finally:
        shutil.rmtree(scratch)
    assert left == [], "the compositor's runtime folder goes with it"
    assert done.returncode == 3, done.stderr
    assert "classic/wayland: cannot run: the classic SDL 1.2 has no Wayland video driver" in done.stderr
    summary = json.loads((out / "summary.json").read_text())
    by_name = {c["name"]: c for c in summary["configs"]}
    for name, driver in (("classic/x11@xwayland", "x11"), ("compat/x11@xwayland", "x11"),
                         ("compat/wayland", "wayland")):
        assert by_name[name]["fault"] is None, by_name[name]["fault"]
        mode = by_name[name]["modes"]["SWSURFACE"]
        assert mode["granted"]["driver"] == driver and mode["parts"]["flip_ms"]["median"] > 0, name
    assert not by_name["classic/wayland"]["modes"]
    for path in (out / "runs").glob("*.json"):
        run = json.loads(path.read_text())
        if run["ok"]:
            check_flip_calls(run["record"])
            on_x = run["config"].endswith("@xwayland")
            assert (run["record"]["x_server"] is not None) == on_x, "the recorder looks at Xwayland's screen"
    meta = json.loads((out / "meta.json").read_text())
    assert meta["x_servers"]["xwayland"]["name"].startswith("Xwayland under weston")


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


def guard_recipe() -> list[str]:
    """The README's two lines that make old/meshdemo, from the code block of "Guard a change" that does."""
    section = (ROOT / "README.md").read_text().split("### Guard a change", 1)[1].split("\n### ", 1)[0]
    blocks = [b.split("\n", 1)[1] for b in section.split("```sh")[1:]]
    [block] = [b.split("```", 1)[0] for b in blocks if "cp " in b and "old/" in b]
    return block.strip().splitlines()


def test_the_readmes_guard_recipe_makes_old_meshdemo_whose_copy_draws_its_sprite_and_is_named_by_its_commit(tmp_path):
    repo = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(ROOT), str(repo)], check=True)
    parent = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD~1"], capture_output=True, text=True)
    if parent.returncode != 0:
        pytest.skip("needs a clone with the commit before HEAD")
    keep, worktree = guard_recipe()
    (repo / "build").mkdir()
    shutil.copy(PROGRAM, repo / "build" / "meshdemo")  # the build as it stands before the change
    subprocess.run(["bash", "-c", keep], cwd=repo, check=True)
    old = repo / "old" / "meshdemo"
    assert old.read_bytes() == PROGRAM.read_bytes() and not (old.parent / "test.png").exists()
    # Run by hand from its folder the copy has no picture; run by meshbench it draws its sprite.
    alone = subprocess.run([str(old)], cwd=old.parent, capture_output=True, text=True, timeout=300, env={
        **os.environ, "SDL_VIDEODRIVER": "dummy", "LD_PRELOAD": unspaced(RECORDER, tmp_path),
        "MESHDEMO_RECORD": str(tmp_path / "record.json"), "MESHDEMO_RECORD_FRAMES": "600"})
    assert "Could not load test.png" in alone.stdout
    # The other line: the commit before HEAD, built in a worktree of its own, becomes old/meshdemo.
    old.unlink()
    subprocess.run(["bash", "-c", worktree], cwd=repo, check=True, capture_output=True, timeout=1200)
    assert f"meshdemo-source-commit:{parent.stdout.strip()}".encode() in old.read_bytes()
    out = tmp_path / "r"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "600", "--min-runs", "1",
                     "--max-runs", "1", "--no-warmup", "--no-history", "--program",
                     f"{old},{repo / 'build' / 'meshdemo'}", "--out", str(out), fake=False)
    assert done.returncode == 0, done.stderr
    for run in (out / "runs").glob("*.json"):
        said = json.loads(run.read_text())
        assert said["ok"] and "Could not load test.png" not in said["stdout"] + said["stderr_tail"], run.name
    digest = hashlib.sha256(old.read_bytes()).hexdigest()
    header = (out / "summary.md").read_text()
    assert f"old/meshdemo: commit {parent.stdout.strip()[:12]}, SHA-256 {digest[:12]}" in header
    assert "build/meshdemo: commit " in header and "SHA-256 " + hashlib.sha256(PROGRAM.read_bytes()).hexdigest()[:12] \
        in header
