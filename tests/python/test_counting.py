"""meshbench count: callgrind's files, the figures per frame and per library,
the recorder's window switching, the faults, and compare's verdicts on counts."""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BUILD, FAKE, MESHBENCH, ROOT, meshbench, rendered, unspaced
from meshbench.figures import count_comparison
from meshbench.figures import counts as counting
from meshbench.figures.configs import Config
from meshbench.report import count_report
from meshbench.results import callgrind, formats

DATA = Path(__file__).parent / "data"
PROGRAM_DUMP = DATA / "callgrind-classic-x11-mode1-program.out"
SERVER_DUMP = DATA / "callgrind-classic-x11-mode1-xserver.out"
FAKE_VALGRIND = Path(__file__).parent / "fake_valgrind.py"


# ------------------------------------------------------------ callgrind's files


def test_a_recorded_dump_gives_each_functions_own_instructions():
    dump = callgrind.read(PROGRAM_DUMP)
    assert dump.trigger == "Client Request: mode 1 frames 500-999"
    assert dump.events == ["Ir"] and dump.totals == [2629255838]
    assert dump.costs[("/usr/lib/x86_64-linux-gnu/libSDL_gfx.so.15.9.1", "_putPixelAlpha")] == [729779748]
    assert sum(c[0] for c in dump.costs.values()) == dump.total("Ir")


def _write(tmp_path: Path, body: str) -> Path:
    path = tmp_path / "callgrind.out.1"
    path.write_text("# callgrind format\nversion: 1\npositions: line\nevents: Ir Dr\n" + body)
    return path


@pytest.mark.parametrize("body, costs", [
    ("ob=(1) /lib/libA.so\nfl=(1) a.c\nfn=(1) outer\n10 5 1\n+2 3\n"
     "cob=(2) /lib/libB.so\ncfi=(2) b.c\ncfn=(2) inner\ncalls=4 20\n12 900 90\n"
     "-1 2 2\nob=(2)\nfl=(2)\nfn=(2)\n20 7 7\n* 1\nob=(1)\nfn=(1)\n13 1 0\ntotals: 19 10\n",
     {("/lib/libA.so", "outer"): [11, 3], ("/lib/libB.so", "inner"): [8, 7]}),
    ("ob=/lib/libA.so\nfn=plain\n0 4\nfn=other\n0 0 6\ntotals: 4 6\n",
     {("/lib/libA.so", "plain"): [4, 0], ("/lib/libA.so", "other"): [0, 6]}),
])
def test_names_compressed_or_not_and_call_costs_left_to_the_callee(tmp_path, body, costs):
    assert callgrind.read(_write(tmp_path, body)).costs == costs


@pytest.mark.parametrize("text, fault", [
    ("events: Ir\nfn=f\n0 5\ntotals: 6\n", r"add up to \[5\], its totals say \[6\]"),
    ("events: Ir\nfn=(3)\n0 5\ntotals: 5\n", "used before it is defined"),
    ("events: Ir\nfn=f\n0 5\n", "no totals line"),
    ("events: Ir\nfn=f\n0 x\ntotals: 0\n", "not numbers"),
])
def test_a_damaged_dump_is_refused(tmp_path, text, fault):
    path = tmp_path / "bad.out"
    path.write_text("# callgrind format\n" + text)
    with pytest.raises(callgrind.BadCallgrindFile, match=fault):
        callgrind.read(path)


def test_a_file_that_is_not_callgrinds_is_refused(tmp_path):
    path = tmp_path / "record.json"
    path.write_text("{}")
    with pytest.raises(callgrind.BadCallgrindFile, match="not a callgrind output file"):
        callgrind.read(path)


# ------------------------------------------------------------ figures


def test_a_modes_figures_add_up_and_split_by_library():
    program, server = callgrind.read(PROGRAM_DUMP), callgrind.read(SERVER_DUMP)
    figures = counting.mode_figures(program, server, 500, "meshdemo")
    assert figures["instructions"] == pytest.approx((program.total("Ir") + server.total("Ir")) / 500)
    groups = figures["groups"]
    assert sum(g["instructions"] for g in groups.values()) == pytest.approx(figures["instructions"])
    assert groups["the X server"]["instructions"] == pytest.approx(server.total("Ir") / 500)
    assert list(groups)[:3] == ["the program", "SDL_gfx", "SDL 1.2"], "groups in the one order of every chart"
    top = figures["top_functions"]
    assert len(top) == 10 and top == sorted(top, key=lambda f: -f["instructions"])
    assert (top[0]["function"], top[0]["library"]) == ("__memset_avx2_unaligned_erms", "libc.so.6")
    assert top[0]["instructions"] == 1_929_600, "the clear: one instruction per byte of 800 x 600 x 4, plus"


def test_a_copy_of_the_program_under_another_name_is_still_the_program(tmp_path):
    dump = callgrind.read(_write(tmp_path, "ob=/b/tests/meshdemo_slowed_5\nfn=__wrap_SDL_Flip\n0 100\n"
                                            "ob=???\nfn=0x0000000004a3b2c1\n0 50\ntotals: 150\n"))
    figures = counting.mode_figures(dump, None, 10, "meshdemo_slowed_5")
    assert figures["groups"]["the program"]["instructions"] == 10
    assert figures["groups"]["Mesa and its generated code"]["instructions"] == 5, "code without an object is JIT"
    assert figures["top_functions"][1]["function"] == "(code without a symbol in ???)"


