"""What a mode's frames cost besides their wall time, from the frame recorder's
readings: the drawing thread's CPU time a frame (its CPU clock at every flip),
the whole program's, every thread's, and the X server's (their CPU clocks at
the mode's first and last frame), both
processes' resident memory at those two frames (growth in bytes a frame) and
the most either had by the mode's end (its peak).

Every figure covers the same frames as the frame times: the mode's frames
after its first, which pays for the switch. Its wall time a frame is given
beside them, so that wall time less the two CPU times is the least time
neither process ran (more where they ran at once): waits on each other, and
time the machine gave to others.

Growth is a difference, not a ratio: a sound mode grows by about nothing, and
a few bytes a frame either way are the allocator's and the kernel's counters'
own noise. A mode grows when the whole of its interval lies above
GROWTH_FLOOR bytes a frame, and grows by less when the whole lies below it."""
from __future__ import annotations

import math
from typing import Any

from .intervals import Estimate, side_of
from .verdicts import CANNOT_TELL

MIN_COST_FRAMES = 100  # fewer frames give a figure of the switch more than of the mode

# Bytes a frame a mode must grow by to be said to grow. The demo itself grows by 27 to 29 bytes a frame on the
# classic library, the same in every run (600 to 5000 frames: the allocator's first touch of its heap; statm
# counts pages, a byte a frame over 5000 frames); 64 lies above that and far below a leak of a kilobyte a frame.
# On sdl12-compat it grows by some hundreds, the more over fewer frames: SDL2's own growth, told as it is.
GROWTH_FLOOR = 64.0

GROWS, GROWS_LESS = "grows", "grows by less"

PAIRS = ("server_cpu_ns", "process_cpu_ns", "rss_bytes", "server_rss_bytes")
PEAKS = ("peak_rss_bytes", "server_peak_rss_bytes")
MIB = 2 ** 20


def _number(value: Any) -> bool:
    return not isinstance(value, bool) and isinstance(value, (int, float)) and math.isfinite(value)


def record_problem(record: dict[str, Any]) -> str | None:
    """What is wrong with a record's readings of CPU time and memory (None: nothing, or none there): one
    CPU reading per flip, never going back; each mode's two readings inside the run, never negative."""
    flips = record.get("flip_ns", [])
    cpu = record.get("thread_cpu_ns")
    if cpu is not None:
        if not isinstance(cpu, list) or len(cpu) != len(flips) or not all(_number(c) and c >= 0 for c in cpu):
            return "its thread CPU times do not fit its flips (one number per flip, none negative)"
        if any(b < a for a, b in zip(cpu, cpu[1:])):
            return "its thread CPU times go back, flip after flip"
    entries = record.get("mode_costs")
    if entries is None:
        return None
    if not isinstance(entries, list):
        return "its 'mode_costs' should be a list"
    for entry in entries:
        if not isinstance(entry, dict) or not all(isinstance(entry.get(k), int) and not isinstance(entry.get(k), bool)
                                                  for k in ("from_frame", "to_frame")):
            return "a mode's costs have no whole-number 'from_frame' and 'to_frame'"
        if not 0 <= entry["from_frame"] < entry["to_frame"] <= len(flips):
            return (f"a mode's costs cover frames {entry['from_frame']}-{entry['to_frame']}, outside the run's "
                    f"{len(flips)}")
        for key in PAIRS:
            pair = entry.get(key)
            if pair is not None and not (isinstance(pair, list) and len(pair) == 2
                                         and all(_number(v) and v >= 0 for v in pair)):
                return f"a mode's {key!r} should be two numbers, none negative, or null"
        for key, whose in (("server_cpu_ns", "X server"), ("process_cpu_ns", "program")):
            if entry.get(key) and entry[key][1] < entry[key][0]:
                return f"a mode's {whose} CPU time goes back"
        for key in PEAKS:
            if entry.get(key) is not None and not (_number(entry[key]) and entry[key] > 0):
                return f"a mode's {key!r} should be a positive number or null"
    return None


def mode_costs(record: dict[str, Any], first: int) -> dict[str, float]:
    """The costs of the mode whose first frame is `first`, by figure (figures.values names them); empty where
    the record has no readings for it or the mode is too short."""
    entry = next((e for e in record.get("mode_costs") or [] if e.get("from_frame") == first), None)
    flips = record.get("flip_ns", [])
    if entry is None:
        return {}
    last = entry["to_frame"] - 1  # the mode's last flip; the first reading was taken as flip `first` returned
    frames = last - first
    if frames < MIN_COST_FRAMES:
        return {}
    out = {}
    if not record.get("lockstep"):  # in lockstep the time between flips holds the other run's frames too
        out["wall_ms"] = (flips[last] - flips[first]) / frames / 1e6
    cpu = record.get("thread_cpu_ns")
    if cpu:
        out["cpu_ms"] = (cpu[last] - cpu[first]) / frames / 1e6
    for key, name, scale in (("server_cpu_ns", "server_cpu_ms", 1e-6), ("process_cpu_ns", "process_cpu_ms", 1e-6),
                             ("rss_bytes", "growth_bytes", 1.0),
                             ("server_rss_bytes", "server_growth_bytes", 1.0)):
        pair = entry.get(key)
        if pair:
            out[name] = (pair[1] - pair[0]) / frames * scale
    for key, name in (("peak_rss_bytes", "peak_mib"), ("server_peak_rss_bytes", "server_peak_mib")):
        if entry.get(key):
            out[name] = entry[key] / MIB
    return out


def growth_verdict(growth: Estimate, floor: float = GROWTH_FLOOR) -> str:
    """Whether a mode grows (a difference in bytes a frame, with its interval): grows when the whole interval lies
    above the floor, grows by less when the whole lies below it, cannot tell otherwise."""
    return {1: GROWS, -1: GROWS_LESS, 0: CANNOT_TELL}[side_of(growth, floor)]


def growth_words(verdict: str, bytes_a_frame: float, more: bool = False, floor: float = GROWTH_FLOOR) -> str:
    """A growth verdict in words: "grows by about 1024 bytes a frame"."""
    than = " more" if more else ""
    if verdict == GROWS:
        return f"grows by about {bytes_a_frame:.0f} bytes a frame{than}"
    if verdict == GROWS_LESS:
        return f"grows by less than {floor:g} bytes a frame{than}"
    return CANNOT_TELL
