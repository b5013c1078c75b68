"""The servers a run can draw on: Xvfb, Xorg with its dummy video driver, and
Xwayland under a Wayland compositor, whose Wayland socket the wayland driver
draws on.

Each run gets a fresh server of its own, on a display it picks itself
(-displayfd; the compositor picks its X display and says it in its log),
ended when the run ends, however it ends.

The compositor is weston on its x11 backend, inside an Xvfb of its own: no
screen is needed, and unlike weston's headless backend it offers a seat (the
Xvfb's keyboard and pointer), without which SDL2 2.26's Wayland backend
crashes at video init. weston starts Xwayland when the first X client
connects; meshbench connects once before the run, so that the run's first
mode does not pay for it, and starts it through a wrapper so that a count
counts Xwayland as it counts Xvfb.
"""
from __future__ import annotations

import ctypes
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from ..errors import RunFault
from ..figures.configs import SERVER_KINDS, WAYLAND, XORG, XSERVERS, XVFB, XWAYLAND
from .pinning import pinned

# The project's Xorg configuration: the dummy video driver, 1024 x 768 at 24
# bits, with 800 x 600 among its modes, and no input devices.
XORG_CONFIG = Path(__file__).resolve().parents[1] / "xorg-dummy.conf"

DUMMY_DRIVER = Path("/usr/lib/xorg/modules/drivers/dummy_drv.so")

PACKAGES = {kind: k.packages for kind, k in SERVER_KINDS.items()}
TITLES = {kind: k.title for kind, k in SERVER_KINDS.items()}

COMPOSITOR_WIDTH, COMPOSITOR_HEIGHT = 1024, 768
COMPOSITOR_START_SECONDS = 30
XWAYLAND_START_SECONDS = 180  # under valgrind it takes a while
XSERVER_START_SECONDS = 180  # Xvfb or Xorg, to say its display number (under valgrind too)


def why_missing(kind: str) -> str | None:
    """Why this machine cannot start the server, naming what to install; None if it can."""
    return KINDS[kind].why_missing()


def servers_used(configs: list[Any], display: str | None, versions: dict[str, str]) -> dict[str, dict[str, Any]]:
    """The X servers a session's x11 configurations draw on, by kind, with their
    packages' versions (from the machine's record): the ones it starts, and the
    one on DISPLAY when a configuration uses that."""
    used: dict[str, dict[str, Any]] = {}
    for config in configs:
        if config.driver not in ("x11", WAYLAND):
            continue
        kind = XWAYLAND if config.driver == WAYLAND else config.xserver or (XVFB if not display else "display")
        if kind in used:
            continue
        if kind in XSERVERS:
            used[kind] = {"name": TITLES[kind],
                          "packages": {p: versions.get(p, "not installed") for p in PACKAGES[kind]}}
        else:
            used[kind] = {"name": f"the X server on DISPLAY {display}"}
    return used


def command(kind: str, display_fd: int, log: Path | None) -> list[str]:
    """The command line of a server that says its display on display_fd (Xvfb, Xorg)."""
    starter = KINDS[kind]
    if not isinstance(starter, Xvfb):
        raise RunFault(f"{TITLES[kind]} has no command line of its own")
    return starter.command(display_fd, log)


