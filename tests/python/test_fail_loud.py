"""Nothing missing, failed or damaged passes: folders of one kind are never
overwritten by another command, damaged files are named in one line, write
errors leave nothing half-written, and the checks that guard a count, a
compare and the screen report each fail when they are bent."""
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import FAKE, MESHBENCH, ROOT, meshbench
from meshbench import cli
from meshbench.errors import COULD_NOT_RUN, UNFORESEEN, RunFault
from meshbench.figures import environments, screens
from meshbench.figures.configs import Config, Options
from meshbench.figures.runs import SessionRecord
from meshbench.figures.count_comparison import relative_change
from meshbench.measure import launch, valgrind
from meshbench.measure import xservers
from meshbench.measure.xservers import XServer
from meshbench.report.session_report import full_screen_sentences
from meshbench.results.files import FolderLock, check_fields

DATA = Path(__file__).parent / "data"
RECORDED = DATA / "recorded-session"
QUICK = ["--impl", "classic", "--driver", "dummy", "--no-warmup"]


def recorded(tmp_path: Path, name: str = "session") -> Path:
    folder = tmp_path / name
    shutil.copytree(RECORDED, folder)
    return folder


def edit(path: Path, change) -> None:
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


def first_run(folder: Path) -> Path:
    return sorted((folder / "runs").glob("*.json"))[0]


@pytest.mark.parametrize("file, change, said", [
    ("meta", lambda m: m["machine"].__setitem__("packages", ["libsdl1.2debian"]), "machine: 'packages' should be"),
    ("meta", lambda m: m.__setitem__("machine", {}), "machine: key 'cpu' is missing"),
    ("meta", lambda m: m.__setitem__("arguments", ["--impl"]), "'arguments' should be an object"),
    ("meta", lambda m: m["binaries"].__setitem__("/a/meshdemo", 12), "'binaries' should map each program's path"),
    ("run", lambda r: r["record"].__setitem__("flip_ns", [5] * len(r["record"]["flip_ns"])),
     "the frame record's flip times do not increase"),
    ("run", lambda r: r["record"]["modes"][0].__setitem__("granted", "SWSURFACE"),
     "a mode's 'granted' should be an object"),
    ("run", lambda r: r.__setitem__("seconds", float("nan")), "'seconds' is not a finite number"),
    ("run", lambda r: r.__setitem__("round", True), "'round' should be a whole number"),
    ("meta", lambda m: m.pop("format"), "a result folder of format 'meshbench-results 1'; this meshbench reads"),
    ("run", lambda r: r.__setitem__("rates", {"SWSURFACE": "fast"}), "the rate of 'SWSURFACE' should be a finite "
                                                                     "number above 0, not \"fast\""),
    ("meta", lambda m: m["options"]["configs"][0].__setitem__("impl", "sdl3"), "unknown configuration sdl3/dummy"),
    ("meta", lambda m: m["options"]["configs"][0].__setitem__("driver", "kmsdrm"), "unknown configuration classic/kmsdrm"),
    ("meta", lambda m: m["machine"]["packages"].__setitem__("libsdl1.2debian", 1.2),
     "machine: the version of 'libsdl1.2debian' should be a string"),
    ("meta", lambda m: m.__setitem__("provenance", "meshdemo 1.0.0"), "provenance: expected an object"),
    ("meta", lambda m: m["provenance"].__setitem__("git_commit", 4209), "provenance: 'git_commit' should be a string"),
    ("meta", lambda m: m["provenance"].__setitem__("binaries", {"/a/meshdemo": 12}),
     "provenance: 'binaries' should map each program's path"),
    ("meta", lambda m: m["provenance"].__setitem__("source_commits", {"/a/meshdemo": "4209f32"}),
     "provenance: /a/meshdemo: expected an object"),
])
@pytest.mark.parametrize("command", ["report", "compare", "resume"])
def test_a_damaged_file_is_one_line_naming_it_and_its_field_in_every_reader(tmp_path, file, change, said, command):
    folder = recorded(tmp_path)
    damaged = folder / "meta.json" if file == "meta" else first_run(folder)
    edit(damaged, change)
    refused_in_one_line(tmp_path, command, folder, damaged, said)


