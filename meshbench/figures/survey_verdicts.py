"""A survey's figures: what one run of a workload gave (its frames' busy rate, from the recorder's record), and
the verdicts of the matrix of workloads by implementations: does it run, does it look the same as on the
first implementation, and its instructions a frame and rate."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

# A cell's "runs" verdict: every frame drawn and the program ended by itself with status 0; every frame drawn
# but the end was not clean (a status, a signal, or meshbench had to end it); or it could not run its frames.
RUNS, UNCLEAN, COULD_NOT_RUN = "runs", "unclean end", "could not run"
# A cell's "looks" verdict, against the first implementation's screens of the same workload.
SAME, DIFFERS, CANNOT_TELL, BASELINE = "same", "differs", "cannot tell", "baseline"


@dataclass
class Rate:
    """The measured frames' rates: frames over their wall time, and over their busy time (the wall time less
    the time in the program's own SDL_Delay calls); frames whose screen was kept are left out, as their time
    holds the save."""
    frames: int
    frame_fps: float
    busy_fps: float
    delay_share: float  # of the frames' wall time, in SDL_Delay (0 where the record has no delays)
    delays_recorded: bool


def frame_delays(record: dict[str, Any]) -> list[float] | None:
    """Each frame's time asleep in SDL_Delay, in ns (frame k: from frame end k-1 to frame end k); None where
    the record has none."""
    delays = record.get("delay_ns")
    if isinstance(delays, list) and len(delays) == len(record.get("flip_ns", [])) and \
            all(isinstance(d, (int, float)) and not isinstance(d, bool) and d >= 0 for d in delays):
        return [float(d) for d in delays]
    return None


def rate_of(record: dict[str, Any], measured: range, left_out: set[int]) -> Rate | None:
    """The measured frames' rates; None when none of them is in the record."""
    ends = record.get("flip_ns", [])
    delays = frame_delays(record)
    frames = [k for k in measured if k not in left_out and 1 <= k < len(ends)]
    wall = sum(ends[k] - ends[k - 1] for k in frames)
    if not frames or wall <= 0:
        return None
    asleep = min(sum(delays[k] for k in frames), float(wall)) if delays is not None else 0.0
    busy = wall - asleep
    return Rate(len(frames), len(frames) / (wall / 1e9), len(frames) / (busy / 1e9) if busy > 0 else 0.0,
                asleep / wall, delays is not None)


@dataclass
class Look:
    """One implementation's screens of a workload set against the first implementation's."""
    verdict: str
    frame: int | None = None  # the first frame that differs, or lacks a screen
    frames_compared: list[int] = field(default_factory=list)
    why: str = ""


def compare_screens(baseline: dict[int, str | None], other: dict[int, str | None]) -> Look:
    """Two runs' screen hashes (frame: hash, None where no screen was kept), frame by frame in order: the
    first frame whose hashes differ, or where either has none."""
    frames = sorted(set(baseline) | set(other))
    if not frames:
        return Look(CANNOT_TELL, why="no screen was kept")
    for frame in frames:
        a, b = baseline.get(frame), other.get(frame)
        if a is None or b is None:
            side = "the first implementation" if a is None else "this implementation"
            return Look(CANNOT_TELL, frame, frames, f"{side} kept no screen at frame {frame}")
        if a != b:
            return Look(DIFFERS, frame, frames, f"frame {frame} differs")
    return Look(SAME, None, frames)


def runs_verdict(ran_frames: bool, clean: bool) -> str:
    if not ran_frames:
        return COULD_NOT_RUN
    return RUNS if clean else UNCLEAN


def end_words(exit_status: int | None, signal: int | None, ended_by: str) -> str:
    """How a program ended that did not end by itself with status 0: its status or signal, and whether
    meshbench ended it."""
    how = f"signal {signal}" if signal is not None else f"exit status {exit_status}"
    return how + ("" if ended_by in ("itself", "") else f", ended by meshbench's {ended_by}")


def could_not_run(cells: list[dict[str, Any]]) -> bool:
    """Whether any cell of the matrix did not run its frames and end cleanly, or could not be counted."""
    return any(c["runs"] != RUNS or (c.get("count") is not None and c["count"].get("fault")) for c in cells)
