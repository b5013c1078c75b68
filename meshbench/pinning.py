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

OFF = None
# The smallest number of CPUs at which sdl12-compat's frame time under X11 is
# within noise of running unpinned on the development machine (its Mesa
# renders on several threads); the classic library uses one of them.
DEFAULT_PIN = 4
LOCK_DIR = Path("/tmp/meshbench-cpu-locks")


def pinned(cpus: tuple[int, ...] | None) -> Callable[[], None] | None:
    """What a child process runs before its program to keep to these CPUs (None: anywhere)."""
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, set(cpus))


def pin_text(pin: int | None) -> str:
    return "off" if pin is OFF else str(pin)


def parse_pins(text: str) -> list[int | None]:
    """--pin's list: "off" or a number of CPUs for the program, for instance "1,4,off"."""
    values: list[int | None] = []
    for word in (w.strip() for w in text.split(",")):
        if word == "off":
            value = OFF
        else:
            try:
                value = int(word)
            except ValueError:
                raise ValueError(f"--pin: {word!r} is not off or a number of CPUs") from None
            if value < 1:
                raise ValueError(f"--pin: {word!r}: give at least 1 CPU, or off")
        if value in values:
            raise ValueError(f"--pin: {word!r} is given twice")
        values.append(value)
    if not values:
        raise ValueError("--pin: give off or a number of CPUs")
    return values


@dataclass(frozen=True)
class Pinning:
    """The CPUs of one configuration's runs; None where nothing is pinned."""
    program_cpus: tuple[int, ...] | None = None
    server_cpu: int | None = None

    def describe(self) -> str:
        program = ("program not pinned" if self.program_cpus is None
                   else f"program on {cpu_list_text(self.program_cpus)}")
        server = "" if self.server_cpu is None else f", X server on CPU {self.server_cpu}"
        return program + server

    def to_json(self) -> dict:
        return {"program_cpus": None if self.program_cpus is None else list(self.program_cpus),
                "server_cpu": self.server_cpu}


def cpu_list_text(cpus: tuple[int, ...] | list[int]) -> str:
    return ("CPU " if len(cpus) == 1 else "CPUs ") + ",".join(str(c) for c in sorted(cpus))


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