def refused_in_one_line(tmp_path: Path, command: str, folder: Path, damaged: Path, said: str) -> None:
    """report, compare or --resume of a damaged folder: status 2, one line naming the file and what is wrong."""
    args = {"report": ["report", str(folder)], "compare": ["compare", str(recorded(tmp_path, "good")), str(folder)],
            "resume": ["run", "--resume", str(folder), "--max-runs", "7"]}[command]
    done = meshbench(*args, fake=False)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and said in done.stderr and str(damaged) in done.stderr, done.stderr


def planted(monkeypatch, command: str, fault: Exception) -> None:
    """A command that fails as nobody foresaw: the seam is the command table itself."""
    def fails(args):
        raise fault
    monkeypatch.setitem(cli.COMMANDS, command, (fails, cli.COMMANDS[command][1]))


@pytest.mark.parametrize("fault, status, said", [
    (KeyError("HOME"), UNFORESEEN, "meshbench: a fault of meshbench (KeyError: 'HOME'); its traceback is in "),
    (TypeError("string indices must be integers"), UNFORESEEN,
     "meshbench: a fault of meshbench (TypeError: string indices must be integers); its traceback is in "),
    # A module of meshbench's own that will not import is a fault too; one of its optional modules is not.
    (ImportError("cannot import name 'gone'", name="meshbench.figures"), UNFORESEEN,
     "meshbench: a fault of meshbench (ImportError: cannot import name 'gone'); its traceback is in "),
    (ModuleNotFoundError("No module named 'plotly'", name="plotly"), COULD_NOT_RUN,
     "meshbench: the Python module plotly cannot be imported (No module named 'plotly'): install the Debian "
     "package python3-plotly"),
])
def test_a_fault_nobody_foresaw_is_one_line_and_a_status_no_verdict_has(tmp_path, monkeypatch, capsys, fault,
                                                                       status, said):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    planted(monkeypatch, "report", fault)
    assert cli.main(["report", str(tmp_path / "nowhere")]) == status
    err = capsys.readouterr().err
    assert err.startswith(said) and err.count("\n") == 1, err
    kept = list(tmp_path.glob("meshbench-traceback-*.txt"))
    if status == UNFORESEEN:
        # Neither "slower" nor git bisect run's bad or skip, nor a signal's 128 + N: git bisect run stops on it.
        assert status not in (0, 1, 2, 3, 4, 125) and status > 128 + signal.SIGRTMAX
        [file] = kept
        assert err == f"{said}{file}\n"
        assert f"raise fault\n{type(fault).__name__}: " in file.read_text() and file.stat().st_mode & 0o777 == 0o600
    else:
        assert not kept


@pytest.mark.parametrize("folder, kept_there", [
    ("the caller's", True),
    ("writable by others", False),  # another user could swap or read the file there: the temporary folder
    ("missing", False),
])
def test_the_traceback_of_a_fault_is_kept_in_the_result_folder_only_when_it_is_the_callers(tmp_path, monkeypatch,
                                                                                         capsys, folder, kept_there):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    out = tmp_path / "out"
    if folder != "missing":
        out.mkdir(mode=0o700)
        out.chmod(0o700 if folder == "the caller's" else 0o777)
    planted(monkeypatch, "count", RuntimeError("planted"))
    assert cli.main(["count", "--out", str(out)]) == UNFORESEEN
    [file] = list((out if kept_there else scratch).glob("meshbench-traceback-*.txt"))
    assert capsys.readouterr().err.endswith(f"its traceback is in {file}\n")
    other = scratch if kept_there else out
    assert not other.exists() or not list(other.glob("meshbench-traceback-*")), "one file, in one place"


# A finder in front of every other that hides one module, as on a machine without its package.
HIDING = """import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "{module}":
            raise ModuleNotFoundError("No module named '{module}'", name="{module}")
sys.meta_path.insert(0, Hide())
"""


