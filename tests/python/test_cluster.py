"""count --cluster on a real Dask scheduler and real worker processes started
here (each on a CPU of its own, on free ports, stopped after), counting the
fake program under the fake valgrind: the same counts as a local count, a
worker killed mid-count, a worker whose setup differs refused, Ctrl-C ending
the cluster's work, and an interrupted count resumed."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import distributed

from conftest import FAKE, MESHBENCH, meshbench
from test_counting import fake_bin

ROOT = Path(__file__).resolve().parents[2]


class Cluster:
    """A scheduler and its workers, each a process group of its own."""

    def __init__(self, scratch: Path):
        self.scratch = scratch
        self.processes: list[subprocess.Popen] = []
        log = scratch / "scheduler.log"
        self.scheduler = self._start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"],
                                     log, {})
        self.address = self._wait_for(log, r"Scheduler at:\s+(tcp://\S+)")
        self.cpus = sorted(os.sched_getaffinity(0))

    def _start(self, command: list[str], log: Path, env: dict[str, str]) -> subprocess.Popen:
        process = subprocess.Popen(command, stdout=log.open("w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True, env={**os.environ, "PYTHONPATH": str(ROOT), **env})
        self.processes.append(process)
        return process

    @staticmethod
    def _wait_for(log: Path, pattern: str) -> str:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = re.search(pattern, log.read_text())
            if found:
                return found.group(1)
            time.sleep(0.1)
        raise AssertionError(f"not started: {log.read_text()}")

    def worker(self, env: dict[str, str] | None = None) -> tuple[subprocess.Popen, str]:
        """A worker on a CPU of its own (counted from the last), with the fake valgrind on its PATH; and its
        address."""
        k = len(self.processes) - 1
        log = self.scratch / f"worker-{k}.log"
        process = self._start(["taskset", "-c", str(self.cpus[-1 - k % len(self.cpus)]), "dask-worker", self.address,
                               "--nthreads", "1", "--nworkers", "1", "--no-nanny", "--host", "127.0.0.1",
                               "--name", f"w{k}"],
                              log, {"PATH": f"{fake_bin(self.scratch)}:{os.environ['PATH']}", **(env or {})})
        with distributed.Client(self.address, timeout=30) as client:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                named = {info["name"]: address for address, info in client.scheduler_info()["workers"].items()}
                if f"w{k}" in named:
                    return process, named[f"w{k}"]
                time.sleep(0.1)
        raise AssertionError(f"the worker did not start: {log.read_text()}")

    def stop(self) -> None:
        for p in reversed(self.processes):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path)
    try:
        yield c
    finally:
        c.stop()


def count(tmp_path: Path, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return meshbench("count", "--driver", "dummy", "--program", str(FAKE), "--recorder-library", os.devnull,
                     "--no-history", *args, env={"PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}", **(env or {})},
                     timeout=300)


def figures(folder: Path) -> dict[tuple[str, str], float]:
    data = json.loads((folder / "count.json").read_text())
    return {(r["config"], m["mode"]): m["instructions"] for r in data["results"] for m in r["modes"]}


def test_a_matrix_counted_on_two_workers_is_the_local_count(cluster, tmp_path):
    cluster.worker()
    cluster.worker()
    matrix = ("--impl", "classic,compat", "--env", "FAKE_FPS=900,1100")
    there = count(tmp_path, *matrix, "--cluster", cluster.address, "--out", str(tmp_path / "there"))
    assert there.returncode == 0, there.stderr
    here = count(tmp_path, *matrix, "--out", str(tmp_path / "here"))
    assert here.returncode == 0, here.stderr
    assert figures(tmp_path / "there") == figures(tmp_path / "here") and len(figures(tmp_path / "here")) == 16
    data = json.loads((tmp_path / "there" / "count.json").read_text())
    assert all(re.fullmatch(r".+ \(tcp://127\.0\.0\.1:\d+\)", r["worker"]) for r in data["results"])
    assert all(len(list((tmp_path / "there" / r["raw"]).glob("program.*.out.*"))) == 4 for r in data["results"])
    assert data["results"][0]["binary"] == str(FAKE)
    assert "Counted on a cluster's workers: classic/dummy FAKE_FPS=900 on " in there.stdout
    # MESHBENCH_CLUSTER says the same as --cluster.
    again = count(tmp_path, "--impl", "classic", "--out", str(tmp_path / "env"),
                  env={"MESHBENCH_CLUSTER": cluster.address})
    assert again.returncode == 0 and "on the workers of tcp://" in again.stderr


def test_a_worker_killed_mid_count_costs_that_count_only(cluster, tmp_path):
    started = tmp_path / "started"
    started.mkdir()
    hanging, _ = cluster.worker({"FAKE_VALGRIND": "hang", "FAKE_PID_DIR": str(started)})
    counting = subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic", "--program", str(FAKE),
         "--recorder-library", os.devnull, "--no-history", "--cluster", cluster.address, "--out",
         str(tmp_path / "out")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
        env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})
    try:
        deadline = time.monotonic() + 60
        while not list(started.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.1)
        [pid] = [int(p.name) for p in started.iterdir()]
        _, good = cluster.worker()
        os.killpg(hanging.pid, signal.SIGKILL)
        out, err = counting.communicate(timeout=120)
    finally:
        counting.kill()
    assert counting.returncode == 0, err
    [result] = json.loads((tmp_path / "out" / "count.json").read_text())["results"]
    assert result["fault"] is None and len(result["modes"]) == 4
    assert result["worker"].endswith(f"({good})")
    assert "classic/dummy: the worker tcp://127.0.0.1:" in err and "was lost; it is counted again on another" in err
    deadline = time.monotonic() + 10
    while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not Path(f"/proc/{pid}").exists(), "the lost worker's valgrind died with it"


def test_a_worker_whose_setup_differs_is_refused_and_never_merged(cluster, tmp_path):
    cluster.worker({"VALGRIND_OPTS": "--demangle=no"})
    refused = count(tmp_path, "--impl", "classic", "--cluster", cluster.address, "--out", str(tmp_path / "a"))
    assert refused.returncode == 3, refused.stderr
    line = "environment VALGRIND_OPTS: '--demangle=no' here, unset in the session"
    assert re.search(r"classic/dummy: refused by the worker .+: " + re.escape(line), refused.stderr)
    assert "could not count: no worker of the cluster matches the session" in refused.stderr
    cluster.worker()
    counted = count(tmp_path, "--impl", "classic", "--cluster", cluster.address, "--out", str(tmp_path / "b"))
    assert counted.returncode == 0, counted.stderr
    [result] = json.loads((tmp_path / "b" / "count.json").read_text())["results"]
    assert result["fault"] is None and figures(tmp_path / "b")[("classic/dummy", "SWSURFACE")] > 0


def test_ctrl_c_ends_the_clusters_work_and_the_count_resumes_where_it_stopped(cluster, tmp_path):
    started = tmp_path / "started"
    started.mkdir()
    cluster.worker({"FAKE_VALGRIND_COMPAT": "hang", "FAKE_PID_DIR": str(started)})
    out = tmp_path / "out"
    counting = subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic,compat", "--program",
         str(FAKE), "--recorder-library", os.devnull, "--no-history", "--cluster", cluster.address, "--out",
         str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
        env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})
    try:
        deadline = time.monotonic() + 60
        while len(list(started.iterdir())) < 2 and time.monotonic() < deadline:  # classic counted, compat hangs
            time.sleep(0.1)
        time.sleep(1)
        counting.send_signal(signal.SIGINT)
        _, err = counting.communicate(timeout=60)
    finally:
        counting.kill()
    assert counting.returncode == 130, err
    pids = [int(p.name) for p in started.iterdir()]
    deadline = time.monotonic() + 10
    while any(Path(f"/proc/{p}").exists() for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(Path(f"/proc/{p}").exists() for p in pids), "nothing of the count runs on the worker"
    with distributed.Client(cluster.address, timeout=30) as client:
        assert not any(client.processing().values())
    # Resumed, here: classic is kept, only compat is counted.
    for p in started.iterdir():
        p.unlink()
    resumed = count(tmp_path, "--impl", "classic,compat", "--resume", str(out), env={"FAKE_PID_DIR": str(started)})
    assert resumed.returncode == 0, resumed.stderr
    assert len(list(started.iterdir())) == 1 and "(1 configuration counted before, kept)" in resumed.stderr
    assert set(c for c, _ in figures(out)) == {"classic/dummy", "compat/dummy"}
    other = count(tmp_path, "--impl", "classic", "--window", "500-899", "--resume", str(out))
    assert other.returncode == 2 and "its count has another window" in other.stderr


def test_a_scheduler_that_does_not_answer_is_refused_before_anything_is_written(tmp_path):
    done = count(tmp_path, "--impl", "classic", "--cluster", "tcp://127.0.0.1:1", "--out", str(tmp_path / "x"))
    assert done.returncode == 2 and done.stderr.strip().count("\n") == 0, done.stderr
    assert "no Dask scheduler answers there" in done.stderr and not (tmp_path / "x").exists()
