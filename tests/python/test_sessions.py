"""A machine shared by several users and sessions: CPU locks any user can
take, a session that waits for its CPUs (or refuses, --no-wait) rather than
run unpinned beside another, results another user can read, and the driver
chosen by --driver alone."""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import FAKE, MESHBENCH, ROOT, meshbench
from meshbench.measure import pinning

ME = pwd.getpwuid(os.geteuid()).pw_name  # the holder's user, as the kernel says it
QUICK = ["--impl", "classic", "--driver", "dummy", "--no-warmup", "--min-runs", "1", "--max-runs", "1"]
NOBODY = 65534


def shared_folder() -> Path:
    """A folder every user may enter, as /tmp is (pytest's own are root's alone)."""
    folder = Path(tempfile.mkdtemp(prefix="meshbench-test-"))
    folder.chmod(0o755)
    return folder


def as_nobody(*command: str, **env: str) -> subprocess.CompletedProcess:
    """A command as the second user, with a history of its own (not the tests' user's)."""
    history = Path(tempfile.mkdtemp(prefix="meshbench-nobody-"))
    os.chown(history, NOBODY, NOBODY)
    try:
        return subprocess.run(list(command), capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                              env={**os.environ, "HOME": "/tmp", "MESHBENCH_HISTORY": str(history / "history.sqlite"),
                                   **env}, preexec_fn=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))
    finally:
        shutil.rmtree(history, ignore_errors=True)


def nobody_reads_the_checkout() -> bool:
    """The second user runs meshbench from this checkout: a clone under a private folder (a 0700 home) it cannot read."""
    return os.geteuid() == 0 and as_nobody("test", "-r", str(ROOT / "meshbench" / "__init__.py")).returncode == 0


needs_root = pytest.mark.skipif(not nobody_reads_the_checkout(), reason="runs meshbench as a second user (nobody): "
                                "needs root, and a checkout nobody can read")


@needs_root
def test_a_lock_folder_left_with_roots_old_permissions_is_repaired_for_every_user():
    folder = shared_folder()
    try:
        locks = folder / "locks"
        locks.mkdir(mode=0o755)  # as an older meshbench left it under root's umask
        (locks / "cpu0.lock").write_text("")
        (locks / "cpu0.lock").chmod(0o644)
        mine = pinning.CpuLocks(locks)
        assert mine.take(1, [1]) == [1]
        mine.release()
        assert locks.stat().st_mode & 0o7777 == 0o1777 and (locks / "cpu0.lock").stat().st_mode & 0o777 == 0o666
        theirs = as_nobody(sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                           "from meshbench.measure.pinning import CpuLocks; print(CpuLocks().take(2, [0, 1]))",
                           str(ROOT), MESHBENCH_CPU_LOCKS=str(locks))
        assert theirs.returncode == 0 and theirs.stdout == "[1, 0]\n", theirs.stderr
    finally:
        shutil.rmtree(folder)


def test_a_lock_file_no_one_may_open_is_said_with_its_real_cause(tmp_path):
    locks = pinning.CpuLocks(tmp_path / "locks")
    (tmp_path / "locks").mkdir()
    (tmp_path / "locks" / "cpu0.lock").mkdir()  # nothing can open it as a file
    with pytest.raises(pinning.CpuBusy, match=r"cannot open .*cpu0\.lock: Is a directory"):
        pinning.plan([None], locks, allowed=[0])


def test_a_session_waits_for_cpus_another_holds_saying_who_and_refuses_with_no_wait(tmp_path):
    other = pinning.CpuLocks(tmp_path, owner="/results/a")
    assert other.take(2, [0, 1]) == [1, 0]
    told = []

    def waiting(said: str) -> bool:
        told.append(said)
        other.release()  # the other session ends while this one waits
        return True
    with pinning.CpuLocks(tmp_path) as mine:
        plan = pinning.plan([1], mine, allowed=[0, 1], waiting=waiting)
    assert plan.for_pin(1) == pinning.Pinning((0,), 1) and plan.shortfall is None
    assert told == [f"waiting for CPUs 0,1, held by pid {os.getpid()} (user {ME}, folder /results/a)"]
    assert other.take(2, [0, 1]) == [1, 0]
    with pytest.raises(pinning.CpuBusy, match="refused without waiting"), pinning.CpuLocks(tmp_path) as refused:
        pinning.plan([1], refused, allowed=[0, 1])
    other.release()


