"""The frame recorder on real programs' runs: the call that ends a frame, the stepped clock and each frame's
delays, the events sent, the quit, the screens kept; on a small probe of ours that says what it read, on the
demo (whose record stays as it was) and on real programs from Debian's archive."""
import json
import os
import subprocess
from pathlib import Path

import pytest
from PIL import Image

from conftest import BUILD, ROOT, unspaced

RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
PROBE = BUILD / "tests" / "frame_ends_probe"
PROGRAM = BUILD / "meshdemo"
WITH_XVFB = ROOT / "scripts" / "with-xvfb.sh"
VECTOROIDS = Path("/usr/games/vectoroids")  # Debian's vectoroids: SDL_Flip, paced by SDL_GetTicks and SDL_Delay
RROOTAGE = Path("/usr/games/rrootage")  # Debian's rrootage: OpenGL

pytestmark = pytest.mark.skipif(not RECORDER.exists() or not PROBE.exists(),
                                reason=f"needs a build in {BUILD} (bash scripts/build.sh)")

# What the recorder stands in front of, and nothing else of its own.
HOOKS = {"SDL_Init", "SDL_SetVideoMode", "SDL_Quit", "SDL_Flip", "SDL_UpdateRect", "SDL_UpdateRects",
         "SDL_GL_SwapBuffers", "SDL_DisplayYUVOverlay", "SDL_GetTicks", "SDL_Delay", "SDL_PollEvent",
         "SDL_WaitEvent", "SDL_PumpEvents", "time"}
# The record of a run that asks for none of the settings of real programs' runs, as it was before them (with
# what every run's frames cost: the drawing thread's CPU time, each mode's costs and the memory).
DEMO_KEYS = {"format", "clock", "pid", "sdl_library", "sdl_started", "stop_after", "quit_pushed", "flips",
             "flips_not_timed", "modes", "x_server", "quit", "flip_ns", "flip_call_ns", "thread_cpu_ns", "mode_costs",
             "memory"}
FRAME_ENDS = {"flip": "SDL_Flip", "rect": "SDL_UpdateRect", "rects": "SDL_UpdateRects",
              "gl": "SDL_GL_SwapBuffers", "yuv": "SDL_DisplayYUVOverlay"}
# The probe's picture: top half and bottom half.
RED_OVER_BLUE = ((255, 0, 0), (0, 0, 255))


def recorded(command: list[str], folder: Path, xvfb: bool, **env: str) -> tuple[subprocess.CompletedProcess, dict]:
    """Runs the command with the recorder in front of SDL, in folder, on the dummy driver or a fresh Xvfb."""
    base = {**os.environ, "HOME": str(folder), "SDL_AUDIODRIVER": "dummy", "LD_PRELOAD": unspaced(RECORDER, folder),
            "MESHDEMO_RECORD": str(folder / "record.json"), "MESHDEMO_SCREENS_DIR": str(folder)}
    base["SDL_VIDEODRIVER"] = "x11" if xvfb else "dummy"
    done = subprocess.run((["bash", str(WITH_XVFB)] if xvfb else []) + command, cwd=folder, capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL, env={**base, **env})
    return done, json.loads((folder / "record.json").read_text())


def probe(tmp_path: Path, end: str, *args: str, **env: str) -> tuple[subprocess.CompletedProcess, dict, list[str]]:
    done, record = recorded([str(PROBE), end, *args], tmp_path, end == "gl", **env)
    return done, record, done.stdout.splitlines()


def halves(path: Path) -> tuple[tuple[int, int, int], tuple[int, int, int]]:
    with Image.open(path) as picture:
        rgb = picture.convert("RGB")
        return rgb.getpixel((5, 5)), rgb.getpixel((5, rgb.height - 5))


def events_said(lines: list[str]) -> list[str]:
    return [line for line in lines if " ticks " not in line]


def test_the_recorder_exports_only_the_sdl_calls_it_stands_in_front_of():
    listed = subprocess.run(["nm", "-D", "--defined-only", str(RECORDER)], capture_output=True, text=True, check=True)
    functions = {line.split()[2] for line in listed.stdout.splitlines() if line.split()[1] == "T"}
    assert functions == HOOKS


