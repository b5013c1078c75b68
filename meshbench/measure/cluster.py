"""Counts on a Dask cluster (Debian's python3-distributed): each configuration's
count is a task that a worker runs with the same code as a local count.

The scheduler is reached over mutual TLS, this client showing a certificate of
the cluster's authority (a plain tcp:// one only when the user says so): a
Dask scheduler runs any code its clients send, on every worker.

A task carries what a worker cannot be assumed to have, by content, each file
checked against its SHA-256 where it lands: the program, the frame recorder,
the picture, the driver rule, and a library build. Before it counts, the task
compares the worker with the machine the session started on (valgrind's
version, the libraries the count runs, what the setup needs of the CPU, the
environment variables that change what valgrind counts) and refuses to count
when they differ, saying what differs; the session then gives the count to
another worker, and never merges a count of a worker that differs. It brings
back the count and callgrind's raw files as plain data, which the session
checks as it checks a count file read from disk, and against the raw files,
before it keeps anything; the worker is the one the scheduler says ran it.

A worker lost in the middle of a count costs that count only: the scheduler
gives it to another worker (the task's processes die with the worker that
started them). Ctrl-C sets an event every running task watches, which ends
its valgrind, program and X server, and cancels the tasks not started. A
scheduler lost ends the count, with what was counted kept."""
from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import logging
import math
import os
import re
import ssl
import stat
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterator

from ..errors import BadResults, Unavailable, Unreachable
from ..figures import recording
from ..figures.amounts import seconds_text
from ..figures.configs import Config
from ..figures.counting_setup import PORTABLE
from ..figures.counts import FIGURES, Window, mode_figures
from ..results import callgrind, count_files
from ..results.files import MOST_NESTING, atomic_write, check_at_least, make_folder, nesting
from .launch import SDL_SONAME, Program
from .machine import cpu_field, file_sha256, package_versions
from .progress import Progress
from .valgrind import Stopped, count_config, valgrind_version

try:
    import dask
    import distributed
    import distributed.security
except ImportError:  # pragma: no cover - python3-distributed is in the bench group
    dask = distributed = None  # type: ignore[assignment]  # None: not installed, which every use checks first

ENVIRONMENT = "MESHBENCH_CLUSTER"
CONNECT_SECONDS = 15  # a scheduler that has not answered by then is taken for none
# What a worker's environment may not change: variables valgrind, the loader or the libraries read.
COUNTED_ENVIRONMENT = ("VALGRIND_OPTS", "VALGRIND_LIB", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_BIND_NOW",
                       "GLIBC_TUNABLES", "GALLIUM_DRIVER", "LIBGL_ALWAYS_SOFTWARE", "SDL_RENDER_DRIVER",
                       "SDL_FRAMEBUFFER_ACCELERATION", "SDL_VIDEO_X11_XRANDR", "SDL_VIDEO_X11_VIDMODE")
# The x86-64 features the portable setup's code paths need (x86-64-v2, which llvmpipe's SSE 4.1 code and
# glibc's baseline routines assume); a native count needs the session's very CPU.
PORTABLE_CPU_FLAGS = ("sse4_1", "sse4_2", "ssse3", "popcnt", "cx16")
# The packages whose code a count executes or whose X server it counts.
COUNTED_PACKAGES = ("libc6", "libsdl1.2debian", "libsdl1.2-compat", "libsdl2-2.0-0", "libsdl-gfx1.2-5",
                    "libsdl-image1.2", "libx11-6", "libgl1-mesa-dri", "xvfb")


@dataclass(frozen=True)
class Carried:
    """A file a task takes to its worker: its content, digest and mode; or a path every machine has (a
    device, such as /dev/null for no recorder), carried as the path alone."""
    name: str
    data: bytes | None
    sha256: str
    path: str = ""

    @staticmethod
    def of(path: Path | None, name: str) -> "Carried | None":
        if path is None:
            return None
        if not stat.S_ISREG(os.stat(path).st_mode):
            return Carried(name, None, "", str(path))
        data = path.read_bytes()
        return Carried(name, data, hashlib.sha256(data).hexdigest())

    def land(self, folder: Path) -> Path:
        """The file on the worker, checked against the digest it left with."""
        if self.data is None:
            return Path(self.path)
        if hashlib.sha256(self.data).hexdigest() != self.sha256:
            raise ValueError(f"{self.name} arrived damaged (its SHA-256 differs from the session's)")
        path = folder / self.name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.data)
        path.chmod(0o755)
        if file_sha256(path) != self.sha256:
            raise ValueError(f"{self.name} was not written whole on the worker")
        return path