def test_a_session_refused_its_cpus_leaves_no_folder_and_tells_who_holds_them(tmp_path):
    locks = tmp_path / "locks"
    held = pinning.CpuLocks(locks, owner="/results/a")
    held.take(len(os.sched_getaffinity(0)), sorted(os.sched_getaffinity(0)))
    try:
        out = tmp_path / "refused"
        done = meshbench("run", *QUICK, "--no-wait", "--out", str(out), env={"MESHBENCH_CPU_LOCKS": str(locks)})
        assert done.returncode == 2
        assert f"(user {ME}, folder /results/a): refused without waiting (--no-wait)" in done.stderr
        assert not out.exists(), "a refused run leaves no folder behind"
        waited = subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--out", str(out), "--program",
                                   str(ROOT / "tests" / "python" / "fake_meshdemo.py"), "--recorder-library",
                                   os.devnull], env={**os.environ, "MESHBENCH_CPU_LOCKS": str(locks)},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Timer(3.0, held.release).start()
        _, err = waited.communicate(timeout=120)
        assert waited.returncode == 0, err
        assert "meshbench: waiting for CPUs" in err and f"(user {ME}, folder /results/a)" in err
        meta = json.loads((out / "meta.json").read_text())
        assert "not pinned" not in meta["machine"]["pinning"], "it waited, and ran pinned"
    finally:
        held.release()


def until(ready, what: str) -> None:
    """Waits for a state of sessions that run beside the test; the bound only ends a test whose session
    never gets there."""
    deadline = time.monotonic() + 120
    while not ready():
        assert time.monotonic() < deadline, f"never came: {what}"
        time.sleep(0.05)


def test_two_real_sessions_never_run_on_one_cpu_at_once_and_no_wait_is_refused_while_one_holds_it(tmp_path):
    cpus = pinning.allowed_cpus()
    if len(cpus) < 2:
        pytest.skip("a pinned run needs two CPUs, the program's and the X server's")
    locks = tmp_path / "locks"  # the test's own: no other session takes CPUs in it

    def session(name: str) -> subprocess.Popen:
        """A session of two pinned runs, each held at its start until the test makes NAME.go."""
        with open(tmp_path / f"{name}.err", "w") as err:
            return subprocess.Popen(
                [sys.executable, str(MESHBENCH), "run", *QUICK, "--pin", "1", "--max-runs", "2", "--min-runs", "2",
                 "--no-history", "--out", str(tmp_path / name), "--program", str(FAKE), "--recorder-library",
                 os.devnull], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                env={**os.environ, "MESHBENCH_CPU_LOCKS": str(locks), "FAKE_UNTIL": str(tmp_path / f"{name}.go")})
    started = [session("a")]
    try:
        until(lambda: (tmp_path / "a.go.waiting").exists(), "the first session's first run")
        refused = meshbench("run", *QUICK, "--pin", str(len(cpus) - 1), "--no-wait", "--no-history", "--out",
                            str(tmp_path / "b"), env={"MESHBENCH_CPU_LOCKS": str(locks)})
        said = re.fullmatch(rf"meshbench: CPUs? ([\d,]+), held by pid {started[0].pid} \(user {ME}, folder "
                            rf"{re.escape(str((tmp_path / 'a').resolve()))}\): refused without waiting \(--no-wait\); "
                            r"wait for them, or give --pin off\n", refused.stderr)
        assert refused.returncode == 2 and said, refused.stderr
        assert not (tmp_path / "b").exists()
        started.append(session("w"))
        under_way = tmp_path / "w.go.waiting"
        until(lambda: under_way.exists() or "meshbench: waiting for CPU" in (tmp_path / "w.err").read_text(),
              "the second session's first run, or its wait")
        # With room for both, the second runs beside the first on CPUs of its own; else it waits for them.
        assert under_way.exists() == (len(cpus) >= 4), (tmp_path / "w.err").read_text()
    finally:
        for name in ("a", "w"):
            (tmp_path / f"{name}.go").touch()
        for process in started:
            try:
                process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    assert [p.returncode for p in started] == [0, 0], [(tmp_path / f"{n}.err").read_text() for n in ("a", "w")]
    runs = {name: [json.loads(p.read_text()) for p in (tmp_path / name / "runs").glob("*.json")] for name in "aw"}
    assert [len(runs["a"]), len(runs["w"])] == [2, 2] and all(r["program_cpus"] for r in runs["a"] + runs["w"])
    assert {c for r in runs["a"] for c in r["program_cpus"]} <= {int(c) for c in said.group(1).split(",")}
    at_once = [(x, y) for x in runs["a"] for y in runs["w"]
               if x["started"] < y["started"] + y["seconds"] and y["started"] < x["started"] + x["seconds"]]
    assert all(not set(x["program_cpus"]) & set(y["program_cpus"]) for x, y in at_once), \
        [(x["program_cpus"], y["program_cpus"]) for x, y in at_once]
    assert bool(at_once) == (len(cpus) >= 4), "the sessions ran at once exactly when there were CPUs for both"


