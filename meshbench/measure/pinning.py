"""Which CPUs a session's runs use: the --pin axis, and a lock per CPU so that
no two meshbench sessions on the machine ever share one.

A pin value is a number of CPUs for the program, or None ("off": the program
goes unpinned). The X server, where the run starts one, always gets a CPU of
its own, disjoint from the program's. A session locks the CPUs it needs for
its whole life (the largest pin value plus one for the server), from the
highest-numbered CPU it may use down, skipping CPUs another session holds;
when others hold the CPUs it needs it waits for them, saying who holds them
(or, with --no-wait, refuses); only a machine with too few CPUs makes it run
on fewer, or unpinned, and it says so.
"""
from __future__ import annotations

import fcntl
import os
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Callable

from ..errors import Unavailable
from ..figures.configs import OFF, Pinning, cpu_list_text

LOCK_DIR = Path("/tmp/meshbench-cpu-locks")  # every session's on the machine; MESHBENCH_CPU_LOCKS names another


def pinned(cpus: tuple[int, ...] | None) -> Callable[[], None] | None:
    """What a child process runs before its program to keep to these CPUs (None: anywhere)."""
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, set(cpus))


class CpuBusy(Unavailable):
    """The CPUs a session needs are held by other sessions, and it may not wait (--no-wait): status 2."""


class CpuLocks:
    """Locks on CPUs, one file each, held until released or the process ends
    (the kernel drops a dead process's locks, so none is ever left stale).
    The folder and its files are made for every user, whatever the umask, so
    that a session of one user never locks out another's."""

    def __init__(self, folder: Path | None = None, owner: str = ""):
        self.folder = folder or Path(os.environ.get("MESHBENCH_CPU_LOCKS") or LOCK_DIR)
        self.owner = owner  # who takes them: said to a session that waits for them
        self.held: dict[int, IO[str]] = {}
        self.busy: dict[int, str] = {}  # CPU -> the session that holds it, as its lock file says
        self.denied: dict[int, str] = {}  # CPU -> why its lock file cannot be opened

    def _folder(self) -> None:
        """The folder, every user's (each keeping to their own files), and this user's older
        lock files repaired: an older meshbench made them under its umask, for itself alone."""
        self.folder.mkdir(parents=True, exist_ok=True)
        if self.folder.stat().st_uid == os.getuid():
            os.chmod(self.folder, 0o1777)
        for lock in self.folder.glob("cpu*.lock"):
            try:
                if lock.stat().st_uid == os.getuid() and lock.stat().st_mode & 0o777 != 0o666:
                    lock.chmod(0o666)
            except OSError:
                continue

    def _open(self, cpu: int) -> IO[str]:
        path = self.folder / f"cpu{cpu}.lock"
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        if os.fstat(fd).st_uid == os.getuid():
            os.fchmod(fd, 0o666)  # whatever the umask cut
        return os.fdopen(fd, "r+")

    def take(self, wanted: int, allowed: list[int]) -> list[int]:
        """Up to `wanted` CPUs of `allowed` that no other session holds, highest first."""
        self.busy.clear()
        self.denied.clear()
        try:
            self._folder()
        except OSError as error:
            self.denied = {cpu: f"cannot make {self.folder}: {error.strerror}" for cpu in allowed}
            return []
        for cpu in sorted(allowed, reverse=True):
            if len(self.held) >= wanted:
                break
            if cpu in self.held:
                continue
            try:
                handle = self._open(cpu)
            except OSError as error:
                self.denied[cpu] = f"cannot open {self.folder / f'cpu{cpu}.lock'}: {error.strerror}"
                continue
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                self.busy[cpu] = handle.read().strip() or "another process"
                handle.close()
                continue
            handle.seek(0)
            handle.truncate()
            handle.write(f"pid {os.getpid()}{' ' + self.owner if self.owner else ''}\n")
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


def holders_text(busy: dict[int, str]) -> str:
    """The sessions that hold CPUs, as their lock files say (pid, user, folder), with their CPUs when several do."""
    by_holder: dict[str, list[int]] = {}
    for cpu, holder in busy.items():
        by_holder.setdefault(holder, []).append(cpu)
    return "; ".join(holder + (f" on {cpu_list_text(cpus)}" if len(by_holder) > 1 else "")
                     for holder, cpus in by_holder.items())


def plan(pins: list[int | None], locks: CpuLocks | None, allowed: list[int] | None = None,
         waiting: Callable[[str], bool] = lambda said: False) -> PinPlan:
    """The CPUs for every pin value; `locks` None: nothing pinned at all. CPUs
    that other sessions hold are waited for: `waiting` is told who holds them,
    and returns False to give up (then CpuBusy). A machine with fewer CPUs
    than asked gives what it has, and the plan says so."""
    if locks is None:
        return PinPlan({pin: Pinning() for pin in pins})
    allowed = allowed_cpus() if allowed is None else allowed
    most = max((p for p in pins if p is not OFF), default=0)
    wanted = min(most + 1, len(allowed))
    while True:
        cpus = locks.take(wanted, allowed)
        if len(cpus) >= wanted:
            break
        busy, denied = dict(locks.busy), dict(locks.denied)
        locks.release()  # none held while waiting: two sessions each holding some would wait for ever
        locks.busy, locks.denied = busy, denied
        if not locks.busy and locks.denied:
            raise CpuBusy(f"cannot take the CPUs asked for: {next(iter(locks.denied.values()))} (a lock file "
                          f"another user's older meshbench made for itself; its owner or root can remove it), "
                          "or run with --pin off")
        if not locks.busy:
            raise CpuBusy("no CPU to lock")
        held = f"{cpu_list_text(sorted(locks.busy))}, held by {holders_text(locks.busy)}"
        if not waiting(f"waiting for {held}"):
            raise CpuBusy(f"{held}: refused without waiting (--no-wait); wait for them, or give --pin off")
    if not cpus or (most > 0 and len(cpus) < 2):
        locks.release()
        return PinPlan({pin: Pinning() for pin in pins},
                       f"this machine has {len(allowed)} CPU{'' if len(allowed) == 1 else 's'} for meshbench, too "
                       f"few to pin {most} beside the X server's: runs are not pinned")
    server, program = cpus[0], cpus[1:]
    by_pin = {pin: Pinning(None if pin is OFF else tuple(program[:pin]), server) for pin in pins}
    shortfall = None
    if most and len(program) < most:
        shortfall = (f"--pin {most} asked for {most} CPUs for the program; this machine has {len(program)} "
                     f"for it beside the X server's")
    return PinPlan(by_pin, shortfall)
