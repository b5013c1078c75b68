"""Library builds as values of --impl: NAME=PATH, PATH a folder holding
libSDL-1.2.so.0 or the library file itself. What a build is (the classic
library or sdl12-compat, and its version) is read from the library, never
from its name: loaded in a process of its own, it says its version
(SDL_Linked_Version), and it is sdl12-compat when SDL2 is then in the process.
sdl12-compat loads libSDL2-2.0 as it is itself loaded (dlopen, in every
release) and the classic library never links SDL2. Its exports are no sign:
SDL12COMPAT_GetWindow, for one, came in the 1.2.54 development, so that
releases before it would pass for the classic library."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from ..errors import OptionError
from ..figures.configs import COMPAT_KIND, CLASSIC_KIND, IMPLEMENTATIONS, Config
from .launch import SDL_SONAME as SONAME
from .machine import checkout_commit, file_sha256
PROBE = r"""
import ctypes, json, sys
library = ctypes.CDLL(sys.argv[1])
linked = library.SDL_Linked_Version
linked.restype = ctypes.POINTER(ctypes.c_uint8 * 3)
with open("/proc/self/maps") as maps:
    sdl2 = any("libSDL2-2.0" in line for line in maps)
print(json.dumps({"version": list(linked().contents), "compat": sdl2}))
"""


@dataclass(frozen=True)
class LibraryBuild:
    name: str  # as --impl names it
    path: str  # the library file, links resolved
    kind: str  # CLASSIC_KIND or COMPAT_KIND
    version: str  # "1.2.76"
    sha256: str
    commit: str = ""  # the git checkout's the build is in, where it is in one ("+changes" with changes)
    commit_time: int = 0  # that commit's, in seconds since the epoch

    def to_json(self) -> dict[str, str | int]:
        return {k: v for k, v in self.__dict__.items() if v or k not in ("commit", "commit_time")}

    def words(self) -> str:
        return f"{self.name} = {self.kind} {self.version}, {self.path} (SHA-256 {self.sha256[:12]})"


def library_file(given: str) -> Path:
    """The library a PATH of --impl names: the file, or a folder's libSDL-1.2.so.0."""
    path = Path(given).expanduser()
    if path.is_dir():
        path = path / SONAME
    if not path.is_file():
        raise OptionError(f"--impl: {given}: no {SONAME} there (give a folder holding it, or the library file)")
    return path.resolve()


def read_build(name: str, given: str) -> LibraryBuild:
    if name in IMPLEMENTATIONS or not re.fullmatch(r"[A-Za-z][A-Za-z0-9_.+-]*", name):
        raise OptionError(f"--impl {name}={given}: name a library build with a word of its own (letters, digits, "
                          f"-_.+), not {', '.join(IMPLEMENTATIONS)}")
    path = library_file(given)
    try:
        probed = subprocess.run([sys.executable, "-c", PROBE, str(path)], capture_output=True, text=True, timeout=60,
                                env={**os.environ, "SDL_VIDEODRIVER": "dummy"})
        found = json.loads(probed.stdout) if probed.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired, ValueError):
        found = None
    if not found or found["version"][:2] != [1, 2]:
        raise OptionError(f"--impl {name}={given}: {path} is not an SDL 1.2 library (it does not load, or says "
                          "no 1.2 version)")
    checkout = checkout_commit(path.parent)
    return LibraryBuild(name, str(path), COMPAT_KIND if found["compat"] else CLASSIC_KIND,
                        ".".join(map(str, found["version"])), file_sha256(path),
                        checkout["commit"] + ("+changes" if checkout["changes"] else "") if checkout else "",
                        checkout["time"] if checkout else 0)


def split_impls(text: str) -> tuple[list[str], dict[str, LibraryBuild]]:
    """--impl's values, in order, and the library builds among them by name."""
    names, builds = [], {}
    for value in [v.strip() for v in text.split(",") if v.strip()]:
        name, eq, given = value.partition("=")
        if eq:
            if name in builds:
                raise OptionError(f"--impl: {name} is given twice")
            builds[name] = read_build(name, given)
        elif name not in IMPLEMENTATIONS:
            raise OptionError(f"--impl: unknown value {name!r} (choose from {', '.join(IMPLEMENTATIONS)}, or give a "
                              "library build as NAME=PATH)")
        if name not in names:
            names.append(name)
    if not names:
        raise OptionError(f"--impl: give at least one of {', '.join(IMPLEMENTATIONS)}, or NAME=PATH")
    return names, builds


def builds_record(configs: list[Config]) -> dict[str, dict[str, str | int]]:
    """The library builds a session or count runs, by name, for its meta.json and reports."""
    out: dict[str, dict[str, str | int]] = {}
    for c in configs:
        if c.library and c.impl not in out:
            out[c.impl] = read_build(c.impl, c.library).to_json()
    return out