@needs_root
def test_another_user_reads_a_folder_they_cannot_write_and_writes_its_report_elsewhere(tmp_path):
    folder = shared_folder()
    try:
        session = folder / "session"
        shutil.copytree(ROOT / "tests" / "python" / "data" / "recorded-session", session)
        for path in [session, *session.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        printed = as_nobody(sys.executable, str(MESHBENCH), "report", str(session))
        assert printed.returncode == 0, printed.stderr
        assert "ran faster than classic/dummy FAKE_FPS=321 FAKE_SPREAD=0.05: SWSURFACE ×13.7 [×12.8, ×14.3]" in printed.stdout
        assert "belongs to root, not to nobody: the report is printed only" in printed.stderr
        assert not (session / "summary.json").exists()
        elsewhere = folder / "mine"
        elsewhere.mkdir()
        os.chown(elsewhere, NOBODY, NOBODY)
        written = as_nobody(sys.executable, str(MESHBENCH), "report", str(session), "--out", str(elsewhere / "r"))
        assert written.returncode == 0, written.stderr
        assert (elsewhere / "r" / "summary.md").exists() and (elsewhere / "r" / "report.html").exists()
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("args, env, said", [
    (["--env", "SDL_VIDEODRIVER=dummy"], {}, "meshbench: --env SDL_VIDEODRIVER=dummy: the video driver is chosen by "
                                             "--driver (x11, dummy, wayland); give --driver dummy instead"),
    ([], {"SDL_VIDEODRIVER": "dummy"}, "meshbench: SDL_VIDEODRIVER=dummy is set in meshbench's environment: the "
                                       "video driver is chosen by --driver alone (x11, dummy, wayland); unset it and give "
                                       "--driver"),
])
def test_the_driver_is_chosen_by_driver_alone(tmp_path, args, env, said):
    done = meshbench("run", "--impl", "classic", *args, "--dry-run", env=env)
    assert done.returncode == 2 and done.stderr.splitlines()[-1] == said


def test_a_dry_run_refuses_what_a_real_run_would(tmp_path):
    missing = meshbench("run", "--impl", "classic", "--program", str(tmp_path / "none"), "--dry-run", fake=False)
    assert missing.returncode == 3 and "no program at" in missing.stderr
    folder = tmp_path / "taken"
    shutil.copytree(ROOT / "tests" / "python" / "data" / "recorded-session", folder)
    taken = meshbench("run", "--impl", "classic", "--out", str(folder), "--dry-run")
    assert taken.returncode == 2 and "holds a timed session already" in taken.stderr


def test_a_waiting_session_holds_no_cpu_while_it_waits(tmp_path):
    other = pinning.CpuLocks(tmp_path, owner="/results/a")
    assert other.take(1, [1]) == [1]
    free_while_waiting = []

    def waiting(said: str) -> bool:
        third = pinning.CpuLocks(tmp_path)
        free_while_waiting.append(third.take(1, [0]))
        third.release()
        other.release()
        return True
    with pinning.CpuLocks(tmp_path) as mine:
        plan = pinning.plan([1], mine, allowed=[0, 1], waiting=waiting)
    assert free_while_waiting == [[0]], "two waiting sessions each holding a CPU would wait for ever"
    assert plan.for_pin(1) == pinning.Pinning((0,), 1)


def test_a_resumed_session_on_other_cpus_says_where_each_run_ran(tmp_path):
    if len(pinning.allowed_cpus()) < 4:
        pytest.skip("two CPUs for the session and two others for its resume: this machine has fewer")
    locks, out = tmp_path / "locks", tmp_path / "r"
    env = {"MESHBENCH_CPU_LOCKS": str(locks), "FAKE_SEED_FILE": str(tmp_path / "seed")}
    first = meshbench("run", "--impl", "classic", "--driver", "dummy", "--no-warmup", "--pin", "1", "--min-runs", "2",
                      "--max-runs", "2", "--out", str(out), env=env)
    assert first.returncode == 0, first.stderr
    before = json.loads((out / "summary.json").read_text())["configs"][0]["cpus"]
    other = pinning.CpuLocks(locks)
    used = [c for c in (before["server_cpu"], *before["program_cpus"]) if c is not None]
    assert other.take(len(used), used) == sorted(used, reverse=True)  # those CPUs are another's now
    try:
        again = meshbench("run", "--resume", str(out), "--max-runs", "4", env=env)
    finally:
        other.release()
    assert again.returncode == 0, again.stderr
    placements = json.loads((out / "summary.json").read_text())["configs"][0]["cpus"]["placements"]
    assert [p["runs"] for p in placements] == [2, 2] and placements[0] != placements[1]
    assert "runs program on CPU" in again.stdout and "(2 runs); program on CPU" in again.stdout
    # Its first line and the report's Machine line name the CPUs it runs on now, and the earlier ones.
    now = json.loads((out / "meta.json").read_text())["machine"]["pinning"]
    assert f"program on CPU {placements[1]['program_cpus'][0]}," in now.split(" (before the resume: ")[0]
    assert f"(before the resume: --pin 1: program on CPU {placements[0]['program_cpus'][0]}," in now
    assert f"meshbench: 1 configuration, results in {out}; {now}" in again.stderr
    assert now in (out / "summary.md").read_text()


@pytest.mark.parametrize("outside, rounds", [(False, 0), (True, 1)])
def test_the_wait_for_cpus_counts_in_the_time_budget_unless_told_otherwise(tmp_path, outside, rounds):
    locks = tmp_path / "locks"
    held = pinning.CpuLocks(locks, owner="/results/a")
    held.take(len(os.sched_getaffinity(0)), sorted(os.sched_getaffinity(0)))
    out = tmp_path / "waited"
    try:
        # A 2-second budget, and 3 seconds of waiting: nothing is left for a round unless the wait is outside it.
        waited = subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--time-budget", "2s",
                                   "--wait-at-most", "60s", "--max-runs", "1", "--min-runs", "1",
                                   *(["--wait-outside-budget"] if outside else []), "--out", str(out), "--program",
                                   str(ROOT / "tests" / "python" / "fake_meshdemo.py")],
                                  env={**os.environ, "MESHBENCH_CPU_LOCKS": str(locks)},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Timer(3.0, held.release).start()
        _, err = waited.communicate(timeout=120)
    finally:
        held.release()
    assert "meshbench: waiting for CPUs" in err
    counted = [p for p in (out / "runs").glob("*.json") if "warmup" not in p.name]
    assert len(counted) == rounds, err
    if not outside:
        assert "done: stopped by --time-budget 2s" in err