@dataclass(frozen=True)
class CountTask:
    config: Config
    window: Window
    setup: dict[str, Any]
    timeout: float
    expected: dict[str, Any]  # what the worker must have: the session machine's
    program: Carried
    recorder: Carried | None
    picture: Carried
    driver_rule: Carried | None
    library: Carried | None
    stop_event: str  # the name of the cluster-wide event Ctrl-C sets
    binary: str  # the program's path in the session, as its results name it


def machine_setup(setup: dict[str, Any]) -> dict[str, Any]:
    """What a count depends on of the machine it runs on, for a session's setup: what every worker must
    have as the session's machine has it."""
    out: dict[str, Any] = {"valgrind": valgrind_version(), "packages": package_versions(COUNTED_PACKAGES),
                           "environment": {k: os.environ.get(k) for k in COUNTED_ENVIRONMENT}}
    if setup["cpu_features"] == PORTABLE:
        flags = set(cpu_field("flags").split())
        out["cpu features missing"] = sorted(f for f in PORTABLE_CPU_FLAGS if f not in flags)
    else:
        out["cpu"] = cpu_field("model name") or "?"
    return out


def differences(found: dict[str, Any], expected: dict[str, Any]) -> list[str]:
    out = []
    for key, want in expected.items():
        have = found.get(key)
        if isinstance(want, dict):
            out += [f"{key} {k}: {_shown(have.get(k) if have else None)} here, {_shown(v)} in the session"
                    for k, v in want.items() if (have or {}).get(k) != v]
        elif have != want:
            out.append(f"{key}: {_shown(have)} here, {_shown(want)} in the session")
    return out


def _shown(value: Any) -> str:
    return "unset" if value is None else "none" if value == [] else repr(value)


def count_task(task: CountTask) -> dict[str, Any]:
    """On a worker: the count of one configuration and its raw files, or why it was not counted, as plain
    data (the count a JSON text): what the session takes back is data it checks, never objects to unpickle.
    It never raises: Dask would carry the exception back pickled, which the session does not read."""
    try:
        return _counted_here(task)
    except Exception as error:  # the session says why, in one line
        return {"count": json.dumps(_fault(task, f"the worker failed: {type(error).__name__}: {error}"))}


def _counted_here(task: CountTask) -> dict[str, Any]:
    differs = differences(machine_setup(task.setup), task.expected)
    if differs:
        return {"refused": "; ".join(differs)}
    stop = threading.Event()
    watching = threading.Thread(target=_watch, args=(task.stop_event, stop), daemon=True)
    watching.start()
    try:
        with tempfile.TemporaryDirectory(prefix="meshbench-task-") as scratch:
            here = Path(scratch)
            program = Program(task.program.land(here / "program"),
                              task.recorder.land(here / "recorder") if task.recorder else None,
                              task.picture.land(here / "picture"),
                              task.driver_rule.land(here / "driver-rule") if task.driver_rule else None)
            config = dataclasses.replace(task.config, program=str(program.binary))
            if task.library:
                config = dataclasses.replace(config, library=str(task.library.land(here / "library")))
            out = here / "out"
            make_folder(out)
            try:
                result = count_config(config, program, task.window, task.setup, out, task.timeout, stop=stop)
            except Stopped:
                return {"count": json.dumps(_fault(task, "interrupted"))}
            raw = {path.name: path.read_bytes() for path in sorted((out / result["raw"]).iterdir())} \
                if result.get("raw") else {}
            return {"count": json.dumps(result), "raw": raw}
    finally:
        stop.set()


def _watch(name: str, stop: threading.Event) -> None:
    """Sets `stop` once the session's cluster-wide event is set (or the task ends)."""
    try:
        event = distributed.Event(name)
        while not stop.is_set():
            if event.wait(timeout=0.5):
                stop.set()
    except Exception:  # the scheduler gone: the worker goes too, and its processes with it
        return


