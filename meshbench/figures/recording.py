"""Reading what one run produced: the program's lines, and each mode's frames in
the frame recorder's record."""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

from ..errors import RunFault
from . import costs, intervals, survey_verdicts, tails
from .records import FrameTime, Granted

MODE_NAMES = ("SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN", "HWSURFACE-FULLSCREEN")

MODE_LENGTH = 5000

FULL_RUN_FRAMES = 20001

# Like work: in every mode the frames from this one on (counted within the
# mode) up to the one that prints the mode's line. The first mode's first few
# hundred frames also pay for the mesh's unfolding, and every mode's first
# frame for its switch, so those are left out of the like-work rate.
LIKE_WORK_FROM = 500

LIKE_WORK_TO = MODE_LENGTH - 1  # exclusive

LIKE_WORK_WINDOW = f"frames {LIKE_WORK_FROM}-{LIKE_WORK_TO - 1} of each mode, or up to a short run's last frame"

MIN_LIKE_WORK_FRAMES = 100

# A lockstep warm-up run's frames: the shortest run whose record has a like-work window, as any run's has.
LOCKSTEP_WARM_UP_FRAMES = LIKE_WORK_FROM + MIN_LIKE_WORK_FRAMES

_RATE = re.compile(r"^(\d+) frames in (\d+\.\d+) seconds: (\d+\.\d+) FPS$")

_SWITCH = re.compile(r"^SWITCHING TO (\S+)$")


@dataclass
class ProgramOutput:
    rates: dict[str, float] = field(default_factory=dict)  # mode name -> the program's FPS
    modes_switched: list[str] = field(default_factory=list)
    other_lines: list[str] = field(default_factory=list)


def expected_rate_lines(frames: int) -> int:
    """How many frame-rate lines a run of so many frames prints."""
    return min(len(MODE_NAMES), frames // MODE_LENGTH)


def parse_program_output(text: str) -> ProgramOutput:
    out = ProgramOutput()
    current: str | None = None
    for line in text.splitlines():
        if line in ("Initializing SDL.", "Init Grid...", "Done!"):
            continue
        switch = _SWITCH.match(line)
        if switch:
            current = switch.group(1)
            out.modes_switched.append(current)
            continue
        rate = _RATE.match(line)
        if rate and current is not None:
            out.rates[current] = float(rate.group(3))
            continue
        out.other_lines.append(line)
    return out


def check_program_output(out: ProgramOutput, frames: int) -> None:
    want = expected_rate_lines(frames)
    if len(out.rates) < want:
        said = f"; it said: {out.other_lines[-1]!r}" if out.other_lines else ""
        raise RunFault(f"printed {len(out.rates)} frame-rate lines, expected {want}{said}")


def check_record(record: dict[str, Any], frames: int) -> None:
    if record.get("flips") != frames:
        raise RunFault(f"the recorder saw {record.get('flips')} frames, expected {frames}")
    flips = record.get("flip_ns", [])
    if any(b <= a for a, b in zip(flips, flips[1:])):
        raise RunFault("the recorder's flip times do not increase, flip after flip")
    if len(record.get("flip_call_ns", flips)) != len(flips):
        raise RunFault("the recorder timed another number of flip calls than of flips")
    problem = costs.record_problem(record)
    if problem:
        raise RunFault(f"the recorder's record: {problem}")


@dataclass
class ModeFrames:
    name: str
    first_frame: int
    frame_ms: list[float]  # every frame of the mode after the first, in milliseconds
    like_work_rate: float | None  # frames per second over the like-work window
    granted: Granted
    # The same frames' time inside SDL_Flip (empty: a record from before flips were timed).
    flip_ms: list[float] = field(default_factory=list)
    # Over the like-work window, a frame's mean time in the drawing and in the flip (they add up to
    # the like-work rate's frame time); None without flip times or without the window.
    like_work_parts: dict[str, float] | None = None
    # What the mode's frames after its first cost besides wall time (figures.costs), by figure; empty: a
    # record without the recorder's readings, or a mode too short.
    costs: dict[str, float] = field(default_factory=dict)
    # The like-work window's frames, as indexes into frame_ms (frame_ms starts at the mode's second frame).
    like_work: tuple[int, int] = (LIKE_WORK_FROM - 1, LIKE_WORK_TO - 1)
    # The frame numbers of frame_ms, where they are not the mode's frames after its first, in order.
    frames: list[int] = field(default_factory=list)


@dataclass(frozen=True)
class MeasuredWindow:
    """A workload's measured frames, the one mode a session of it reports (named as its count names it):
    frames first to last of the program's run, those in left_out set aside (their time holds a screen's save)."""
    name: str
    first: int
    last: int
    left_out: tuple[int, ...] = ()

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "first": self.first, "last": self.last, "left_out": list(self.left_out)}