@pytest.mark.parametrize("module, package", [("numpy", "python3-numpy"), ("matplotlib", "python3-matplotlib")])
def test_the_launcher_names_the_package_of_a_module_it_cannot_import_before_anything_runs(tmp_path, module, package):
    (tmp_path / "shadow").mkdir()
    (tmp_path / "shadow" / "sitecustomize.py").write_text(HIDING.format(module=module))
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "shadow")}
    out = tmp_path / "session"
    done = subprocess.run([sys.executable, str(MESHBENCH), "run", *QUICK, "--program", str(FAKE), "--out", str(out)],
                          capture_output=True, text=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == COULD_NOT_RUN, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(f"meshbench: the Python module {module} cannot "
                                                                  f"be imported (") and package in done.stderr
    assert not out.exists(), "refused before the session made its folder"
    told = subprocess.run([sys.executable, str(MESHBENCH), "run", "--help"], capture_output=True, text=True, env=env,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert told.returncode == 0 and "--fail-if-slower" in told.stdout, "--help needs neither module"


def rate(value):
    return lambda r: r.__setitem__("rates", {"SWSURFACE": value})


def every_run(folder: Path, change) -> Path:
    for path in sorted((folder / "runs").glob("*.json")):
        edit(path, change)
    return first_run(folder)


def second_run_of_a_round(folder: Path) -> Path:
    copy = folder / "runs" / ("9999-" + first_run(folder).name.split("-", 1)[1])
    shutil.copyfile(first_run(folder), copy)
    return copy


def nested(path: Path) -> Path:
    path.write_text("[" * 100_000 + "]" * 100_000)
    return path


# Each case: how a good folder is damaged (returning the file it damaged, or the folder), and what is said.
IMPOSSIBLE = [
    (lambda f: every_run(f, rate(0)), "the rate of 'SWSURFACE' should be a finite number above 0, not 0"),
    (lambda f: every_run(f, rate(-950.5)), "should be a finite number above 0, not -950.5"),
    (lambda f: every_run(f, rate(float("inf"))), "should be a finite number above 0, not Infinity"),
    (lambda f: every_run(f, lambda r: r.__setitem__("seconds", -1)), "'seconds' should be a finite number 0 or more"),
    (lambda f: every_run(f, lambda r: r["record"]["modes"][0].__setitem__("frame", -5)),
     "starts at frame -5, outside the run's"),
    (lambda f: every_run(f, lambda r: r.__setitem__("round", 0)), "'round' should be a finite number 1 or more"),
    (second_run_of_a_round, "a second run of 'classic/dummy"),
    (lambda f: (edit(f / "meta.json", lambda m: m["options"]["configs"].append(m["options"]["configs"][0])),
                f / "meta.json")[1], "is listed twice"),
    (lambda f: (edit(f / "meta.json", lambda m: m["options"].__setitem__("frames", -5)), f / "meta.json")[1],
     "'frames' should be a finite number above 0, not -5"),
    (lambda f: nested(f / "meta.json"), "nested deeper than 64 levels"),
    (lambda f: nested(first_run(f)), "nested deeper than 64 levels"),
]


@pytest.mark.parametrize("damage, said", IMPOSSIBLE)
@pytest.mark.parametrize("command", ["report", "compare", "resume"])
def test_a_figure_that_cannot_be_is_refused_in_one_line_by_every_reader(tmp_path, damage, said, command):
    folder = recorded(tmp_path)
    refused_in_one_line(tmp_path, command, folder, damage(folder), said)


def test_a_session_with_no_run_is_not_reported_as_one(tmp_path):
    folder = recorded(tmp_path)
    for path in (folder / "runs").iterdir():
        path.unlink()
    for args in (["report", str(folder)], ["compare", str(recorded(tmp_path, "good")), str(folder)]):
        done = meshbench(*args, fake=False)
        assert done.returncode == 2 and done.stderr == f"meshbench: {folder / 'runs'}: no run at all: nothing to " \
                                                       "report or compare\n", done.stderr


@pytest.mark.parametrize("field, value", [("runs", True), ("seconds", float("nan")), ("seconds", float("inf"))])
def test_a_boolean_or_a_number_that_is_not_finite_is_no_number(field, value):
    with pytest.raises(Exception, match=field):
        check_fields({field: value}, {field: (int, float)}, "here")


def test_a_result_folder_of_one_kind_is_never_taken_by_another_command(tmp_path):
    folder = recorded(tmp_path)
    before = (folder / "meta.json").read_text()
    counts = meshbench("count", "--impl", "classic", "--driver", "dummy", "--no-pin", "--program", str(FAKE),
                       "--out", str(folder), fake=False)
    assert counts.returncode == 2
    assert counts.stderr.splitlines()[-1] == f"meshbench: {folder} holds a timed session already: choose another " \
                                            "with --out DIR"
    assert (folder / "meta.json").read_text() == before, "meta.json untouched"
    again = meshbench("run", *QUICK, "--out", str(folder))
    assert again.returncode == 2 and f"holds a timed session already: continue them with --resume {folder}" in again.stderr
    (folder / "count.json").write_text("{}")  # a count's folder holds a meta.json too: it is counts, not a session
    taken = meshbench("run", *QUICK, "--out", str(folder))
    assert taken.returncode == 2 and f"{folder} holds counts already: choose another with --out DIR" in taken.stderr


def test_a_write_that_fails_names_the_file_and_leaves_nothing_half_written(tmp_path):
    folder = recorded(tmp_path)
    (folder / "summary.json").mkdir()  # as a full disk would, the file cannot be written
    done = meshbench("report", str(folder), fake=False)
    assert done.returncode == 2
    assert done.stderr.startswith(f"meshbench: cannot write {folder / 'summary.json'}: ")
    assert not list(folder.glob("*.partial"))
    page = meshbench("compare", str(folder), str(recorded(tmp_path, "other")), "--html",
                     str(tmp_path / "nowhere" / "compare.html"), fake=False)
    assert page.returncode == 2 and "no folder" in page.stderr


def test_the_report_of_a_session_still_running_is_printed_and_its_files_left_to_that_session(tmp_path):
    folder = recorded(tmp_path)
    running = FolderLock(folder)
    running.take()
    try:
        done = meshbench("report", str(folder), fake=False)
    finally:
        running.release()
    assert done.returncode == 0 and "ran faster than classic/dummy FAKE_FPS=321 FAKE_SPREAD=0.05: SWSURFACE ×13.7 [×12.8, ×14.3]" in done.stdout
    assert f"meshbench: {folder}: its session is still running: the report is printed only" in done.stderr
    assert not (folder / "summary.json").exists() and not list(folder.glob("*.png"))
    assert meshbench("report", str(folder), fake=False).returncode == 0 and (folder / "summary.json").exists()


def test_a_count_folder_in_use_is_refused_to_a_second_count(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "valgrind").write_text(f'#!/bin/sh\nexec "{sys.executable}" "{DATA.parent / "fake_valgrind.py"}" "$@"\n')
    (bin_dir / "valgrind").chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "FAKE_VALGRIND": "hang"}
    out = tmp_path / "counts"
    command = [sys.executable, str(DATA.parents[2] / "scripts" / "meshbench"), "count", "--impl", "classic",
               "--driver", "dummy", "--program", str(FAKE), "--recorder-library", os.devnull, "--out", str(out)]
    first = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not (out / ".lock").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        second = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert second.returncode == 2
        assert second.stderr == f"meshbench: {out}: in use by another meshbench session (pid {first.pid})\n"
    finally:
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=60)