def tasks_of(configs: list[Config], program: Program, window: Window, setup: dict[str, Any], timeout: float,
             stop_event: str) -> list[CountTask]:
    expected = machine_setup(setup)
    picture = Carried.of(program.picture, "test.png")
    assert picture is not None
    recorder = Carried.of(program.recorder, program.recorder.name) if program.recorder else None
    rule = Carried.of(program.driver_rule, program.driver_rule.name) if program.driver_rule else None
    out = []
    for c in configs:
        binary = program.of(c).binary
        carried = Carried.of(binary, binary.name)
        assert carried is not None
        library = Carried.of(Path(c.library), SDL_SONAME) if c.library else None
        out.append(CountTask(c, window, setup, timeout, expected, carried, recorder, picture, rule, library,
                             stop_event, str(binary)))
    return out


# ------------------------------------------------------------ the scheduler, and how this client proves itself

@dataclass(frozen=True)
class Scheduler:
    """The scheduler to count on and the certificates this client shows it (tls://), or none (tcp://, which
    the user allowed with --insecure-cluster)."""
    address: str
    ca: str = ""  # the cluster's certificate authority
    cert: str = ""  # this client's certificate
    key: str = ""  # its private key ("": in the certificate's file)

    def security(self) -> Any:
        if not self.ca:
            return distributed.security.Security()
        return distributed.security.Security(tls_ca_file=self.ca, tls_client_cert=self.cert,
                                             tls_client_key=self.key or None, require_encryption=True)


# Dask's own settings of a client's certificates (its configuration files, or these variables).
DASK_CA, DASK_CERT, DASK_KEY = ("distributed.comm.tls.ca-file", "distributed.comm.tls.client.cert",
                                "distributed.comm.tls.client.key")
DASK_VARIABLES = {DASK_CA: "DASK_DISTRIBUTED__COMM__TLS__CA_FILE", DASK_CERT: "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT",
                  DASK_KEY: "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY"}
ADDRESS = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*)://(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):(?P<port>\d{1,5})")


def scheduler_of(address: str, ca: Path | None, cert: Path | None, key: Path | None, insecure: bool) -> Scheduler:
    """The scheduler --cluster names, refused in one line unless it is a tls:// one with this client's
    certificates (given, or in Dask's settings), or a tcp:// one the user said to take as it is."""
    if distributed is None:
        raise Unavailable("--cluster needs python3-distributed (Dask): bash scripts/install-deps.sh bench")
    found = ADDRESS.fullmatch(address)
    scheme = found.group("scheme") if found else address.split("://", 1)[0] if "://" in address else ""
    if scheme not in ("tls", "tcp"):
        raise Unavailable(f"--cluster {address}: give a tls://HOST:PORT scheduler (or tcp://HOST:PORT with "
                          f"--insecure-cluster); {scheme + ':// is' if scheme else 'an address without a scheme is'} "
                          "not one meshbench counts on")
    if not found or not 0 < int(found.group("port")) < 65536:
        raise Unavailable(f"--cluster {address}: not a scheduler's address (tls://HOST:PORT)")
    if scheme == "tcp":
        if not insecure:
            raise Unavailable(f"--cluster {address}: a tcp:// scheduler is unauthenticated: whoever reaches it runs "
                              "any code as this user and as the workers' users; give a tls:// one with certificates "
                              "(docs/cluster.md), or --insecure-cluster to take it as it is")
        return Scheduler(address)
    files = {"ca": (ca, DASK_CA, "--cluster-ca", "certificate authority"),
             "cert": (cert, DASK_CERT, "--cluster-cert", "client certificate"),
             "key": (key, DASK_KEY, "--cluster-key", "client key")}
    chosen = {name: str(given) if given else str(dask.config.get(setting, None) or "")
              for name, (given, setting, _, _) in files.items()}
    for name in ("ca", "cert"):
        if not chosen[name]:
            _, setting, flag, what = files[name]
            raise Unavailable(f"--cluster {address}: no {what} given: {flag} FILE, or {DASK_VARIABLES[setting]} "
                              "(docs/cluster.md says how to make them)")
    for name, path in chosen.items():
        if path and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise Unavailable(f"--cluster {address}: the {files[name][3]} {path}: no such file that this user can "
                              "read")
    try:
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=chosen["ca"])
        context.load_cert_chain(chosen["cert"], chosen["key"] or None)
    except (ssl.SSLError, ValueError) as error:
        raise Unavailable(f"--cluster {address}: the certificates cannot be used ({error})") from None
    return Scheduler(address, chosen["ca"], chosen["cert"], chosen["key"])