def window_frames(record: dict[str, Any], window: MeasuredWindow) -> list[ModeFrames]:
    """A workload's measured frames as one mode: each frame's busy time (from the frame end before it to its
    own, less the time the program slept in its own SDL_Delay calls), their busy rate (survey_verdicts.rate_of's, as
    the survey gives it: a program that caps its rate is measured by the work it does), the frame end's call
    within them, and what the window costs a frame; none when the record holds none of its frames."""
    ends = record.get("flip_ns", [])
    frames = [k for k in range(max(window.first, 1), min(window.last + 1, len(ends))) if k not in window.left_out]
    rate = survey_verdicts.rate_of(record, range(window.first, window.last + 1), set(window.left_out))
    if not frames or rate is None:
        return []
    asleep = survey_verdicts.frame_delays(record) or [0.0] * len(ends)
    wall = [(ends[k] - ends[k - 1]) / 1e6 for k in frames]
    busy = [max(0.0, ms - asleep[k] / 1e6) for ms, k in zip(wall, frames)]
    calls_ns = record.get("flip_call_ns") or []
    calls = [calls_ns[k] / 1e6 for k in frames] if len(calls_ns) == len(ends) else []
    parts = None
    if calls:
        flip = sum(calls) / len(frames)
        parts = {"drawing_ms": max(0.0, sum(busy) / len(frames) - flip), "flip_ms": flip}
    cost = {"wall_ms": sum(wall) / len(frames)}
    cpu = record.get("thread_cpu_ns")
    if isinstance(cpu, list) and len(cpu) == len(ends):
        cost["cpu_ms"] = sum(cpu[k] - cpu[k - 1] for k in frames) / len(frames) / 1e6
    opened = [m for m in record.get("modes", []) if m.get("ok") and int(m.get("frame", 0)) <= window.first]
    return [ModeFrames(window.name, window.first, busy, rate.busy_fps, granted_of(opened[-1] if opened else {}),
                       calls, parts, cost, (0, len(busy)), frames)]


def frame_starts(record: dict[str, Any]) -> list[float]:
    """When each frame began: the flip before it returned, or in lockstep the frame's turn (the
    other run's frame before it is not this run's); the first frame's start is unknown outside
    lockstep (0: never used)."""
    flips = record.get("flip_ns", [])
    turns = record.get("turn_ns")
    if isinstance(turns, list) and len(turns) == len(flips) and record.get("lockstep"):
        return [t if t >= 0 else (flips[k - 1] if k else 0) for k, t in enumerate(turns)]
    return [0, *flips[:-1]]


def mode_frames(record: dict[str, Any]) -> list[ModeFrames]:
    """Each mode's frame times from the record. Frame k's time is the gap between
    flips k-1 and k (in lockstep: from its turn's start to flip k); a mode's first
    frame, which includes its switch, is left out."""
    flips = record.get("flip_ns", [])
    starts = frame_starts(record)
    calls_ns = record.get("flip_call_ns") or []
    timed = len(calls_ns) == len(flips)
    calls = [m for m in record.get("modes", []) if m.get("ok")]
    result = []
    for index, call in enumerate(calls):
        first = int(call["frame"])
        end = int(calls[index + 1]["frame"]) if index + 1 < len(calls) else len(flips)
        frames = range(max(first + 1, 1), min(end, len(flips)))
        times = [(flips[k] - starts[k]) / 1e6 for k in frames]
        # A short run (--frames) gives the window up to its last frame.
        start, stop = first + LIKE_WORK_FROM, min(first + LIKE_WORK_TO, end, len(flips))
        rate, parts = None, None
        if stop - start >= MIN_LIKE_WORK_FRAMES:
            window_ns = sum(flips[k] - starts[k] for k in range(start, stop))
            rate = (stop - start) / (window_ns / 1e9)
            if timed:
                # Frame k runs from flip k-1's return to flip k's, so it holds flip k's call whole.
                flip_ns = sum(calls_ns[start:stop])
                parts = {"drawing_ms": (window_ns - flip_ns) / (stop - start) / 1e6,
                         "flip_ms": flip_ns / (stop - start) / 1e6}
        result.append(ModeFrames(mode_name(index), first, times, rate, granted_of(call),
                                 [calls_ns[k] / 1e6 for k in frames] if timed else [], parts,
                                 costs.mode_costs(record, first)))
    return result


