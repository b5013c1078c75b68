"""Xorg with its dummy video driver beside Xvfb: the X server axis, the frame
recorder's looks at the screen, and what full screen really does on each
server, for real."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD, FAKE, MESHBENCH, ROOT, meshbench, unspaced
from meshbench.errors import BadResults
from meshbench.figures import screens
from meshbench.figures.configs import Config, cross
from meshbench.results.json_records import config_from_json

PROGRAM = BUILD / "meshdemo"
RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
needs_build = pytest.mark.skipif(not PROGRAM.exists() or not RECORDER.exists(),
                                 reason=f"needs a build in {BUILD} (bash scripts/build.sh)")
COMPAT_DIR = Path(subprocess.run(["pkg-config", "--variable=libdir", "sdl"], capture_output=True,
                                 text=True).stdout.strip()) / "sdl12-compat"


def test_the_server_axis_applies_to_x11_alone_and_names_its_configurations():
    configs = cross(["classic"], ["x11", "dummy"], [], xservers=["xvfb", "xorg"])
    assert [c.name for c in configs] == ["classic/x11@xvfb", "classic/x11@xorg", "classic/dummy"]
    assert [c.name for c in cross(["compat"], ["x11"], [])] == ["compat/x11"]  # no axis: DISPLAY or a fresh Xvfb


@pytest.mark.parametrize("change, loaded", [
    ({}, ""),  # a folder from before the axis: its runs drew on DISPLAY or a fresh Xvfb
    ({"xserver": "xorg"}, "xorg"),
    ({"xserver": "weston"}, "unknown X server 'weston'"),
    ({"xserver": 3}, "'xserver' should be"),
])
def test_a_stored_configuration_reads_its_server_or_is_refused_by_name(change, loaded):
    data = {**Config("classic", "x11").to_json(), **change}
    if not change:
        del data["xserver"]
    if loaded in ("", "xorg"):
        assert config_from_json(data, "meta.json").xserver == loaded
    else:
        with pytest.raises(BadResults, match=loaded):
            config_from_json(data, "meta.json")


def look(size, vidmode=None, randr=None, took_ns=0):
    return {"root": list(size), "randr": list(randr or size) + [60], "vidmode": list(vidmode) if vidmode else None,
            "viewport": [0, 0], "took_ns": took_ns}


SMALL, LARGE = (800, 600), (1024, 768)


def record(full_screen, back, quit_called=True, windowed=look(LARGE, LARGE)):
    """Four modes at frames 0, 10, 20, 30, flips 1 ms apart but for the switch frames."""
    flips = [k * 1_000_000 for k in range(40)]
    for first in (10, 20, 30):
        flips[first:] = [t + 5_000_000 for t in flips[first:]]
    before = [windowed, windowed, windowed, full_screen]
    opened = [windowed, windowed, full_screen, full_screen]
    modes = [{"frame": f, "ok": True, "call_ns": 2_000_000, "screen_before": dict(b, took_ns=250_000),
              "screen_opened": dict(o, took_ns=250_000)} for f, b, o in zip((0, 10, 20, 30), before, opened)]
    return {"modes": modes, "flip_ns": flips, "x_server": {"vendor": "The X.Org Foundation", "release": 12101007},
            "quit": {"call_ns": 3_000_000, "screen_before": full_screen, "screen_after": back} if quit_called else None}


def test_the_screen_summary_says_what_switched_through_which_extension_and_what_it_cost():
    switched = screens.summarize([record(look(LARGE, SMALL), look(LARGE, LARGE))] * 2)
    modes = switched["modes"]
    assert modes["SWSURFACE"]["screen"] == "stayed 1024×768"
    assert modes["SWSURFACE-FULLSCREEN"]["screen"] == "1024×768 → 800×600 (through XVidMode)"
    assert modes["HWSURFACE-FULLSCREEN"]["screen"] == "stayed 800×600"
    assert modes[screens.EXIT]["screen"] == "800×600 → 1024×768 (through XVidMode)"
    # the switch frame: 1 ms of frame and 5 ms of switch, without the recorder's two looks of 0.25 ms
    assert modes["SWSURFACE-FULLSCREEN"]["switch_frame_ms_median"] == pytest.approx(5.5)
    assert modes["SWSURFACE-FULLSCREEN"]["call_ms_median"] == pytest.approx(2.0)
    assert modes[screens.EXIT]["call_ms_median"] == pytest.approx(3.0)
    assert switched["server"] == "The X.Org Foundation 1.21.1.7"

    through_randr = screens.summarize([record(look(SMALL, randr=SMALL), look(LARGE), windowed=look(LARGE))])
    assert through_randr["modes"]["SWSURFACE-FULLSCREEN"]["screen"] == \
        "1024×768 → 800×600 (through RandR, the root window)"
    stuck = screens.summarize([record(look(LARGE, SMALL), look(LARGE, SMALL)), record(look(LARGE, SMALL), None),
                               record(look(LARGE, SMALL), None, quit_called=False)])
    assert stuck["modes"][screens.EXIT]["screen"] == ("stayed 800×600 in 1 of 3 runs; not seen (no X screen to look "
                                                      "at) in 1 of 3 runs; not seen (the program did not call "
                                                      "SDL_Quit) in 1 of 3 runs")


FAILING_XORG = """#!/bin/sh
# Writes a log as Xorg does when it finds no screen, and fails.
while [ $# -gt 0 ]; do [ "$1" = -logfile ] && log=$2; shift; done
printf '%s\\n' '[   1.0] (EE) Failed to load module "fbdev" (module does not exist, 0)' 'Fatal server error:' \\
  '[   1.0] (EE) no screens found(EE) ' '[   1.0] (EE) Server terminated with error (1). Closing log file.' > "$log"
exit 1
"""


@pytest.mark.parametrize("path, said", [
    ("/nonexistent", "no Xorg to start (install xserver-xorg-core and xserver-xorg-video-dummy)"),
    ("fake", 'Xorg with the dummy video driver did not start: no screens found; first error: Failed to load module '
             '"fbdev" (module does not exist, 0)'),
])
def test_an_xorg_configuration_that_cannot_run_says_why_and_the_others_go_on(tmp_path, fake_env, path, said):
    if path == "fake":
        fake = tmp_path / "bin" / "Xorg"
        fake.parent.mkdir()
        fake.write_text(FAILING_XORG)
        fake.chmod(0o755)
        path = f"{fake.parent}:{os.environ['PATH']}"
    out = tmp_path / "r"
    env = {**os.environ, **fake_env, "PATH": path, "DISPLAY": ""}
    done = subprocess.run([sys.executable, str(MESHBENCH), "run", "--impl", "classic", "--driver", "x11,dummy",
                           "--xserver", "xorg", "--no-warmup", "--min-runs", "6", "--max-runs", "6", "--out",
                           str(out), "--program", str(FAKE), "--recorder-library", os.devnull],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 3
    assert f"classic/x11@xorg could not run: {said}" in done.stderr
    assert [(c["name"], c["runs"]) for c in json.loads((out / "summary.json").read_text())["configs"]] == \
        [("classic/x11@xorg", 0), ("classic/dummy", 6)]


def recorded_run(tmp_path: Path, server: str, impl: str, frames: int) -> tuple[subprocess.CompletedProcess, dict]:
    """The program on a fresh server of its own, ended by the recorder."""
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    record = tmp_path / "record.json"
    env = {**os.environ, "SDL_VIDEODRIVER": "x11", "MESHDEMO_RECORD": str(record), "MESHDEMO_RECORD_SUMMARY": "1",
           "MESHDEMO_RECORD_FRAMES": str(frames), "LD_PRELOAD": unspaced(RECORDER, tmp_path)}
    if impl == "compat":
        env["LD_LIBRARY_PATH"] = str(COMPAT_DIR)
    done = subprocess.run(["bash", str(ROOT / "scripts" / f"with-{server}.sh"), str(PROGRAM)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=900, env=env, stdin=subprocess.DEVNULL)
    return done, json.loads(record.read_text())


def shown(view):
    return None if view is None else tuple(view[:2])


# What each server and implementation did when this was written: classic SDL
# switches Xorg's screen through XVidMode for full screen and back at SDL_Quit;
# sdl12-compat keeps the desktop's size; Xvfb has no XVidMode and never switches.
@needs_build
@pytest.mark.parametrize("server, impl, full_screen", [
    ("xorg", "classic", (800, 600)), ("xorg", "compat", (1024, 768)), ("xvfb", "classic", None),
])
def test_a_run_on_each_server_records_the_screen_around_every_mode_and_the_exit(tmp_path, server, impl, full_screen):
    done, rec = recorded_run(tmp_path, server, impl, 15010)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == ["Initializing SDL.", "Init Grid...", "Done!"]
    assert [line for line in lines if line.startswith("SWITCHING")] == [
        "SWITCHING TO SWSURFACE", "SWITCHING TO HWSURFACE", "SWITCHING TO SWSURFACE-FULLSCREEN",
        "SWITCHING TO HWSURFACE-FULLSCREEN"]
    assert sum(1 for line in lines if line.startswith("4999 frames in ")) == 3
    assert rec["flips"] == 15010 and rec["quit_pushed"] is True
    assert ("sdl12-compat" in rec["sdl_library"]) == (impl == "compat")
    assert rec["x_server"]["vendor"] == "The X.Org Foundation"
    calls = rec["modes"]
    assert [("FULLSCREEN" in m["granted"]["names"]) for m in calls] == [False, False, True, True]
    looks = [m[k] for m in calls for k in ("screen_before", "screen_opened")]
    looks += [rec["quit"]["screen_before"], rec["quit"]["screen_after"]]
    # the root window and RandR's CRTC keep the desktop's size on both servers
    assert {shown(v["root"]) for v in looks} == {(1024, 768)}
    assert {shown(v["randr"]) for v in looks} == {(1024, 768)}
    vidmode = [shown(v["vidmode"]) for v in looks]
    if full_screen is None:
        assert vidmode == [None] * 10  # no XVidMode on Xvfb
    else:
        # before and once open, for modes 1 to 4; then before SDL_Quit and after it
        assert vidmode == [(1024, 768)] * 5 + [full_screen] * 4 + [(1024, 768)]
    assert all(0 < m["call_ns"] < 10e9 for m in calls) and 0 < rec["quit"]["call_ns"] < 10e9
    switched = "the screen switched to 800 x 600 (XVidMode)" in done.stderr
    assert switched == (full_screen == (800, 600))


@needs_build
def test_meshbench_runs_both_servers_in_one_session_and_reports_the_screen_of_each(tmp_path):
    out = tmp_path / "r"
    done = meshbench("run", "--xserver", "xvfb,xorg", "--impl", "classic", "--driver", "x11", "--frames", "15100",
                     "--min-runs", "1", "--max-runs", "1", "--no-warmup", "--out", str(out), fake=False, timeout=900)
    assert done.returncode == 0, done.stderr
    assert "classic/x11@xorg: full screen switched the screen (SWSURFACE-FULLSCREEN 1024×768 → 800×600 (through " \
           "XVidMode); HWSURFACE-FULLSCREEN stayed 800×600; exit (SDL_Quit) 800×600 → 1024×768 (through " \
           "XVidMode))." in done.stdout
    assert "classic/x11@xvfb: full screen did not switch the screen" in done.stdout
    meta = json.loads((out / "meta.json").read_text())
    assert [s["name"] for s in meta["x_servers"].values()] == ["Xvfb", "Xorg with the dummy video driver"]
    assert meta["x_servers"]["xorg"]["packages"]["xserver-xorg-video-dummy"] != "not installed"
    runs = [json.loads(p.read_text()) for p in sorted((out / "runs").glob("*.json"))]
    assert sorted(r["xserver"] for r in runs) == ["xorg", "xvfb"]
    summary = json.loads((out / "summary.json").read_text())
    for c in summary["configs"]:
        assert set(c["screen"]["modes"]) == {"SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN",
                                             "HWSURFACE-FULLSCREEN", screens.EXIT}
        assert c["screen"]["server"].startswith("The X.Org Foundation 1.")
    # Xorg's switches against Xvfb's, paired by round: every mode and the exit, each with its SDL call's time
    assert [(r["numerator"], r["denominator"], r["mode"]) for r in summary["switch_ratios"]] == [
        ("classic/x11@xorg", "classic/x11@xvfb", mode) for mode in
        ("SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN", "HWSURFACE-FULLSCREEN", screens.EXIT)]
    assert all(r["call_ms"]["median"] > 0 and r["call_ms"]["runs"] == 1 for r in summary["switch_ratios"])
    markdown = (out / "summary.md").read_text()
    assert "X servers: Xvfb (xvfb " in markdown and "Xorg with the dummy video driver (xserver-xorg-core " in markdown
    assert "| classic/x11@xorg | SWSURFACE-FULLSCREEN | 1024×768 → 800×600 (through XVidMode) |" in markdown
    assert "Switch times between X servers, paired by round" in markdown and "× as long" in markdown
    page = (out / "report.html").read_text()
    assert "What the screen did" in page and "1024×768 → 800×600 (through XVidMode)</td>" in page
