"""Work that does not drift, from callgrind's counts: per mode, the instructions
(and, with the cache simulation, misses and an estimate of cycles) per frame,
in total, by library group and by function. How a count is set up is in
counting_setup, two counts set side by side in count_comparison.

Counts are not times: valgrind counts a `rep stos` or `rep movs` once per
element (libc's memset, the screen's clear, counts one instruction per byte),
it runs threads one at a time, and code generated at run time (Mesa's) has no
symbols. Two counts of one build agree to far better than any timing here,
which is what they are for: comparing builds across sessions and machines.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..errors import RunFault
from . import recording
from .libraries import PROGRAM, X_SERVER, group_of, in_order
from .records import CountFigureName, CountFigures, CountFunction, CountMode

CACHE_EVENTS = ("Ir", "Dr", "Dw", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw")

# Figures per frame, in the order tables give them; the last three need --cache-sim.
FIGURES: tuple[CountFigureName, ...] = ("instructions", "estimated_cycles", "l1_misses", "ll_misses", "syscalls",
                                        "syscall_ms")

VERDICT_FIGURES: tuple[CountFigureName, ...] = ("instructions", "estimated_cycles")

FIGURE_WORDS = {"instructions": "instructions", "estimated_cycles": "estimated cycles",
                "l1_misses": "L1 misses", "ll_misses": "last-level misses", "syscalls": "system calls",
                "syscall_ms": "ms in system calls"}

@dataclass(frozen=True)
class Window:
    """Frames first to last of the modes counted (numbers from 1; empty: every mode),
    counted from each mode's first frame."""
    first: int
    last: int
    modes: tuple[int, ...] = ()

    @property
    def frames(self) -> int:
        return self.last - self.first + 1

    @property
    def counted_modes(self) -> tuple[int, ...]:
        return self.modes or tuple(range(1, len(recording.MODE_NAMES) + 1))

    @property
    def text(self) -> str:
        which = "each mode" if not self.modes else ", ".join(recording.mode_name(n - 1) for n in self.modes)
        return f"frames {self.first}-{self.last} of {which}"

    def run_frames(self) -> int:
        """The frames a counted run needs: up to the last counted mode's window."""
        return (max(self.counted_modes) - 1) * recording.MODE_LENGTH + self.last + 1

    @staticmethod
    def parse(text: str) -> "Window":
        m = re.fullmatch(r"(\d+)-(\d+)", text.strip())
        if not m:
            raise ValueError(f"--window {text!r}: give FIRST-LAST, such as 500-999")
        first, last = int(m.group(1)), int(m.group(2))
        # Frame 0 of a mode holds its switch; the mode's last frame its rate line.
        if not 1 <= first <= last <= recording.LIKE_WORK_TO - 1:
            raise ValueError(f"--window {text!r}: the frames must lie within a mode, from 1 to "
                             f"{recording.LIKE_WORK_TO - 1}, the first not after the last")
        return Window(first, last)

    def only(self, modes: tuple[int, ...]) -> "Window":
        return Window(self.first, self.last, tuple(sorted(set(modes))))


@dataclass
class Dump:
    """One dump of one process: its trigger ("desc: Trigger: ..."), its events
    and every (object, function)'s own cost, event by event."""
    path: Path
    trigger: str
    events: list[str]
    totals: list[int]
    costs: dict[tuple[str, str], list[int]] = field(default_factory=dict)

    def total(self, event: str) -> int:
        return self.totals[self.events.index(event)] if event in self.events else 0


def figures_of(costs: list[int], events: list[str], frames: int) -> CountFigures:
    """Per frame: instructions, and from the cache simulation the misses and the
    estimate of cycles (L1 hits + 5 x last-level hits + 35 x memory accesses)."""
    e = dict(zip(events, costs))
    out: CountFigures = {"instructions": e.get("Ir", 0) / frames}
    if all(k in e for k in CACHE_EVENTS):
        accesses = e["Ir"] + e["Dr"] + e["Dw"]
        l1_misses = e["I1mr"] + e["D1mr"] + e["D1mw"]
        ll_misses = e["ILmr"] + e["DLmr"] + e["DLmw"]
        cycles = (accesses - l1_misses) + 5 * (l1_misses - ll_misses) + 35 * ll_misses
        out["estimated_cycles"] = cycles / frames
        out["l1_misses"], out["ll_misses"] = l1_misses / frames, ll_misses / frames
    # callgrind's --collect-systime: the kernel's share, which instructions alone never show.
    if "sysCount" in e:
        out["syscalls"] = e["sysCount"] / frames
    if "sysTime" in e:
        out["syscall_ms"] = e["sysTime"] / frames
    return out


