"""Starting the program: its environment, the SDL implementation and driver of a
configuration, the frame recorder preloaded, and the one scaffold of every run
under any prefix (nothing for a timed run, perf for a profile, valgrind for a
count): its scratch folder, its X server, the process started, killed with its
group however the run ends, and the words for how it ended."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import IO, Any, Iterator, Sequence

from ..errors import RunFault
from ..figures.configs import CLASSIC_KIND, WAYLAND, XVFB, XWAYLAND, Config
from ..layout import LAYOUT
from .xservers import XServer, kill_group, start_group, why_missing

SDL_SONAME = "libSDL-1.2.so.0"  # the name the program's loader looks for


@dataclass
class Program:
    binary: Path
    recorder: Path | None
    picture: Path  # the demo's test.png
    driver_rule: Path | None = None  # the launcher's video-driver: where an x11 run draws

    @staticmethod
    def recorded(paths: dict[str, str | None]) -> "Program":
        """The program and its companions a session started with, as its meta.json names them (an
        older meshbench wrote a missing path as "None")."""
        found = {key: None if paths[key] in (None, "None") else Path(str(paths[key]))
                 for key in ("binary", "recorder", "picture", "driver_rule")}
        assert found["binary"] is not None and found["picture"] is not None, "checked when meta.json is read"
        return Program(found["binary"], found["recorder"], found["picture"], found["driver_rule"])

    def of(self, config: Config) -> "Program":
        """The program a configuration runs: its own --program, or this one's binary."""
        return replace(self, binary=Path(config.program)) if config.program else self

    def check(self) -> str | None:
        get = "build it: bash scripts/build.sh" if LAYOUT.source_tree else "reinstall the meshdemo package"
        if not self.binary.exists():
            return f"no program at {self.binary} ({get if self.binary == LAYOUT.program else 'check --program'})"
        if self.driver_rule is not None and not self.driver_rule.exists():
            return f"no video-driver rule at {self.driver_rule} ({get})"
        if self.recorder is not None and not self.recorder.exists():
            return f"no frame recorder at {self.recorder} ({get})"
        return None


def environment(config: Config, program: Program, record_path: Path, frames: int | None) -> dict[str, str]:
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = config.driver
    old = env.get("LD_LIBRARY_PATH")
    if config.library:  # a build, found as libSDL-1.2.so.0 in a folder of the run's own, whatever its file is called
        folder = record_path.parent / "sdl-library"
        folder.mkdir(exist_ok=True)
        if not (folder / SDL_SONAME).is_symlink():
            os.symlink(config.library, folder / SDL_SONAME)
        env["LD_LIBRARY_PATH"] = str(folder) + (f":{old}" if old else "")
    elif config.impl == "compat":
        env["LD_LIBRARY_PATH"] = str(compat_library_dir()) + (f":{old}" if old else "")
    if program.recorder is not None and config.recorder:
        # LD_PRELOAD splits on spaces and colons: hand it a path without either.
        env["LD_PRELOAD"] = _preload_path(program.recorder, record_path.parent)
        env["MESHDEMO_RECORD"] = str(record_path)
        if frames is not None:
            env["MESHDEMO_RECORD_FRAMES"] = str(frames)
    env.update(dict(config.env))
    return env


def _preload_path(library: Path, scratch: Path) -> str:
    """The library's path, or a link to it in the run's scratch folder, which goes
    with the run, when the path has a space or a colon, which LD_PRELOAD splits on."""
    text = str(library.resolve())
    if " " not in text and ":" not in text:
        return text
    link = scratch / library.name
    if " " in str(link) or ":" in str(link):
        raise RunFault(f"the recorder's path and the scratch folder {scratch} both have a space or a "
                                 "colon, which LD_PRELOAD cannot take: set TMPDIR to a folder without")
    link.symlink_to(library.resolve())
    return str(link)


def server_kind(config: Config, program: Program) -> str | None:
    """The server a run of the configuration starts: its X server, or for the wayland
    driver the compositor; None: none (the dummy driver, or DISPLAY's X server)."""
    if config.driver == WAYLAND:
        return XWAYLAND
    if config.driver == "x11" and (config.xserver or needs_own_server(program)):
        return config.xserver or XVFB
    return None


def attach(env: dict[str, str], server: XServer, driver: str) -> None:
    """A run's environment set to draw on the server it started."""
    for name, value in server.environment(driver).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value