@pytest.mark.parametrize("end, picture", [("flip", RED_OVER_BLUE), ("rect", RED_OVER_BLUE), ("rects", RED_OVER_BLUE),
                                          ("yuv", ((255, 255, 255), (0, 0, 0))), ("gl", RED_OVER_BLUE)])
def test_each_frame_end_makes_the_programs_frames_and_keeps_their_screens(tmp_path, end, picture):
    # The probe also updates one pixel each frame through another call: a call of the program's, no frame.
    done, record, lines = probe(tmp_path, end, "50", MESHDEMO_FRAME_END=FRAME_ENDS[end], MESHDEMO_RECORD_FRAMES="10",
                                MESHDEMO_SCREENS="3,7")
    assert done.returncode == 0, done.stderr
    assert lines[-1] == "frame 10 quit"
    assert record["flips"] == 10 and len(record["flip_ns"]) == 10 and len(record["delay_ns"]) == 10
    assert record["frame_end"] == FRAME_ENDS[end] and record["quit_pushed_at"] == {"frame": 10, "by": "SDL_PollEvent"}
    other = {"rect": "SDL_UpdateRects", "gl": None}.get(end, "SDL_UpdateRect")
    assert record["frame_end_calls"] == {name: 10 if name in (FRAME_ENDS[end], other) else 0
                                         for name in FRAME_ENDS.values()}
    assert [(s["frame"], s["ok"], s["width"], s["height"]) for s in record["screens"]] == [(3, True, 64, 48),
                                                                                          (7, True, 64, 48)]
    assert sorted(p.name for p in tmp_path.glob("*.bmp")) == ["frame-000003.bmp", "frame-000007.bmp"]
    assert halves(tmp_path / "frame-000003.bmp") == picture, "the screen is kept the right way up, in its colours"


@pytest.mark.parametrize("step", ["7", None])
@pytest.mark.parametrize("drawn", ["in main", "in a thread"])
def test_a_stepped_clock_reads_the_frames_and_delays_are_recorded_frame_by_frame(tmp_path, step, drawn):
    settings = {"MESHDEMO_CLOCK_STEP_MS": step} if step else {"MESHDEMO_FRAME_END": "SDL_Flip"}
    # In a thread, the main thread waits for the drawing one in 1 ms delays: those do not pace the frames.
    threaded = ("thread",) if drawn == "in a thread" else ()
    done, record, lines = probe(tmp_path, "flip", "50", *threaded, MESHDEMO_RECORD_FRAMES="10", **settings)
    assert done.returncode == 0, done.stderr
    ticks = [int(line.split()[3]) for line in lines if " ticks " in line]
    times = {int(line.split()[5]) for line in lines if " ticks " in line}
    assert len(ticks) == 10
    # The probe waits 3 ms a frame: every wait recorded in its frame, asked and (without the step) slept.
    # Until its first frame ends the drawing thread is not known, and the main thread's waits are counted.
    first = record["delay_asked_ms"][0]
    assert record["delay_asked_ms"][1:] == [3] * 9 and record["delay_calls"] == 9 + first // (3 if not threaded else 1)
    assert first == 3 if not threaded else first >= 1
    if step:
        # Before the first frame ended the clock moved by the delays asked; then 7 ms a frame.
        assert ticks[0] <= first and ticks[1:] == [first + 7 * k for k in range(1, 10)]
        assert ticks[0] == 0 or threaded
        assert record["clock_step_ms"] == 7 and record["clock_base_ms"] == first
        assert times == {946684800}, "time() reads the stepped clock too, from 2000-01-01"
        assert record["delay_ns"][0] > 0 and record["delay_ns"][1:] == [0] * 9, "stepped delays are not slept"
    else:
        assert ticks == sorted(ticks) and record["clock_step_ms"] == 0 and record["clock_base_ms"] is None
        assert min(times) > 946684800 + 10 ** 8, "time() is the real one"
        assert all(slept > 0 for slept in record["delay_ns"])


