"""A run's record: what one run of the program gave, as a session keeps it."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import recording
from .configs import Config, Options


@dataclass
class RunResult:
    config: str
    round: int
    warmup: bool
    ok: bool
    fault: str | None
    seconds: float
    rates: dict[str, float] = field(default_factory=dict)
    record: dict[str, Any] | None = None
    stdout: str = ""
    stderr_tail: str = ""
    program_cpus: list[int] | None = None  # None: not pinned
    server_cpu: int | None = None
    threads: int = 0  # the most threads the program had at once, read from /proc while it ran
    thread_cpus: list[int] = field(default_factory=list)  # the CPUs its threads were seen on
    binary: str = ""
    binary_sha256: str = ""
    xserver: str = ""  # the X server started for the run (xvfb, xorg); "": none, or DISPLAY's
    started: float = 0.0  # when, in seconds since the epoch (0: a run from before it was kept)
    # A lockstep round's run: its side (0 went first), its partner, and why the round could not
    # run (then nothing from it is paired, and its fault is the round's, not its own); None: no lockstep.
    lockstep: dict[str, Any] | None = None
    # A workload's run: its measured frames, the run's one mode (None: the demo's run, its four modes).
    window: recording.MeasuredWindow | None = None
    _modes: list[recording.ModeFrames] | None = field(default=None, repr=False, compare=False)

    @property
    def failed_itself(self) -> bool:
        """The run failed, and not only because its lockstep round could not run."""
        return not self.ok and not (self.lockstep or {}).get("could_not_run")

    def mode_frames(self) -> list[recording.ModeFrames]:
        """Each mode's frames and like-work window, worked out once per run."""
        if self._modes is None:
            record = self.record or {}
            self._modes = recording.mode_frames(record) if self.window is None else \
                recording.window_frames(record, self.window)
        return self._modes


@dataclass
class SessionRecord:
    """A timed session as its result folder holds it: its options, the machine it
    ran on, its runs so far and the configurations that failed."""
    folder: Path
    options: Options
    machine: dict[str, Any]
    meta: dict[str, Any] = field(default_factory=dict)
    runs: list[RunResult] = field(default_factory=list)
    failures: dict[str, str] = field(default_factory=dict)

    def counted_runs(self, config: Config) -> int:
        return sum(1 for r in self.runs if r.config == config.name and r.ok and not r.warmup)
