"""The --pin axis: its values, the CPUs each value gets, and the locks that keep
two sessions off each other's CPUs."""
import json
import os
import subprocess
import sys

import pytest

from conftest import FAKE, MESHBENCH, meshbench
from meshbench.figures.configs import Pinning
from meshbench.options import parse_pins
from meshbench.measure import pinning


@pytest.mark.parametrize("text, pins", [
    ("1,4,off", [1, 4, None]), ("off", [None]), ("2", [2]), (" 3 , off ", [3, None]),
])
def test_pin_values(text, pins):
    assert parse_pins(text) == pins


@pytest.mark.parametrize("text, message", [
    ("0", "'0': give at least 1 CPU, or off"), ("-2", "give at least 1 CPU"), ("four", "'four' is not off or a number"),
    ("1,1", "'1' is given twice"), ("off,off", "'off' is given twice"), ("", "is not off or a number"),
])
def test_bad_pin_values(text, message):
    with pytest.raises(ValueError, match=message):
        parse_pins(text)


def test_every_value_shares_the_programs_cpus_and_none_has_the_servers(tmp_path):
    with pinning.CpuLocks(tmp_path) as locks:
        plan = pinning.plan([1, 4, None], locks, allowed=list(range(8)))
    assert plan.shortfall is None
    assert plan.for_pin(1) == Pinning((6,), 7)
    assert plan.for_pin(4) == Pinning((6, 5, 4, 3), 7)
    assert plan.for_pin(None) == Pinning(None, 7)


def test_a_second_session_gets_cpus_the_first_does_not_hold(tmp_path):
    with pinning.CpuLocks(tmp_path) as second:
        with pinning.CpuLocks(tmp_path) as first:
            a = pinning.plan([4], first, allowed=list(range(8)))
            b = pinning.plan([2], second, allowed=list(range(8)))
        mine = set(a.for_pin(4).program_cpus) | {a.for_pin(4).server_cpu}
        theirs = set(b.for_pin(2).program_cpus) | {b.for_pin(2).server_cpu}
        assert mine == {3, 4, 5, 6, 7} and theirs == {0, 1, 2}
        with pinning.CpuLocks(tmp_path) as third:
            assert third.take(1, list(range(8))) == [7], "released CPUs are free again"


LONGEST = "/" + "x" * 299  # the longest folder a lock file's text may name


@pytest.mark.parametrize("text, shown", [
    ("pid {pid} (folder /results/a)", ", folder /results/a"),
    ("pid {pid} (user someone, folder /results/a)", ", folder /results/a"),
    (f"pid {{pid}} (folder {LONGEST})", f", folder {LONGEST}"),
    (f"pid {{pid}} (folder {LONGEST}x)", ""),  # one character too long
    ("pid 1 (folder /srv/lie)", ""),  # another pid's text: a lie, or a file left by an older holder
    ("pid {pid}0 (folder /srv/lie)", ""),  # a pid that only starts as the holder's does
    ("pid {pid} (folder /srv/lie) and more", ""),
    ("", ""),
])
def test_a_cpus_holder_is_the_kernels_and_its_folder_is_shown_only_when_its_lock_file_names_the_same_pid(
        tmp_path, text, shown):
    me = f"pid {os.getpid()} (user {pinning.user_name(os.geteuid())}"
    with pinning.CpuLocks(tmp_path, owner="/results/a") as holder:
        assert holder.take(1, [0]) == [0]
        (tmp_path / "cpu0.lock").write_text(text.format(pid=os.getpid()) + "\n")
        with pinning.CpuLocks(tmp_path) as other:
            assert other.take(1, [0]) == []
            assert other.busy == {0: f"{me}{shown})"}


@pytest.mark.parametrize("allowed, pins, expected, said", [
    ([0, 1, 2], [4], Pinning((1, 0), 2), "asked for 4 CPUs for the program; this machine has 2 for it"),
    ([0], [1], Pinning(), "this machine has 1 CPU for meshbench, too few to pin 1 beside the X server's"),
    ([0], [None], Pinning(None, 0), None),  # off needs the server's CPU only
])
def test_a_machine_with_too_few_cpus_gives_what_it_has_and_says_so(tmp_path, allowed, pins, expected, said):
    # CPUs other sessions hold are waited for (test_sessions.py); a machine too small is not.
    with pinning.CpuLocks(tmp_path) as locks:
        plan = pinning.plan(pins, locks, allowed=allowed)
    assert plan.for_pin(pins[0]) == expected
    assert (plan.shortfall is None) if said is None else (said in plan.shortfall)


def test_a_session_reports_each_values_cpus_and_threads(tmp_path, fake_env):
    out = tmp_path / "r"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--no-warmup", "--pin", "1,off",
                     "--min-runs", "1", "--max-runs", "1", "--frames", "600", "--out", str(out),
                     env={**fake_env, "FAKE_THREADS": "3"})
    assert done.returncode == 0, done.stderr
    configs = {c["name"]: c["cpus"] for c in json.loads((out / "summary.json").read_text())["configs"]}
    assert set(configs) == {"classic/dummy pin=1", "classic/dummy pin=off"}
    one, off = configs["classic/dummy pin=1"], configs["classic/dummy pin=off"]
    assert one["threads"] == off["threads"] == 4
    assert off["program_cpus"] is None and not off["crowded"]
    if one["program_cpus"] is not None:  # other sessions on the machine may hold every CPU
        assert len(one["program_cpus"]) == 1 and one["crowded"] and one["thread_cpus"] == one["program_cpus"]
        assert "program on CPU" in done.stdout and "4 threads seen on 1 CPU (crowded: more threads than CPUs)" \
            in done.stdout
    ratio = json.loads((out / "summary.json").read_text())["ratios"]
    assert {r["axis"] for r in ratio} == {"pin"}


def test_two_sessions_started_together_finish_on_different_cpus_with_every_run_on_disk(tmp_path, fake_env):
    started = []
    for name in ("a", "b"):
        started.append(subprocess.Popen(
            [sys.executable, str(MESHBENCH), "run", "--impl", "classic", "--driver", "dummy", "--no-warmup",
             "--pin", "2", "--min-runs", "3", "--max-runs", "3", "--out", str(tmp_path / name),
             "--program", str(FAKE), "--recorder-library", "/dev/null"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**fake_env, "FAKE_SEED_FILE": str(tmp_path / f"{name}.seed"), "FAKE_THREADS": "1",
                 "FAKE_SECONDS": "1", "PATH": "/usr/bin:/bin", "MESHBENCH_CPU_LOCKS": str(tmp_path / "locks"),
                 "MESHBENCH_HISTORY": str(tmp_path / "history.sqlite")}))  # both make and add to one history
    said = []
    for process in started:
        _, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        said.append(err)
    cpus = []
    for name in ("a", "b"):
        runs = sorted((tmp_path / name / "runs").glob("*.json"))
        assert len(runs) == 3
        records = [json.loads(p.read_text()) for p in runs]
        cpus.append({c for r in records for c in (r["program_cpus"] or [])})
    if len(pinning.allowed_cpus()) >= 6:  # three CPUs each (the program's two and the server's): both at once
        assert not cpus[0] & cpus[1], "no CPU shared between the sessions"
    else:  # too few for both: one waited for the other's CPUs
        assert any("waiting for CPU" in err for err in said), said
