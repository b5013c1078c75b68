"""The scripts the README shows, run for real: their argument checks, their
output streams and their exit statuses."""
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT

SCRIPTS = ROOT / "scripts"
needs_build = pytest.mark.skipif(not (BUILD / "meshdemo").exists() or BUILD != ROOT / "build",
                                 reason="the scripts use the build in build/")


def script(name: str, *args: str, env: dict | None = None, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", str(SCRIPTS / name), *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env={**os.environ, **(env or {})})


@pytest.mark.parametrize("name, args", [
    ("run.sh", ["foo"]), ("run.sh", ["compat", "extra"]),
    ("screenshot.sh", ["foo"]), ("screenshot.sh", ["-5"]), ("screenshot.sh", ["0"]), ("screenshot.sh", ["25000"]),
    ("screenshot.sh", ["1", "2"]), ("install-deps.sh", ["everything"]), ("install-deps.sh", ["run", "test"]),
    ("with-xvfb.sh", []), ("with-xorg.sh", []), ("with-xserver.sh", ["true"]), ("with-xserver.sh", ["weston", "true"]),
    ("run.sh", ["--xorg", "--xorg"]), ("run.sh", ["compat", "classic"]),
    ("test.sh", ["extra"]),
])
def test_bad_arguments_get_a_usage_line_and_status_2_before_any_work(name, args):
    started = time.monotonic()
    done = script(name, *args)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: "), done.stderr
    assert done.stdout == ""
    assert time.monotonic() - started < 5, "rejected before building or running anything"


@needs_build
@pytest.mark.parametrize("args, driver, library, server", [
    (["classic"], "dummy", "libSDL-1.2.so.0.11", None), (["classic"], "x11", "libSDL-1.2.so.0.11", "under Xvfb"),
    (["compat"], "x11", "sdl12-compat", "under Xvfb"),
    (["--xorg"], "", "libSDL-1.2.so.0.11", "on a fresh Xorg server with its dummy video driver"),
])
def test_a_short_run_prints_only_the_programs_lines_and_says_what_it_measured(args, driver, library, server):
    done = script("run.sh", *args, env={"SDL_VIDEODRIVER": driver, "DISPLAY": "", "MESHDEMO_RECORD_FRAMES": "20"})
    assert done.returncode == 0, done.stderr
    driver = driver or "x11"
    if server:
        assert server in done.stderr
    else:
        assert "Xvfb" not in done.stderr and "Xorg" not in done.stderr
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]
    assert library in done.stderr
    assert f"mode 1 (frame 0) on the {driver} driver: asked SWSURFACE DOUBLEBUF, granted SWSURFACE" in done.stderr
    assert ("draws to no real screen" in done.stderr) == (driver == "dummy")


@needs_build
def test_a_display_that_cannot_be_opened_fails_with_one_clear_line(unopenable_display):
    done = script("run.sh", env={"DISPLAY": unopenable_display, "SDL_VIDEODRIVER": ""})
    assert done.returncode == 1
    said = [line for line in done.stderr.splitlines() if not line.startswith(("build:", "install-deps:"))]
    assert said == [f"meshdemo: could not open the X display {unopenable_display}; "
                    "SDL_VIDEODRIVER=dummy runs without one"]
    assert done.stdout == "", "the program never starts"


@needs_build
def test_a_screenshot_of_a_chosen_frame_goes_to_the_output_folder():
    target = ROOT / "out" / "screenshots" / "screenshot-frame3.png"
    target.unlink(missing_ok=True)
    done = script("screenshot.sh", "3")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"frame 3: {target}\n"
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    target.unlink()


@needs_build
def test_the_memory_script_samples_a_full_run():
    done = script("../bench/memory.sh", timeout=600)
    assert done.returncode == 0, done.stderr
    assert "frames=20001" in done.stdout and "high_water_kb_after_frames=100:" in done.stdout


