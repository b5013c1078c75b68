"""Which CPUs a session's runs use: the --pin axis, and a lock per CPU so that
no two meshbench sessions on the machine ever share one.

A pin value is a number of CPUs for the program, or None ("off": the program
goes unpinned). The X server, where the run starts one, always gets a CPU of
its own, disjoint from the program's. A session locks the CPUs it needs for
its whole life (the largest pin value plus one for the server), from the
highest-numbered CPU it may use down, skipping CPUs another session holds;
when it cannot lock two it runs unpinned and says so.
"""
from __future__ import annotations

import fcntl
import os
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Callable

from ..figures.configs import OFF, Pinning

LOCK_DIR = Path("/tmp/meshbench-cpu-locks")


def pinned(cpus: tuple[int, ...] | None) -> Callable[[], None] | None:
    """What a child process runs before its program to keep to these CPUs (None: anywhere)."""
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, set(cpus))


class CpuLocks:
    """Locks on CPUs, one file each, held until released or the process ends
    (the kernel drops a dead process's locks, so none is ever left stale)."""

    def __init__(self, folder: Path = LOCK_DIR):
        self.folder = folder
        self.held: dict[int, IO[str]] = {}

    def take(self, wanted: int, allowed: list[int]) -> list[int]:
        """Up to `wanted` CPUs of `allowed` that no other session holds, highest first."""
        try:
            self.folder.mkdir(mode=0o1777, parents=True, exist_ok=True)
        except OSError:
            return []
        for cpu in sorted(allowed, reverse=True):
            if len(self.held) >= wanted:
                break
            try:
                handle = open(self.folder / f"cpu{cpu}.lock", "a+")
            except OSError:
                continue
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                handle.close()
                continue
            handle.seek(0)
            handle.truncate()
            handle.write(f"{os.getpid()}\n")
            handle.flush()
            self.held[cpu] = handle
        return sorted(self.held, reverse=True)

    def release(self) -> None:
        for handle in self.held.values():
            handle.close()
        self.held.clear()


@dataclass
class PinPlan:
    """Each pin value's CPUs for one session, and what the session could not have."""
    by_pin: dict[int | None, Pinning]
    shortfall: str | None = None  # said in the report when the plan is not what was asked

    def for_pin(self, pin: int | None) -> Pinning:
        return self.by_pin.get(pin, Pinning())


def allowed_cpus() -> list[int]:
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def plan(pins: list[int | None], locks: CpuLocks | None, allowed: list[int] | None = None) -> PinPlan:
    """The CPUs for every pin value. `locks` None: nothing pinned at all."""
    if locks is None:
        return PinPlan({pin: Pinning() for pin in pins})
    allowed = allowed_cpus() if allowed is None else allowed
    most = max((p for p in pins if p is not OFF), default=0)
    cpus = locks.take(most + 1, allowed)
    if not cpus or (most > 0 and len(cpus) < 2):
        locks.release()
        return PinPlan({pin: Pinning() for pin in pins},
                       f"could not lock {most + 1} CPUs (others are held by other meshbench sessions or not "
                       f"allowed): runs are not pinned")
    server, program = cpus[0], cpus[1:]
    by_pin = {pin: Pinning(None if pin is OFF else tuple(program[:pin]), server) for pin in pins}
    shortfall = None
    if most and len(program) < most:
        shortfall = (f"--pin {most} asked for {most} CPUs for the program; only {len(program)} could be locked "
                     f"beside the X server's")
    return PinPlan(by_pin, shortfall)
