"""Counts on a Dask cluster (Debian's python3-distributed): each configuration's
count is a task that a worker runs with the same code as a local count.

A task carries what a worker cannot be assumed to have, by content, each file
checked against its SHA-256 where it lands: the program, the frame recorder,
the picture, the driver rule, and a library build. Before it counts, the task
compares the worker with the machine the session started on (valgrind's
version, the libraries the count runs, what the setup needs of the CPU, the
environment variables that change what valgrind counts) and refuses to count
when they differ, saying what differs; the session then gives the count to
another worker, and never merges a count of a worker that differs. It brings
back the count, callgrind's raw files and the worker it ran on.

A worker lost in the middle of a count costs that count only: the scheduler
gives it to another worker (the task's processes die with the worker that
started them). Ctrl-C sets an event every running task watches, which ends
its valgrind, program and X server, and cancels the tasks not started."""
from __future__ import annotations

import dataclasses
import hashlib
import os
import socket
import stat
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ..errors import Unavailable
from ..figures.configs import Config
from ..figures.counting_setup import PORTABLE
from ..figures.counts import Window
from ..report.words import seconds_text
from ..results.files import atomic_write, make_folder
from .launch import SDL_SONAME, Program
from .machine import cpu_field, file_sha256, package_versions
from .valgrind import Stopped, count_config, valgrind_version

try:
    import distributed
except ImportError:  # pragma: no cover - python3-distributed is in the bench group
    distributed = None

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


def worker_name() -> str:
    try:
        return f"{socket.gethostname()} ({distributed.get_worker().address})"
    except ValueError:
        return socket.gethostname()


def count_task(task: CountTask) -> dict[str, Any]:
    """On a worker: the count of one configuration, its raw files and where it ran; or a refusal."""
    who = worker_name()
    differs = differences(machine_setup(task.setup), task.expected)
    if differs:
        return {"refused": "; ".join(differs), "worker": who}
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
            except Stopped as stopped:
                return {"stopped": True, "worker": who, "result": stopped.partial}
            raw = {path.name: path.read_bytes() for path in sorted((out / result["raw"]).iterdir())} \
                if result.get("raw") else {}
            return {"result": result, "raw": raw, "worker": who}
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


def connect(address: str) -> Any:
    if distributed is None:
        raise Unavailable("--cluster needs python3-distributed (Dask): bash scripts/install-deps.sh bench")
    try:
        return distributed.Client(address, timeout=CONNECT_SECONDS, set_as_default=False)
    except (OSError, TimeoutError) as error:
        raise Unavailable(f"--cluster {address}: no Dask scheduler answers there ({error})") from None


def count_all(address: str, configs: list[Config], program: Program, window: Window, setup: dict[str, Any],
              folder: Path, timeout: float, show: Callable[[str], None], note: Callable[[str], None],
              done: Callable[[list[dict[str, Any]]], None], every: float = 1.0) -> list[dict[str, Any]]:
    """Every configuration counted on the cluster's workers, as count_all counts them here; `done` gets
    the results so far as each arrives. An interruption ends every task and raises KeyboardInterrupt
    once the cluster runs none of them."""
    client = connect(address)
    session = uuid.uuid4().hex[:12]
    stop_name = f"meshbench-stop-{session}"
    stop = distributed.Event(stop_name, client=client)
    tasks = tasks_of(configs, program, window, setup, timeout, stop_name)
    finished: dict[int, dict[str, Any]] = {}
    refused: dict[int, set[str]] = {k: set() for k in range(len(tasks))}
    keys: dict[str, int] = {}
    started = time.monotonic()

    def submit(k: int) -> Any:
        """A task anywhere; after a refusal, on the workers that have not refused it (a worker that joins
        later is not among them: Dask takes workers to run on, not workers to avoid)."""
        allowed = [w for w in client.scheduler_info()["workers"] if w not in refused[k]] if refused[k] else None
        key = f"meshbench-count-{session}-{k}-{len(refused[k])}"
        keys[key] = k
        return client.submit(count_task, tasks[k], key=key, pure=False, workers=allowed,
                             allow_other_workers=False, retries=0)

    futures = {submit(k): k for k in range(len(tasks))}
    held: dict[str, str] = {}  # each running task's worker, to say when one was lost
    try:
        shown = looked = -every
        while futures:
            if time.monotonic() - looked >= 1.0:
                looked = time.monotonic()
                for lost, name in _moves(client, keys, configs, held):
                    note(f"{name}: the worker {lost} was lost; it is counted again on another")
            for future in [f for f in futures if f.done()]:
                k = futures.pop(future)
                ran_on = held.pop(future.key, None)  # a worker seen running it, gone since: it ran again
                if ran_on is not None and ran_on not in client.scheduler_info()["workers"]:
                    note(f"{configs[k].name}: the worker {ran_on} was lost; it is counted again on another")
                outcome = _outcome(future, tasks[k])
                if "refused" in outcome:
                    refused[k].add(outcome["worker"].rsplit("(", 1)[-1].rstrip(")"))
                    note(f"{configs[k].name}: refused by the worker {outcome['worker']}: {outcome['refused']}")
                    if any(w not in refused[k] for w in client.scheduler_info()["workers"]):
                        futures[submit(k)] = k
                        continue
                    outcome = {"result": _fault(tasks[k], "no worker of the cluster matches the session "
                                                          f"(the last said: {outcome['refused']})")}
                finished[k] = _kept(outcome, tasks[k], configs[k], folder)
                result = finished[k]
                note(f"{configs[k].name}: " + (f"could not count: {result['fault']}" if result["fault"] else
                                               f"counted in {seconds_text(result['seconds'])} on {result['worker']}"))
                done([finished[i] for i in sorted(finished)])
            if time.monotonic() - shown >= every:
                shown = time.monotonic()
                show(_progress(client, keys, configs, len(finished), started))
            time.sleep(0.2)
    except BaseException:
        _cancel(client, stop, list(futures))
        raise
    finally:
        client.close()
    return [finished[i] for i in sorted(finished)]


def _outcome(future: Any, task: CountTask) -> dict[str, Any]:
    try:
        return future.result()
    except distributed.KilledWorker:
        return {"result": _fault(task, "every worker it ran on was lost (as many times as the scheduler's "
                                       "allowed-failures); it was not counted")}
    except Exception as error:
        return {"result": _fault(task, f"the task failed on the cluster: {type(error).__name__}: {error}")}


def _fault(task: CountTask, why: str) -> dict[str, Any]:
    return {"config": task.config.name, "settings": task.config.to_json(), "fault": why, "binary": task.binary,
            "binary_sha256": "", "server": None, "modes": [], "seconds": 0.0}


def _kept(outcome: dict[str, Any], task: CountTask, config: Config, folder: Path) -> dict[str, Any]:
    """A task's count as this session's: named by the session's paths, its raw files in the folder."""
    result = dict(outcome["result"])
    result.update(config=config.name, settings=config.to_json(), worker=outcome.get("worker", ""))
    result["binary"] = task.binary
    raw = outcome.get("raw") or {}
    if raw:
        where = folder / "raw" / config.slug
        make_folder(where)
        for name, data in raw.items():
            atomic_write(where / Path(name).name, data)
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