class XServer:
    """A fresh server on a display it chooses itself, stopped when the run ends,
    however it ends: an interruption while it starts or stops ends it too.
    `prefix` runs the X server behind it (perf, valgrind); `counted_pid` is
    the process that prefix runs in; `env`, added to the server's
    environment (a count's setup, so that the server counts as the program does).
    How it starts, says why it failed and stops is its kind's (KINDS).
    `held` is told of the server before it starts, so that whoever stops it has it
    even when an interruption comes between its start and the caller's next line."""

    def __init__(self, cpu: int | None, prefix: tuple[str, ...] = (), kind: str = XVFB,
                 env: dict[str, str] | None = None, held: Callable[[XServer], None] | None = None):
        self.kind = kind
        self.how = KINDS[kind]
        self.env = {**os.environ, **(env or {})}
        self.log = tempfile.TemporaryFile()
        self.process: subprocess.Popen[bytes] | None = None
        self.base: XServer | None = None  # a server this one runs on (the compositor's Xvfb)
        self.runtime: Path | None = None  # a private folder of the kind's, removed at the end
        self.server_log: Path | None = None  # the server's own log file
        self.wayland_display = ""
        self.display = ""
        self.counted_pid = 0
        if held is not None:
            held(self)
        try:
            self.how.start(self, cpu, prefix)
        except BaseException:
            self.stop()
            raise

    def environment(self, driver: str) -> dict[str, str | None]:
        """What a run's environment gets to draw on this server (None: removed)."""
        if driver == WAYLAND:
            return {"WAYLAND_DISPLAY": self.wayland_display, "XDG_RUNTIME_DIR": str(self.runtime), "DISPLAY": None}
        return {"DISPLAY": self.display}

    def printed(self) -> list[str]:
        """The non-empty lines the server printed."""
        self.log.seek(0)
        return [line.strip() for line in self.log.read().decode(errors="replace").splitlines() if line.strip()]

    def _said(self) -> list[str]:
        return self.how.said(self)

    def stop(self) -> None:
        try:
            if self.process is not None and self.process.poll() is None:
                signal_group(self.process.pid, signal.SIGTERM)
                self.process.wait(5)
        except subprocess.TimeoutExpired:
            assert self.process is not None
            kill_group(self.process.pid)
            self.process.wait()
        except BaseException:  # interrupted while waiting: no server outlives its run
            assert self.process is not None
            kill_group(self.process.pid)
            self.process.wait()
            raise
        finally:
            self.log.close()
            self.how.clean_up(self)
            if self.runtime is not None:
                shutil.rmtree(self.runtime, ignore_errors=True)


class Kind:
    """One kind of X server: whether this machine can start it, how it starts,
    why it failed in its own words, and what is left to clean after it stops."""
    name = ""

    def why_missing(self) -> str | None:
        table = SERVER_KINDS[self.name]
        missing = [program for program in table.programs if shutil.which(program) is None]
        if missing:
            return f"no {' or '.join(missing)} to start (install {' and '.join(table.packages)})"
        return self.lacks()

    def lacks(self) -> str | None:
        """What else it needs beyond its programs, if it lacks it."""
        return None

    def start(self, server: XServer, cpu: int | None, prefix: tuple[str, ...]) -> None:
        raise NotImplementedError

    def said(self, server: XServer) -> list[str]:
        """What the server said on failing: its last line."""
        return server.printed()[-1:]

    def clean_up(self, server: XServer) -> None:
        """What the server leaves behind once its process ended."""