def test_estimated_cycles_from_the_cache_simulation():
    events = list(counting.CACHE_EVENTS)
    # 1000 instructions, 300 reads, 200 writes; 50 L1 misses of which 10 miss the last level too.
    costs = [1000, 300, 200, 20, 20, 10, 4, 4, 2]
    figures = counting.figures_of(costs, events, frames=2)
    assert figures == {"instructions": 500, "l1_misses": 25, "ll_misses": 5,
                       "estimated_cycles": ((1500 - 50) + 5 * (50 - 10) + 35 * 10) / 2}
    assert counting.figures_of([1000], ["Ir"], 2) == {"instructions": 500}


@pytest.mark.parametrize("text, window", [
    ("500-999", (500, 999)), ("1-1", (1, 1)), (" 20-4998 ", (20, 4998)),
    ("0-10", None), ("10-5", None), ("500-4999", None), ("500", None), ("a-b", None), ("-5-10", None),
])
def test_windows(text, window):
    if window is None:
        with pytest.raises(ValueError, match="--window"):
            counting.Window.parse(text)
    else:
        parsed = counting.Window.parse(text)
        assert (parsed.first, parsed.last) == window
        assert parsed.run_frames() == 15000 + window[1] + 1


# ------------------------------------------------------------ the recorder's switching


RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
needs_build = pytest.mark.skipif(not (BUILD / "meshdemo").exists() or not RECORDER.exists(),
                                 reason=f"needs a build in {BUILD}")