# ------------------------------------------------------------ the checks of a count


def dumps_of(tmp_path: Path, triggers: list[str], stem: str = "program", pid: int = 7) -> Path:
    """Dumps of a process's windows, each the recorded one under another trigger."""
    text = (DATA / "callgrind-classic-x11-mode1-program.out").read_text()
    line = next(x for x in text.splitlines() if x.startswith("desc: Trigger:"))
    for k, trigger in enumerate(triggers, 1):
        (tmp_path / f"{stem}.{pid}.out.{k}").write_text(text.replace(line, f"desc: Trigger: Client Request: {trigger}"))
    return tmp_path


def test_a_window_cut_short_is_not_a_count_of_its_mode(tmp_path):
    found = valgrind.dumps(dumps_of(tmp_path, ["mode 1 frames 500-999", "mode 2 frames 500-999 (cut short)"]),
                           "program", 7)
    assert sorted(found) == [1]


@pytest.mark.parametrize("record, server, said", [
    ({"count_server_failures": 2, "modes": []}, True, "the X server's callgrind could not be switched through vgdb"),
    ({"modes": [{"ok": True, "frame": 0}]}, True, "no count of mode 1's window"),  # the server's dump is missing
])
def test_a_count_needs_every_window_of_the_program_and_of_its_server(tmp_path, record, server, said):
    program = valgrind.dumps(dumps_of(tmp_path, ["mode 1 frames 500-999"]), "program", 7)
    with pytest.raises(RunFault, match=said):
        valgrind.check_windows(record, program, {}, server)


def test_work_where_there_was_none_is_an_infinite_change():
    assert relative_change(0, 10) == float("inf") and relative_change(0, 0) == 0