@pytest.mark.parametrize("given, said, sent, error", [
    ("2 key return 3;4 click 10 20;5 key left shift",
     ["frame 2 keydown 13 13", "frame 2 held 13", "frame 3 held 13", "frame 4 motion 10 20",
      "frame 4 buttondown 1 10 20", "frame 4 buttonup 1 10 20", "frame 4 held 13", "frame 5 keyup 13",
      "frame 5 keydown 304 0", "frame 5 held 304", "frame 6 keyup 304"],
     [(2, 5, True, None), (4, 4, True, None), (5, 6, True, None)], None),
    # A key SDL does not name is not sent; the others are.
    ("1 key nosuchkey;2 key a", ["frame 2 keydown 97 97", "frame 2 held 97", "frame 3 keyup 97"],
     [(1, None, False, "SDL has no key of that name"), (2, 3, True, None)], None),
    # A setting it cannot read sends nothing, and says why.
    ("1 key a;2 key", [], [], "an entry is not FRAME key NAME [HOLD] or FRAME click X Y"),
    ("1 press a", [], [], "an entry is neither a key nor a click"),
    ("1 click 10", [], [], "a click is FRAME click X Y"),
])
def test_input_reaches_the_program_at_its_frames(tmp_path, given, said, sent, error):
    done, record, lines = probe(tmp_path, "flip", "50", MESHDEMO_RECORD_FRAMES="10", MESHDEMO_INPUT=given)
    assert done.returncode == 0, done.stderr
    assert events_said(lines) == said + ["frame 10 quit"]
    assert [(i["frame"], i["up_at"], i["ok"], i["why"]) for i in record["inputs"]] == sent
    assert record["input_error"] == error
    assert (f"meshdemo recorder: MESHDEMO_INPUT not sent: {error}" in done.stderr) == (error is not None)


def test_a_program_that_reads_no_events_gets_the_quit_as_its_next_frame_ends(tmp_path):
    # The probe only peeks at its queue: no event read to push the quit at.
    done, record, lines = probe(tmp_path, "flip", "50", "peek", MESHDEMO_RECORD_FRAMES="10")
    assert done.returncode == 0, done.stderr
    assert events_said(lines) == ["frame 11 quit"]
    assert record["quit_pushed_at"] == {"frame": 11, "by": "frame end"} and record["event_reads"] == 0


def test_a_frame_end_it_does_not_know_records_no_frames_and_says_so(tmp_path):
    done, record, lines = probe(tmp_path, "flip", "12", MESHDEMO_FRAME_END="SDL_Swap", MESHDEMO_RECORD_FRAMES="5")
    assert done.returncode == 3, "no frame ended: the quit never came"
    assert record["flips"] == 0 and record["frame_end"] is None and record["frame_end_asked"] == "SDL_Swap"
    assert record["frame_end_calls"]["SDL_Flip"] == 12
    assert "meshdemo recorder: MESHDEMO_FRAME_END=SDL_Swap is not SDL_Flip" in done.stderr


@pytest.mark.parametrize("plant", ["link", "another user's file", "a file with two links"])
def test_a_screen_is_never_written_through_a_planted_file(tmp_path, plant):
    target = tmp_path / "elsewhere"
    target.write_bytes(b"theirs")
    planted = tmp_path / "frame-000003.bmp"
    if plant == "link":
        planted.symlink_to(target)
    elif plant == "a file with two links":
        os.link(target, planted)
    else:
        if os.geteuid() != 0:
            pytest.skip("only root can give a file to another user")
        planted.write_bytes(b"theirs")
        os.chown(planted, 65534, 65534)
    done, record, _ = probe(tmp_path, "flip", "50", MESHDEMO_RECORD_FRAMES="10", MESHDEMO_SCREENS="3")
    assert done.returncode == 0, done.stderr
    [screen] = record["screens"]
    assert not screen["ok"] and screen["why"] in ("cannot open the file", "the file is not a regular file of this user's")
    assert target.read_bytes() == b"theirs" and (plant == "link" or planted.read_bytes() == b"theirs")


@pytest.mark.skipif(not PROGRAM.exists(), reason=f"needs a build in {BUILD}")
@pytest.mark.parametrize("settings, keys", [({}, DEMO_KEYS), ({"MESHDEMO_FRAME_END": "SDL_Flip"}, None)])
def test_the_demo_runs_and_is_recorded_as_before(tmp_path, settings, keys):
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    done, record = recorded([str(PROGRAM)], tmp_path, False, MESHDEMO_RECORD_FRAMES="25", **settings)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]
    assert record["flips"] == 25 and record["quit_pushed"] is True
    if keys:
        assert set(record) == keys, "a run that asks for none of the new settings has the record it had"
    else:
        assert record["quit_pushed_at"] == {"frame": 25, "by": "SDL_PollEvent"} and record["delay_calls"] == 0
        assert record["frame_end_calls"]["SDL_Flip"] == 25 and record["inputs"] == [] and record["screens"] == []


