"""What to run: the settings a configuration is made of, the cross of the values
given for each, and the options of a session."""
from __future__ import annotations

import hashlib
import itertools
import unicodedata
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any

from ..errors import OptionError

IMPLEMENTATIONS = ("classic", "compat")
# What a library is, whatever --impl calls it: read from a library build itself.
CLASSIC_KIND, COMPAT_KIND = "classic", "sdl12-compat"
# wayland: sdl12-compat on SDL2's own Wayland backend, on the compositor the xwayland server runs.
WAYLAND = "wayland"
DRIVERS = ("x11", "dummy", WAYLAND)
XVFB, XORG, XWAYLAND = "xvfb", "xorg", "xwayland"


@dataclass(frozen=True)
class ServerKind:
    """An X server an x11 run can start (its command line is measure.xservers')."""
    title: str
    packages: tuple[str, ...]  # Debian's, to install it
    programs: tuple[str, ...]  # what must be on PATH to start it
    profiled: bool  # perf samples it: it says itself when it is ready, not through a compositor
    help: str  # for --xserver


# The X servers an x11 run can start: a new kind is an entry here and its command line.
SERVER_KINDS: dict[str, ServerKind] = {
    XVFB: ServerKind("Xvfb", ("xvfb",), ("Xvfb",), True, "a fresh xvfb"),
    XORG: ServerKind("Xorg with the dummy video driver", ("xserver-xorg-core", "xserver-xorg-video-dummy"),
                     ("Xorg",), True, "a fresh xorg with its dummy video driver, where full screen can switch the "
                                      "screen's mode"),
    XWAYLAND: ServerKind("Xwayland under weston (its x11 backend on a private Xvfb)", ("xwayland", "weston", "xvfb"),
                         ("weston", "Xwayland", "Xvfb"), False, "a fresh xwayland under the weston compositor, as "
                                                                "Wayland desktops run X programs"),
}
XSERVERS = tuple(SERVER_KINDS)

OFF = None

# The smallest number of CPUs at which sdl12-compat's frame time under X11 is
# within noise of running unpinned on the development machine (its Mesa
# renders on several threads); the classic library uses one of them.
DEFAULT_PIN = 4
# Lockstep rounds' pin where none is given: both programs on one CPU (only one
# draws at a time) and both X servers on another, the configuration whose bias
# and linearity against runs alone were measured; more pairs then fit at once.
LOCKSTEP_PIN = 1


# What a configuration's name may take of a file name's 255 bytes: the run files put a number and
# "-warmup.frames.csv" round it, a CapFrameX capture the program's name, the round and the mode.
NAME_BYTES = 150
# The letters a name keeps in a file name beside letters and digits; anything else, a path
# separator, a space or a control character above all, becomes an underscore.
FILE_NAME_SIGNS = "-_=.+"


def file_name_text(text: str) -> str:
    return "".join(c if c.isalnum() or c in FILE_NAME_SIGNS else "_" for c in text)


def file_name_part(text: str, most: int = NAME_BYTES) -> str:
    """Text as part of a file name: past `most` bytes cut, ending in a digest of the whole text,
    so that two long names still make two files."""
    safe = file_name_text(text)
    if len(safe.encode()) <= most:
        return safe
    digest = hashlib.sha256(text.encode()).hexdigest()[:12]
    return safe.encode()[:most - len(digest) - 1].decode(errors="ignore") + "-" + digest


def unsafe_character(text: str) -> str | None:
    """The first character of a name that a terminal, a report or a file name would take for
    something else: a control or format character, or a line or paragraph separator."""
    return next((c for c in text if unicodedata.category(c)[0] == "C" or unicodedata.category(c) in ("Zl", "Zp")),
                None)