def test_an_x_server_that_ignores_sigterm_is_killed(tmp_path):
    stubborn = tmp_path / "Xvfb"
    stubborn.write_text(f"#!{sys.executable}\nimport os, signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                        "fd = int(sys.argv[sys.argv.index('-displayfd') + 1])\nos.write(fd, b'99\\n')\nos.close(fd)\n"
                        "while True:\n    time.sleep(1)\n")
    stubborn.chmod(0o755)
    old = os.environ["PATH"]
    os.environ["PATH"] = f"{tmp_path}:{old}"
    try:
        server = XServer(None)
        started = time.monotonic()
        server.stop()
    finally:
        os.environ["PATH"] = old
    assert server.process.returncode == -signal.SIGKILL and time.monotonic() - started >= 4.5


def test_an_x_server_that_never_says_its_display_is_given_up_on_at_its_deadline(tmp_path, monkeypatch):
    silent = tmp_path / "Xvfb"
    silent.write_text(f"#!{sys.executable}\nimport time\ntime.sleep(3600)\n")
    silent.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.setattr(xservers, "XSERVER_START_SECONDS", 2)
    started = time.monotonic()
    with pytest.raises(RunFault, match="Xvfb did not start within 2 s"):
        XServer(None)
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("kind", ["xvfb", "xorg"])
def test_an_interruption_just_after_an_x_server_starts_leaves_nothing_behind(tmp_path, monkeypatch, kind):
    # The moment between the server's start and the run taking it into its keeping: a signal
    # there once left Xorg's log file behind.
    if xservers.why_missing(kind):
        pytest.skip(xservers.why_missing(kind))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    started: list[XServer] = []

    def interrupted(env: dict[str, str], server: XServer, driver: str) -> None:
        started.append(server)
        raise KeyboardInterrupt

    monkeypatch.setattr(launch, "attach", interrupted)
    run = launch.Scaffold(tmp_path, tmp_path / "record.json", {}, kind)
    with pytest.raises(KeyboardInterrupt):
        try:
            run.start_server("x11", None)
        finally:
            run.stop_server()  # as the run's scaffold does, however the run ends
    assert started and started[0].process is not None and started[0].process.poll() is not None
    assert not list(tmp_path.glob("meshbench-*")), "the server's log and folders go with it"


# ------------------------------------------------------------ the checks of compare


def session(tmp_path: Path, name: str, runs: int, *extra: str) -> Path:
    out = tmp_path / name
    done = meshbench("run", *QUICK, "--min-runs", str(runs), "--max-runs", str(runs), "--out", str(out), *extra,
                     env={"FAKE_SEED_FILE": str(tmp_path / f"{name}.counter"), "FAKE_SPREAD": "0.01"})
    assert done.returncode == 0, done.stderr
    return out


def test_compare_refuses_too_few_runs_on_either_side_from_six_down(tmp_path):
    six, five = session(tmp_path, "six", 6), session(tmp_path, "five", 5)
    for old, new in ((five, six), (six, five)):
        done = meshbench("compare", str(old), str(new))
        assert done.returncode == 2
        assert done.stderr == f"meshbench: {five} has 5 counted runs of classic/dummy; an interval needs 6\n"
    assert meshbench("compare", str(six), str(six), "--cannot-tell", "pass").returncode == 0


def test_compare_refuses_another_like_work_window(tmp_path):
    a, b = session(tmp_path, "a", 6), session(tmp_path, "b", 6)
    edit(b / "meta.json", lambda m: m.__setitem__("like_work_window", "frames 400-4998"))
    done = meshbench("compare", str(a), str(b))
    assert done.returncode == 2 and "measure like work over other frames" in done.stderr


KERNEL = ("6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)")
MACHINE = {"host": "vm", "cpu": "AMD EPYC 7B13", "kernel": KERNEL[0], "kernel_version": KERNEL[1],
           "packages": {p: "1" for p in ("libsdl1.2debian", "libsdl1.2-compat", "libsdl2-2.0-0", "libsdl-gfx1.2-5",
                                         "libsdl-image1.2", "xvfb", "xserver-xorg-core", "xserver-xorg-video-dummy",
                                         "xwayland", "weston", *environments.MESA_PACKAGES)}}
CLASSIC_DUMMY, CLASSIC_XORG = Config("classic", "dummy"), Config("classic", "x11", xserver="xorg")
COMPAT_BUILD = Config("mine", "dummy", library="/opt/sdl12-compat/libSDL-1.2.so.0", library_kind="sdl12-compat")


def packages(versions: dict[str, str]):
    return lambda m: m["packages"].update(versions)