@needs_build
def test_frame_bench_measures_the_programs_scenes():
    # "Simulation/early" matches PlainSimulation/early too: the pass and its baseline, side by side.
    done = subprocess.run([str(BUILD / "bench" / "frame_bench"), "--benchmark_filter=Simulation/early|ClearScreen",
                           "--benchmark_min_time=0.05", "--benchmark_repetitions=2",
                           "--benchmark_enable_random_interleaving=true"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "PlainSimulation/early" in done.stdout and "ClearScreen" in done.stdout
    assert re.search(r"early +[\d.]+ us against +[\d.]+ us = [\d.]+", done.stdout), done.stdout
    assert "\x1b[" not in done.stdout, "no colour codes in a redirected table"
    assert "frame_bench: the benchmarks are built optimised" in done.stderr


@pytest.fixture
def package_manager(tmp_path):
    """dpkg-query, apt-get, sudo and lslocks of the test's own, first on PATH: the machine's packages, and
    whatever other processes install or remove meanwhile, never enter a test of what the script decides.
    FAKE_MISSING names the packages not installed; apt-get writes its arguments to the log, and fails
    when FAKE_APT_FAILS is set."""
    stubs = tmp_path / "bin"
    stubs.mkdir()
    log = tmp_path / "apt.log"
    for name, body in {
        "dpkg-query": 'for p in $FAKE_MISSING; do [ "$p" = "${!#}" ] && exit 1; done; echo "install ok installed"',
        "apt-get": f'echo "$*" >> {log}; [ -z "${{FAKE_APT_FAILS:-}}" ] || {{ echo "E: no such package"; exit 100; }}',
        "sudo": 'exec "$@"',
        "lslocks": "true",
    }.items():
        (stubs / name).write_text(f"#!/bin/bash\n{body}\n")
        (stubs / name).chmod(0o755)
    return {"PATH": f"{stubs}:{os.environ['PATH']}"}, log


@pytest.mark.parametrize("missing, fails, status, said, installs", [
    ("", "", 0, "install-deps: nothing missing for test\n", None),
    ("cmark-gfm chromium", "", 0, "install-deps: installing chromium cmark-gfm\ninstall-deps: installed chromium "
     "cmark-gfm\n", "chromium cmark-gfm"),
    ("cmark-gfm", "1", 1, "install-deps: installing cmark-gfm\nE: no such package\ninstall-deps: could not install "
     "cmark-gfm\n", "cmark-gfm"),
])
def test_install_deps_installs_what_is_missing_and_only_that(package_manager, missing, fails, status, said, installs):
    done = script("install-deps.sh", "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: install-deps.sh [GROUP]")
    for group in ("run", "xorg", "bench", "package", "test"):
        assert f"\n  {group} " in done.stdout
    env, log = package_manager
    again = script("install-deps.sh", "test", env={**env, "FAKE_MISSING": missing, "FAKE_APT_FAILS": fails})
    assert again.returncode == status and again.stderr == said, again.stderr
    calls = log.read_text().splitlines() if log.exists() else []
    assert calls == ([] if installs is None else [
        "-o DPkg::Lock::Timeout=900 update",
        f"-o DPkg::Lock::Timeout=900 install -y --no-install-recommends {installs}"][:1 if fails else 2])


SERVERS = [("with-xvfb.sh", "Xvfb"), ("with-xorg.sh", "Xorg")]


@pytest.mark.parametrize("name, server", SERVERS)
def test_with_a_server_passes_the_exit_status_through_and_sets_a_display(name, server):
    done = script(name, "sh", "-c", 'echo "$DISPLAY"; exit 7')
    assert done.returncode == 7
    assert done.stdout.startswith(":")


@pytest.mark.parametrize("name, server", SERVERS)
def test_with_a_server_shows_its_messages_when_it_cannot_start(tmp_path, name, server):
    fake = tmp_path / server
    fake.write_text("#!/bin/sh\necho 'Fatal server error: no screens found' >&2\nexit 1\n")
    fake.chmod(0o755)
    done = script(name, "true", env={"PATH": f"{tmp_path}:{os.environ['PATH']}"})
    assert done.returncode == 1
    assert f"{server} did not start" in done.stderr and "Fatal server error: no screens found" in done.stderr


def session_processes(leader: int) -> dict[int, str]:
    """The processes of a session, by pid, with their command names."""
    found = {}
    for pid in subprocess.run(["pgrep", "-s", str(leader)], capture_output=True, text=True).stdout.split():
        try:
            found[int(pid)] = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            pass
    return found


@pytest.mark.parametrize("name, server, sig", [
    ("with-xvfb.sh", "Xvfb", signal.SIGINT), ("with-xvfb.sh", "Xvfb", signal.SIGTERM),
    ("with-xvfb.sh", "Xvfb", signal.SIGHUP), ("with-xorg.sh", "Xorg", signal.SIGTERM),
])
def test_with_a_server_ends_the_command_and_the_server_together_on_a_signal(tmp_path, name, server, sig):
    # Only this run's own processes are looked at, never a display number or a
    # socket, which another X server on the machine may take at any moment.
    marker = tmp_path / "display"
    process = subprocess.Popen(["bash", str(SCRIPTS / name), "sh", "-c", f'echo "$DISPLAY" > {marker}; '
                                "exec sleep 300"], start_new_session=True)
    deadline = time.monotonic() + 30
    while not marker.exists() or not marker.read_text().strip():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    children = {pid: name for pid, name in session_processes(process.pid).items() if pid != process.pid}
    assert sorted(children.values()) == [server, "sleep"], children
    process.send_signal(sig)
    assert process.wait(30) == 128 + sig
    deadline = time.monotonic() + 5
    while any(Path(f"/proc/{pid}").exists() for pid in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    alive = [f"{name} ({pid})" for pid, name in children.items()
             if Path(f"/proc/{pid}").exists() and Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"]
    assert alive == [], "the command and the server end with the script"


def test_gate_trials_runs_gate_sessions_and_tallies_their_statuses(tmp_path):
    fake = ROOT / "tests" / "python" / "fake_meshdemo.py"
    copy = tmp_path / "copy.py"
    copy.write_text(fake.read_text())
    copy.chmod(0o755)
    out = tmp_path / "trials"
    done = subprocess.run(["bash", str(ROOT / "bench" / "gate_trials.sh"), "3", "2", str(out), str(fake), str(copy),
                           "--impl", "classic", "--driver", "dummy", "--no-warmup", "--frames", "600",
                           "--fail-if-slower", "50", "--max-runs", "12"], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "FAKE_SPREAD": "0.05",
                               "CPUS": ",".join(map(str, sorted(os.sched_getaffinity(0))))})
    assert done.returncode == 0, done.stderr
    header, rule, *rows, summary = (out / "trials.md").read_text().splitlines()
    assert header.startswith("| session | status | seconds | rounds | load at start") and rule.startswith("|---")
    # Each decided at the gate's first look: after round 10, or after the step of lockstep pairs at once that
    # passed it (steps of up to five pairs: 10 or 12 rounds).
    load = r"\d+\.\d\d"
    assert sorted(int(re.fullmatch(rf"\| (\d) \| 0 \| \d+ \| 1[02] \| {load} \| {load} \|", row)[1])
                  for row in rows) == [1, 2, 3], rows
    assert re.fullmatch(r"3 sessions: status 0 3; median time \d+ s", summary)


def test_history_speed_fills_a_store_and_times_adding_and_finding():
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "history_speed.py"), "--points", "400"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "400 points in 20 series from 20 sources" in done.stderr
    assert re.fullmatch(r"add one session: \d+\.\d\d s; find every series' change points: \d+\.\d\d s "
                        r"\(400 points held\)\n", done.stdout)