def mode_name(index: int) -> str:
    """The name of the mode opened by the index-th granted SDL_SetVideoMode."""
    return MODE_NAMES[index] if index < len(MODE_NAMES) else f"mode {index + 1}"


def granted_of(call: dict[str, Any]) -> Granted:
    """What SDL really gave for one mode, in words a reader checks at a glance."""
    names = set(call.get("granted", {}).get("names", []))
    return {
        "driver": call.get("driver", ""),
        "asked": call.get("asked", {}).get("names", []),
        "granted": sorted(names),
        "hardware_surface": "HWSURFACE" in names,
        "double_buffer": "DOUBLEBUF" in names,
        "full_screen": "FULLSCREEN" in names,
        "bpp": call.get("bpp"),
        "pitch": call.get("pitch"),
    }


def frame_summary(frame_ms: list[float]) -> FrameTime | None:
    """Frame times' median and tail, and the two kinds of "lows" tools give, apart:
    percentile lows (the rate 99 % or 99.9 % of frames reach or beat, 1000 / p99),
    and mean lows (1000 / the mean of the slowest 1 % or 0.1 % of frames, as
    MangoHud gives them), which weigh how slow the slowest frames were. Each tail
    figure with the frames it rests on, None where they are too few (figures.tails)."""
    if not frame_ms:
        return None
    p99, p999 = tails.tail(frame_ms, 99), tails.tail(frame_ms, 99.9)
    floor = tails.MIN_TAIL_FRAMES
    worst_1, worst_0_1 = worst_mean(frame_ms, 0.01, floor), worst_mean(frame_ms, 0.001, floor)
    return {
        "median_ms": intervals.median(frame_ms),
        "p99_ms": p99.value,
        "p99_9_ms": p999.value,
        "max_ms": max(frame_ms),
        "low_1pct_fps": 1000 / p99.value if p99.value else None,
        "low_0_1pct_fps": 1000 / p999.value if p999.value else None,
        "worst_1pct_mean_ms": worst_1,
        "worst_0_1pct_mean_ms": worst_0_1,
        "low_1pct_mean_fps": 1000 / worst_1 if worst_1 else None,
        "low_0_1pct_mean_fps": 1000 / worst_0_1 if worst_0_1 else None,
        "p99_frames_beyond": p99.beyond,
        "p99_9_frames_beyond": p999.beyond,
        "p99_step_ms": list(p99.step) if p99.step else None,
        "p99_9_step_ms": list(p999.step) if p999.step else None,
        "worst_1pct_frames": worst_count(len(frame_ms), 0.01),
        "worst_0_1pct_frames": worst_count(len(frame_ms), 0.001),
    }


def worst_count(frames: int, share: float) -> int:
    """How many of the slowest frames a mean low of `share` takes (at least one)."""
    return max(1, round(share * frames))


def worst_mean(frame_ms: list[float], share: float, floor: int = 1) -> float | None:
    """The mean of the slowest `share` of the frames (at least one frame); None when that is fewer
    than `floor` frames."""
    count = worst_count(len(frame_ms), share)
    if count < floor:
        return None
    slowest = sorted(frame_ms, reverse=True)[:count]
    return sum(slowest) / len(slowest)


def frame_rows(modes: list[ModeFrames]) -> list[tuple[int, str, float, float | None]]:
    """Every timed frame of a run after its mode's first: (frame, mode, milliseconds,
    milliseconds of it inside SDL_Flip or None when the record has no flip times)."""
    rows = []
    for m in modes:
        numbers = m.frames or range(m.first_frame + 1, m.first_frame + 1 + len(m.frame_ms))
        rows += [(frame, m.name, ms, m.flip_ms[k] if m.flip_ms else None)
                 for k, (frame, ms) in enumerate(zip(numbers, m.frame_ms))]
    return rows


def mode_order(names: list[str]) -> list[str]:
    """Modes as the reports list them: the demo's in their order, then any other (a workload's measured
    frames) in the order given."""
    seen = list(dict.fromkeys(names))
    return [m for m in MODE_NAMES if m in seen] + [m for m in seen if m not in MODE_NAMES]