@pytest.mark.parametrize("config, change, recorded, said", [
    (CLASSIC_DUMMY, lambda m: m.update(host="other"), {}, "hosts (vm against other)"),
    (CLASSIC_DUMMY, lambda m: m.update(kernel="6.1.0-21-amd64"), {},
     f"kernels ({' '.join(KERNEL)} against 6.1.0-21-amd64 {KERNEL[1]})"),
    (CLASSIC_DUMMY, lambda m: m.update(kernel_version="#1 SMP Debian 6.1.90-1"), {},
     f"kernels ({' '.join(KERNEL)} against {KERNEL[0]} #1 SMP Debian 6.1.90-1)"),
    (CLASSIC_DUMMY, lambda m: m.update(cpu="Intel Xeon"), {}, "CPU models (AMD EPYC 7B13 against Intel Xeon)"),
    (CLASSIC_DUMMY, packages({"libsdl1.2debian": "2"}), {}, "SDL versions (libsdl1.2debian 1 against 2)"),
    (CLASSIC_DUMMY, packages({"libsdl-gfx1.2-5": "2"}), {}, "SDL versions (libsdl-gfx1.2-5 1 against 2)"),
    (CLASSIC_DUMMY, packages({"libsdl1.2-compat": "2", "libsdl2-2.0-0": "2"}), {}, None),  # not what it runs
    (Config("compat", "dummy"), packages({"libsdl2-2.0-0": "2"}), {}, "SDL versions (libsdl2-2.0-0 1 against 2)"),
    (COMPAT_BUILD, packages({"libsdl1.2-compat": "2"}), {}, None),  # the build is what is measured
    (COMPAT_BUILD, packages({"libsdl2-2.0-0": "2"}), {}, "SDL versions (libsdl2-2.0-0 1 against 2)"),
    (CLASSIC_XORG, packages({"xserver-xorg-core": "2"}), {}, "X server versions (xserver-xorg-core 1 against 2)"),
    (CLASSIC_XORG, packages({"xvfb": "2"}), {}, None),
    (Config("classic", "x11"), packages({"xvfb": "2"}), {"xvfb": {"name": "Xvfb"}},
     "X server versions (xvfb 1 against 2)"),
    (Config("compat", "wayland"), packages({"weston": "2"}), {}, "X server versions (weston 1 against 2)"),
    (CLASSIC_XORG, packages(dict.fromkeys(environments.MESA_PACKAGES, "2")), {},
     "Mesa versions (libegl-mesa0, libgbm1, libgl1-mesa-dri, libglx-mesa0 1 against 2)"),
    (CLASSIC_XORG, packages({"libgbm1": "2", "libgl1-mesa-dri": "3"}), {},
     "Mesa versions (libgbm1 1 against 2; libgl1-mesa-dri 1 against 3)"),
    (CLASSIC_DUMMY, packages({"libgl1-mesa-dri": "2"}), {}, None),  # drawn into memory alone
    (CLASSIC_DUMMY, lambda m: m.pop("kernel_version"), {}, None),  # a record from before it was kept
    (CLASSIC_XORG, lambda m: m["packages"].pop("xserver-xorg-core"), {}, None),
    (CLASSIC_DUMMY, lambda m: m.update(cpu="Intel Xeon", host="other"), {},
     "hosts (vm against other) and CPU models (AMD EPYC 7B13 against Intel Xeon)"),
])
def test_what_of_two_sessions_environments_differs_is_named_over_what_their_configurations_draw_with(
        config, change, recorded, said):
    def side(machine: dict) -> SessionRecord:
        return SessionRecord(Path("s"), Options([config], 600, 0.03, 6, 6, 60.0, 60.0, False), machine,
                             {"x_servers": recorded})
    new = json.loads(json.dumps(MACHINE))
    change(new)
    found = environments.differences(side(json.loads(json.dumps(MACHINE))), side(new))
    if said is None:
        assert found == []
    else:
        assert environments.refusal(found) == (f"The two sessions ran on different {said}: no verdict; "
                                               "--across-machines to compare anyway")