def check_names(configs: list[Config]) -> None:
    """Every configuration's name fits in a file name, holds no control character and makes a file
    name of its own: refused before anything runs, rather than after the first run."""
    slugs: dict[str, str] = {}
    for config in configs:
        name, shown = config.name, repr(config.name if len(config.name) <= 60 else config.name[:57] + "...")
        bad = unsafe_character(name)
        if bad is not None:
            raise OptionError(f"configuration {shown} holds the control character {bad!r}: give --env, --name, "
                              "--impl and --program values without one")
        size = len(file_name_text(config.slug_text).encode())
        if size > NAME_BYTES:
            raise OptionError(f"configuration {shown} is too long for a file name ({size} bytes, {NAME_BYTES} at "
                              "most): give shorter --env, --name or --impl values")
        if config.slug in slugs:
            raise OptionError(f"configurations {slugs[config.slug]!r} and {name!r} make the same file name "
                              f"({config.slug}): give names that differ in a letter or digit")
        slugs[config.slug] = name


def pin_text(pin: int | None) -> str:
    return "off" if pin is OFF else str(pin)


@dataclass(frozen=True)
class Pinning:
    """The CPUs of one configuration's runs; None where nothing is pinned."""
    program_cpus: tuple[int, ...] | None = None
    server_cpu: int | None = None

    def describe(self) -> str:
        program = ("program not pinned" if self.program_cpus is None
                   else f"program on {cpu_list_text(self.program_cpus)}")
        server = "" if self.server_cpu is None else f", X server on CPU {self.server_cpu}"
        return program + server

    def to_json(self) -> dict[str, Any]:
        return {"program_cpus": None if self.program_cpus is None else list(self.program_cpus),
                "server_cpu": self.server_cpu}


def cpu_list_text(cpus: tuple[int, ...] | list[int]) -> str:
    return ("CPU " if len(cpus) == 1 else "CPUs ") + ",".join(str(c) for c in sorted(cpus))


@dataclass(frozen=True)
class Config:
    impl: str
    driver: str
    env: tuple[tuple[str, str], ...] = ()
    recorder: bool = True
    pin: int | None = DEFAULT_PIN  # CPUs for the program; None: not pinned
    program: str = ""  # the binary, as given to --program; "": the build's or the installed one
    varied: tuple[str, ...] = ()  # the axes beyond impl and driver with more than one value, named in the name
    # x11 only: the X server each run starts (xvfb, xorg); "": DISPLAY, or a fresh Xvfb when there is none
    xserver: str = ""
    program_name: str = ""  # how the program is named (--name, or the shortest part of its path that tells it apart)
    library: str = ""  # a library build's file (--impl NAME=PATH); "": the one Debian installs for impl
    library_kind: str = ""  # a library build's kind, read from it: CLASSIC_KIND or COMPAT_KIND

    @property
    def kind(self) -> str:
        """The kind of SDL 1.2 library the configuration runs."""
        return self.library_kind or (COMPAT_KIND if self.impl == "compat" else CLASSIC_KIND)

    @property
    def like(self) -> str:
        """The Debian implementation of the same kind, for what is known of that kind (its pace, its drivers)."""
        return "compat" if self.kind == COMPAT_KIND else "classic"

    @property
    def name(self) -> str:
        parts = [f"{self.impl}/{self.driver}" + (f"@{self.xserver}" if self.xserver else "")]
        parts += [f"{k}={v}" for k, v in self.env]
        if not self.recorder:
            parts.append("no-recorder")
        if "pin" in self.varied:
            parts.append(f"pin={pin_text(self.pin)}")
        if "program" in self.varied:
            parts.append(f"program={self.program_name or self.program}")
        return " ".join(parts)

    @property
    def slug_text(self) -> str:
        return self.name.replace(" ", "+")

    @property
    def slug(self) -> str:
        """The name as a file name."""
        return file_name_part(self.slug_text)

    def to_json(self) -> dict[str, Any]:
        return {"impl": self.impl, "driver": self.driver, "env": [list(p) for p in self.env],
                "recorder": self.recorder, "pin": self.pin, "program": self.program, "varied": list(self.varied),
                "xserver": self.xserver, **({"program_name": self.program_name} if self.program_name else {}),
                **({"library": self.library, "library_kind": self.library_kind} if self.library else {})}