@contextlib.contextmanager
def client_of(where: Scheduler) -> Iterator[Any]:
    """A client of the scheduler that takes results as plain data only: nothing a worker sends is
    unpickled (Dask's own log lines, which would say so with a traceback, are kept quiet: the session
    says what it drops in its own words)."""
    for handler in logging.getLogger("distributed").handlers:  # where each of Dask's loggers writes; quiet for
        handler.setLevel(logging.CRITICAL + 1)  # the process's life, as Dask's thread logs after the client closes
    root = logging.getLogger()  # and where it logs through other modules' loggers, which Python would print
    if not any(isinstance(h, logging.NullHandler) for h in root.handlers):
        root.addHandler(logging.NullHandler())
    with dask.config.set({"distributed.scheduler.pickle": False}):
        try:
            client = distributed.Client(where.address, security=where.security(), timeout=CONNECT_SECONDS,
                                        set_as_default=False, deserializers=("msgpack",))
        except (OSError, TimeoutError, ValueError) as error:
            raise Unreachable(f"--cluster {where.address}: no Dask scheduler answers there"
                              f"{' over TLS to these certificates' if where.ca else ''} ({said(str(error))})") from None
        try:
            yield client
        finally:
            try:
                client.close(timeout=5)
            except Exception:  # a scheduler gone already: nothing left to close
                pass


def check(where: Scheduler) -> None:
    """A scheduler that does not answer, refused before anything is written."""
    with client_of(where):
        pass


class Lost(Exception):
    """The scheduler went away in the middle of the count."""


# ------------------------------------------------------------ what a worker gives back, checked

# What the session takes of a worker at most: more is no count (callgrind's raw files of four modes, the
# program's and the X server's, are a few megabytes).
RAW_MOST_FILES = 64
RAW_MOST_BYTES = 128 * 2**20
COUNT_MOST_CHARS = 4 * 2**20  # the count itself, as JSON text
RESULT_MOST_BYTES = RAW_MOST_BYTES + COUNT_MOST_CHARS + 2**20  # the whole result, as the scheduler records it
MOST_TRIES = 8  # workers a configuration is given to at most, after refusals and dropped results
SAID_MOST = 300  # characters of what a worker says (a refusal, a fault) that the session repeats
# callgrind's files as a count names them: the program's or its X server's, by process, a dump each window.
RAW_NAME = re.compile(r"(program|xserver)\.(\d{1,10})\.out(\.\d{1,4})?")


@dataclass(frozen=True)
class Returned:
    """A worker's result, checked: its count and callgrind's raw files, or why it would not count."""
    count: dict[str, Any] | None = None
    raw: dict[str, bytes] = field(default_factory=dict)
    refused: str = ""


class Forged(Exception):
    """A worker's result that is not what a count gives: dropped, and the message says why."""


def said(text: str) -> str:
    """What a worker says, as one line of bounded length."""
    line = "".join(c if c.isprintable() else " " for c in text)
    return line if len(line) <= SAID_MOST else line[:SAID_MOST] + "..."