def test_compare_gives_sessions_from_other_kernels_no_verdict_unless_asked_across_machines(tmp_path):
    old = session(tmp_path, "old", 6)
    machine = json.loads((old / "meta.json").read_text())["machine"]
    assert (machine["kernel"], machine["kernel_version"]) == (platform.release(), platform.version())
    assert set(environments.MESA_PACKAGES) <= set(machine["packages"])
    new = tmp_path / "new"
    shutil.copytree(old, new)
    alike = ["--threshold", "10", "--drift", "0"]
    assert meshbench("compare", str(old), str(new), *alike).returncode == 0, "one environment: a verdict"
    edit(new / "meta.json", lambda m: m["machine"].update(kernel="0.0-other"))
    line = (f"The two sessions ran on different kernels ({platform.release()} {platform.version()} against 0.0-other "
            f"{platform.version()}): no verdict; --across-machines to compare anyway\n")
    refused = meshbench("compare", str(old), str(new), *alike)
    assert (refused.returncode, refused.stderr) == (4, "")
    assert refused.stdout.endswith("\n\n" + line) and "configuration " not in refused.stdout
    assert f"  kernel: {platform.release()} against 0.0-other" in refused.stdout.split("\n\n")[0]
    passed = meshbench("compare", str(old), str(new), *alike, "--cannot-tell", "pass")
    assert passed.returncode == 0 and passed.stdout.endswith(line), "no verdict, which cannot tell"
    across = meshbench("compare", str(old), str(new), *alike, "--across-machines")
    assert across.returncode == 0, across.stdout + across.stderr
    assert "Nothing slower by 10 %" in across.stdout and "\nconfiguration " in across.stdout
    assert line not in across.stdout and "ran on different kernels" not in across.stdout and "kernel: " in across.stdout
    edit(new / "meta.json", lambda m: m.__setitem__("like_work_window", "frames 400-4998"))
    other = meshbench("compare", str(old), str(new))
    assert other.returncode == 2 and "measure like work over other frames" in other.stderr, \
        "what cannot be compared at all is said first"


# ------------------------------------------------------------ the checks of the screen report


def look(width: int, height: int, took: int = 0) -> dict:
    return {"root": [1024, 768], "randr": [1024, 768, 60], "vidmode": [width, height], "took_ns": took}


def record(switch_at_exit: bool, switch_in_mode: bool) -> dict:
    modes = [{"ok": True, "frame": 0, "call_ns": 2_000_000, "screen_before": look(1024, 768),
              "screen_opened": look(1024, 768)},
             {"ok": True, "frame": 3, "call_ns": 1_000_000, "screen_before": look(1024, 768, 400_000),
              "screen_opened": look(*((800, 600) if switch_in_mode else (1024, 768)), 600_000)}]
    after = look(1024, 768) if switch_at_exit or not switch_in_mode else look(800, 600)
    return {"flip_ns": [0, 1_000_000, 2_000_000, 9_000_000, 10_000_000], "modes": modes,
            "quit": {"call_ns": 3_000_000, "screen_before": look(*((800, 600) if switch_in_mode else (1024, 768))),
                     "screen_after": after}}


def test_the_switch_frame_leaves_out_the_recorders_own_looks_and_the_first_mode_has_none():
    costs = screens.run_costs(record(True, True))
    assert "switch_frame_ms" not in costs["SWSURFACE"], "the first mode's first frame holds the start, no switch"
    assert costs["HWSURFACE"]["switch_frame_ms"] == pytest.approx(7.0 - 1.0), "7 ms between flips, 1 ms of looks"


@pytest.mark.parametrize("in_mode, at_exit, said", [
    (True, False, "switched"),  # switched, and never came back: the exit alone shows no change
    (True, True, "switched"),
    (False, False, "did not switch"),
])
def test_full_screen_is_judged_by_the_full_screen_modes_not_by_the_exit_alone(in_mode, at_exit, said):
    summary = screens.summarize([record(at_exit, in_mode)])
    summary["modes"] = {"SWSURFACE-FULLSCREEN" if m == "HWSURFACE" else m: v for m, v in summary["modes"].items()}
    [sentence] = full_screen_sentences({"configs": [{"name": "classic/x11", "screen": summary}]})
    assert sentence.startswith(f"classic/x11: full screen {said} the screen")


def test_an_x_server_kind_without_its_way_to_start_stops_meshbench_from_loading():
    # A kind named in the configurations' table but with no class of its own once started Xorg in its place.
    planted = ("import meshbench.figures.configs as c\n"
               "c.SERVER_KINDS['xephyr'] = c.ServerKind('Xephyr', ('xserver-xephyr',), ('Xephyr',), True, 'a xephyr')\n"
               "import meshbench.measure.xservers\n")
    done = subprocess.run([sys.executable, "-c", planted], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode != 0 and "ImportError" in done.stderr and "'xephyr'" in done.stderr, done.stderr
