"""What to run: configurations as the cross of implementations, drivers and environment variants."""
from __future__ import annotations

import itertools
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .pinning import DEFAULT_PIN, pin_text
from .resultfiles import BadResults, check_fields
from .xservers import KINDS as XSERVERS, XVFB, why_missing

IMPLEMENTATIONS = ("classic", "compat")
DRIVERS = ("x11", "dummy")


class OptionError(Exception):
    """A bad option: reported with the usage line and exit status 2."""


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

    @property
    def name(self) -> str:
        parts = [f"{self.impl}/{self.driver}" + (f"@{self.xserver}" if self.xserver else "")]
        parts += [f"{k}={v}" for k, v in self.env]
        if not self.recorder:
            parts.append("no-recorder")
        if "pin" in self.varied:
            parts.append(f"pin={pin_text(self.pin)}")
        if "program" in self.varied:
            parts.append(f"program={self.program}")
        return " ".join(parts)

    @property
    def slug(self) -> str:
        """The name as a file name."""
        return "".join(c if c.isalnum() or c in "-_=.+" else "_" for c in self.name.replace(" ", "+"))

    def to_json(self) -> dict:
        return {"impl": self.impl, "driver": self.driver, "env": [list(p) for p in self.env],
                "recorder": self.recorder, "pin": self.pin, "program": self.program, "varied": list(self.varied),
                "xserver": self.xserver}

    @staticmethod
    def from_json(data: Any, where: str) -> "Config":
        check_fields(data, {"impl": str, "driver": str, "env": list, "recorder": bool, "pin": (int, type(None)),
                            "program": str, "varied": list, "xserver": str}, where, required=tuple(CONFIG_KEYS))
        if data["impl"] not in IMPLEMENTATIONS or data["driver"] not in DRIVERS:
            raise BadResults(f"{where}: unknown configuration {data['impl']}/{data['driver']}")
        xserver = data.get("xserver", "")  # older folders have none: their runs drew on DISPLAY or a fresh Xvfb
        if xserver not in ("", *XSERVERS):
            raise BadResults(f"{where}: unknown X server {xserver!r}")
        env = data["env"]
        if not all(isinstance(p, list) and len(p) == 2 and all(isinstance(x, str) for x in p) for p in env):
            raise BadResults(f"{where}: 'env' should be a list of [NAME, VALUE] pairs")
        return Config(data["impl"], data["driver"], tuple((k, v) for k, v in env), data["recorder"], data["pin"],
                      data["program"], tuple(str(v) for v in data["varied"]), xserver)


CONFIG_KEYS = ("impl", "driver", "env", "recorder", "pin", "program", "varied")


def split_list(text: str, allowed: tuple[str, ...], what: str) -> list[str]:
    values = [v.strip() for v in text.split(",") if v.strip()]
    if not values:
        raise OptionError(f"{what}: give at least one of {', '.join(allowed)}")
    for v in values:
        if v not in allowed:
            raise OptionError(f"{what}: unknown value {v!r} (choose from {', '.join(allowed)})")
    return list(dict.fromkeys(values))


def parse_env_variant(text: str) -> list[tuple[str, str]]:
    """NAME=VALUE[,VALUE...] as one (NAME, VALUE) per value."""
    name, eq, values = text.partition("=")
    if not eq or not name or not name.replace("_", "a").isalnum() or name[0].isdigit():
        raise OptionError(f"--env {text!r}: expected NAME=VALUE[,VALUE...]")
    return [(name, v) for v in values.split(",")]


def cross(impls: list[str], drivers: list[str], env_variants: list[str],
          recorder: list[bool] | None = None, pins: list[int | None] | None = None,
          programs: list[str] | None = None, xservers: list[str] | None = None) -> list[Config]:
    """Every combination of the values given; the X servers apply to x11 alone, so
    a dummy configuration comes once whatever servers are given."""
    axes = [parse_env_variant(v) for v in env_variants]
    names = [axis[0][0] for axis in axes]
    if len(set(names)) < len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise OptionError(f"--env {twice} is given twice: give its values once, as {twice}=A,B")
    pins = pins or [DEFAULT_PIN]
    programs = programs or [""]
    varied = tuple(name for name, values in (("pin", pins), ("program", programs)) if len(values) > 1)
    configs = []
    for program, impl, driver, xserver, *env, rec, pin in itertools.product(programs, impls, drivers, xservers or [""],
                                                                            *axes, recorder or [True], pins):
        config = Config(impl, driver, tuple(env), rec, pin, program, varied, xserver if driver == "x11" else "")
        if config not in configs:
            configs.append(config)
    return configs


def compat_library_dir() -> Path:
    try:
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "sdl"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        libdir = "/usr/lib/x86_64-linux-gnu"
    return Path(libdir) / "sdl12-compat"


def why_it_cannot_run(config: Config) -> str | None:
    """A reason the machine cannot run the configuration at all, or None."""
    if config.impl == "compat" and not (compat_library_dir() / "libSDL-1.2.so.0").exists():
        return f"sdl12-compat is not installed (no {compat_library_dir() / 'libSDL-1.2.so.0'})"
    if config.driver == "x11" and config.xserver:
        return why_missing(config.xserver)
    if config.driver == "x11" and not os.environ.get("DISPLAY") and why_missing(XVFB):
        return "no DISPLAY and no Xvfb to start (install xvfb)"
    return None
