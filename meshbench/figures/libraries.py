"""Which library a piece of work belongs to, for profiles and counts alike:
groups of shared objects by file name, in one order and one colour each, so
that a group looks the same in every chart."""
from __future__ import annotations

import os
import re
from typing import Mapping

# What a shared object is, by its file name: the first pattern that matches names it.
LIBRARY_GROUPS: list[tuple[str, str]] = [
    ("the program", r"^meshdemo$"),
    ("SDL_gfx", r"^libSDL_gfx"),
    ("SDL_image", r"^libSDL_image"),
    ("SDL2", r"^libSDL2"),
    ("SDL 1.2", r"^libSDL-1\.2"),
    ("libc and libm", r"^(libc|libm|libpthread|ld-linux)[.-]"),
    ("Mesa and its generated code", r"^(swrast_dri|libgallium|libLLVM|libGL|libGLX|libglapi|libEGL|libdrm)|"
                                    r"^(\[JIT\]|perf-\d+\.map|memfd:|\[anon|//anon|\?\?\?$)"),
    ("X11 client libraries", r"^(libX|libxcb)"),
    ("kernel", r"^\[kernel"),
]
PROGRAM = "the program"
X_SERVER = "the X server"
OTHER = "other"
GROUP_ORDER = [name for name, _ in LIBRARY_GROUPS] + [OTHER, X_SERVER]

# One colour per group (matplotlib's tab10, the kernel grey and "other" a light grey).
COLOURS = {
    "the program": "#1f77b4", "SDL_gfx": "#ff7f0e", "SDL_image": "#8c564b", "SDL2": "#9467bd",
    "SDL 1.2": "#2ca02c", "libc and libm": "#d62728", "Mesa and its generated code": "#e377c2",
    "X11 client libraries": "#17becf", "kernel": "#7f7f7f", OTHER: "#c7c7c7", X_SERVER: "#bcbd22",
}


def group_of(dso: str, program: str = "meshdemo") -> str:
    """The group of a shared object; `program` is the file name of the binary
    that ran, which may be a copy of the demo under another name."""
    base = os.path.basename(dso)
    if base == program:
        return PROGRAM
    for name, pattern in LIBRARY_GROUPS:
        if re.search(pattern, base):
            return name
    return OTHER


def in_order(groups: Mapping[str, object]) -> list[str]:
    """The groups present, in the one order of every table and chart."""
    return [g for g in GROUP_ORDER if g in groups]