def checked(payload: Any, task: CountTask, scratch: Path) -> Returned:
    """A worker's result, checked as a count.json read from disk is, and against what was asked: exactly the
    modes of the window, the program sent, and figures that are what its raw files say; raised as Forged when
    it is not. `scratch`: an empty folder to read the raw files in."""
    if not isinstance(payload, dict):
        raise Forged(f"not a count's result ({type(payload).__name__})")
    if set(payload) == {"refused"} and isinstance(payload["refused"], str):
        return Returned(refused=said(payload["refused"]) or "no reason given")
    if not {"count"} <= set(payload) <= {"count", "raw"}:
        raise Forged(f"not a count's result (keys {', '.join(map(repr, sorted(map(str, payload))))[:100]})")
    text, raw = payload["count"], payload.get("raw", {})
    if not isinstance(text, str) or len(text) > COUNT_MOST_CHARS or nesting(text) > MOST_NESTING:
        raise Forged("its count is not a JSON text of a count's size")
    try:
        result = json.loads(text, parse_constant=_no_constant)
        count_files.check_result(result, "its count")
        check_at_least(result.get("seconds", 0), "its count", "'seconds'", strictly=False)
    except (ValueError, BadResults) as error:
        raise Forged(said(str(error))) from None
    if result["fault"] is not None:
        return Returned({**result, "fault": said(result["fault"]), "modes": []})
    asked = [recording.mode_name(n - 1) for n in task.window.counted_modes]
    if [m["mode"] for m in result["modes"]] != asked:
        raise Forged(f"it counted the modes {', '.join(m['mode'] for m in result['modes']) or 'none'}, not the "
                     f"modes asked for ({', '.join(asked)})")
    if result.get("binary_sha256") != task.program.sha256:
        raise Forged(f"it counted a program of SHA-256 {said(str(result.get('binary_sha256')))[:64]!r}, not the "
                     f"one sent ({task.program.sha256[:16]}...)")
    if any(m.get("frames") != task.window.frames for m in result["modes"]):
        raise Forged(f"its modes do not count the window's {task.window.frames} frames")
    files = _raw_files(raw)
    for name, data in files.items():
        (scratch / name).write_bytes(data)
    try:
        program, server = callgrind.raw_windows(scratch)
        for number, m in zip(task.window.counted_modes, result["modes"]):
            if number not in program:
                raise Forged(f"its raw files hold no count of {m['mode']}")
            again = mode_figures(program[number], server.get(number), task.window.frames, task.program.name)
            differs = [f for f in FIGURES if (f in again) != (f in m) or
                       (f in m and not math.isclose(m[f], again[f], rel_tol=1e-9))]
            if differs:
                raise Forged(f"its {m['mode']} {differs[0]} ({m.get(differs[0])}) is not what its raw files say "
                             f"({again.get(differs[0])})")
    except callgrind.BadCallgrindFile as error:
        raise Forged(f"a raw file is damaged: {said(str(error))}") from None
    return Returned(result, files)


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a count")


def _raw_files(raw: Any) -> dict[str, bytes]:
    """callgrind's raw files as a worker gives them: a bounded number and size, named as a count names them,
    one process of each kind."""
    if not isinstance(raw, dict) or not raw:
        raise Forged("it gave no raw files")
    if len(raw) > RAW_MOST_FILES:
        raise Forged(f"it gave {len(raw)} raw files, more than a count makes ({RAW_MOST_FILES})")
    names = [n for n in raw if not (isinstance(n, str) and RAW_NAME.fullmatch(n))]
    if names:
        raise Forged(f"a raw file named {said(repr(names[0]))[:80]}, not as callgrind's files are")
    if any(not isinstance(d, bytes) for d in raw.values()):
        raise Forged("a raw file that is not bytes")
    size = sum(len(d) for d in raw.values())
    if size > RAW_MOST_BYTES:
        raise Forged(f"its raw files are {size:,} bytes, more than meshbench takes ({RAW_MOST_BYTES:,})")
    processes = {found.group(1, 2) for n in raw if (found := RAW_NAME.fullmatch(n))}  # every name matched above
    if len({kind for kind, _ in processes}) != len(processes):
        raise Forged("its raw files are of more than one program or X server")
    return dict(raw)


# ------------------------------------------------------------ the count, on the cluster

def count_all(where: Scheduler, configs: list[Config], program: Program, window: Window, setup: dict[str, Any],
              folder: Path, timeout: float, progress: Progress) -> list[dict[str, Any]]:
    """Every configuration counted on the cluster's workers, as count_all counts them here; the progress
    is told of the results so far as each arrives. An interruption ends every task and raises KeyboardInterrupt
    once the cluster runs none of them; a scheduler lost raises Unreachable, with `done` told of what was
    counted."""
    with client_of(where) as client:
        try:
            return _counted_on(client, configs, tasks_of(configs, program, window, setup, timeout,
                                                         f"meshbench-stop-{uuid.uuid4().hex[:12]}"),
                               folder, progress)
        except (Lost, OSError) as error:
            raise Unreachable(f"the Dask scheduler {where.address} was lost in the middle of the count"
                              f"{' (' + said(str(error)) + ')' if str(error) else ''}") from None


