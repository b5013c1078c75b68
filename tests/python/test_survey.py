"""Workloads, real programs of Debian's archive: the workload file's strict reader, and meshbench survey of the
project's two small workloads on the classic library and Debian's sdl12-compat, a planted difference between
the two found with its pictures, and the survey's statuses."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, meshbench

from meshbench.errors import BadWorkload
from meshbench.figures import survey as verdicts
from meshbench.measure.launch import compat_library_dir
from meshbench.results import workloads

RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
ONE_PIXEL = BUILD / "tests" / "libone_pixel.so"
VECTOROIDS = ROOT / "workloads" / "vectoroids.toml"
GEMDROPX = ROOT / "workloads" / "gemdropx.toml"

GOOD = """
name = "{name}"
package = "vectoroids"
command = ["/usr/games/vectoroids"]
frame_end = "SDL_Flip"
skip = 10
frames = 20
"""


def write(folder: Path, text: str, name: str = "demo") -> Path:
    path = folder / f"{name}.toml"
    path.write_text(text.replace("{name}", name))
    return path


def test_a_full_workload_file_is_read_into_its_record(tmp_path):
    path = write(tmp_path, GOOD + """
environment = { SDL_AUDIODRIVER = "dummy" }
clock_step_ms = 20
screens = [25, 12]
input = [{ frame = 11, key = "return" }, { frame = 12, key = "space", hold = 5 }, { frame = 13, click = [4, 3] }]
stop = { term_after = 2.5 }
deterministic = "reads time() for its random seed"
paths = ["software blits"]
setgid = true
""")
    w = workloads.load(path)
    assert (w.name, w.command, w.frame_end, w.skip, w.frames, w.last_frame) == (
        "demo", ("/usr/games/vectoroids",), "SDL_Flip", 10, 20, 29)
    assert w.environment == (("SDL_AUDIODRIVER", "dummy"),) and w.clock_step_ms == 20 and w.screens == (12, 25)
    assert w.input_text == "11 key return 1;12 key space 5;13 click 4 3"
    assert (w.stop.term_after, w.stop.deadline) == (2.5, 60.0)
    assert w.deterministic == "reads time() for its random seed" and w.setgid is True and list(w.measured) == \
        list(range(10, 30))


@pytest.mark.parametrize("extra, said", [
    ("colour = 3", "unknown key 'colour'"),
    ("skip = 0", "skip is 0: give 1 to"),
    ("skip = true", "skip should be a whole number, not True"),
    ("frames = 1.5", "frames should be a whole number"),
    ("frame_end = \"SDL_UpdateRectangle\"", "frame_end is 'SDL_UpdateRectangle': choose one of SDL_Flip"),
    ("command = []", "command is empty"),
    ("command = [\"vectoroids\"]", "command[0] is 'vectoroids': give the program's absolute path"),
    ("command = \"/usr/games/vectoroids\"", "command should be a list of texts"),
    ("environment = { SDL_VIDEODRIVER = \"x11\" }", "environment: SDL_VIDEODRIVER is meshbench's to set"),
    ("environment = { MESHDEMO_RECORD_FRAMES = \"9\" }", "environment: MESHDEMO_RECORD_FRAMES is meshbench's"),
    ("environment = { LD_LIBRARY_PATH = \"/tmp\" }", "environment: LD_LIBRARY_PATH is meshbench's"),
    ("environment = { A = 1 }", "environment.A should be a text"),
    ("clock_step_ms = 0", "clock_step_ms is 0: give 1 to 1000"),
    ("screens = [30]", "screens[0] is 30: give 0 to 29"),
    ("screens = [3, 3]", "screens names a frame twice"),
    ("input = [{ frame = 3 }]", "input[0]: give either a 'key' or a 'click'"),
    ("input = [{ key = \"a\" }]", "input[0]: no 'frame'"),
    ("input = [{ frame = 3, key = \"a\", click = [1, 2] }]", "input[0]: give either a 'key' or a 'click'"),
    ("input = [{ frame = 3, key = \"left shift\" }]", "a key name with a space or ';' cannot be sent"),
    ("input = [{ frame = 3, click = [1] }]", "input[0].click should be [X, Y]"),
    ("input = [{ frame = 3, click = [1, 2], hold = 2 }]", "'hold' is for a key"),
    ("input = [{ frame = 3, key = \"a\", repeat = 2 }]", "input[0]: unknown key 'repeat'"),
    ("stop = { term_after = 10.0, deadline = 5.0 }", "the deadline (5 s) should come after term_after (10 s)"),
    ("stop = { term_after = -1 }", "stop.term_after is -1"),
    ("stop = { after = 1 }", "stop: unknown key 'after'"),
    ("deterministic = false", "deterministic is false: say why not"),
    ("setgid = \"yes\"", "setgid should be true or false"),
])
def test_the_reader_refuses_a_bad_key_or_value_naming_the_file_and_the_key(tmp_path, extra, said):
    key = extra.split(" = ")[0]
    lines = [line for line in GOOD.splitlines() if not line.startswith(f"{key} =")]
    path = write(tmp_path, "\n".join(lines) + "\n" + extra + "\n")
    with pytest.raises(BadWorkload) as refused:
        workloads.load(path)
    message = str(refused.value)
    assert message.startswith(str(path)) and said in message and "\n" not in message


@pytest.mark.parametrize("text, said", [
    (GOOD.replace('name = "{name}"\n', ""), "no 'name'"),
    (GOOD.replace("skip = 10\n", ""), "no 'skip'"),
    (GOOD.replace('"{name}"', '"other"'), "name is 'other': give the file's own stem"),
    (GOOD.replace('package = "vectoroids"', 'package = "Vectoroids!"'), "not a Debian package's name"),
    ("name = [", "not valid TOML"),
    (GOOD + "skip = 3\n", "not valid TOML"),  # a key given twice
])
def test_the_reader_refuses_a_missing_key_a_wrong_name_and_a_file_that_is_not_toml(tmp_path, text, said):
    with pytest.raises(BadWorkload, match=said):
        workloads.load(write(tmp_path, text))


def test_a_bad_workload_file_ends_the_survey_in_one_line_with_status_2(tmp_path):
    path = write(tmp_path, GOOD + "colour = 3\n")
    done = meshbench("survey", "--workload", str(path), "--out", str(tmp_path / "out"))
    assert done.returncode == 2
    assert done.stderr.splitlines() == [f"meshbench: {path}: unknown key 'colour' (known: {', '.join(workloads.KEYS)})"]
    assert not (tmp_path / "out").exists()
    missing = meshbench("survey", "--workload", str(tmp_path / "none.toml"), "--out", str(tmp_path / "out"))
    assert missing.returncode == 2 and "none.toml: cannot be read (No such file or directory)" in missing.stderr


def test_the_projects_own_workloads_are_read_by_the_reader():
    for path in (VECTOROIDS, GEMDROPX):
        w = workloads.load(path)
        assert w.name == path.stem and Path(w.command[0]).name == w.package


# ------------------------------------------------------------------ figures of a run and the matrix

@pytest.mark.parametrize("baseline, other, verdict, frame", [
    ({20: "a", 60: "b"}, {20: "a", 60: "b"}, verdicts.SAME, None),
    ({20: "a", 60: "b"}, {20: "a", 60: "c"}, verdicts.DIFFERS, 60),
    ({20: "a", 60: "b"}, {20: "x", 60: "c"}, verdicts.DIFFERS, 20),  # the first frame that differs
    ({20: "a", 60: "b"}, {20: "a", 60: None}, verdicts.CANNOT_TELL, 60),
    ({20: None}, {20: "a"}, verdicts.CANNOT_TELL, 20),
    ({}, {}, verdicts.CANNOT_TELL, None),
])
def test_screens_are_set_against_the_first_implementations_frame_by_frame(baseline, other, verdict, frame):
    look = verdicts.compare_screens(baseline, other)
    assert (look.verdict, look.frame) == (verdict, frame)


def test_the_busy_rate_leaves_out_the_programs_own_delays_and_the_frames_whose_screen_was_kept():
    ms = 1_000_000
    # Frame k ends at 10k ms: each frame takes 10 ms, of which 6 ms asleep in SDL_Delay, but frame 5's 50 ms.
    ends = [10 * k * ms for k in range(10)]
    ends[5:] = [e + 40 * ms for e in ends[5:]]
    record = {"flip_ns": ends, "delay_ns": [6 * ms] * 10}
    rate = verdicts.rate_of(record, range(2, 10), {5})
    assert rate is not None and rate.frames == 7
    assert rate.frame_fps == pytest.approx(100) and rate.busy_fps == pytest.approx(250)
    assert rate.delay_share == pytest.approx(0.6) and rate.delays_recorded
    no_delays = verdicts.rate_of({"flip_ns": ends}, range(2, 10), {5})
    assert no_delays is not None and no_delays.busy_fps == pytest.approx(100) and not no_delays.delays_recorded
    assert verdicts.rate_of({"flip_ns": ends[:2]}, range(2, 10), set()) is None