@pytest.mark.skipif(not VECTOROIDS.exists(), reason="needs Debian's vectoroids (apt-get install vectoroids)")
def test_vectoroids_ends_its_frames_paced_by_its_own_delays_and_quits(tmp_path):
    done, record = recorded([str(VECTOROIDS)], tmp_path, True, MESHDEMO_FRAME_END="SDL_Flip",
                            MESHDEMO_RECORD_FRAMES="60")
    assert done.returncode == 0, done.stderr
    assert record["quit_pushed_at"] == {"frame": 60, "by": "SDL_PollEvent"}
    # It reads the quit as frame 60 begins and ends that frame before it stops.
    assert record["flips"] in (60, 61) and record["frame_end_calls"]["SDL_Flip"] == record["flips"]
    # Its delays, frame by frame; the total also holds those after its last frame.
    assert record["delay_calls"] > 0 and 0 < sum(record["delay_asked_ms"]) <= record["delay_asked_ms_total"]


@pytest.mark.skipif(not VECTOROIDS.exists(), reason="needs Debian's vectoroids (apt-get install vectoroids)")
def test_stepped_runs_of_vectoroids_draw_the_same_screens_and_a_key_starts_its_game(tmp_path):
    """It seeds its random numbers with SDL_GetTicks: on the stepped clock two runs draw alike, byte for byte;
    space on the title screen starts a game, after which the screens differ."""
    screens = {}
    for run, extra in (("first", {}), ("second", {}), ("space", {"MESHDEMO_INPUT": "30 key space"})):
        folder = tmp_path / run
        folder.mkdir()
        done, record = recorded([str(VECTOROIDS)], folder, True, MESHDEMO_FRAME_END="SDL_Flip",
                                MESHDEMO_RECORD_FRAMES="100", MESHDEMO_CLOCK_STEP_MS="20", MESHDEMO_SCREENS="20,99",
                                **extra)
        assert done.returncode == 0, done.stderr
        assert [(s["ok"], s["width"], s["height"]) for s in record["screens"]] == [(True, 480, 480)] * 2
        screens[run] = [(folder / f"frame-0000{n}.bmp").read_bytes() for n in (20, 99)]
    assert screens["first"] == screens["second"]
    assert screens["space"][0] == screens["first"][0] and screens["space"][1] != screens["first"][1]


@pytest.mark.skipif(not RROOTAGE.exists(), reason="needs Debian's rrootage (apt-get install rrootage)")
def test_an_opengl_programs_frames_are_its_buffer_swaps_and_its_stepped_screens_read_back_alike(tmp_path):
    """rrootage seeds its random numbers with time(): on the stepped clock two runs draw alike."""
    pictures = []
    for run in ("first", "second"):
        folder = tmp_path / run
        folder.mkdir()
        done, record = recorded([str(RROOTAGE)], folder, True, MESHDEMO_FRAME_END="SDL_GL_SwapBuffers",
                                MESHDEMO_RECORD_FRAMES="60", MESHDEMO_CLOCK_STEP_MS="16", MESHDEMO_SCREENS="59")
        assert done.returncode == 1, done.stderr  # rrootage's own status when it quits
        assert record["quit_pushed_at"] == {"frame": 60, "by": "SDL_PollEvent"} and record["flips"] in (60, 61)
        assert record["frame_end_calls"]["SDL_GL_SwapBuffers"] == record["flips"]
        [screen] = record["screens"]
        assert (screen["ok"], screen["bpp"]) == (True, 24)
        with Image.open(folder / "frame-000059.bmp") as picture:
            mode = record["modes"][0]
            assert picture.size == (screen["width"], screen["height"]) == (mode["screen_width"], mode["screen_height"])
            assert len(picture.convert("RGB").getcolors(1 << 20) or []) > 10, "it drew its title, not a blank"
        pictures.append((folder / "frame-000059.bmp").read_bytes())
    assert pictures[0] == pictures[1]
