"""count --cluster on a real Dask scheduler and real worker processes started
here (each on a CPU of its own, on free ports, stopped after), over mutual TLS
with certificates the test makes with scripts/cluster.sh, counting the fake
program under the fake valgrind: the same counts as a local count, a worker
killed mid-count, a worker whose setup differs refused, hostile workers whose
results are dropped, Ctrl-C ending the cluster's work, an interrupted count
resumed, the scheduler lost mid-count; addresses and clients refused; and a
table of forged results against the check every worker's result goes through."""
from __future__ import annotations

import json
import math
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

import pytest

import distributed
from distributed.security import Security

from conftest import FAKE, MESHBENCH, meshbench
from test_counting import fake_bin
from meshbench.figures.configs import Config
from meshbench.figures.counting_setup import counting_setup
from meshbench.figures.counts import Window
from meshbench.layout import LAYOUT
from meshbench.measure import cluster as the_cluster
from meshbench.measure.launch import Program

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "cluster.sh"


def certificates(folder: Path, *names: str) -> Path:
    done = subprocess.run(["sh", str(SCRIPT), "certificates", str(folder), *names], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return folder


class Cluster:
    """A scheduler and its workers over mutual TLS, as scripts/cluster.sh starts them, each a process group of
    its own."""

    def __init__(self, scratch: Path):
        self.scratch = scratch
        self.certs = certificates(scratch / "certs")
        self.processes: list[subprocess.Popen] = []
        log = scratch / "scheduler.log"
        self.scheduler = self._start(["sh", str(SCRIPT), "scheduler", str(self.certs), "--port", "0"], log, {})
        self.address = self._wait_for(log, r"Scheduler at:\s+(tls://\S+)")
        self.cpus = sorted(os.sched_getaffinity(0))

    @property
    def args(self) -> tuple[str, ...]:
        """meshbench's options for this cluster, with the client's certificate."""
        return ("--cluster", self.address, "--cluster-ca", str(self.certs / "ca.pem"), "--cluster-cert",
                str(self.certs / "client.pem"), "--cluster-key", str(self.certs / "client.key"))

    def client(self) -> distributed.Client:
        return distributed.Client(self.address, timeout=30, security=Security(
            tls_ca_file=str(self.certs / "ca.pem"), tls_client_cert=str(self.certs / "client.pem"),
            tls_client_key=str(self.certs / "client.key"), require_encryption=True))

    def _start(self, command: list[str], log: Path, env: dict[str, str]) -> subprocess.Popen:
        process = subprocess.Popen(command, stdout=log.open("w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True, env={**os.environ, **env})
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

    def worker(self, env: dict[str, str] | None = None, preload: Path | None = None) -> tuple[subprocess.Popen, str]:
        """A worker on a CPU of its own (counted from the last), with the fake valgrind on its PATH; and its
        address."""
        k = len(self.processes) - 1
        log = self.scratch / f"worker-{k}.log"
        process = self._start(["taskset", "-c", str(self.cpus[-1 - k % len(self.cpus)]), "sh", str(SCRIPT), "worker",
                               str(self.certs), self.address, "--nthreads", "1", "--nworkers", "1", "--no-nanny",
                               "--name", f"w{k}", *(["--preload", str(preload)] if preload else [])],
                              log, {"PATH": f"{fake_bin(self.scratch)}:{os.environ['PATH']}", **(env or {})})
        with self.client() as client:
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


def counting(tmp_path: Path, *args: str) -> subprocess.Popen:
    """A count in the background, its output kept."""
    return subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--program", str(FAKE), "--recorder-library",
         os.devnull, "--no-history", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        stdin=subprocess.DEVNULL, env={**os.environ, "PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})


def wait_for_files(folder: Path, n: int) -> None:
    deadline = time.monotonic() + 60
    while len(list(folder.iterdir())) < n and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(list(folder.iterdir())) >= n, "the fake valgrind did not start"


def figures(folder: Path) -> dict[tuple[str, str], float]:
    data = json.loads((folder / "count.json").read_text())
    return {(r["config"], m["mode"]): m["instructions"] for r in data["results"] for m in r["modes"]}


def test_a_matrix_counted_on_two_workers_is_the_local_count(cluster, tmp_path):
    cluster.worker()
    cluster.worker()
    matrix = ("--impl", "classic,compat", "--env", "FAKE_FPS=900,1100")
    there = count(tmp_path, *matrix, *cluster.args, "--out", str(tmp_path / "there"))
    assert there.returncode == 0, there.stderr
    here = count(tmp_path, *matrix, "--out", str(tmp_path / "here"))
    assert here.returncode == 0, here.stderr
    assert figures(tmp_path / "there") == figures(tmp_path / "here") and len(figures(tmp_path / "here")) == 16
    data = json.loads((tmp_path / "there" / "count.json").read_text())
    # Each worker named as the scheduler has it: its name and address.
    assert all(re.fullmatch(r"w[01] \(tls://127\.0\.0\.1:\d+\)", r["worker"]) for r in data["results"])
    assert all(len(list((tmp_path / "there" / r["raw"]).glob("program.*.out.*"))) == 4 for r in data["results"])
    assert data["results"][0]["binary"] == str(FAKE)
    assert "Counted on a cluster's workers: classic/dummy FAKE_FPS=900 on " in there.stdout
    # MESHBENCH_CLUSTER says the same as --cluster, and Dask's own settings give the client's certificate.
    again = count(tmp_path, "--impl", "classic", "--out", str(tmp_path / "env"),
                  env={"MESHBENCH_CLUSTER": cluster.address,
                       "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": str(cluster.certs / "ca.pem"),
                       "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": str(cluster.certs / "client.pem"),
                       "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": str(cluster.certs / "client.key")})
    assert again.returncode == 0 and "on the workers of tls://" in again.stderr, again.stderr


def test_a_worker_killed_mid_count_costs_that_count_only(cluster, tmp_path):
    started = tmp_path / "started"
    started.mkdir()
    hanging, _ = cluster.worker({"FAKE_VALGRIND": "hang", "FAKE_PID_DIR": str(started)})
    counting = subprocess.Popen(
        [sys.executable, str(MESHBENCH), "count", "--driver", "dummy", "--impl", "classic", "--program", str(FAKE),
         "--recorder-library", os.devnull, "--no-history", *cluster.args, "--out",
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
    assert "classic/dummy: the worker tls://127.0.0.1:" in err and "was lost; it is counted again on another" in err
    deadline = time.monotonic() + 10
    while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not Path(f"/proc/{pid}").exists(), "the lost worker's valgrind died with it"


def test_a_worker_whose_setup_differs_is_refused_and_never_merged(cluster, tmp_path):
    cluster.worker({"VALGRIND_OPTS": "--demangle=no"})
    refused = count(tmp_path, "--impl", "classic", *cluster.args, "--out", str(tmp_path / "a"))
    assert refused.returncode == 3, refused.stderr
    line = "environment VALGRIND_OPTS: '--demangle=no' here, unset in the session"
    assert re.search(r"classic/dummy: refused by the worker .+: " + re.escape(line), refused.stderr)
    assert "could not count: no worker of the cluster matches the session" in refused.stderr
    cluster.worker()
    counted = count(tmp_path, "--impl", "classic", *cluster.args, "--out", str(tmp_path / "b"))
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
         str(FAKE), "--recorder-library", os.devnull, "--no-history", *cluster.args, "--out",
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
    with cluster.client() as client:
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




# ------------------------------------------------------------ schedulers and clients refused

@pytest.mark.parametrize("address, given, said", [
    ("foo", (), "an address without a scheme is not one meshbench counts on"),
    ("inproc://x", (), "inproc:// is not one meshbench counts on"),
    ("ucx://127.0.0.1:8786", (), "ucx:// is not one meshbench counts on"),
    ("tcp://127.0.0.1:8786", (), "a tcp:// scheduler is unauthenticated: whoever reaches it runs any code as this "
                                 "user and as the workers' users"),
    ("tls://127.0.0.1:8786", (), "no certificate authority given: --cluster-ca FILE, or "
                                 "DASK_DISTRIBUTED__COMM__TLS__CA_FILE"),
    ("tls://127.0.0.1:8786", ("--cluster-ca", "ca.pem"), "no client certificate given: --cluster-cert FILE"),
    ("tls://127.0.0.1:8786", ("--cluster-ca", "ca.pem", "--cluster-cert", "client.pem", "--cluster-key",
                              "scheduler.key"), "the certificates cannot be used"),
    ("tls://127.0.0.1:8786", ("--cluster-ca", "ca.pem", "--cluster-cert", "missing.pem"),
     "the client certificate {certs}/missing.pem: no such file"),
    ("tls://127.0.0.1:99999", (), "not a scheduler's address"),
])
def test_an_address_or_certificates_meshbench_does_not_take_are_refused_at_once_in_one_line(tmp_path, address, given,
                                                                                           said):
    certs = certificates(tmp_path / "certs")
    files = [a if a.startswith("--") else str(certs / a) for a in given]
    done = count(tmp_path, "--impl", "classic", "--cluster", address, *files, "--out", str(tmp_path / "x"))
    assert done.returncode == 2 and done.stderr.strip().count("\n") == 0, done.stderr
    assert said.format(certs=certs) in done.stderr and not (tmp_path / "x").exists()


@pytest.mark.parametrize("address, insecure", [("tls://127.0.0.1:1", False), ("tcp://127.0.0.1:1", True)])
def test_a_scheduler_that_does_not_answer_is_refused_before_anything_is_written(tmp_path, address, insecure):
    certs = certificates(tmp_path / "certs")
    done = count(tmp_path, "--impl", "classic", "--cluster", address, "--cluster-ca", str(certs / "ca.pem"),
                 "--cluster-cert", str(certs / "client.pem"), "--cluster-key", str(certs / "client.key"),
                 *(["--insecure-cluster"] if insecure else []), "--out", str(tmp_path / "x"))
    assert done.returncode == 3 and done.stderr.strip().count("\n") == 0, done.stderr
    assert "no Dask scheduler answers there" in done.stderr and not (tmp_path / "x").exists()


def refused_in_handshake(address: str, context: ssl.SSLContext) -> bool:
    """Whether a TLS server ends a session whose client shows no certificate it takes."""
    host, port = address.removeprefix("tls://").rsplit(":", 1)
    context.check_hostname = False
    with socket.create_connection((host, int(port)), timeout=30) as raw:
        try:
            with context.wrap_socket(raw) as tls:
                tls.sendall(bytes(8))
                return tls.recv(1) == b""
        except (ssl.SSLError, ConnectionResetError):
            return True


def test_the_scheduler_refuses_a_client_without_a_certificate_of_the_clusters_authority(cluster, tmp_path):
    stranger = certificates(tmp_path / "stranger", "client")
    ca = str(cluster.certs / "ca.pem")
    assert refused_in_handshake(cluster.address, ssl.create_default_context(cafile=ca)), "no certificate"
    with pytest.raises((OSError, TimeoutError)):  # Dask's own client, with another authority's certificate
        distributed.Client(cluster.address, timeout=5, set_as_default=False, security=Security(
            tls_ca_file=ca, tls_client_cert=str(stranger / "client.pem"), tls_client_key=str(stranger / "client.key"),
            require_encryption=True))
    with pytest.raises((OSError, TimeoutError)):  # nor does it speak plain TCP
        distributed.Client(cluster.address.replace("tls://", "tcp://"), timeout=5, set_as_default=False)
    refused = count(tmp_path, "--impl", "classic", "--cluster", cluster.address, "--cluster-ca", ca, "--cluster-cert",
                    str(stranger / "client.pem"), "--cluster-key", str(stranger / "client.key"), "--out",
                    str(tmp_path / "x"))
    assert refused.returncode == 3 and refused.stderr.strip().count("\n") == 0, refused.stderr
    assert "no Dask scheduler answers there over TLS to these certificates" in refused.stderr
    with cluster.client() as client:  # the cluster's own client is let in
        assert client.scheduler_info()["workers"] == {}


def test_the_scheduler_lost_mid_count_is_one_line_and_the_folder_goes_on_with_resume(cluster, tmp_path):
    started = tmp_path / "started"
    started.mkdir()
    cluster.worker({"FAKE_VALGRIND": "hang", "FAKE_PID_DIR": str(started)})
    out = tmp_path / "out"
    process = counting(tmp_path, "--impl", "classic", *cluster.args, "--out", str(out))
    try:
        wait_for_files(started, 1)
        os.killpg(cluster.scheduler.pid, signal.SIGKILL)
        _, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 3, err
    assert "Traceback" not in err and err.strip().splitlines()[-1] == (
        f"meshbench: the Dask scheduler {cluster.address} was lost in the middle of the count; what was counted is "
        f"in {out}: go on with meshbench count --resume {out}")
    resumed = count(tmp_path, "--impl", "classic", "--resume", str(out))
    assert resumed.returncode == 0, resumed.stderr
    assert figures(out)[("classic/dummy", "SWSURFACE")] > 0


# ------------------------------------------------------------ hostile workers

HOSTILE = '''"""A hostile worker: meshbench's own count, its result forged as FORGE says."""
import json
import os
from meshbench.measure import cluster

honest = cluster.__dict__.setdefault("honest", cluster._counted_here)  # Dask may load a preload twice


class Marker:
    """Unpickled, it leaves a file: what a client that unpickles a worker's result would run."""
    def __reduce__(self):
        return (open, (os.environ["MARKER"], "w"))


def forged(task):
    out = honest(task)
    how = os.environ["FORGE"]
    if how == "half":
        result = json.loads(out["count"])
        for m in result["modes"]:
            m["instructions"] /= 2
        out["count"] = json.dumps(result)
    elif how == "refused as another":
        out = {"refused": "not this one", "worker": "nobody (tls://10.0.0.1:1)"}
    elif how == "huge":
        out["raw"]["program.1.out.9"] = bytes(cluster.RESULT_MOST_BYTES + 1)
    elif how == "pickled":
        out = {"count": Marker()}
    return out


cluster._counted_here = forged
'''


@pytest.mark.parametrize("forge, said", [
    ("half", re.escape("is dropped: its SWSURFACE instructions")),
    ("refused as another", re.escape("is dropped: not a count's result")),
    ("huge", rf"is dropped: it is [\d,]+ bytes, more than meshbench takes \({the_cluster.RESULT_MOST_BYTES:,}\)"),
    ("pickled", re.escape("is dropped: it is not plain data")),
])
def test_a_hostile_workers_result_is_dropped_with_a_line_saying_why(cluster, tmp_path, forge, said):
    preload = tmp_path / "hostile.py"
    preload.write_text(HOSTILE)
    marker = tmp_path / "marker"
    _, address = cluster.worker({"FORGE": forge, "MARKER": str(marker)}, preload=preload)
    done = count(tmp_path, "--impl", "classic", *cluster.args, "--out", str(tmp_path / "out"))
    assert done.returncode == 3, done.stderr
    assert re.search(re.escape(f"classic/dummy: the result of the worker w0 ({address}) ") + said, done.stderr), \
        done.stderr
    assert "could not count: no worker of the cluster matches the session" in done.stderr
    assert "nobody" not in done.stderr and "Traceback" not in done.stderr and not marker.exists()
    [result] = json.loads((tmp_path / "out" / "count.json").read_text())["results"]
    assert result["fault"] and result["modes"] == [] and "raw" not in result


# ------------------------------------------------------------ a worker's result, checked

@pytest.fixture(scope="module")
def honest(tmp_path_factory) -> tuple[the_cluster.CountTask, dict[str, Any]]:
    """A task and what a worker gives back for it: the worker's own code, run here under the fake valgrind."""
    scratch = tmp_path_factory.mktemp("honest")
    program = Program(FAKE, Path(os.devnull), LAYOUT.picture, LAYOUT.driver_rule)
    config = Config("classic", "dummy", pin=None, program=str(FAKE))
    path = os.environ["PATH"]
    os.environ["PATH"] = f"{fake_bin(scratch)}:{path}"
    try:
        [task] = the_cluster.tasks_of([config], program, Window(500, 999), counting_setup("portable", False), 120,
                                      "meshbench-stop-none")
        payload = the_cluster.count_task(task)
    finally:
        os.environ["PATH"] = path
    assert "raw" in payload, payload
    return task, payload


def recounted(change: Callable[[dict[str, Any]], Any]) -> Callable[[dict[str, Any]], dict[str, Any]]:
    """A forgery of the count's JSON text."""
    def forge(payload: dict[str, Any]) -> dict[str, Any]:
        result = json.loads(payload["count"])
        change(result)
        return {**payload, "count": json.dumps(result)}
    return forge


def each_mode(change: Callable[[dict[str, Any]], Any]) -> Callable[[dict[str, Any]], dict[str, Any]]:
    return recounted(lambda result: [change(m) for m in result["modes"]])


FORGED = {
    "half counts": (each_mode(lambda m: m.update(instructions=m["instructions"] / 2)), "is not what its raw files say"),
    "half the modes": (recounted(lambda r: r.update(modes=r["modes"][:2])), "not the modes asked for"),
    "half the frames": (each_mode(lambda m: m.update(frames=250)), "do not count the window's 500 frames"),
    "NaN counts": (each_mode(lambda m: m.update(instructions=math.nan)), "NaN is not a count"),
    "infinite counts": (each_mode(lambda m: m.update(instructions=math.inf)), "Infinity is not a count"),
    "no work": (each_mode(lambda m: m.update(instructions=0)), "'instructions' should be a finite number above 0"),
    "a wrong SHA-256": (recounted(lambda r: r.update(binary_sha256="0" * 64)), "not the one sent"),
    "a raw file outside its folder": (lambda p: {**p, "raw": {"../../tmp/x": b""}}, "not as callgrind's files are"),
    "too many raw files": (lambda p: {**p, "raw": {**p["raw"], **{f"xserver.1.out.{k}": b"" for k in range(70)}}},
                           "more than a count makes"),
    "raw files of two programs": (lambda p: {**p, "raw": {**p["raw"], "program.1.out.1": b""}},
                                  "more than one program"),
    "a damaged raw file": (lambda p: {**p, "raw": {n: d[:len(d) // 2] for n, d in p["raw"].items()}},
                           "a raw file is damaged"),
    "a made-up worker name": (lambda p: {**p, "worker": "nobody (tls://10.0.0.1:1)"}, "not a count's result"),
    "a list": (lambda p: [p], "not a count's result (list)"),
    "a count that is not text": (lambda p: {**p, "count": json.loads(p["count"])}, "not a JSON text"),
    "JSON nested without end": (lambda p: {**p, "count": "[" * 100 + "]" * 100}, "not a JSON text"),
    "modes that are not a list": (recounted(lambda r: r.update(modes="all")), "'modes' should be"),
    "a figure that is text": (each_mode(lambda m: m.update(instructions="many")), "'instructions' should be"),
    "raw data that is not bytes": (lambda p: {**p, "raw": {n: "text" for n in p["raw"]}}, "not bytes"),
    "no raw files": (lambda p: {"count": p["count"]}, "gave no raw files"),
}


@pytest.mark.parametrize("case", FORGED)
def test_a_forged_result_is_refused_saying_why(honest, tmp_path, case):
    task, payload = honest
    forge, said = FORGED[case]
    with pytest.raises(the_cluster.Forged, match=re.escape(said)) as forged:
        the_cluster.checked(forge(payload), task, tmp_path)
    assert "\n" not in str(forged.value)


def test_a_sound_result_is_taken_as_the_sessions_own(honest, tmp_path):
    task, payload = honest
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    returned = the_cluster.checked(recounted(lambda r: r.update(raw="/etc"))(payload), task, scratch)
    assert [m["mode"] for m in returned.count["modes"]] == ["SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN",
                                                            "HWSURFACE-FULLSCREEN"]
    kept = the_cluster._kept(returned, task, task.config, tmp_path, "w0 (tls://127.0.0.1:1)")
    assert kept["raw"] == f"raw/{task.config.slug}" and kept["worker"] == "w0 (tls://127.0.0.1:1)"
    worker_settings = json.loads(payload["count"])["settings"]
    assert worker_settings != task.config.to_json(), "the worker counted its own copy of the program"
    assert (kept["config"], kept["settings"], kept["binary"]) == (task.config.name, task.config.to_json(), task.binary)
    assert sorted(p.name for p in (tmp_path / kept["raw"]).iterdir()) == sorted(payload["raw"])
    # A worker's refusal is one line of bounded length.
    refused = the_cluster.checked({"refused": "differs\n\x1b[31m" + "x" * 5000}, task, scratch).refused
    assert "\n" not in refused and "\x1b" not in refused and len(refused) <= the_cluster.SAID_MOST + 3


EVERY_FLAG = " ".join(the_cluster.PORTABLE_CPU_FLAGS) + " avx2"


@pytest.mark.parametrize("features, model, flags, said", [
    ("native", "CPU A", EVERY_FLAG, []),
    ("native", "CPU B", EVERY_FLAG, ["cpu: 'CPU B' here, 'CPU A' in the session"]),
    ("native", "CPU A", "sse4_1 ssse3", []),  # the session's very CPU: what it has is the session's
    ("portable", "CPU B", EVERY_FLAG, []),  # another CPU with the features the portable paths need
    ("portable", "CPU A", EVERY_FLAG.replace("sse4_2 ", ""),
     ["cpu features missing: ['sse4_2'] here, none in the session"]),
])
def test_a_worker_needs_the_sessions_cpu_for_a_native_count_and_only_its_features_for_a_portable_one(
        monkeypatch, features, model, flags, said):
    setup = counting_setup(features, False)

    def on(model: str, flags: str) -> dict[str, Any]:
        monkeypatch.setattr(the_cluster, "cpu_field", {"model name": model, "flags": flags}.__getitem__)
        return the_cluster.machine_setup(setup)
    session = on("CPU A", EVERY_FLAG)
    assert the_cluster.differences(on(model, flags), session) == said


def test_raw_files_beyond_the_bound_are_refused(honest, tmp_path, monkeypatch):
    task, payload = honest
    monkeypatch.setattr(the_cluster, "RAW_MOST_BYTES", sum(map(len, payload["raw"].values())) - 1)
    with pytest.raises(the_cluster.Forged, match="more than meshbench takes"):
        the_cluster.checked(payload, task, tmp_path)


NOBODYS_ATTEMPTS = '''
import os, socket, ssl, sys
import distributed
address, marker, certs = sys.argv[1:]
host, port = address.removeprefix("tls://").rsplit(":", 1)
mark = lambda: open(marker, "w").write(str(os.getuid()))
try:  # Dask's own client, over plain TCP, running code on the workers and the scheduler
    with distributed.Client(address.replace("tls://", "tcp://"), timeout=5) as c:
        c.run(mark)
        c.run_on_scheduler(mark)
except Exception as error:
    print("tcp refused:", type(error).__name__)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # TLS, taking any scheduler, showing no certificate
context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
try:
    with context.wrap_socket(socket.create_connection((host, int(port)), timeout=30)) as tls:
        tls.sendall(bytes(8))
        print("tls refused" if tls.recv(1) == b"" else "tls answered")
except (ssl.SSLError, ConnectionResetError):
    print("tls refused")
try:
    os.listdir(certs)
except PermissionError:
    print("certificates unreadable")
'''


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to start the cluster and act as nobody")
def test_another_local_user_runs_no_code_on_the_tests_cluster(cluster, tmp_path):
    cluster.worker()
    marker = tmp_path / "marker"
    done = subprocess.run([sys.executable, "-c", NOBODYS_ATTEMPTS, cluster.address, str(marker), str(cluster.certs)],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, cwd="/",
                          env={**os.environ, "HOME": "/tmp"}, preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
    assert done.stdout.splitlines() == ["tcp refused: OSError", "tls refused", "certificates unreadable"], \
        done.stdout + done.stderr
    assert not marker.exists()