def needs_own_server(program: Program) -> bool:
    """Whether an x11 run needs a fresh Xvfb (no DISPLAY) or uses DISPLAY, by the
    launcher's own rule; a DISPLAY that cannot be opened fails the run."""
    if program.driver_rule is None:
        raise RunFault("no video-driver rule to say where an x11 run draws")
    asked = subprocess.run([str(program.driver_rule), "--xvfb"], env={**os.environ, "SDL_VIDEODRIVER": "x11"},
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if asked.returncode != 0:
        said = asked.stderr.strip().splitlines()
        raise RunFault(said[-1].removeprefix("meshdemo: ") if said else "no X display to draw on")
    return asked.stdout.strip() == "xvfb"


def compat_library_dir() -> Path:
    try:
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "sdl"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        libdir = "/usr/lib/x86_64-linux-gnu"
    return Path(libdir) / "sdl12-compat"


def expected_library(config: Config) -> Path | None:
    """The SDL 1.2 library a configuration's runs must load (links resolved); None where it cannot be known."""
    if config.library:
        return Path(config.library).resolve()
    if config.impl == "compat":
        return (compat_library_dir() / SDL_SONAME).resolve()
    return (compat_library_dir().parent / SDL_SONAME).resolve()  # Debian's classic library


def check_loaded(config: Config, record: dict[str, Any]) -> None:
    """The library that really loaded (the recorder says which) is the one asked for."""
    expected, loaded = expected_library(config), record.get("sdl_library")
    if expected is not None and loaded and Path(loaded).resolve() != expected:
        raise RunFault(f"{config.impl} asked for {expected}, but {loaded} loaded")


def why_it_cannot_run(config: Config) -> str | None:
    """A reason the machine cannot run the configuration at all, or None."""
    if config.library and not Path(config.library).is_file():
        return f"the library build {config.library} is gone"
    if config.impl == "compat" and not (compat_library_dir() / SDL_SONAME).exists():
        return f"sdl12-compat is not installed (no {compat_library_dir() / SDL_SONAME})"
    if config.driver == WAYLAND:
        if config.kind == CLASSIC_KIND:
            return "the classic SDL 1.2 has no Wayland video driver (sdl12-compat draws through SDL2's)"
        return why_missing(XWAYLAND)
    if config.driver == "x11" and config.xserver:
        return why_missing(config.xserver)
    if config.driver == "x11" and not os.environ.get("DISPLAY") and why_missing(XVFB):
        return "no DISPLAY and no Xvfb to start (install xvfb)"
    return None


def start(command: Sequence[str], env: dict[str, str], cwd: Path, *, stdout: int | IO[bytes] = subprocess.PIPE,
          stderr: int | IO[bytes] = subprocess.PIPE, cpus: tuple[int, ...] | None = None) -> subprocess.Popen[bytes]:
    """The program (behind its prefix) in a process group of its own, which the
    caller ends with kill_group however the run ends; no standard input."""
    return start_group(list(command), cpus, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)


@dataclass
class Scaffold:
    """What a run stands on: its scratch folder (the picture in it, the record written
    there), its environment, and the X server it draws on once `serve` has it."""
    scratch: Path
    record_path: Path
    env: dict[str, str]
    kind: str | None  # the X server the configuration draws on; None: none to start
    server: XServer | None = field(default=None)

    def start_server(self, driver: str, cpu: int | None, prefix: tuple[str, ...] = (), kind: str | None = None,
                     env: dict[str, str] | None = None) -> XServer:
        """A server of the run's kind (or `kind`) for the run to draw on: held by the scaffold from
        before it starts, so that it is stopped however the run ends."""
        server = XServer(cpu, prefix, kind or self.kind or XVFB, env, held=self._hold)
        attach(self.env, server, driver)
        # The recorder reads this server's CPU time and memory at each mode's first and last frame.
        self.env["MESHDEMO_SERVER_PID"] = str(server.counted_pid)
        return server

    def _hold(self, server: XServer) -> None:
        self.server = server

    def stop_server(self) -> None:
        if self.server is not None:
            self.server.stop()
            self.server = None


@contextmanager
def scaffold(config: Config, program: Program, frames: int | None, name: str,
             extra_env: dict[str, str] | None = None) -> Iterator[Scaffold]:
    """A run's scaffold; its X server is stopped and its folder removed however the run ends."""
    with tempfile.TemporaryDirectory(prefix=f"meshbench-{name}-") as scratch_name:
        scratch = Path(scratch_name)
        shutil.copyfile(program.picture, scratch / "test.png")
        record_path = scratch / "record.json"
        run = Scaffold(scratch, record_path, {**environment(config, program, record_path, frames), **(extra_env or {})},
                       server_kind(config, program))
        try:
            yield run
        finally:
            run.stop_server()


@contextmanager
def killed_unless_done(process: subprocess.Popen[bytes]) -> Iterator[subprocess.Popen[bytes]]:
    """A started process whose whole group goes with the block when it ends early (a time
    limit, an interruption, a fault): never left behind."""
    try:
        yield process
    except BaseException:
        kill_group(process.pid)
        process.communicate()
        raise


def ended(what: str, returncode: int, said: str) -> RunFault:
    """How a run that failed ended, in one line: "the program ended with exit status 1: ..."."""
    how = f"exit status {returncode}" if returncode > 0 else f"signal {-returncode}"
    last = (said.strip().splitlines() or [""])[-1]
    return RunFault(f"{what} ended with {how}: {last}")
