"""Work that does not drift, from callgrind's counts: per mode, the instructions
(and, with the cache simulation, misses and an estimate of cycles) per frame,
in total, by library group and by function; and two counts set side by side.

Counts are not times: valgrind counts a `rep stos` or `rep movs` once per
element (libc's memset, the screen's clear, counts one instruction per byte),
it runs threads one at a time, and code generated at run time (Mesa's) has no
symbols. Two counts of one build agree to far better than any timing here,
which is what they are for: comparing builds across sessions and machines.
"""
from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..errors import CannotCompare, RunFault
from . import recording, verdicts
from .comparison import machine_differences
from .configs import Config, config_from_record
from .libraries import PROGRAM, X_SERVER, group_of, in_order
from .pairing import one_setting_pairs
from .records import CountMode, CountResult, Counts

CACHE_EVENTS = ("Ir", "Dr", "Dw", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw")

# Figures per frame, in the order tables give them; the last three need --cache-sim.
FIGURES = ("instructions", "estimated_cycles", "l1_misses", "ll_misses", "syscalls", "syscall_ms")

VERDICT_FIGURES = ("instructions", "estimated_cycles")

FIGURE_WORDS = {"instructions": "instructions", "estimated_cycles": "estimated cycles",
                "l1_misses": "L1 misses", "ll_misses": "last-level misses", "syscalls": "system calls",
                "syscall_ms": "ms in system calls"}

NOT_TIMES = ("valgrind counts a `rep stos` or `rep movs` once per element, so libc's memset (the clear) "
             "counts one instruction per byte; it runs threads one at a time; code generated at run time "
             "(Mesa's) has no symbols and is counted with Mesa.")

# Measured: two counts of one build, figure by figure (docs/measurements/2026-12-25-counts.md).
UNSTEADY = ("Last-level misses are shown but left out of verdicts: two counts of sdl12-compat on X11 differed by "
            "up to 49 % in them (1,249 and 1,861 a frame: which of a frame's buffers evict each other depends on "
            "where they were mapped, which the timing of X events decides), 0.025 % of the estimated cycles; "
            "instructions, L1 misses and estimated cycles agreed within 0.1 %.")


# How a count is set up, so that it follows the program and not the host: code
# generated and library routines chosen for a feature level every x86-64
# machine of the last decade has (portable), or for this machine's own CPU
# (native, the code paths timed runs take); llvmpipe's rendering threads fixed
# (none: valgrind runs threads one at a time anyway); one cache geometry for
# the cache simulation; addresses not randomised.
PORTABLE, NATIVE = "portable", "native"
CPU_FEATURES = (PORTABLE, NATIVE)
PORTABLE_ENVIRONMENT = {
    # llvmpipe's generated code without AVX and FMA: valgrind runs FMA through a slow generic helper.
    "GALLIUM_OVERRIDE_CPU_CAPS": "sse4.1",
    # glibc's string and memory routines without the AVX, AVX-512 and fast-string variants
    # (memcpy's AVX variant goes by AVX_Fast_Unaligned_Load, not by AVX itself).
    "GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX,-AVX2,-AVX512F,-AVX512BW,-AVX512VL,-ERMS,-FSRM,-FMA,-BMI1,-BMI2,"
                      "-AVX_Fast_Unaligned_Load",
}
FIXED_ENVIRONMENT = {
    "LP_NUM_THREADS": "0",
    # Mesa's shader cache on disk: with it a count depends on what earlier runs left there (a
    # first run compiles and writes, later ones read), and it runs a thread of its own.
    "MESA_SHADER_CACHE_DISABLE": "true",
}
# valgrind indexes its caches by virtual address. A real last-level cache is indexed by physical
# address (and hashed across slices), so the set conflicts a 16-way model finds between a frame's
# large buffers are where the kernel happened to map them, which the timing of X events decides:
# two counts of sdl12-compat on X11 differed by 16 % in last-level misses, 0.23 % in estimated
# cycles. 128 ways leave the capacity misses and drop those conflicts (then 0.03 %).
CACHE_GEOMETRY = ("--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,128,64")


def counting_setup(cpu_features: str, cache_sim: bool) -> dict[str, Any]:
    """The setup of a count, as count.json records it and compare checks it."""
    return {"cpu_features": cpu_features,
            "environment": {**FIXED_ENVIRONMENT, **(PORTABLE_ENVIRONMENT if cpu_features == PORTABLE else {})},
            "cache_geometry": list(CACHE_GEOMETRY) if cache_sim else None, "address_randomisation": "off"}


def setup_text(setup: dict[str, Any] | None) -> str:
    if not setup:
        return "the host's own setup (a count from before setups were recorded)"
    return (f"--cpu-features {setup['cpu_features']}, "
            + ", ".join(f"{k}={v}" for k, v in setup["environment"].items())
            + (f", cache {' '.join(setup['cache_geometry'])}" if setup.get("cache_geometry") else "")
            + f", address randomisation {setup['address_randomisation']}")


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


def figures_of(costs: list[int], events: list[str], frames: int) -> dict[str, float]:
    """Per frame: instructions, and from the cache simulation the misses and the
    estimate of cycles (L1 hits + 5 x last-level hits + 35 x memory accesses)."""
    e = dict(zip(events, costs))
    out = {"instructions": e.get("Ir", 0) / frames}
    if all(k in e for k in CACHE_EVENTS):
        accesses = e["Ir"] + e["Dr"] + e["Dw"]
        l1_misses = e["I1mr"] + e["D1mr"] + e["D1mw"]
        ll_misses = e["ILmr"] + e["DLmr"] + e["DLmw"]
        cycles = (accesses - l1_misses) + 5 * (l1_misses - ll_misses) + 35 * ll_misses
        out.update(estimated_cycles=cycles / frames, l1_misses=l1_misses / frames, ll_misses=ll_misses / frames)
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
    return {"frames": frames, **figures_of(total, events, frames),
            "groups": {g: figures_of(groups[g], events, frames) for g in in_order(groups)},
            "top_functions": [{"function": f, "library": lib, **figures_of(c, events, frames)}
                              for (f, lib), c in top]}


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


def config_of(result: CountResult) -> Config | None:
    """A counted configuration's settings; None for a hand-made record without them."""
    return config_from_record(result.get("settings"))


def pairs(results: list[CountResult]) -> list[tuple[CountResult, CountResult]]:
    """Counted configurations that differ in one setting, the earlier first, as run's ratios pair them."""
    return [(a, b) for a, b, _ in one_setting_pairs(results, config_of)]


def check_comparable(old: Counts, new: Counts, old_name: Path, new_name: Path) -> list[str]:
    """The configurations both count folders counted, or why they cannot be compared."""
    old_results = {r["config"]: r for r in old["results"]}
    shared = [r["config"] for r in new["results"] if r["config"] in old_results]
    if not shared:
        raise CannotCompare(f"{old_name} and {new_name} share no configuration "
                            f"({', '.join(old_results)} against {', '.join(r['config'] for r in new['results'])})")
    if old.get("valgrind") != new.get("valgrind"):
        raise CannotCompare(f"{old_name} was counted under {old.get('valgrind')}, {new_name} under "
                            f"{new.get('valgrind')}: counts of two valgrinds are not comparable")
    if old.get("setup") != new.get("setup"):
        raise CannotCompare(f"{old_name} was counted with {setup_text(old.get('setup'))}; {new_name} with "
                            f"{setup_text(new.get('setup'))}: counts of two setups are not comparable")
    if old.get("window") != new.get("window"):
        raise CannotCompare(f"{old_name} counts {old.get('window_text')}, {new_name} {new.get('window_text')}: "
                            "their figures cover other frames")
    new_results = {r["config"]: r for r in new["results"]}
    for name in shared:
        a, b = old_results[name].get("server"), new_results[name].get("server")
        if (a or "").startswith("counted") != (b or "").startswith("counted"):
            raise CannotCompare(f"{name}: the X server is {a} in {old_name} and {b} in {new_name}: "
                                "their totals hold other work")
    return shared


def compare(old: Counts, new: Counts, old_name: Path, new_name: Path,
            threshold: float) -> dict[str, Any]:
    """Figure by figure, the new count's change against the old. `missing`: what one side lacks (a
    configuration, a mode, or a count that failed), which is never "not slower"."""
    shared = check_comparable(old, new, old_name, new_name)
    old_results = {r["config"]: r for r in old["results"]}
    new_results = {r["config"]: r for r in new["results"]}
    rows_out, not_compared, missing = [], [], []
    for side, other, names in ((old_name, new_name, new_results), (new_name, old_name, old_results)):
        missing += [f"{name}: counted in {other} only, not in {side}" for name in names if name not in shared]
    for r in new["results"]:
        if r["config"] not in shared:
            continue
        before = old_results[r["config"]]
        faults = [(side, x["fault"]) for side, x in ((old_name, before), (new_name, r)) if x.get("fault")]
        missing += [f"{r['config']}: could not count in {side}: {fault}" for side, fault in faults]
        if faults:
            continue
        changes, lacking, uncomparable = mode_changes(before, r, str(old_name), str(new_name))
        missing += lacking
        not_compared += uncomparable
        rows_out += [{"config": r["config"], "mode": c["mode"], "figure": c["figure"], "old": c["old"],
                      "new": c["new"], "change": c["change"], "verdict": verdicts.count_verdict(c["change"], threshold),
                      "moved_most": moved_most(c["before"], c["after"], c["figure"])} for c in changes]
    return {"kind": "count", "threshold": threshold, "rows": rows_out, "not_compared": not_compared,
            "missing": missing, "slower": [row for row in rows_out if row["verdict"] == verdicts.SLOWER],
            "largest": largest_changes(old, new, shared)}


def mode_changes(before: CountResult, after: CountResult, before_name: str,
                 after_name: str) -> tuple[list[dict[str, Any]], list[str], list[str]]:
    """Mode by mode, each verdict figure's change from one count of a configuration to another: the
    changes, the modes one side lacks (never passed), and the figures only one side has."""
    old_modes = {m["mode"]: m for m in before["modes"]}
    new_modes = {m["mode"] for m in after["modes"]}
    missing = [f"{after['config']} {mode}: counted in {before_name} only" for mode in old_modes
               if mode not in new_modes]
    changes, not_compared = [], []
    for m in after["modes"]:
        a = old_modes.get(m["mode"])
        if a is None:
            missing.append(f"{after['config']} {m['mode']}: counted in {after_name} only")
            continue
        for figure in VERDICT_FIGURES:
            if figure not in a or figure not in m:
                if figure in a or figure in m:
                    not_compared.append(f"{after['config']} {m['mode']} {FIGURE_WORDS[figure]}: only one side "
                                        "ran the cache simulation")
                continue
            changes.append({"mode": m["mode"], "figure": figure, "old": a[figure], "new": m[figure],
                            "change": relative_change(a[figure], m[figure]), "before": a, "after": m})
    return changes, missing, not_compared


def relative_change(old: float, new: float) -> float:
    """new / old - 1; work that appears where there was none is an infinite change."""
    if old:
        return new / old - 1
    return math.inf if new else 0.0


def largest_changes(old: Counts, new: Counts, shared: list[str]) -> dict[str, dict[str, Any]]:
    """Figure by figure (misses too), the largest change of any configuration and mode: how
    far two counts of one build are apart."""
    old_results = {r["config"]: r for r in old["results"]}
    out: dict[str, dict[str, Any]] = {}
    for r in new["results"]:
        if r["config"] not in shared or r.get("fault") or old_results[r["config"]].get("fault"):
            continue
        old_modes = {m["mode"]: m for m in old_results[r["config"]]["modes"]}
        for m in r["modes"]:
            a = old_modes.get(m["mode"])
            for figure in FIGURES:
                if a is None or figure not in a or figure not in m or not a[figure]:
                    continue
                change = relative_change(a[figure], m[figure])
                if figure not in out or abs(change) > abs(out[figure]["change"]):
                    out[figure] = {"change": change, "config": r["config"], "mode": m["mode"]}
    return out


def moved_most(old: CountMode, new: CountMode, figure: str) -> dict[str, Any] | None:
    """The library group whose count of a figure changed most, per frame."""
    deltas = []
    for g in set(old["groups"]) | set(new["groups"]):
        a = old["groups"].get(g, {}).get(figure, 0.0)
        b = new["groups"].get(g, {}).get(figure, 0.0)
        deltas.append((abs(b - a), g, b - a, (b / a - 1) if a else None))
    if not deltas:
        return None
    _, group, delta, change = max(deltas)
    return {"group": group, "per_frame": delta, "change": change}


def differences(old: Counts, new: Counts) -> list[str]:
    """What differs between two count folders besides the counts: programs, valgrind, libraries, options."""
    out = []
    for name in ("cache_sim",):
        if old.get(name) != new.get(name):
            out.append(f"{name.replace('_', ' ')}: {old.get(name)} against {new.get(name)}")
    digests = [{r["config"]: r.get("binary_sha256", "")[:12] for r in side["results"]} for side in (old, new)]
    for name in digests[1]:
        if name in digests[0] and digests[0][name] != digests[1][name]:
            out.append(f"{name}: program SHA-256 {digests[0][name] or '?'} against {digests[1][name] or '?'}")
    out += machine_differences(old["machine"], new["machine"], ("kernel", "cpu"))
    return out


def gate(data: Counts, threshold: float) -> dict[str, Any]:
    """count --fail-if-slower: every configuration against the first value of the setting it
    differs in, mode by mode, in instructions (and estimated cycles, where counted) a frame."""
    results = data["results"]
    first = config_of(results[0]) if results else None
    rows, missing = [], []
    for base, other, axis in one_setting_pairs(results, config_of):
        if first is None or getattr(config_of(base), axis) != getattr(first, axis):
            continue
        if base.get("fault") or other.get("fault"):
            missing += [f"{r['config']}: could not count: {r['fault']}" for r in (base, other) if r.get("fault")]
            continue
        changes, lacking, _ = mode_changes(base, other, base["config"], other["config"])
        missing += lacking
        rows += [{"numerator": other["config"], "denominator": base["config"], "mode": c["mode"],
                  "figure": c["figure"], "change": c["change"], "verdict": verdicts.count_verdict(c["change"], threshold)}
                 for c in changes]
    verdict = verdicts.SLOWER if any(r["verdict"] == verdicts.SLOWER for r in rows) else \
        verdicts.CANNOT_TELL if missing or not rows else verdicts.NOT_SLOWER
    return {"threshold_pct": 100 * threshold, "verdict": verdict, "rows": rows, "missing": sorted(set(missing))}