class Xvfb(Kind):
    """A server that picks its display and says it on a descriptor once it accepts clients."""
    name = XVFB

    def command(self, display_fd: int, log: Path | None) -> list[str]:
        # -noreset: a server that resets after each client refuses some of the next connections.
        return ["Xvfb", "-displayfd", str(display_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"]

    def start(self, server: XServer, cpu: int | None, prefix: tuple[str, ...]) -> None:
        read_end, write_end = os.pipe()
        try:
            server.process = start_group([*prefix, *self.command(write_end, server.server_log)],
                                         None if cpu is None else (cpu,), pass_fds=(write_end,), stdout=server.log,
                                         stderr=server.log, stdin=subprocess.DEVNULL, env=server.env)
        except BaseException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        number = display_number(read_end, XSERVER_START_SECONDS)  # once it accepts clients
        if number is None or not number.strip():
            said = server._said()
            late = "" if number is not None else f" within {XSERVER_START_SECONDS:g} s"
            raise RunFault(f"{TITLES[self.name]} did not start{late}" + (f": {said[-1]}" if said else ""))
        server.display = f":{number.decode().strip()}"
        server.counted_pid = server.process.pid


class Xorg(Xvfb):
    """Xorg on its dummy video driver: started as Xvfb is, with a log file of its own."""
    name = XORG

    def lacks(self) -> str | None:
        install = f"install {' and '.join(PACKAGES[self.name])}"
        if not DUMMY_DRIVER.exists():
            return f"Xorg has no dummy video driver ({install})"
        if not XORG_CONFIG.exists():
            return f"no Xorg configuration at {XORG_CONFIG}"
        return None

    def command(self, display_fd: int, log: Path | None) -> list[str]:
        # Xorg writes a log of its own and, with these, takes no console to switch.
        return ["Xorg", "-displayfd", str(display_fd), "-config", str(XORG_CONFIG), "-logfile", str(log),
                "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"]

    def start(self, server: XServer, cpu: int | None, prefix: tuple[str, ...]) -> None:
        # Named on the server in the same breath as it is made: an interruption between the two
        # would leave the log behind, with nobody to remove it.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        try:
            handle, log_name = tempfile.mkstemp(prefix="meshbench-xorg-", suffix=".log")
            os.close(handle)
            server.server_log = Path(log_name)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        super().start(server, cpu, prefix)

    def said(self, server: XServer) -> list[str]:
        """The reason its log gives after "Fatal server error", and its first error."""
        try:
            logged = server.server_log.read_text(errors="replace").splitlines() if server.server_log else []
        except OSError:
            logged = []
        clean = [re.sub(r"^\[[ 0-9.]+\] ", "", line).replace("(EE)", "").strip() for line in logged]
        fatal = next((k for k, line in enumerate(clean) if line.startswith("Fatal server error")), None)
        reason = next((line for line in clean[fatal + 1:] if line), "") if fatal is not None else ""
        first = next((c for raw, c in zip(logged, clean) if "(EE)" in raw and "(EE) error," not in raw and c), "")
        said = "; ".join(p for p in (reason, f"first error: {first}" if first and first != reason else "") if p)
        return [said] if said else server.printed()[-1:]

    def clean_up(self, server: XServer) -> None:
        if server.server_log is not None:  # Xorg keeps the log before as .old
            for log in (server.server_log, server.server_log.with_name(server.server_log.name + ".old")):
                log.unlink(missing_ok=True)


class Xwayland(Kind):
    """Xwayland under weston on its x11 backend, inside an Xvfb of its own."""
    name = XWAYLAND

    def start(self, server: XServer, cpu: int | None, prefix: tuple[str, ...]) -> None:
        server.wayland_display = "wayland-meshbench"
        # Mode 0700, as XDG_RUNTIME_DIR must be; where a socket's path fits (108 bytes at most).
        base = tempfile.gettempdir()
        if len(f"{base}/meshbench-wayland-12345678/{server.wayland_display}.lock") > 100:
            base = "/tmp"
        runtime = server.runtime = Path(tempfile.mkdtemp(prefix="meshbench-wayland-", dir=base))
        server.base = XServer(cpu)
        wrapper = runtime / "xwayland"
        wrapper.write_text(f"#!/bin/sh\nexec {shlex.join([*prefix, shutil.which('Xwayland') or 'Xwayland'])} "
                           '"$@"\n')
        wrapper.chmod(0o755)
        config = runtime / "weston.ini"
        config.write_text(f"[xwayland]\npath={wrapper}\n")
        env = {k: v for k, v in server.env.items() if k != "WAYLAND_DISPLAY"}
        env.update(XDG_RUNTIME_DIR=str(runtime), DISPLAY=server.base.display)
        server.process = start_group(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--shell=kiosk-shell.so", "--xwayland",
             f"--socket={server.wayland_display}", f"--config={config}", f"--log={runtime / 'weston.log'}",
             f"--width={COMPOSITOR_WIDTH}", f"--height={COMPOSITOR_HEIGHT}"],
            None if cpu is None else (cpu,), env=env, stdout=server.log, stderr=server.log,
            stdin=subprocess.DEVNULL)
        number = self._compositor_display(server)
        server.display = f":{number}"
        server.counted_pid = self._first_client(server, number)

    def _compositor_display(self, server: XServer) -> str:
        """The X display weston listens on for Xwayland, once its log says it."""
        deadline = time.monotonic() + COMPOSITOR_START_SECONDS
        assert server.runtime is not None and server.process is not None
        while time.monotonic() < deadline and server.process.poll() is None:
            try:
                found = re.search(r"xserver listening on display :(\d+)",
                                  (server.runtime / "weston.log").read_text())
            except OSError:
                found = None
            if found:
                return found.group(1)
            time.sleep(0.05)
        said = server._said()
        raise RunFault("weston did not start" + (f": {said[-1]}" if said else ""))

    def _first_client(self, server: XServer, number: str) -> int:
        """Connects once, so that weston starts Xwayland now; the Xwayland process, once it answers."""
        deadline = time.monotonic() + XWAYLAND_START_SECONDS
        assert server.process is not None
        while time.monotonic() < deadline and server.process.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as x:
                    x.settimeout(max(1.0, deadline - time.monotonic()))
                    x.connect(f"/tmp/.X11-unix/X{number}")
                    # The connection setup: little-endian, protocol 11.0, no authorisation.
                    x.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
                    if x.recv(1):
                        return next(pid for pid in children(server.process.pid))
            except (OSError, StopIteration):
                time.sleep(0.1)
        said = server._said()
        raise RunFault("Xwayland did not start under weston" + (f": {said[-1]}" if said else ""))

    def said(self, server: XServer) -> list[str]:
        """weston's log: its last line."""
        try:
            assert server.runtime is not None
            logged = [line for line in (server.runtime / "weston.log").read_text(errors="replace").splitlines()
                      if line.strip()]
        except OSError:
            logged = []
        return [re.sub(r"^\[[0-9:.]+\] ", "", line) for line in logged[-1:]] or server.printed()[-1:]

    def clean_up(self, server: XServer) -> None:
        # Xwayland, if it outlived weston; then the compositor's Xvfb.
        if server.process is not None:
            kill_group(server.process.pid)
        if server.base is not None:
            server.base.stop()


# Every kind the configurations can name, and how it runs: a kind in SERVER_KINDS
# without its class here would have no way to start, so the module refuses to load.
KINDS: dict[str, Kind] = {kind.name: kind for kind in (Xvfb(), Xorg(), Xwayland())}
if set(KINDS) != set(SERVER_KINDS):
    raise ImportError(f"X server kinds without a class in measure/xservers.py, or a class without its entry in "
                      f"figures/configs.py: {sorted(set(KINDS) ^ set(SERVER_KINDS))}")
# The kinds a plain command line starts (scripts/with-xserver.sh runs them itself).
COMMAND_LINE_KINDS = tuple(name for name, kind in KINDS.items() if isinstance(kind, Xvfb))


def children(pid: int) -> list[int]:
    """The processes whose parent is pid."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(stat.parent.name))
        except (OSError, IndexError, ValueError):
            continue
    return found


ENDING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def display_number(fd: int, seconds: float) -> bytes | None:
    """The line an X server writes on -displayfd once it accepts clients: b"" when it ended
    without one, None when none came within `seconds`. The descriptor is closed."""
    deadline = time.monotonic() + seconds
    line = b""
    try:
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 64)
            if not chunk:
                return line
            line += chunk
        return line
    finally:
        os.close(fd)


def start_group(command: list[str], cpus: tuple[int, ...] | None = None, **popen: Any) -> subprocess.Popen[bytes]:
    """A process in a group of its own that an interruption never leaves behind: the
    signals that end a session wait while it is started (a signal inside Popen would
    lose the child it just forked), and one that came meanwhile ends it with us."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    pin = pinned(cpus)

    parent = os.getpid()

    def in_the_child() -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        # Killed with meshbench, even by SIGKILL, which leaves no moment to end the group.
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(1)  # meshbench died before the line above
        if pin:
            pin()
    try:
        process = subprocess.Popen(command, preexec_fn=in_the_child, start_new_session=True, **popen)
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)  # runs the handler of a signal that waited
    except BaseException:
        kill_group(process.pid)
        process.wait()
        raise
    return process


def signal_group(pid: int, number: int) -> None:
    try:
        os.killpg(pid, number)
    except ProcessLookupError:  # already gone
        pass


def kill_group(pid: int) -> None:
    signal_group(pid, signal.SIGKILL)

if __name__ == "__main__":  # scripts/with-xserver.sh: its kinds, a server's name and what it lacks, or its command
    if sys.argv[1] == "--kinds":
        print("|".join(COMMAND_LINE_KINDS))
    elif sys.argv[1] == "--about":
        print(f"{command(sys.argv[2], 3, Path('log'))[0]}\n{why_missing(sys.argv[2]) or ''}")
    else:
        kind, display_fd, log = sys.argv[1:4]
        print("\n".join(command(kind, int(display_fd), Path(log))))