def _counted_on(client: Any, configs: list[Config], tasks: list[CountTask], folder: Path,
                progress: Progress) -> list[dict[str, Any]]:
    stop = distributed.Event(tasks[0].stop_event, client=client) if tasks else None
    session = tasks[0].stop_event.rsplit("-", 1)[-1] if tasks else ""
    finished: dict[int, dict[str, Any]] = {}
    tried: dict[int, list[str]] = {k: [] for k in range(len(tasks))}  # the workers each was given to, in vain
    keys: dict[str, int] = {}
    started = time.monotonic()

    def submit(k: int) -> Any:
        """A task anywhere; after a refusal, on the workers that have not refused it (a worker that joins
        later is not among them: Dask takes workers to run on, not workers to avoid)."""
        allowed = [w for w in _workers(client) if w not in tried[k]] if tried[k] else None
        key = f"meshbench-count-{session}-{k}-{len(tried[k])}"
        keys[key] = k
        return client.submit(count_task, tasks[k], key=key, pure=False, workers=allowed,
                             allow_other_workers=False, retries=0)

    futures = {submit(k): k for k in range(len(tasks))}
    held: dict[str, str] = {}  # each running task's worker, to say when one was lost
    try:
        shown = looked = -progress.every
        while futures:
            if client.status != "running":
                raise Lost()
            if time.monotonic() - looked >= 1.0:
                looked = time.monotonic()
                for lost, name in _moves(client, keys, configs, held):
                    progress.note(f"{name}: the worker {lost} was lost; it is counted again on another")
            for future in [f for f in futures if f.done()]:
                k = futures.pop(future)
                ran_on = held.pop(future.key, None)  # a worker seen running it, gone since: it ran again
                if ran_on is not None and ran_on not in _workers(client):
                    progress.note(f"{configs[k].name}: the worker {ran_on} was lost; it is counted again on another")
                worker, returned = _returned(client, future, tasks[k])
                if returned.refused:
                    tried[k].append(worker)
                    progress.note(f"{configs[k].name}: {returned.refused}")
                    if len(tried[k]) < MOST_TRIES and any(w not in tried[k] for w in _workers(client)):
                        futures[submit(k)] = k
                        continue
                    returned = Returned(_fault(tasks[k], "no worker of the cluster matches the session (the "
                                                         f"last: {returned.refused})"))
                finished[k] = _kept(returned, tasks[k], configs[k], folder, _named(client, worker))
                result = finished[k]
                progress.note(f"{configs[k].name}: " + (
                    f"could not count: {result['fault']}" if result["fault"] else
                    f"counted in {seconds_text(result['seconds'])} on {result['worker']}"))
                progress.done([finished[i] for i in sorted(finished)])
            if time.monotonic() - shown >= progress.every:
                shown = time.monotonic()
                progress.show(_progress(client, keys, configs, len(finished), started))
            time.sleep(0.2)
    except (Lost, OSError):  # nothing left to cancel: the scheduler is gone, and its tasks with it
        raise
    except BaseException:
        _cancel(client, stop, list(futures))
        raise
    return [finished[i] for i in sorted(finished)]


def _workers(client: Any) -> list[str]:
    """The addresses of the cluster's workers, as the scheduler has them."""
    info = client.scheduler_info()
    if "workers" not in info:
        raise Lost()
    return list(info["workers"])


def _named(client: Any, address: str) -> str:
    """A worker as the scheduler knows it: its name, where it has one of its own, and its address."""
    if not address:
        return "an unknown worker"
    name = client.scheduler_info().get("workers", {}).get(address, {}).get("name")
    return f"{said(name)[:80]} ({address})" if isinstance(name, str) and name and name != address else address


