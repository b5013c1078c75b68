"""What to run: configurations as the cross of implementations, drivers and environment variants."""
from __future__ import annotations

import itertools
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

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

    @property
    def name(self) -> str:
        parts = [f"{self.impl}/{self.driver}"]
        parts += [f"{k}={v}" for k, v in self.env]
        if not self.recorder:
            parts.append("no-recorder")
        return " ".join(parts)

    @property
    def slug(self) -> str:
        """The name as a file name."""
        return "".join(c if c.isalnum() or c in "-_=.+" else "_" for c in self.name.replace(" ", "+"))

    def to_json(self) -> dict:
        return {"impl": self.impl, "driver": self.driver, "env": [list(p) for p in self.env],
                "recorder": self.recorder}

    @staticmethod
    def from_json(data: dict) -> "Config":
        return Config(data["impl"], data["driver"], tuple((k, v) for k, v in data.get("env", [])),
                      data.get("recorder", True))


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
          recorder: list[bool] | None = None) -> list[Config]:
    axes = [parse_env_variant(v) for v in env_variants]
    configs = []
    for impl, driver, *env, rec in itertools.product(impls, drivers, *axes, recorder or [True]):
        configs.append(Config(impl, driver, tuple(env), rec))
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
    if config.driver == "x11" and not os.environ.get("DISPLAY") and not _on_path("Xvfb"):
        return "no DISPLAY and no Xvfb to start (install xvfb)"
    return None


def _on_path(program: str) -> bool:
    return any((Path(d) / program).exists() for d in os.environ.get("PATH", "").split(os.pathsep) if d)
