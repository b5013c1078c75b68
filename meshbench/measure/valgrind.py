"""Counting under valgrind's callgrind: one run per configuration, the program
and the X server it draws through counted over the same frames, several
configurations at once.

callgrind starts with instrumentation off; the frame recorder switches it on
after the window's first flip of each mode and off after its last, dumps the
counts of that mode, and does the same to the X server's callgrind through
vgdb while the program waits, so both count the same frames. The run ends
after the last mode's window."""
from __future__ import annotations

import platform
import re
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable

from ..errors import RunFault, Unavailable
from ..figures import recording
from ..figures.amounts import seconds_text
from ..figures.configs import Config
from ..figures.counting_setup import CACHE_GEOMETRY
from ..figures.counts import Dump, Window, mode_figures
from ..results import callgrind
from ..results.files import atomic_write, make_folder
from ..results.json_records import load_record
from .launch import Program, check_loaded, ended, killed_unless_done, scaffold, start, why_it_cannot_run
from .machine import file_sha256
from .progress import Progress
from .xservers import TITLES

def valgrind_version() -> str:
    if not shutil.which("valgrind"):
        raise Unavailable("valgrind is not installed: install the Debian package valgrind "
                               "(bash scripts/install-deps.sh bench)")
    done = subprocess.run(["valgrind", "--version"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done.stdout.strip() or "unknown"


def callgrind_prefix(out_pattern: Path, cache_sim: bool, controlled_by_vgdb: bool) -> tuple[str, ...]:
    """valgrind's callgrind as a count runs it: instrumentation off until the recorder's first window,
    one cache geometry whatever the host's, and addresses not randomised (setarch -R)."""
    return ("setarch", platform.machine(), "-R", "valgrind", "--tool=callgrind", "--instr-atstart=no",
            f"--callgrind-out-file={out_pattern}", f"--cache-sim={'yes' if cache_sim else 'no'}",
            *(CACHE_GEOMETRY if cache_sim else ()), "--collect-systime=yes",
            f"--vgdb={'yes' if controlled_by_vgdb else 'no'}", "-q")


def counted_so_far(scratch: Path, pid: int, env: dict[str, str], window: Window, program: str) -> dict[str, Any]:
    """An interrupted count's modes whose windows were done (the program's and its server's), and
    the fault that says which did not finish."""
    program_dumps = dumps(scratch, "program", pid)
    server_dumps = dumps(scratch, "xserver", int(env["MESHDEMO_COUNT_SERVER"])) if needs_server(env) else {}
    done = [n for n in sorted(program_dumps) if not needs_server(env) or n in server_dumps]
    return {"modes": [{"mode": recording.mode_name(n - 1), "first_frame": (n - 1) * recording.MODE_LENGTH,
                       **mode_figures(program_dumps[n], server_dumps.get(n), window.frames, program)} for n in done],
            "fault": f"interrupted: {', '.join(recording.mode_name(n - 1) for n in done) or 'no mode'} counted, "
                     "the others did not finish"}


def needs_server(env: dict[str, str]) -> bool:
    """Whether the count's totals hold an X server's work, counted beside the program's."""
    return "MESHDEMO_COUNT_SERVER" in env


def check_windows(record: dict[str, Any], program: dict[int, Dump], server: dict[int, Dump],
                  server_counted: bool, modes: tuple[int, ...] = (1, 2, 3, 4)) -> list[tuple[int, dict[str, Any]]]:
    """The counted modes the program opened, (number, its call), once every one of them
    has its window's count (the program's, and the X server's when it was counted)
    and the server was switched at every window; a count that lacks one is a fault,
    never a figure."""
    if record.get("count_server_failures"):
        raise RunFault("the X server's callgrind could not be switched through vgdb")
    calls = [m for m in record.get("modes", []) if m.get("ok")]
    counted = [(number, call) for number, call in enumerate(calls, 1) if number in modes]
    for number, _ in counted:
        if number not in program or (server_counted and number not in server):
            raise RunFault(f"no count of mode {number}'s window (was the recorder preloaded?)")
    return counted


def dumps(scratch: Path, stem: str, pid: int) -> dict[int, Dump]:
    """A process's dumps of its windows, by mode number (1 on)."""
    return callgrind.windows(sorted(scratch.glob(f"{stem}.{pid}.out.*")))


def modes_done(scratch: Path, stem: str) -> int:
    return len(list(scratch.glob(f"{stem}.*.out.*")))


def _progress_text(name: str, started: float, done: int, modes: int) -> str:
    elapsed = time.monotonic() - started
    text = f"{name} {done}/{modes} modes"
    if done:
        left = elapsed / done * (modes - done)
        text += f", about {seconds_text(left)} left"
    return text


class Stopped(KeyboardInterrupt):
    """The session was interrupted while this configuration was counted; `partial`:
    what it had counted, the modes whose windows were done."""

    def __init__(self, partial: dict[str, Any] | None = None):
        super().__init__()
        self.partial = partial


def count_config(config: Config, program: Program, window: Window, setup: dict[str, Any], folder: Path,
                 timeout: float,
                 show: Callable[[str], None] = lambda text: None,
                 stop: threading.Event | None = None) -> dict[str, Any]:
    """One counted run of a configuration: its figures, or the fault that stopped it.
    `show` gets its progress; `stop`, once set, ends the run, its X server and valgrind."""
    cache_sim = setup["cache_geometry"] is not None
    binary = program.of(config).binary
    result: dict[str, Any] = {"config": config.name, "settings": config.to_json(), "fault": None,
                              "binary": str(binary), "binary_sha256": "", "server": None, "modes": []}
    reason = why_it_cannot_run(config)
    if reason:
        return {**result, "fault": reason}
    result["binary_sha256"] = file_sha256(binary)
    started = time.monotonic()
    modes = len(window.counted_modes)
    counting = {**setup["environment"], "MESHDEMO_COUNT_WINDOW": f"{window.first}-{window.last}",
                "MESHDEMO_COUNT_MODES": ",".join(map(str, window.counted_modes))}
    with scaffold(config, program, window.run_frames(), "count", counting) as run:
        scratch, env = run.scratch, run.env
        try:
            kind = run.kind
            if kind and config.driver == "x11":
                server = run.start_server(config.driver, None, callgrind_prefix(scratch / "xserver.%p.out", cache_sim, True),
                                          kind, setup["environment"])
                env["MESHDEMO_COUNT_SERVER"] = str(server.counted_pid)
                result["server"] = f"counted ({TITLES[kind]}, started by meshbench)"
            elif kind:
                run.start_server(config.driver, None)
                result["server"] = "not counted: on the wayland driver the compositor (weston) presents"
            elif config.driver == "x11":
                result["server"] = f"not counted: the X server on DISPLAY={env.get('DISPLAY')} was not " \
                                   "started by meshbench"
            process = start([*callgrind_prefix(scratch / "program.%p.out", cache_sim, False), str(binary)], env,
                            scratch)
            try:
                with killed_unless_done(process):  # past --timeout, or interrupted: valgrind and the program go too
                    output, errors = _wait(process, timeout, lambda: show(_progress_text(
                        config.name, started, modes_done(scratch, "program"), modes)), stop)
            except Stopped:  # interrupted: the windows done stay
                raise Stopped({**result, **counted_so_far(scratch, process.pid, env, window, binary.name),
                               "seconds": time.monotonic() - started}) from None
            if process.returncode != 0:
                # valgrind's own notes ("--PID-- warning: ...") say nothing of why the run ended.
                said = [line for line in errors.strip().splitlines() if not re.match(r"--\d+-- ", line)]
                raise ended("the counted run", process.returncode, "\n".join(said) or output)
            recording.check_program_output(recording.parse_program_output(output), window.run_frames())
            record = load_record(run.record_path)
            recording.check_record(record, window.run_frames())
            check_loaded(config, record)
            run.stop_server()
            program_dumps = dumps(scratch, "program", process.pid)
            server_dumps = dumps(scratch, "xserver", int(env["MESHDEMO_COUNT_SERVER"])) \
                if "MESHDEMO_COUNT_SERVER" in env else {}
            for number, call in check_windows(record, program_dumps, server_dumps, needs_server(env),
                                              window.counted_modes):
                figures = mode_figures(program_dumps[number], server_dumps.get(number), window.frames, binary.name)
                name = recording.mode_name(number - 1)
                result["modes"].append({"mode": name, "first_frame": call["frame"],
                                        "granted": recording.granted_of(call), **figures})
            raw = folder / "raw" / config.slug
            make_folder(raw)
            for path in sorted(scratch.glob("*.out*")):
                atomic_write(raw / path.name, path.read_bytes())
            result["raw"] = str(raw.relative_to(folder))
        except subprocess.TimeoutExpired:
            result["fault"] = f"ran past --timeout {timeout:g} s under valgrind, killed"
        except (RunFault, callgrind.BadCallgrindFile) as fault:
            result["fault"] = str(fault)
    result["seconds"] = time.monotonic() - started
    return result


def _wait(process: subprocess.Popen[bytes], timeout: float, progress: Callable[[], None],
          stop: threading.Event | None) -> tuple[str, str]:
    """The program's output and errors, once it ends; the progress line meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        progress()
        if stop is not None and stop.is_set():
            raise Stopped()
        try:
            out, err = process.communicate(timeout=min(1.0, max(0.1, deadline - time.monotonic())))
            return out.decode(errors="replace"), err.decode(errors="replace")
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                raise


def count_all(configs: list[Config], program: Program, window: Window, setup: dict[str, Any], folder: Path,
              timeout: float, jobs: int, progress: Progress) -> list[dict[str, Any]]:
    """Every configuration counted, `jobs` at a time (a count does not depend on
    what runs beside it), in the order given; the progress is told of the results
    so far after each one, and its line shown every `progress.every` seconds. An
    interruption ends every run and raises KeyboardInterrupt once they are
    ended."""
    stop = threading.Event()
    lines: dict[str, str] = {}
    finished: dict[int, dict[str, Any]] = {}
    lock = threading.Lock()
    started = time.monotonic()

    def one(k: int, config: Config) -> None:
        if stop.is_set():
            return
        try:
            result = count_config(config, program, window, setup, folder, timeout,
                                  lambda text: lines.__setitem__(config.name, text), stop)
        except Stopped as stopped:
            if stopped.partial is None:
                raise
            result = stopped.partial
        with lock:
            lines.pop(config.name, None)
            finished[k] = result
            progress.note(f"{config.name}: " + (f"could not count: {result['fault']}" if result["fault"] else
                                                f"counted in {seconds_text(result['seconds'])}"))
            progress.done([finished[i] for i in sorted(finished)])

    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(one, k, c) for k, c in enumerate(configs)]
        try:
            shown = -progress.every
            while not all(f.done() for f in futures):
                if time.monotonic() - shown >= progress.every:
                    shown = time.monotonic()
                    with lock:
                        running = "; ".join(lines.values())
                    progress.show(f"count: {len(finished)}/{len(configs)} done, "
                         f"{seconds_text(time.monotonic() - started)}" + (f"; {running}" if running else "")
                         + " (times left are estimates from the modes counted so far)")
                time.sleep(0.2)
        except BaseException:
            stop.set()
            for f in futures:
                f.cancel()
            for f in futures:
                try:
                    f.result()
                except (Stopped, Exception):
                    pass
            raise
        for f in futures:
            f.result()
    return [finished[i] for i in sorted(finished)]