def program_names(paths: list[str]) -> list[str]:
    """The shortest end of each path that tells the programs apart: their file names, when those differ."""
    parts = [PurePath(p).parts for p in paths]
    for k in range(1, max((len(x) for x in parts), default=0) + 1):
        names = ["/".join(x[-k:]) for x in parts]
        if len(set(names)) == len(names):
            return names
    return list(paths)


def config_from_record(data: Any) -> Config | None:
    """A configuration from its record (Config.to_json's), or None when the record
    is not one; the result files check records strictly before they get here."""
    try:
        return Config(data["impl"], data["driver"], tuple((k, v) for k, v in data["env"]), data["recorder"],
                      data["pin"], data["program"], tuple(str(v) for v in data["varied"]), data.get("xserver", ""),
                      data.get("program_name", ""), data.get("library", ""), data.get("library_kind", ""))
    except (KeyError, TypeError, ValueError):
        return None


def parse_env_variant(text: str) -> list[tuple[str, str]]:
    """NAME=VALUE[,VALUE...] as one (NAME, VALUE) per value."""
    name, eq, values = text.partition("=")
    if not eq or not name or not name.replace("_", "a").isalnum() or name[0].isdigit():
        raise OptionError(f"--env {text!r}: expected NAME=VALUE[,VALUE...]")
    return [(name, v) for v in values.split(",")]


def cross(impls: list[str], drivers: list[str], env_variants: list[str],
          recorder: list[bool] | None = None, pins: list[int | None] | None = None,
          programs: list[str] | None = None, xservers: list[str] | None = None,
          program_labels: list[str] | None = None) -> list[Config]:
    """Every combination of the values given; the X servers apply to x11 alone, so
    a dummy configuration comes once whatever servers are given."""
    axes = [parse_env_variant(v) for v in env_variants]
    names = [axis[0][0] for axis in axes]
    if len(set(names)) < len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise OptionError(f"--env {twice} is given twice: give its values once, as {twice}=A,B")
    pins = pins or [DEFAULT_PIN]
    named = dict(zip(programs, program_labels or program_names(programs))) if programs else {}
    programs = programs or [""]
    varied = tuple(name for name, given in (("pin", len(pins)), ("program", len(programs))) if given > 1)
    configs = []
    for program, impl, driver, xserver, *env, rec, pin in itertools.product(programs, impls, drivers, xservers or [""],
                                                                            *axes, recorder or [True], pins):
        config = Config(impl, driver, tuple(env), rec, pin, program, varied, xserver if driver == "x11" else "",
                        named.get(program, "") if "program" in varied else "")
        if config not in configs:
            configs.append(config)
    check_names(configs)
    return configs


# The settings a configuration is made of, in the order a ratio's axis is named.
AXES = ("pin", "program", "impl", "driver", "xserver", "recorder", "env")


# How a round runs its configurations: one after the other, or (two of them)
# both at once, each on its own CPUs and X server, the CPU sets swapped every
# round, so that the machine's ups and downs hit both alike; or (two of them)
# in lockstep, both at once on the same CPUs taking turns frame by frame, who
# goes first swapped every round.
DUET, SEQUENTIAL, LOCKSTEP = "duet", "sequential", "lockstep"
ROUNDS = (DUET, SEQUENTIAL, LOCKSTEP)


@dataclass
class Options:
    """A timed session's options; their defaults are the command line's."""
    configs: list[Config]
    frames: int | None  # None: full runs
    precision: float
    min_runs: int
    max_runs: int
    time_budget: float
    timeout: float
    warmup: bool
    fail_if_slower: float | None = None  # the gate's threshold; None: no gate
    confirm: bool = True  # a slower verdict of the gate is confirmed on fresh rounds
    rounds: str = "sequential"  # DUET: the two configurations of each round at once, on CPUs of their own
    fail_if_stutters: float | None = None  # the stutter gate's threshold, points of frame time; None: no gate
    baseline: str | None = None  # the value the gates set the others against; None: the first of each setting
    rounds_why: str = ""  # why these rounds: asked for, or the default and what chose it; "": not said (older folders)

    def to_json(self) -> dict[str, Any]:
        d = dict(self.__dict__)
        d["configs"] = [c.to_json() for c in self.configs]
        return d
