"""Where a frame's time goes, from perf's samples: each library's share, its CPU
time per frame, and the costliest functions.

perf samples the CPU clock at a fixed frequency, so a library's samples over
the window, divided by the window's frames, give its CPU time per frame."""
from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Any

from . import recording
from .libraries import GROUP_ORDER, X_SERVER, group_of
from .records import Granted, Profile

FREQUENCY = 997  # samples per second per CPU; not a multiple of common timer rates

WINDOW_FROM = recording.LIKE_WORK_FROM

_REPORT_LINE = re.compile(r"^\s*(\d+)\s+(\S+)\s+\[([.kgu])\]\s+(.*?)\s*$")


@dataclass(frozen=True)
class Sample:
    count: int
    dso: str
    symbol: str


def parse_report(text: str) -> list[Sample]:
    """Lines of `perf report -q --stdio --sort dso,sym -F sample,dso,sym`."""
    out = []
    for line in text.splitlines():
        m = _REPORT_LINE.match(line)
        if m:
            out.append(Sample(int(m.group(1)), m.group(2), m.group(4)))
    return out


def function_name(sample: Sample) -> str:
    """The sampled function; code of a stripped library without a symbol counts as one entry per library."""
    if re.fullmatch(r"0x[0-9a-f]+", sample.symbol):
        return f"(code without a symbol in {os.path.basename(sample.dso)})"
    return sample.symbol


def shares(program: list[Sample], server: list[Sample], frames: int) -> Profile:
    """Each group's share of all samples, its CPU time per frame and the ten costliest functions."""
    groups: dict[str, int] = {}
    by_function: dict[tuple[str, str], int] = {}
    for s in program:
        g = group_of(s.dso)
        groups[g] = groups.get(g, 0) + s.count
        key = (function_name(s), g)
        by_function[key] = by_function.get(key, 0) + s.count
    for s in server:
        groups[X_SERVER] = groups.get(X_SERVER, 0) + s.count
        key = (function_name(s), f"{X_SERVER} ({os.path.basename(s.dso)})")
        by_function[key] = by_function.get(key, 0) + s.count
    functions = [(n, f, g) for (f, g), n in by_function.items()]
    total = sum(groups.values())
    per_sample_us = 1e6 / FREQUENCY
    result: Profile = {
        "samples": total, "frames": frames,
        "groups": {g: {"samples": n, "share_pct": 100 * n / total if total else 0.0,
                       "us_per_frame": n * per_sample_us / frames if frames else None}
                   for g, n in sorted(groups.items(), key=lambda kv: GROUP_ORDER.index(kv[0]))},
        "top_functions": [{"samples": n, "share_pct": 100 * n / total if total else 0.0, "function": f, "library": g}
                          for n, f, g in sorted(functions, key=lambda t: -t[0])[:10]],
    }
    return result

FEW_SAMPLES = 100  # a share resting on fewer is marked: its count alone is uncertain by a tenth or more


def profile_result(name: str, record: dict[str, Any], program: list[Sample], server: list[Sample]) -> Profile:
    """One configuration's profile from its run's record and the samples of the program and its X server."""
    window = record["flips"] - WINDOW_FROM
    modes = recording.mode_frames(record)
    kernel_sampled = any(group_of(sample.dso) == "kernel" for sample in program + server)
    result: Profile = {"config": name, "fault": None, "window": f"frames {WINDOW_FROM}-{record['flips'] - 1}",
              "granted": modes[0].granted if modes else None, "kernel_sampled": kernel_sampled}
    result.update(shares(program, server, window))
    flips = record["flip_ns"]
    if window > 0:
        result["frame_ms"] = (flips[-1] - flips[WINDOW_FROM - 1]) / 1e6 / window
    return result


def workload_profile_result(name: str, record: dict[str, Any], program: list[Sample], server: list[Sample],
                            first: int, until: int, granted: Granted | None) -> Profile:
    """One configuration's profile of a workload: frames `first` to `until` - 1 sampled, the recorder having
    opened perf's window as frame first - 1 ended and closed it as frame until - 1 did (the last measured
    frame is left out: its time holds the save of its screen)."""
    flips = record["flip_ns"]
    kernel_sampled = any(group_of(sample.dso) == "kernel" for sample in program + server)
    result: Profile = {"config": name, "fault": None, "window": f"frames {first}-{until - 1}", "granted": granted,
                       "kernel_sampled": kernel_sampled}
    result.update(shares(program, server, until - first))
    if first >= 1 and len(flips) >= until:
        result["frame_ms"] = (flips[until - 1] - flips[first - 1]) / 1e6 / (until - first)
    return result