def _returned(client: Any, future: Any, task: CountTask) -> tuple[str, Returned]:
    """The worker that ran a finished task, as the scheduler records it, and its result checked; a result
    that cannot be taken is a refusal that names that worker, so that the task goes to another one."""
    if future.status == "cancelled":  # the session cancels none: the scheduler forgot it, or is gone
        raise Lost("it forgot the session's tasks")
    if future.status == "error":  # its reason comes pickled, from a worker: not read
        return "", Returned(_fault(task, "the cluster gave it up: the workers it ran on were lost (as many "
                                         "times as the scheduler's allowed-failures), or failed it"))
    holders = client.who_has([future]).get(future.key) or ()
    worker = sorted(holders)[0] if holders else ""
    who = _named(client, worker)
    size = client.nbytes(keys=[future.key], summary=False).get(future.key, 0)
    if size > RESULT_MOST_BYTES:  # not fetched at all
        return worker, Returned(refused=f"the result of the worker {who} is dropped: it is {size:,} bytes, more "
                                        f"than meshbench takes ({RESULT_MOST_BYTES:,})")
    try:
        payload = future.result(timeout=CONNECT_SECONDS * 4)
    except (TypeError, ValueError) as error:  # not plain data: Dask refuses to unpickle it here
        return worker, Returned(refused=f"the result of the worker {who} is dropped: it is not plain data "
                                        f"({said(str(error))[:120]})")
    except (TimeoutError, distributed.CancelledError, OSError) as error:
        raise Lost(f"the result could not be fetched: {type(error).__name__}") from None
    with tempfile.TemporaryDirectory(prefix="meshbench-result-") as scratch:
        try:
            returned = checked(payload, task, Path(scratch))
        except Forged as forged:
            return worker, Returned(refused=f"the result of the worker {who} is dropped: {forged}")
        except Exception as error:  # data no count holds, which the checks above did not foresee
            return worker, Returned(refused=f"the result of the worker {who} is dropped: it cannot be read "
                                            f"({type(error).__name__}: {said(str(error))[:120]})")
    if returned.refused:
        return worker, Returned(refused=f"refused by the worker {who}: {returned.refused}")
    return worker, returned


def _fault(task: CountTask, why: str) -> dict[str, Any]:
    return {"config": task.config.name, "settings": task.config.to_json(), "fault": why, "binary": task.binary,
            "binary_sha256": "", "server": None, "modes": [], "seconds": 0.0}


def _kept(returned: Returned, task: CountTask, config: Config, folder: Path, worker: str) -> dict[str, Any]:
    """A task's count as this session's: named by the session's paths and the worker the scheduler says
    ran it, its raw files in the folder."""
    result = dict(returned.count or {})
    result.update(config=config.name, settings=config.to_json(), worker=worker, binary=task.binary)
    result.pop("raw", None)
    if returned.raw:
        where = folder / "raw" / config.slug
        make_folder(where)
        for name, data in returned.raw.items():
            atomic_write(where / name, data)
        result["raw"] = str(where.relative_to(folder))
    return result


def _moves(client: Any, keys: dict[str, int], configs: list[Config], held: dict[str, str]) -> list[tuple[str, str]]:
    """The tasks whose worker left the cluster since the last look: (that worker, the configuration)."""
    try:
        processing = client.processing()
        alive = set(client.scheduler_info()["workers"])
    except Exception:
        return []
    out = []
    for key, worker in list(held.items()):
        if worker not in alive:
            out.append((worker, configs[keys[key]].name))
            del held[key]
    for worker, running in processing.items():
        for key in running:
            if key in keys:
                held[key] = worker
    return out


def _progress(client: Any, keys: dict[str, int], configs: list[Config], done: int, started: float) -> str:
    try:
        processing = client.processing()
    except Exception:
        processing = {}
    counting = [f"{worker.split('://')[-1]}: {configs[keys[key]].name}" for worker, held in sorted(processing.items())
                for key in held if key in keys]
    workers = len(processing)
    return (f"count: {done}/{len(configs)} done on {workers} worker{'s' * (workers != 1)}, "
            f"{seconds_text(time.monotonic() - started)}" + (f"; {'; '.join(counting)}" if counting else ""))


def _cancel(client: Any, stop: Any, futures: list[Any]) -> None:
    """Every task of the session ended: running ones by the event they watch, the others cancelled."""
    try:
        stop.set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(f.done() for f in futures):
            time.sleep(0.2)
        client.cancel(futures, force=True)
    except Exception:
        pass
