"""Workloads, real programs of Debian's archive: the workload file's strict reader, and meshbench survey of the
project's two small workloads on the classic library and Debian's sdl12-compat, a planted difference between
the two found with its pictures, and the survey's statuses."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import replace
from pathlib import Path

import pytest
from PIL import Image

from conftest import BUILD, ROOT, meshbench, rendered

from meshbench.errors import BadWorkload, RunFault
from meshbench.figures import survey_verdicts
from meshbench.measure import workloads as running
from meshbench.measure.launch import compat_library_dir, start
from meshbench.report import survey_files
from meshbench.results import count_files
from meshbench.results import workload_files

RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
ONE_PIXEL = BUILD / "tests" / "libone_pixel.so"
BAD_END = BUILD / "tests" / "libbad_end.so"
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
    w = workload_files.load(path)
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
        workload_files.load(path)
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
        workload_files.load(write(tmp_path, text))


def test_a_bad_workload_file_ends_the_survey_in_one_line_with_status_2(tmp_path):
    path = write(tmp_path, GOOD + "colour = 3\n")
    done = meshbench("survey", "--workload", str(path), "--out", str(tmp_path / "out"))
    assert done.returncode == 2
    assert done.stderr.splitlines() == [f"meshbench: {path}: unknown key 'colour' (known: {', '.join(workload_files.KEYS)})"]
    assert not (tmp_path / "out").exists()
    missing = meshbench("survey", "--workload", str(tmp_path / "none.toml"), "--out", str(tmp_path / "out"))
    assert missing.returncode == 2 and "none.toml: cannot be read (No such file or directory)" in missing.stderr


def test_the_projects_own_workloads_are_read_by_the_reader():
    for path in (VECTOROIDS, GEMDROPX):
        w = workload_files.load(path)
        assert w.name == path.stem and Path(w.command[0]).name == w.package


# ------------------------------------------------------------------ figures of a run and the matrix

@pytest.mark.parametrize("baseline, other, verdict, frame", [
    ({20: "a", 60: "b"}, {20: "a", 60: "b"}, survey_verdicts.SAME, None),
    ({20: "a", 60: "b"}, {20: "a", 60: "c"}, survey_verdicts.DIFFERS, 60),
    ({20: "a", 60: "b"}, {20: "x", 60: "c"}, survey_verdicts.DIFFERS, 20),  # the first frame that differs
    ({20: "a", 60: "b"}, {20: "a", 60: None}, survey_verdicts.CANNOT_TELL, 60),
    ({20: None}, {20: "a"}, survey_verdicts.CANNOT_TELL, 20),
    ({}, {}, survey_verdicts.CANNOT_TELL, None),
])
def test_screens_are_set_against_the_first_implementations_frame_by_frame(baseline, other, verdict, frame):
    look = survey_verdicts.compare_screens(baseline, other)
    assert (look.verdict, look.frame) == (verdict, frame)


def test_the_busy_rate_leaves_out_the_programs_own_delays_and_the_frames_whose_screen_was_kept():
    ms = 1_000_000
    # Frame k ends at 10k ms: each frame takes 10 ms, of which 6 ms asleep in SDL_Delay, but frame 5's 50 ms.
    ends = [10 * k * ms for k in range(10)]
    ends[5:] = [e + 40 * ms for e in ends[5:]]
    record = {"flip_ns": ends, "delay_ns": [6 * ms] * 10}
    rate = survey_verdicts.rate_of(record, range(2, 10), {5})
    assert rate is not None and rate.frames == 7
    assert rate.frame_fps == pytest.approx(100) and rate.busy_fps == pytest.approx(250)
    assert rate.delay_share == pytest.approx(0.6) and rate.delays_recorded
    no_delays = survey_verdicts.rate_of({"flip_ns": ends}, range(2, 10), {5})
    assert no_delays is not None and no_delays.busy_fps == pytest.approx(100) and not no_delays.delays_recorded
    assert survey_verdicts.rate_of({"flip_ns": ends[:2]}, range(2, 10), set()) is None


@pytest.mark.parametrize("sleeps_ms, said", [
    (6, "100.0 FPS by the clock"),
    # plaympeg: its threads' sleeps, summed by the recorder, outlast the frames; no busy time is left
    (30, "no busy rate"),
])
def test_the_matrix_says_a_rate_whose_sleeps_fill_the_frames_time_has_no_busy_rate(sleeps_ms, said):
    ms = 1_000_000
    record = {"flip_ns": [10 * k * ms for k in range(10)], "delay_ns": [sleeps_ms * ms] * 10}
    rate = survey_verdicts.rate_of(record, range(1, 10), set())
    assert rate is not None
    text = survey_files.rate_text({"rate": vars(rate)})
    assert said in text and ("FPS busy" in text) == (sleeps_ms < 10)


@pytest.mark.parametrize("pictures, said", [
    ({"pixels_differing": 787}, "differs at frame 100 (787 pixels)"),
    ({"pixels_differing": None, "why": "the screens' sizes differ (1024×768 and 800×600)"},
     "differs at frame 100 (the screens' sizes differ (1024×768 and 800×600))"),
    (None, "differs at frame 100"),
])
def test_the_matrix_says_how_a_screen_differs_its_pixels_or_why_they_cannot_be_counted(pictures, said):
    looks = {"verdict": survey_verdicts.DIFFERS, "frame": 100, "pictures": pictures}
    assert survey_files.looks_text(looks) == said


# ------------------------------------------------------------------ the stop: the quit, SIGTERM, SIGKILL

STOPPING = {"ends": "import time; time.sleep(0.1)",
            "ends on SIGTERM": "import time; time.sleep(600)",
            "ignores SIGTERM": "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('ready', "
                               "flush=True); time.sleep(600)"}


@pytest.mark.parametrize("program, ended_by, status, signal_number, fault", [
    ("ends", "itself", 0, None, None),
    ("ends on SIGTERM", "SIGTERM", None, 15, None),
    ("ignores SIGTERM", "SIGKILL", None, 9, None),  # its frames are drawn: an unclean end, not a fault
])
def test_after_the_quit_a_program_gets_term_after_to_end_then_sigterm_then_sigkill_at_its_deadline(
        tmp_path, program, ended_by, status, signal_number, fault):
    w = replace(workload_files.load(write(tmp_path, GOOD)), stop=workload_files.Stop(0.2, 1.0))
    process = start([sys.executable, "-c", STOPPING[program]], dict(os.environ), tmp_path)
    if program == "ignores SIGTERM":
        assert process.stdout.readline() == b"ready\n"  # its handler is set before the quit is seen
    result = running.WorkloadRun(w.name, "classic/x11")
    try:
        running.wait_for_end(process, w, lambda: True, 60, result, None, "the program")
        said = None
    except RunFault as refused:
        said = str(refused)
    process.communicate()
    running.outcome(process, result, "")
    assert (result.ended_by, result.exit_status, result.signal, said) == (ended_by, status, signal_number, fault)
    assert result.clean == (program == "ends")


def test_a_setgid_program_runs_through_the_loader_its_elf_header_names(tmp_path):
    loader = running.interpreter(Path(sys.executable).resolve())
    assert Path(loader).is_file() and Path(loader).name.startswith("ld-linux")
    w = replace(workload_files.load(write(tmp_path, GOOD)), command=(sys.executable, "-c", "pass"))
    assert running.command_line(w) == [sys.executable, "-c", "pass"]
    assert running.command_line(replace(w, setgid=True)) == [loader, sys.executable, "-c", "pass"]
    done = subprocess.run(running.command_line(replace(w, setgid=True)), capture_output=True)
    assert done.returncode == 0, done.stderr
    (tmp_path / "script").write_text("#!/bin/sh\n")
    with pytest.raises(RunFault, match="is not a 64-bit ELF program"):
        running.interpreter(tmp_path / "script")


# ------------------------------------------------------------------ real surveys

needs_build = pytest.mark.skipif(not RECORDER.exists() or not ONE_PIXEL.exists(),
                                 reason=f"needs a build in {BUILD} (bash scripts/build.sh)")


def surveyed(out: Path, *args: str, timeout: float = 600) -> tuple[int, dict, str]:
    """A survey into `out`: its status, survey.json, and what it said on standard error."""
    done = meshbench("survey", "--recorder-library", str(RECORDER), "--out", str(out), *args, timeout=timeout)
    data = json.loads((out / "survey.json").read_text()) if (out / "survey.json").exists() else {}
    return done.returncode, data, done.stderr


def cells(data: dict) -> dict[tuple[str, str], dict]:
    return {(c["workload"], c["config"].split("/")[0]): c for c in data["cells"]}


def red_pixels(path: Path) -> set[tuple[int, int]]:
    with Image.open(path) as image:
        rgb = image.convert("RGB")
    return {(x, y) for y in range(rgb.height) for x in range(rgb.width) if rgb.getpixel((x, y)) == (255, 0, 0)}


@needs_build
def test_a_survey_of_two_real_programs_on_both_implementations_runs_counts_and_compares_every_cell(tmp_path):
    assert (compat_library_dir() / "libSDL-1.2.so.0").exists(), "sdl12-compat: bash scripts/install-deps.sh"
    for w in (VECTOROIDS, GEMDROPX):
        assert Path(workload_files.load(w).command[0]).exists(), "bash scripts/install-deps.sh test installs it"
    out = tmp_path / "survey"
    status, data, said = surveyed(out, "--workload", str(VECTOROIDS), "--workload", str(GEMDROPX),
                                  "--impl", "classic,compat")
    assert status == 0, said
    assert data["implementations"] == ["classic/x11@xvfb", "compat/x11@xvfb"]
    found = cells(data)
    assert sorted(found) == [("gemdropx", "classic"), ("gemdropx", "compat"), ("vectoroids", "classic"),
                             ("vectoroids", "compat")]
    for (name, impl), cell in found.items():
        w = workload_files.load(ROOT / "workloads" / f"{name}.toml")
        run, count = cell["run"], cell["count"]
        assert (cell["runs"], run["exit_status"], run["ended_by"], run["quit_pushed"]) == ("runs", 0, "itself", True)
        assert run["frames_seen"] >= w.last_frame + 1
        # Every screen kept, the last measured frame's too, each a picture beside the report.
        assert [s["frame"] for s in run["screens"]] == [*w.screens, w.last_frame]
        assert all(s["sha256"] and (out / s["picture"]).is_file() for s in run["screens"])
        # The busy rate of the measured frames less those whose screen was kept.
        assert run["rate"]["frames"] == w.frames - len(run["screens"]) and run["rate"]["delays_recorded"]
        assert run["rate"]["busy_fps"] >= run["rate"]["frame_fps"] > 0
        assert count["fault"] is None and count["instructions"] > 0 and count["frames"] == w.frames
        assert count["window"]["last"] - count["window"]["first"] + 1 == w.frames
        assert {"the program", "SDL 1.2", "the X server"} <= set(count["groups"]) and (out / count["raw"]).is_dir()
    assert found[("vectoroids", "classic")]["looks"]["verdict"] == survey_verdicts.BASELINE
    # Vectoroids' screens are the same on both, frame for frame, whatever depth each library's screen has.
    assert found[("vectoroids", "compat")]["looks"]["verdict"] == survey_verdicts.SAME
    assert found[("vectoroids", "compat")]["looks"]["frames_compared"] == [20, 60, 119]
    for cell in found.values():  # a difference found is shown: both screens, and red where they differ
        if cell["looks"]["verdict"] == survey_verdicts.DIFFERS:
            pictures = cell["looks"]["pictures"]
            assert len(red_pixels(out / pictures["difference"])) == pictures["pixels_differing"] > 0
            assert (out / pictures["baseline"]).is_file() and (out / pictures["this"]).is_file()
    summary = (out / "summary.md").read_text()
    assert "| vectoroids | compat/x11@xvfb | runs (" in summary and "| same (3 frames) |" in summary
    page = rendered(out / "report.html")
    shown = sum(1 for c in found.values() if c["looks"]["verdict"] == survey_verdicts.DIFFERS) * 3
    assert f"{shown} of {shown} pictures shown" in page and "vectoroids" in page


@needs_build
def test_a_difference_between_implementations_is_found_at_its_first_frame_with_its_pictures(tmp_path):
    """One pixel turned under sdl12-compat alone, by a fixture library the workload preloads."""
    text = VECTOROIDS.read_text().replace('environment = { SDL_AUDIODRIVER = "dummy" }',
                                          f'environment = {{ SDL_AUDIODRIVER = "dummy", LD_PRELOAD = "{ONE_PIXEL}" }}')
    planted = write(tmp_path, text.replace('name = "vectoroids"', 'name = "{name}"'), "planted")
    out = tmp_path / "survey"
    status, data, said = surveyed(out, "--workload", str(planted), "--impl", "classic,compat", "--no-count")
    assert status == 0, said
    found = cells(data)
    assert "count" not in found[("planted", "classic")] and "count" not in found[("planted", "compat")]
    looks = found[("planted", "compat")]["looks"]
    assert (looks["verdict"], looks["frame"], looks["pictures"]["pixels_differing"]) == (survey_verdicts.DIFFERS, 20, 1)
    assert red_pixels(out / looks["pictures"]["difference"]) == {(0, 0)}
    with Image.open(out / looks["pictures"]["baseline"]) as a, Image.open(out / looks["pictures"]["this"]) as b:
        assert a.size == b.size and a.convert("RGB").getpixel((0, 0)) != b.convert("RGB").getpixel((0, 0))
        assert a.convert("RGB").getpixel((1, 1)) == b.convert("RGB").getpixel((1, 1))
    assert "differs at frame 20 (1 pixels)" in (out / "summary.md").read_text()
    assert "3 of 3 pictures shown" in rendered(out / "report.html")


@needs_build
def test_the_input_of_a_workload_reaches_the_program_at_its_frames(tmp_path):
    """Vectoroids with keys sent after frame 30 (return starts a game) against vectoroids without."""
    keyed = write(tmp_path, VECTOROIDS.read_text().replace('name = "vectoroids"', 'name = "{name}"').replace(
        "screens = [20, 60]", 'screens = [20, 60]\ninput = [{ frame = 30, key = "return" }, '
                              '{ frame = 40, key = "space", hold = 3 }]'), "keyed")
    status, data, said = surveyed(tmp_path / "out", "--workload", str(VECTOROIDS), "--workload", str(keyed),
                                  "--impl", "classic", "--no-count")
    assert status == 0, said
    found = cells(data)
    plain, sent = (found[(name, "classic")]["run"] for name in ("vectoroids", "keyed"))
    assert [(e["key"], e["down_at"], e["up_at"], e["ok"]) for e in sent["inputs"]] == [
        ("return", 30, 31, True), ("space", 40, 43, True)]
    hashes = [{s["frame"]: s["sha256"] for s in run["screens"]} for run in (plain, sent)]
    assert hashes[0][20] == hashes[1][20] and hashes[0][60] != hashes[1][60]


@needs_build
@pytest.mark.parametrize("change, args, said", [
    (('command = ["/usr/games/vectoroids"]', 'command = ["/usr/games/not-installed-here"]'), (),
     "could not run: /usr/games/not-installed-here is not installed (apt-get install vectoroids"),
    (('command = ["/usr/games/vectoroids"]', 'command = ["/bin/false"]'), (),
     "could not run: the program ended with exit status 1"),
    (("clock_step_ms = 20\n", "frames = 5000\n"), ("--timeout", "2"),
     "could not run: hung: the program did not reach frame 5019 within 2 s, killed"),
])
def test_a_workload_that_cannot_run_its_frames_ends_the_survey_with_status_3_saying_why(tmp_path, change, args,
                                                                                        said):
    text = VECTOROIDS.read_text().replace('name = "vectoroids"', 'name = "{name}"').replace("frames = 100\n", "")
    broken = write(tmp_path, (text if "frames" in change[1] else text + "frames = 100\n").replace(*change), "broken")
    status, data, stderr = surveyed(tmp_path / "out", "--workload", str(broken), "--impl", "classic",
                                    "--no-count", *args)
    assert status == 3, stderr
    [cell] = data["cells"]
    assert cell["runs"] == survey_verdicts.COULD_NOT_RUN and f"broken on classic/x11@xvfb: {said}" in stderr
    assert data["status"] == 3


def planted_end(tmp_path: Path, how: str, term_after: float = 0.5) -> Path:
    """Vectoroids with the fixture library's end planted after its SDL_Quit: crash, hang or spin; SIGTERM
    `term_after` seconds after the quit, SIGKILL 1.5 s later."""
    text = VECTOROIDS.read_text().replace('name = "vectoroids"', 'name = "{name}"').replace(
        'environment = { SDL_AUDIODRIVER = "dummy" }',
        f'environment = {{ SDL_AUDIODRIVER = "dummy", LD_PRELOAD = "{BAD_END}", BAD_END = "{how}" }}').replace(
        "stop = { term_after = 10.0, deadline = 30.0 }", f"stop = {{ term_after = {term_after}, deadline = {term_after + 1.5} }}")
    return write(tmp_path, text, "planted")


needs_bad_end = pytest.mark.skipif(not BAD_END.exists(), reason=f"needs a build in {BUILD} (bash scripts/build.sh)")


@needs_build
@needs_bad_end
@pytest.mark.parametrize("how, args, said", [
    ("crash", ("--impl", "classic,compat"), "unclean end (signal 11)"),
    ("hang", ("--impl", "classic", "--no-count"), "unclean end (signal 9, ended by meshbench's SIGKILL)"),
])
def test_a_program_that_crashes_or_hangs_after_its_last_frame_ends_uncleanly_its_frames_still_compared(
        tmp_path, how, args, said):
    """A crash or a hang after SDL_Quit, planted by a fixture library once every frame is drawn."""
    planted = planted_end(tmp_path, how)
    out = tmp_path / "out"
    status, data, stderr = surveyed(out, "--workload", str(planted), *args)
    assert status == 3, stderr
    w = workload_files.load(planted)
    for cell in data["cells"]:
        run = cell["run"]
        assert (cell["runs"], run["fault"], run["frames_seen"]) == (survey_verdicts.UNCLEAN, None, w.last_frame + 1)
        assert f"planted on {cell['config']}: {said}" in stderr
        assert [s["frame"] for s in run["screens"]] == [20, 60, 119] and all(s["sha256"] for s in run["screens"])
        assert run["rate"]["frames"] == w.frames - 3
        if "--no-count" not in args:
            assert cell["count"]["fault"] is None and cell["count"]["instructions"] > 0
    looks = [c["looks"]["verdict"] for c in data["cells"]]
    assert looks == [survey_verdicts.BASELINE, survey_verdicts.SAME][:len(looks)]


def processes_of(scratch: Path) -> list[int]:
    """The processes started with TMPDIR set to a folder (a survey's, its X servers and programs)."""
    found = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if f"TMPDIR={scratch}".encode() in environ.read_bytes().split(b"\0"):
                found.append(int(environ.parent.name))
        except OSError:
            continue
    return found


@needs_build
def test_an_interrupted_survey_ends_its_program_and_server_and_keeps_its_files_with_status_128_plus_n(tmp_path):
    slow = write(tmp_path, VECTOROIDS.read_text().replace('name = "vectoroids"', 'name = "{name}"')
                 .replace("clock_step_ms = 20\n", "").replace("frames = 100", "frames = 3000"), "slow")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    out = tmp_path / "out"
    survey = subprocess.Popen([sys.executable, str(ROOT / "scripts" / "meshbench"), "survey", "--recorder-library",
                               str(RECORDER), "--workload", str(slow), "--impl", "classic", "--no-count", "--out",
                               str(out)], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                              env={**os.environ, "TMPDIR": str(scratch)}, stdin=subprocess.DEVNULL)
    for line in survey.stderr:
        if "survey: slow on classic/x11@xvfb: running" in line:
            break
    deadline = time.monotonic() + 60
    while not list(scratch.glob("meshbench-workload-*/screens/frame-000020.bmp")) and time.monotonic() < deadline:
        time.sleep(0.1)  # the program draws: its first kept screen is there
    assert len(processes_of(scratch)) >= 3  # meshbench, its Xvfb and the program
    survey.send_signal(signal.SIGTERM)
    rest = survey.stderr.read()
    assert survey.wait(60) == 128 + signal.SIGTERM, rest
    assert f"interrupted; what was surveyed is in {out}" in rest
    assert processes_of(scratch) == [] and list(scratch.iterdir()) == []
    data = json.loads((out / "survey.json").read_text())
    assert (data["status"], data["cells"]) == (128 + signal.SIGTERM, [])


# ------------------------------------------------------------------ count --workload

@needs_build
def test_count_of_a_workload_is_a_count_folder_that_report_compare_and_the_history_read(tmp_path):
    counts = []
    for side in ("a", "b"):
        done = meshbench("count", "--recorder-library", str(RECORDER), "--workload", str(VECTOROIDS), "--impl",
                         "classic", "--out", str(tmp_path / side), timeout=600)
        assert done.returncode == 0, done.stderr
        counts.append(count_files.load(tmp_path / side))
    [result] = counts[0]["results"]
    [mode] = result["modes"]
    assert (result["config"], result["fault"], result["binary"]) == ("classic/x11@xvfb", None, "/usr/games/vectoroids")
    assert (mode["mode"], mode["first_frame"], mode["frames"]) == ("vectoroids frames 20-119", 20, 100)
    assert mode["instructions"] > 0 and {"the program", "SDL 1.2", "the X server"} <= set(mode["groups"])
    assert counts[0]["window_text"] == "frames 20-119 of the workload vectoroids"
    # Under a stepped clock two counts of one build agree far within compare's threshold.
    compared = meshbench("compare", str(tmp_path / "a"), str(tmp_path / "b"), fake=False)
    assert compared.returncode == 0, compared.stdout + compared.stderr
    assert "vectoroids frames 20-119" in compared.stdout
    assert meshbench("report", str(tmp_path / "a"), fake=False).returncode == 0


@pytest.mark.parametrize("args, said", [
    (("--window", "10-20"), "drop --window"),
    (("--program", "/bin/true"), "drop --program"),
    (("--resume", "/nowhere"), "drop --resume"),
    (("--driver", "dummy"), "drop --driver"),
])
def test_count_of_a_workload_refuses_what_the_workload_decides_itself(tmp_path, args, said):
    done = meshbench("count", "--workload", str(VECTOROIDS), *args, "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and said in done.stderr and not (tmp_path / "out").exists()


# ------------------------------------------------------------------ profile --workload

@needs_build
@needs_bad_end
def test_profile_of_a_workload_samples_its_measured_frames_and_not_its_teardown(tmp_path):
    """Vectoroids with half a second of work planted after its SDL_Quit, on the classic library and on a
    library build (Debian's sdl12-compat given as one): none of that work is sampled."""
    out = tmp_path / "profile"
    done = meshbench("profile", "--recorder-library", str(RECORDER), "--workload", str(planted_end(tmp_path, "spin", 10.0)),
                     "--impl", f"classic,mine={compat_library_dir()}", "--out", str(out), timeout=600)
    assert done.returncode == 0, done.stderr
    results = {r["config"]: r for r in json.loads((out / "profile.json").read_text())["results"]}
    assert sorted(results) == ["classic/x11@xvfb", "mine/x11@xvfb"]
    for r in results.values():
        assert (r["fault"], r["window"], r["frames"], r.get("ended")) == (None, "frames 20-118", 99, None)
        assert r["samples"] > 0 and r["frame_ms"] > 0 and r["granted"]["bpp"]
        assert [f for f in r["top_functions"] if f["function"] == "spin_after_quit"] == []
    assert "over the workload's measured frames, 20 to 118" in (out / "profile.md").read_text()
    assert done.stdout.count("a frame took") == 2 and (out / "profile-shares.png").is_file()


@pytest.mark.parametrize("args, said", [
    (("--program", "/bin/true"), "drop --program"),
    (("--frames", "600"), "drop --frames"),
    (("--driver", "dummy"), "drop --driver"),
    (("--pin", "3"), "drop --pin"),
])
def test_profile_of_a_workload_refuses_what_the_workload_decides_itself(tmp_path, args, said):
    done = meshbench("profile", "--workload", str(VECTOROIDS), *args, "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and said in done.stderr and not (tmp_path / "out").exists()