def function_name(function: str, obj: str) -> str:
    if re.fullmatch(r"0x[0-9a-f]+", function) or function == "???":
        return f"(code without a symbol in {Path(obj).name})"
    return function


def attributed(program: Dump, server: Dump | None, program_name: str) -> tuple[dict[str, list[int]],
                                                                             dict[tuple[str, str], list[int]]]:
    """One window's costs by library group and by (function, library), the program's and its X server's."""
    events = program.events
    groups: dict[str, list[int]] = {}
    functions: dict[tuple[str, str], list[int]] = {}

    def add(group: str, library: str, function: str, costs: list[int]) -> None:
        total = groups.setdefault(group, [0] * len(events))
        one = functions.setdefault((function, library), [0] * len(events))
        for k, v in enumerate(costs):
            total[k] += v
            one[k] += v
    for (obj, fn), costs in program.costs.items():
        group = group_of(obj, program_name)
        add(group, Path(obj).name if group != PROGRAM else PROGRAM, function_name(fn, obj), costs)
    if server is not None:
        if server.events != events:
            raise RunFault("the program and the X server were counted with other events")
        for (obj, fn), costs in server.costs.items():
            add(X_SERVER, f"{X_SERVER} ({Path(obj).name})", function_name(fn, obj), costs)
    return groups, functions


def mode_figures(program: Dump, server: Dump | None, frames: int,
                 program_name: str) -> CountMode:
    """One mode's figures per frame, in total and by library group, and its ten costliest functions."""
    events = program.events
    groups, functions = attributed(program, server, program_name)
    total = [sum(g[k] for g in groups.values()) for k in range(len(events))]
    top = sorted(functions.items(), key=lambda kv: -kv[1][0])[:10]
    out: CountMode = {"frames": frames}
    mode_total = figures_of(total, events, frames)
    for name in FIGURES:  # the order figures_of gives them
        if name in mode_total:
            out[name] = mode_total[name]
    out["groups"] = {g: figures_of(groups[g], events, frames) for g in in_order(groups)}
    out["top_functions"] = [function_figures(f, lib, figures_of(c, events, frames)) for (f, lib), c in top]
    return out


def function_figures(function: str, library: str, figures: CountFigures) -> CountFunction:
    out: CountFunction = {"function": function, "library": library}
    for name in FIGURES:
        if name in figures:
            out[name] = figures[name]
    return out


# A dump's trigger, as the frame recorder names each window's.
DUMP_TRIGGER = re.compile(r"mode (\d+) frames (\d+)-(\d+)( \(cut short\))?$")


def window_of(dump: Dump) -> int | None:
    """The mode whose whole window a dump holds; None for another dump, or a window cut short."""
    m = DUMP_TRIGGER.search(dump.trigger)
    return int(m.group(1)) if m and not m.group(4) else None


def function_instructions(program: Dump, server: Dump | None, frames: int, program_name: str) -> dict[str, float]:
    """Every function's instructions a frame, named with its library."""
    _, functions = attributed(program, server, program_name)
    k = program.events.index("Ir") if "Ir" in program.events else 0
    return {f"{function} · {library}": costs[k] / frames for (function, library), costs in functions.items()}


def moved_functions(old: dict[str, float], new: dict[str, float], most: int = 5) -> list[dict[str, Any]]:
    """The functions whose instructions a frame moved most between two counts, with their library."""
    moves = [(new.get(name, 0.0) - old.get(name, 0.0), name) for name in set(old) | set(new)]
    moves = [m for m in moves if abs(m[0]) >= 1]  # a frame's instruction or more
    moves.sort(key=lambda m: (-abs(m[0]), m[1]))
    return [{"function": name.split(" · ", 1)[0], "library": name.split(" · ", 1)[1], "old": old.get(name, 0.0),
             "new": new.get(name, 0.0), "per_frame": delta} for delta, name in moves[:most]]