@needs_build
@pytest.mark.parametrize("frames, calls, dumps", [
    (2, [], 0),
    (3, ["instrumentation on", "instrumentation off", "dump mode 1 frames 3-5 (cut short)"], 1),
    (5, ["instrumentation on", "instrumentation off", "dump mode 1 frames 3-5 (cut short)"], 1),
    (6, ["instrumentation on", "instrumentation off", "dump mode 1 frames 3-5"], 1),
])
def test_the_recorder_switches_the_server_at_the_windows_flips(tmp_path, frames, calls, dumps):
    """Frames 3 to 5 are counted: on after the third flip, off after the sixth;
    a run that ends inside the window closes it at exit, marked as cut short."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "vgdb.log"
    (bin_dir / "vgdb").write_text(f'#!/bin/sh\necho "$*" >> "{log}"\n')
    (bin_dir / "vgdb").chmod(0o755)
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    done = subprocess.run([str(BUILD / "meshdemo")], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "SDL_VIDEODRIVER": "dummy",
                               "LD_PRELOAD": unspaced(RECORDER, tmp_path), "MESHDEMO_RECORD": str(tmp_path / "r.json"),
                               "MESHDEMO_RECORD_FRAMES": str(frames), "MESHDEMO_COUNT_WINDOW": "3-5",
                               "MESHDEMO_COUNT_SERVER": "4242"})
    assert done.returncode == 0, done.stderr
    said = log.read_text().splitlines() if log.exists() else []
    assert said == [f"--pid=4242 {c}" for c in calls]
    record = json.loads((tmp_path / "r.json").read_text())
    assert (record["count_window"], record["count_dumps"], record["count_server_failures"]) == ([3, 5], dumps, 0)


@needs_build
def test_a_server_that_cannot_be_switched_is_recorded(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "vgdb").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "vgdb").chmod(0o755)
    (tmp_path / "test.png").write_bytes((ROOT / "assets" / "test.png").read_bytes())
    subprocess.run([str(BUILD / "meshdemo")], cwd=tmp_path, capture_output=True, timeout=120, check=True,
                   env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "SDL_VIDEODRIVER": "dummy",
                        "LD_PRELOAD": unspaced(RECORDER, tmp_path), "MESHDEMO_RECORD": str(tmp_path / "r.json"),
                        "MESHDEMO_RECORD_FRAMES": "8", "MESHDEMO_COUNT_WINDOW": "2-4", "MESHDEMO_COUNT_SERVER": "1"})
    assert json.loads((tmp_path / "r.json").read_text())["count_server_failures"] == 3


# ------------------------------------------------------------ the command, with a fake valgrind


def fake_bin(tmp_path: Path) -> Path:
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "valgrind").write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_VALGRIND}" "$@"\n')
    (bin_dir / "valgrind").chmod(0o755)
    return bin_dir


def count(tmp_path: Path, *args: str, env: dict[str, str] | None = None, timeout: float = 120):
    env = {"PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}", **(env or {})}
    return meshbench("count", "--driver", "dummy", "--program", str(FAKE), "--recorder-library", os.devnull,
                     *args, env=env, timeout=timeout)


def test_a_count_writes_its_figures_table_and_folder(tmp_path):
    out = tmp_path / "counts"
    done = count(tmp_path, "--impl", "classic", "--out", str(out))
    assert done.returncode == 0, done.stderr
    data = json.loads((out / "count.json").read_text())
    assert data["format"] == formats.COUNT and data["valgrind"] == "valgrind-3.19.0-fake"
    assert data["window"] == [500, 999] and data["machine"]["cpu"]
    assert list(data["provenance"]["binaries"]) == [str(FAKE)] and data["provenance"]["version"]
    [result] = data["results"]
    assert result["fault"] is None and result["server"] is None and len(result["binary_sha256"]) == 64
    assert [m["mode"] for m in result["modes"]] == ["SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN",
                                                    "HWSURFACE-FULLSCREEN"]
    assert result["modes"][2]["instructions"] == pytest.approx(2629255838 / 500)
    assert len(list((out / result["raw"]).glob("program.*.out.*"))) == 4
    assert "classic/dummy  HWSURFACE" in done.stdout and "5.259 M" in done.stdout
    assert "SDL_gfx 53 %, libc and libm 37 %" in done.stdout
    rows = (out / "count.csv").read_text().splitlines()
    assert rows[0] == "config,mode,group,figure,per_frame" and len(rows) > 4 * 6
    assert "| classic/dummy | SWSURFACE | 5.259 M |" in (out / "count.md").read_text()
    assert (out / "count-instructions.png").stat().st_size > 10_000
    assert json.loads((out / "meta.json").read_text())["valgrind"] == "valgrind-3.19.0-fake"
    assert "history: added (4 points in 4 series) to " + os.environ["MESHBENCH_HISTORY"] in done.stderr
    page = rendered(out / "report.html")
    # The figures, the work by library and the costliest functions, as count.md has them.
    assert "1 of 1 pictures shown" in page and page.count("<table>") == 3 and "5.259 M" in page
    again = meshbench("report", str(out))
    assert again.returncode == 0 and "classic/dummy  HWSURFACE" in again.stdout


@needs_build
def test_a_server_meshbench_did_not_start_is_said_not_to_be_counted(tmp_path):
    out = tmp_path / "counts"
    done = subprocess.run(
        ["bash", str(ROOT / "scripts" / "with-xvfb.sh"), sys.executable, str(MESHBENCH), "count", "--impl", "classic",
         "--driver", "x11", "--program", str(FAKE), "--recorder-library", os.devnull, "--out", str(out)],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
        env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})
    assert done.returncode == 0, done.stderr
    [result] = json.loads((out / "count.json").read_text())["results"]
    assert re.fullmatch(r"not counted: the X server on DISPLAY=:\d+ was not started by meshbench", result["server"])
    assert "the program" in result["modes"][0]["groups"] and "the X server" not in result["modes"][0]["groups"]
    assert f"classic/x11: the X server {result['server']}" in done.stdout


@pytest.mark.parametrize("env, args, status, said", [
    ({"FAKE_VALGRIND_COMPAT": "fail"}, (), 3, "compat/dummy: could not count: the counted run ended with exit "
                                                 "status 1: valgrind: the 'impossible' happened: fake failure"),
    ({"FAKE_VALGRIND_COMPAT": "nodumps"}, (), 3, "compat/dummy: could not count: no count of mode 1's window"),
    ({"FAKE_VALGRIND_COMPAT": "hang"}, ("--timeout", "3"), 3,
     "compat/dummy: could not count: ran past --timeout 3 s under valgrind, killed"),
])
def test_a_configuration_that_fails_is_reported_and_the_others_go_on(tmp_path, env, args, status, said):
    out = tmp_path / "counts"
    pids = tmp_path / "pids"
    pids.mkdir()
    done = count(tmp_path, "--impl", "classic,compat", "--out", str(out), *args,
                 env={**env, "FAKE_PID_DIR": str(pids)})
    assert done.returncode == status
    assert said in done.stderr
    results = {r["config"]: r for r in json.loads((out / "count.json").read_text())["results"]}
    assert results["classic/dummy"]["fault"] is None and len(results["classic/dummy"]["modes"]) == 4
    assert results["compat/dummy"]["fault"] and not results["compat/dummy"]["modes"]
    assert "could not count" in done.stdout
    for pid in pids.iterdir():
        assert not Path(f"/proc/{pid.name}").exists(), "no valgrind outlives its run"


@pytest.mark.parametrize("how, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_an_interrupted_count_ends_valgrind_and_keeps_what_was_counted(tmp_path, how, status):
    out = tmp_path / "counts"
    pids = tmp_path / "pids"
    pids.mkdir()
    process = subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic,compat", "--jobs", "1",
         "--program", str(FAKE), "--recorder-library", os.devnull, "--out", str(out)],
        env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}", "FAKE_VALGRIND_COMPAT": "hang",
             "FAKE_PID_DIR": str(pids)}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    deadline = time.monotonic() + 60
    while len(list(pids.iterdir())) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(0.5)
    process.send_signal(how)
    _, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    assert f"what was counted is in {out}" in err
    assert f"interrupted; what was counted is in {out}; continue with: {shlex.quote(str(MESHBENCH))} count --resume " \
        f"{out}" in err
    kept, cut = json.loads((out / "count.json").read_text())["results"]
    assert kept["config"] == "classic/dummy" and len(kept["modes"]) == 4 and kept["fault"] is None
    # The one interrupted keeps the modes it had counted (none, here) and says which did not finish.
    assert cut["config"] == "compat/dummy" and cut["fault"] == "interrupted: no mode counted, the others did not finish"
    assert "| compat/dummy | - | could not count | - | - | interrupted: no mode counted, the others did not finish |" \
        in (out / "count.md").read_text()
    for pid in pids.iterdir():
        assert not Path(f"/proc/{pid.name}").exists(), "no valgrind outlives the session"
    # The line it printed is enough: the settings it was started with come from its folder.
    resumed = meshbench("count", "--resume", str(out), "--recorder-library", os.devnull,
                        env={"PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})
    assert resumed.returncode == 0, resumed.stderr
    assert "(1 configuration counted before, kept)" in resumed.stderr
    results = json.loads((out / "count.json").read_text())["results"]
    assert [(r["config"], r["fault"], len(r["modes"])) for r in results] == [("classic/dummy", None, 4),
                                                                             ("compat/dummy", None, 4)]
    assert results[0] == kept, "kept, not counted again"


@pytest.fixture(scope="module")
def one_mode_count(tmp_path_factory):
    """A finished count of classic in SWSURFACE alone, started with its settings given by relative paths."""
    scratch = tmp_path_factory.mktemp("resumed")
    out = scratch / "counts"
    started = subprocess.run(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic", "--modes", "1", "--program",
         os.path.relpath(FAKE, scratch), "--recorder-library", os.devnull, "--out", "counts"], cwd=scratch,
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
        env={**os.environ, "PATH": f"{fake_bin(scratch)}:{os.environ['PATH']}"})
    assert started.returncode == 0, started.stderr
    return scratch, out


@pytest.mark.parametrize("given, status, said", [
    ((), 0, "(1 configuration counted before, kept)"),
    (("--modes", "SWSURFACE", "--program", str(FAKE), "--driver", "dummy"), 0, "counted before, kept"),  # the same
    (("--modes", "2"), 2, "its count has other modes (SWSURFACE; here HWSURFACE): drop --modes, or start a new "
                          "count with --out"),
    (("--modes", "2", "--impl", "compat"), 2, "its count has other modes (SWSURFACE; here HWSURFACE), another --impl "
                                               "(classic; here compat): drop --modes and --impl, or start a new count"),
    (("--window", "500-899"), 2, "its count has another window (frames 500-999; here frames 500-899): drop --window"),
    (("--impl", "compat"), 2, "its count has another --impl (classic; here compat): drop --impl"),
    (("--env", "FAKE_X=1"), 2, "its count has another --env (none; here --env FAKE_X=1): drop --env"),
    (("--program", "/nonexistent/meshdemo"), 2, f"its count has another --program ({FAKE}; here /nonexistent/meshdemo)"),
    (("--dry-run",), 2, "--dry-run plans a new count; drop --resume"),
])
def test_count_resume_goes_on_with_the_settings_its_folder_keeps_and_refuses_others_by_name(one_mode_count, tmp_path,
                                                                                          given, status, said):
    scratch, out = one_mode_count
    before = (out / "count.json").read_text()
    done = subprocess.run([sys.executable, str(MESHBENCH), "count", "--resume", str(out), "--recorder-library",
                           os.devnull, *given], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"}, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert said in done.stderr
    if status:
        line = said if said.startswith("--") else f"--resume {out}: {said}"
        assert done.stderr.strip().splitlines()[-1].startswith(f"meshbench: {line}")
        assert (out / "count.json").read_text() == before
    else:
        assert [r["config"] for r in json.loads((out / "count.json").read_text())["results"]] == ["classic/dummy"]


def test_a_count_folder_from_before_its_settings_were_kept_says_which_differ_in_words(one_mode_count, tmp_path):
    _, out = one_mode_count
    old = tmp_path / "old"
    shutil.copytree(out, old)
    for name in ("count.json", "meta.json"):
        data = json.loads((old / name).read_text())
        del data["arguments"]
        (old / name).write_text(json.dumps(data))
    alone = count(tmp_path, "--impl", "classic", "--resume", str(old))
    assert alone.returncode == 2
    assert alone.stderr.strip().splitlines()[-1] == (
        f"meshbench: --resume {old}: its count has other modes (SWSURFACE; here every mode): give the settings it "
        "was started with")
    given = count(tmp_path, "--impl", "classic", "--modes", "1", "--resume", str(old))
    assert given.returncode == 0 and "(1 configuration counted before, kept)" in given.stderr, given.stderr


def test_valgrind_dies_with_a_count_killed_outright(tmp_path):
    pids = tmp_path / "pids"
    pids.mkdir()
    process = subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic", "--program", str(FAKE),
         "--recorder-library", os.devnull, "--out", str(tmp_path / "counts")],
        env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}", "FAKE_VALGRIND": "hang",
             "FAKE_PID_DIR": str(pids)}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not list(pids.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert list(pids.iterdir()), "valgrind started"
    process.kill()  # SIGKILL: no moment for meshbench to end its children
    process.wait(timeout=60)
    deadline = time.monotonic() + 10
    while any(Path(f"/proc/{pid.name}").exists() for pid in pids.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(Path(f"/proc/{pid.name}").exists() for pid in pids.iterdir()), "no valgrind outlives meshbench"


def test_no_valgrind_is_one_line_naming_the_package(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    done = meshbench("count", "--driver", "dummy", "--program", str(FAKE), "--recorder-library", os.devnull,
                     "--out", str(tmp_path / "c"), env={"PATH": str(empty)})
    assert done.returncode == 2
    assert done.stderr.strip().splitlines() == [
        "meshbench: valgrind is not installed: install the Debian package valgrind "
        "(bash scripts/install-deps.sh bench)"]


@pytest.mark.parametrize("window", ["0-10", "900-100", "1-5000", "half"])
def test_a_bad_window_gives_usage(tmp_path, window):
    done = count(tmp_path, "--window", window)
    assert done.returncode == 2 and done.stderr.startswith("usage:") and "--window" in done.stderr


# ------------------------------------------------------------ compare


def _count_folder(path: Path, results: list, window=(500, 999), **meta) -> Path:
    path.mkdir(parents=True)
    data = {"format": formats.COUNT, "command": ["meshbench", "count"], "machine": {"cpu": "test", "packages": {}},
            "valgrind": "valgrind-3.19.0",
            "window": list(window), "window_text": f"frames {window[0]}-{window[1]} of each mode",
            "cache_sim": False, "results": results, **meta}
    (path / "count.json").write_text(json.dumps(data))
    return path


def _result(name: str, instructions: dict, server: str | None = None) -> dict:
    total = sum(instructions.values())
    return {"config": name, "fault": None, "server": server, "binary_sha256": "ab" * 32, "modes": [
        {"mode": "SWSURFACE", "instructions": total,
         "groups": {g: {"instructions": v} for g, v in instructions.items()}}]}


@pytest.mark.parametrize("old, new, said", [
    ([_result("classic/x11", {"SDL_gfx": 100})], [_result("compat/x11", {"SDL_gfx": 100})], "share no configuration"),
    ([_result("classic/x11", {"SDL_gfx": 100}, "counted (Xvfb)")],
     [_result("classic/x11", {"SDL_gfx": 100}, "not counted: DISPLAY")], "their totals hold other work"),
])
def test_count_folders_that_cannot_be_compared_are_refused(tmp_path, old, new, said):
    a, b = _count_folder(tmp_path / "a", old), _count_folder(tmp_path / "b", new)
    done = meshbench("compare", str(a), str(b))
    assert done.returncode == 2 and said in done.stderr


def test_counts_over_other_windows_or_against_runs_are_refused(tmp_path):
    a = _count_folder(tmp_path / "a", [_result("classic/x11", {"SDL_gfx": 100})])
    b = _count_folder(tmp_path / "b", [_result("classic/x11", {"SDL_gfx": 100})], window=(500, 599))
    done = meshbench("compare", str(a), str(b))
    assert done.returncode == 2 and "their figures cover other frames" in done.stderr
    runs = tmp_path / "runs"
    assert meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "600", "--no-warmup",
                     "--min-runs", "1", "--max-runs", "1", "--out", str(runs)).returncode == 0
    done = meshbench("compare", str(runs), str(a))
    assert done.returncode == 2 and "compare counts with counts and runs with runs" in done.stderr


@pytest.mark.parametrize("damage, said", [
    (lambda d: d.pop("window"), "key 'window' is missing"),
    (lambda d: d["results"][0]["modes"][0].__setitem__("instructions", "many"), "'instructions' should be"),
    (lambda d: d["results"][0]["modes"][0]["groups"]["SDL_gfx"].pop("instructions"), "key 'instructions' is missing"),
    (lambda d: d.__setitem__("format", "meshbench-count 0"), "is not in the format"),
    (lambda d: d["results"][0]["modes"][0].__setitem__("instructions", 0), "'instructions' should be a finite number "
                                                                           "above 0, not 0"),
    (lambda d: d["results"][0]["modes"][0].__setitem__("instructions", -1100), "above 0, not -1100"),
    (lambda d: d["results"][0]["modes"][0]["groups"]["SDL_gfx"].__setitem__("instructions", -1), "0 or more, not -1"),
    (lambda d: d["results"][0]["modes"][0].__setitem__("frames", 0), "'frames' should be a finite number above 0"),
    (lambda d: d["results"][0]["modes"].append(d["results"][0]["modes"][0]), "'SWSURFACE' is counted twice"),
    (lambda d: d["results"].append(d["results"][0]), "'classic/x11' is counted twice"),
    (lambda d: d["results"][0]["modes"][0].__setitem__("top_functions", [1, 2, "x"]), "top function 1: expected an "
                                                                                       "object"),
    (lambda d: d.__setitem__("cache_sim", json.loads("[" * 100 + "]" * 100)),
     "nested deeper than 64 levels"),
])
def test_a_damaged_count_folder_is_named(tmp_path, damage, said):
    good = _count_folder(tmp_path / "good", [_result("classic/x11", {"SDL_gfx": 100})])
    bad = _count_folder(tmp_path / "bad", [_result("classic/x11", {"SDL_gfx": 100})])
    data = json.loads((bad / "count.json").read_text())
    damage(data)
    (bad / "count.json").write_text(json.dumps(data))
    done = meshbench("compare", str(good), str(bad))
    assert done.returncode == 2 and said in done.stderr and str(bad) in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("damage, said", [
    (lambda raw: shutil.rmtree(raw), "callgrind's raw files, which the count says it kept, are not there"),
    (lambda raw: next(raw.glob("program.*")).unlink(), "callgrind's file of classic/x11 in SWSURFACE is missing"),
    (lambda raw: (lambda f: f.write_text(f.read_text()[:len(f.read_text()) // 2]))(next(raw.glob("program.*"))),
     "a raw file of the count is damaged"),
])
def test_raw_callgrind_files_compare_needs_are_refused_when_missing_or_damaged(tmp_path, damage, said):
    sides = []
    for name, work in (("a", 1_000_000), ("b", 1_200_000)):
        raw = tmp_path / name / "raw" / "classic_x11"
        raw.mkdir(parents=True)
        shutil.copyfile(DATA / "callgrind-classic-x11-mode1-program.out", raw / "program.1.out.1")
        result = {**_result("classic/x11", {"SDL_gfx": work}), "raw": "raw/classic_x11"}
        result["modes"][0]["frames"] = 500
        sides.append((tmp_path / name, result, raw))
    for folder, result, _ in sides:
        data = {"format": formats.COUNT, "command": ["meshbench", "count"], "machine": {"cpu": "test", "packages": {}},
                "valgrind": "valgrind-3.19.0", "window": [500, 999], "window_text": "frames 500-999 of each mode",
                "cache_sim": False, "results": [result]}
        (folder / "count.json").write_text(json.dumps(data))
    whole = meshbench("compare", str(sides[0][0]), str(sides[1][0]))
    assert whole.returncode == 1, whole.stderr
    damage(sides[1][2])
    done = meshbench("compare", str(sides[0][0]), str(sides[1][0]))
    assert done.returncode == 2 and said in done.stderr and str(sides[1][0]) in done.stderr, done.stderr
    assert len(done.stderr.strip().splitlines()) == 1


def test_a_count_compare_gives_the_change_its_verdict_and_the_group_that_moved(tmp_path):
    a = _count_folder(tmp_path / "a", [_result("classic/x11", {"SDL_gfx": 1_000_000, "the program": 10_000})])
    b = _count_folder(tmp_path / "b", [_result("classic/x11", {"SDL_gfx": 1_000_000, "the program": 16_000})])
    slower = meshbench("compare", str(a), str(b))
    assert slower.returncode == 1
    assert "+0.594 %  slower" in slower.stdout and "the program +6,000 (+60.0 %)" in slower.stdout
    assert slower.stdout.splitlines()[0] == ("classic/x11: +0.59 % instructions a frame in every mode (slower beyond "
                                             "0.5 %), most of it in the program.")
    same = meshbench("compare", str(a), str(a))
    assert same.stdout.splitlines()[0] == ("classic/x11: the same instructions a frame within 0.5 % in every mode "
                                           "(largest change +0.000 %).")
    assert meshbench("compare", str(a), str(b), "--threshold", "1").returncode == 0
    less = meshbench("compare", str(b), str(a))
    assert less.returncode == 0 and "(less work beyond 0.5 %)" in less.stdout and "-0.591 %  not slower" in less.stdout


def test_the_report_says_how_much_work_each_setting_costs_in_the_notation_its_size_calls_for():
    results = [{**_result(name, {"SDL_gfx": work}), "settings": Config(impl, driver, pin=None).to_json()}
               for name, impl, driver, work in (("classic/x11", "classic", "x11", 100_000), ("classic/dummy", "classic",
                                                "dummy", 900_000), ("compat/x11", "compat", "x11", 100_430))]
    assert count_report.sentences({"results": results}) == [
        "classic/dummy against classic/x11: ×9 instructions a frame, in SWSURFACE.",
        "compat/x11 against classic/x11: +0.430 % instructions a frame, in SWSURFACE."], "one mode is named"
    for r, scale in zip(results, (1, 9, 1.0043)):  # a second mode: the span of both, mode by mode
        r["modes"].append({**r["modes"][0], "mode": "HWSURFACE", "instructions": 200_000 * scale})
    assert count_report.sentences({"results": results}) == [
        "classic/dummy against classic/x11: ×9 instructions a frame, mode by mode.",
        "compat/x11 against classic/x11: +0.430 % instructions a frame, mode by mode."]
    programs = [{**_result(f"classic/x11 program={name}", {"SDL_gfx": 100}), "binary_sha256": "ab" * 32,
                 "settings": Config("classic", "x11", pin=None, program=f"/{name}/meshdemo",
                                    varied=("program",)).to_json()} for name in ("old", "new")]
    assert count_report.sentences({"results": programs})[-1] == "old and new are identical binaries (SHA-256 " \
                                                                "abababababab)."


# ------------------------------------------------------------ real counts


@needs_build
def test_real_counts_agree_and_see_a_planted_slowdown_where_it_lands(tmp_path):
    """The build counted twice and a copy that does a fixed amount of extra work
    before every flip, all three at once on a fresh Xvfb each, with the cache
    simulation."""
    slowed = BUILD / "tests" / "meshdemo_slowed_5"
    folders = {name: tmp_path / name for name in ("first", "again", "slowed")}
    processes = {name: subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--impl", "classic", "--driver", "x11", "--window", "500-509",
         "--cache-sim", "--out", str(folder), *(["--program", str(slowed)] if name == "slowed" else [])],
        env={**os.environ, "DISPLAY": ""}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True) for name, folder in folders.items()}
    for name, process in processes.items():
        _, err = process.communicate(timeout=1200)
        assert process.returncode == 0, f"{name}: {err}"
    first = json.loads((folders["first"] / "count.json").read_text())
    [result] = first["results"]
    assert result["server"].startswith("counted")
    for mode in result["modes"]:
        assert mode["groups"]["the X server"]["instructions"] > 10_000
        assert mode["groups"]["SDL_gfx"]["instructions"] > 1_000_000
        assert mode["instructions"] < mode["estimated_cycles"] and 0 < mode["ll_misses"] < mode["l1_misses"]
    # The portable setup reaches the X server as well as the program: libc's AVX routines run in neither.
    raw = sorted((folders["first"] / result["raw"]).glob("*.out.*"))
    assert {p.name.split(".")[0] for p in raw} == {"program", "xserver"}
    for path in raw:
        used = set(re.findall(r"\b_*(?:mem|str)[a-z]\w*", path.read_text()))
        assert used and not {f for f in used if "avx" in f or "evex" in f}, f"{path.name}: {sorted(used)}"
    same = meshbench("compare", str(folders["first"]), str(folders["again"]))
    assert same.returncode == 0, same.stdout
    changes = [float(c) for c in re.findall(r"([+-]\d+\.\d+) %  not slower", same.stdout)]
    assert len(changes) == 8 and all(abs(c) < 0.1 for c in changes), "two counts agree within 0.1 %"
    slower = meshbench("compare", str(folders["first"]), str(folders["slowed"]))
    assert slower.returncode == 1
    moved = {figure: re.findall(rf"  {figure} .* slower   the program \+([\d,]+) ", slower.stdout)
             for figure in ("instructions", "estimated cycles")}
    assert len(moved["instructions"]) == 4 and len(set(moved["instructions"])) == 1, \
        f"the same extra work in every mode: {slower.stdout}"
    assert len(moved["estimated cycles"]) == 4, slower.stdout


def test_count_gates_two_values_of_a_setting_in_one_command(tmp_path):
    done = count(tmp_path, "--impl", "classic,compat", "--fail-if-slower", "0.5", "--out", str(tmp_path / "a"))
    assert done.returncode == 0, done.stderr
    assert "meshbench: the gate (--fail-if-slower 0.5 %): not slower" in done.stderr
    gate = json.loads((tmp_path / "a" / "count.json").read_text())["gate"]
    assert gate["verdict"] == "not slower" and len(gate["rows"]) == 4
    broken = count(tmp_path, "--impl", "classic,compat", "--fail-if-slower", "0.5", "--out", str(tmp_path / "b"),
                   env={"FAKE_VALGRIND_COMPAT": "fail"})
    assert broken.returncode == 3, "a build that cannot be counted is not a pass"
    assert "  missing: compat/dummy: could not count: the counted run ended with exit status 1" in broken.stderr
    alone = count(tmp_path, "--impl", "classic", "--fail-if-slower", "0.5", "--dry-run")
    assert alone.returncode == 2 and "--fail-if-slower compares configurations" in alone.stderr


def test_the_count_gate_finds_more_work_beyond_the_threshold_and_only_then():
    def counted(name, impl, work):
        return {**_result(name, {"SDL_gfx": work}), "settings": Config(impl, "x11", pin=None).to_json()}
    data = {"results": [counted("classic/x11", "classic", 1024), counted("compat/x11", "compat", 1032)]}
    assert count_comparison.gate(data, 0.0078)["verdict"] == "slower"
    assert count_comparison.gate(data, 0.0078125)["verdict"] == "not slower", "exactly at the threshold is not beyond it"
    data["results"][1]["modes"] = []  # a mode the first counted and the other did not: never passed
    gate = count_comparison.gate(data, 0.0078125)
    assert gate["verdict"] == "cannot tell" and gate["missing"] == ["compat/x11 SWSURFACE: counted in classic/x11 only"]



@pytest.mark.parametrize("baseline, rows, verdict", [
    (None, {("compat/x11", "classic/x11", "slower"), ("mine/x11", "classic/x11", "slower")}, "slower"),
    ("compat", {("classic/x11", "compat/x11", "not slower"), ("mine/x11", "compat/x11", "not slower")}, "not slower"),
    ("mine", {("classic/x11", "mine/x11", "not slower"), ("compat/x11", "mine/x11", "not slower")}, "not slower"),
])
def test_the_count_gate_sets_each_configuration_against_the_baseline_named(baseline, rows, verdict):
    def counted(impl, work, library=""):
        settings = Config(impl, "x11", pin=None, library=library, library_kind="sdl12-compat" if library else "")
        return {**_result(f"{impl}/x11", {"SDL_gfx": work}), "settings": settings.to_json()}
    # sdl12-compat's work is ×15 the classic library's; the build does 0.449 % less than Debian's.
    data = {"results": [counted("classic", 100_000), counted("compat", 1_517_000),
                        counted("mine", 1_510_189, "/src/sdl12-compat/build/libSDL-1.2.so.0")]}
    gate = count_comparison.gate(data, 0.005, baseline)
    assert {(r["numerator"], r["denominator"], r["verdict"]) for r in gate["rows"]} == rows
    assert gate["verdict"] == verdict and gate.get("baseline") == baseline


def test_a_count_records_its_setup_and_compare_refuses_another_setup_or_valgrind(tmp_path):
    portable, native = tmp_path / "portable", tmp_path / "native"
    assert count(tmp_path, "--impl", "classic", "--out", str(portable)).returncode == 0
    assert count(tmp_path, "--impl", "classic", "--cpu-features", "native", "--out", str(native)).returncode == 0
    setup = json.loads((portable / "count.json").read_text())["setup"]
    assert setup["cpu_features"] == "portable" and setup["environment"]["GALLIUM_OVERRIDE_CPU_CAPS"] == "sse4.1"
    assert setup["environment"]["LP_NUM_THREADS"] == "0" and setup["address_randomisation"] == "off"
    assert "Counting setup: --cpu-features portable, LP_NUM_THREADS=0" in (portable / "count.md").read_text()
    mixed = meshbench("compare", str(portable), str(native))
    assert mixed.returncode == 2 and mixed.stderr.count("\n") == 1
    assert "counts of two setups are not comparable" in mixed.stderr
    data = json.loads((native / "count.json").read_text())
    data["setup"], data["valgrind"] = setup, "valgrind-3.22.0"
    (native / "count.json").write_text(json.dumps(data))
    other = meshbench("compare", str(portable), str(native))
    assert other.returncode == 2 and "counts of two valgrinds are not comparable" in other.stderr


def test_count_modes_counts_those_modes_and_ends_after_the_last_ones_window(tmp_path):
    out = tmp_path / "some"
    done = count(tmp_path, "--impl", "classic", "--modes", "1,SWSURFACE-FULLSCREEN", "--out", str(out))
    assert done.returncode == 0, done.stderr
    data = json.loads((out / "count.json").read_text())
    assert [m["mode"] for m in data["results"][0]["modes"]] == ["SWSURFACE", "SWSURFACE-FULLSCREEN"]
    assert data["modes"] == [1, 3] and data["window_text"] == "frames 500-999 of SWSURFACE, SWSURFACE-FULLSCREEN"
    plan = count(tmp_path, "--impl", "classic", "--modes", "1", "--dry-run")
    assert "one counted run each of 1000 frames" in plan.stdout
    bad = count(tmp_path, "--modes", "5", "--dry-run")
    assert bad.returncode == 2 and "--modes: '5' is not a mode" in bad.stderr


def test_the_functions_that_moved_most_between_two_windows_with_their_library():
    dump = callgrind.read(PROGRAM_DUMP)
    before = counting.function_instructions(dump, None, 500, "meshdemo")
    after = dict(before)
    name = max(before, key=before.get)
    after[name] += 1000
    after["planted_work · the program"] = 168_004
    moved = counting.moved_functions(before, after, most=2)
    assert [(m["function"], m["library"], m["per_frame"]) for m in moved] == [
        ("planted_work", "the program", 168_004), (name.split(" · ")[0], name.split(" · ")[1], 1000)]
    assert sum(before.values()) == pytest.approx(dump.total("Ir") / 500), "every instruction in one function"


def test_system_calls_a_frame_are_a_figure_of_their_own():
    assert counting.figures_of([5000, 40, 12], ["Ir", "sysCount", "sysTime"], 10) == \
        {"instructions": 500, "syscalls": 4, "syscall_ms": 1.2}


COMPAT_LIBRARY = Path("/usr/lib/x86_64-linux-gnu/sdl12-compat/libSDL-1.2.so.0")


@pytest.mark.skipif(not COMPAT_LIBRARY.exists(), reason="needs sdl12-compat")
def test_a_count_names_a_library_build_by_what_it_is(tmp_path):
    (tmp_path / "mine").mkdir()
    shutil.copy(COMPAT_LIBRARY.resolve(), tmp_path / "mine" / "libSDL-1.2.so.0")
    out = tmp_path / "counts"
    done = count(tmp_path, "--impl", f"compat,mine={tmp_path / 'mine'}", "--out", str(out))
    assert done.returncode == 0, done.stderr
    data = json.loads((out / "count.json").read_text())
    assert [r["config"] for r in data["results"]] == ["compat/dummy", "mine/dummy"]
    assert data["library_builds"]["mine"]["kind"] == "sdl12-compat"
    assert "Library builds: mine = sdl12-compat 1.2." in (out / "count.md").read_text()
