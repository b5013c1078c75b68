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

import errno
import fcntl
import hashlib
import os
import re
import socket
import stat
import struct
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Callable

from ..errors import Unavailable
from ..results.files import user_name
from ..figures.configs import OFF, Pinning, cpu_list_text

LOCK_DIR = Path("/tmp/meshbench-cpu-locks")  # every session's on the machine; MESHBENCH_CPU_LOCKS names another


def pinned(cpus: tuple[int, ...] | None) -> Callable[[], None] | None:
    """What a child process runs before its program to keep to these CPUs (None: anywhere)."""
    if cpus is None:
        return None
    chosen = set(cpus)
    return lambda: os.sched_setaffinity(0, chosen)


class CpuBusy(Unavailable):
    """The CPUs a session needs are held by other sessions, and it may not wait (--no-wait): status 2."""


class CpuLocks:
    """Locks on CPUs, held until released or the process ends (the kernel drops a
    dead process's locks, so none is ever left stale), never let go by the
    garbage collector: a command holds them in a with-block over all its runs.

    The lock itself is a name in the kernel's abstract socket namespace, one per
    CPU and lock folder, bound by the session that holds the CPU: no file another
    user could delete, link or replace, and the kernel says who holds it (pid
    and user, from the socket's credentials). Each CPU also keeps its flock'd
    file in the lock folder, which sessions of older meshbench versions lock, so
    that the two kinds never share a CPU; its text says which result folder the
    holder writes, and is shown only when the kernel's pid agrees with it.
    The folder and its files are for every user, whatever the umask; nothing in
    it is opened through a link, a lock file that is not a plain file of one
    link is refused, one of another user's is locked but never changed, and a
    folder another user could tamper with is refused."""

    def __init__(self, folder: Path | None = None, owner: str = ""):
        self.folder = folder or Path(os.environ.get("MESHBENCH_CPU_LOCKS") or LOCK_DIR)
        self.owner = owner  # the result folder of the session that takes them: said to one that waits
        self.held: dict[int, HeldCpu] = {}
        self.busy: dict[int, str] = {}  # CPU -> the session that holds it
        self.denied: dict[int, str] = {}  # CPU -> why its lock file cannot be opened

    def _folder(self) -> None:
        """The folder, every user's (each keeping to their own files), made or checked; this
        user's lock files of older versions, made under a umask, opened to every user."""
        self.folder.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.mkdir(self.folder, 0o700)
        except FileExistsError:
            pass
        found = os.lstat(self.folder)
        me = os.geteuid()
        problem = ("is a symbolic link" if stat.S_ISLNK(found.st_mode) else
                   "is not a folder" if not stat.S_ISDIR(found.st_mode) else
                   f"belongs to {user_name(found.st_uid)}" if found.st_uid not in (0, me) else
                   "can be written by others without the sticky bit"
                   if found.st_mode & 0o022 and not found.st_mode & stat.S_ISVTX else None)
        if problem:
            raise CpuBusy(f"the CPU lock folder {self.folder} {problem}: meshbench will not lock CPUs through it; "
                          "remove it, set MESHBENCH_CPU_LOCKS to a folder of your own, or give --pin off")
        if found.st_uid == me and found.st_mode & 0o7777 != 0o1777:
            fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                if os.fstat(fd).st_ino == found.st_ino:
                    os.fchmod(fd, 0o1777)
            finally:
                os.close(fd)
        for lock in self.folder.glob("cpu*.lock"):
            try:
                fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                if own_plain_file(fd) and os.fstat(fd).st_mode & 0o777 != 0o666:
                    os.fchmod(fd, 0o666)
            finally:
                os.close(fd)

    def _name(self, cpu: int) -> str:
        """The CPU's lock in the abstract namespace: one per lock folder, so that test sessions with
        a folder of their own never meet the machine's real sessions."""
        key = hashlib.sha256(str(self.folder.resolve()).encode()).hexdigest()[:24]
        return f"\0meshbench-cpu-lock/{key}/cpu{cpu}"

    def _bind(self, cpu: int) -> socket.socket | None:
        """The CPU's kernel lock, bound, or None when another process holds it."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            sock.bind(self._name(cpu))
            sock.listen(16)
        except OSError:
            sock.close()
            return None
        return sock

    def _holder(self, cpu: int, text: str) -> str:
        """Who holds a CPU's kernel lock, as the kernel says; the folder as its lock file says, when the pids agree."""
        pid, uid = holder_of(self._name(cpu))
        if pid is None:
            return "another process"
        said = re.fullmatch(rf"pid {pid} \((?:user [^,]*, )?folder (.{{1,300}})\)", text.strip())
        return f"pid {pid} (user {user_name(uid)}" + (f", folder {said.group(1)})" if said else ")")

    def _open(self, cpu: int) -> IO[str]:
        """The CPU's lock file, never through a link, and refused unless a plain file of one link (a second
        link could be another user's name for a file of this user's that the lock's text would overwrite)."""
        path = self.folder / f"cpu{cpu}.lock"
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
        if not plain_file(fd):
            os.close(fd)
            raise OSError(errno.EPERM, "not a plain file with one link")
        if own_plain_file(fd):
            os.fchmod(fd, 0o666)  # whatever the umask cut
        os.set_blocking(fd, True)
        return os.fdopen(fd, "r+")

    def _take_one(self, cpu: int) -> HeldCpu | None:
        """The CPU's two locks, or None when it is busy or its lock file cannot be used (said in busy, denied)."""
        try:
            handle = self._open(cpu)
        except OSError as error:
            self.denied[cpu] = f"cannot open {self.folder / f'cpu{cpu}.lock'}: {error.strerror}"
            return None
        sock = self._bind(cpu)
        if sock is None:
            self.busy[cpu] = self._holder(cpu, _read_line(handle))
            handle.close()
            return None
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.busy[cpu] = flock_holder(handle)
            handle.close()
            sock.close()
            return None
        if own_plain_file(handle.fileno()):  # checked again just before writing; another user's file is left as is
            handle.seek(0)
            handle.truncate()
            handle.write(f"pid {os.getpid()}{' (folder ' + self.owner + ')' if self.owner else ''}\n")
            handle.flush()
        return HeldCpu(sock, handle)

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
            if cpu not in self.held:
                taken = self._take_one(cpu)
                if taken is not None:
                    self.held[cpu] = taken
        return sorted(self.held, reverse=True)

    def free_count(self, allowed: list[int]) -> int:
        """How many CPUs of `allowed` no session holds now (this one's excluded), each tried and let go at once."""
        free = 0
        for cpu in allowed:
            if cpu not in self.held:
                sock = self._bind(cpu)
                if sock is not None:
                    sock.close()
                    free += 1
        return free

    def release(self, cpus: list[int] | None = None) -> None:
        """Lets these CPUs go (None: all of them)."""
        for cpu in list(self.held) if cpus is None else cpus:
            held = self.held.pop(cpu, None)
            if held is not None:
                held.drop()

    def __enter__(self) -> CpuLocks:
        return self

    def __exit__(self, *_: object) -> None:
        self.release()


class HeldCpu:
    """One CPU's bound name and flock'd file, answered until dropped (so that a session waiting
    for the CPU can ask the kernel who holds it). The answering thread keeps both alive: a
    CpuLocks forgotten without release() holds its CPUs until the process ends, never lets
    them go while its session may still run."""

    def __init__(self, sock: socket.socket, handle: IO[str]):
        self.sock, self.handle = sock, handle
        self.answering = threading.Thread(target=self._answer, daemon=True)
        self.answering.start()

    def _answer(self) -> None:
        """Accepts and drops every connection (a waiting session asking who holds the lock) until the lock goes."""
        while True:
            try:
                self.sock.accept()[0].close()
            except OSError:
                return

    def drop(self) -> None:
        self.handle.close()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the thread blocked in accept
        except OSError:
            pass
        self.answering.join(5.0)  # until its accept returns, the name stays bound
        self.sock.close()


def holder_of(name: str) -> tuple[int | None, int]:
    """The pid and uid of the process that holds an abstract socket name, from the kernel."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    probe.settimeout(1.0)
    try:
        probe.connect(name)
        pid, uid, _ = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid, uid
    except OSError:
        return None, -1
    finally:
        probe.close()


def plain_file(fd: int) -> bool:
    """An opened lock file that is what it seems: a regular file with no other name."""
    found = os.fstat(fd)
    return stat.S_ISREG(found.st_mode) and found.st_nlink == 1


def own_plain_file(fd: int) -> bool:
    """An opened lock file this user may change (its mode, its text): a plain file of this user's."""
    return plain_file(fd) and os.fstat(fd).st_uid == os.geteuid()


def _read_line(handle: IO[str]) -> str:
    try:
        return handle.read(400).splitlines()[0] if handle.readable() else ""
    except (OSError, UnicodeDecodeError, IndexError):
        return ""


def flock_holder(handle: IO[str]) -> str:
    """Who holds a lock file's flock but not the kernel lock (an older meshbench's session), from /proc/locks."""
    found = os.fstat(handle.fileno())
    inode = f"{os.major(found.st_dev):02x}:{os.minor(found.st_dev):02x}:{found.st_ino}"
    try:
        for line in Path("/proc/locks").read_text().splitlines():
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == inode:
                pid = int(fields[4])
                return f"pid {pid} (user {user_name(os.stat(f'/proc/{pid}').st_uid)}, an older meshbench's lock)"
    except (OSError, ValueError):
        pass
    return "another process"


@dataclass
class PinPlan:
    """Each pin value's CPUs for one session, and what the session could not have.
    A duet session has two sets (slots), one for each of the two configurations
    that run at once; a lockstep session may have more sets (pairs), each the
    CPUs of one more round that runs at the same time as the first."""
    by_pin: dict[int | None, Pinning]
    shortfall: str | None = None  # said in the report when the plan is not what was asked
    other_slot: dict[int | None, Pinning] | None = None  # a duet's second set
    more_pairs: list[dict[int | None, Pinning]] = field(default_factory=list)  # lockstep's further sets
    pairs_asked: int = 1
    # Takes one more set of free CPUs for a further lockstep pair, without waiting (None: none free now).
    take_pair: Callable[[], dict[int | None, Pinning] | None] | None = field(default=None, repr=False)

    def for_pin(self, pin: int | None, slot: int = 0) -> Pinning:
        chosen = self.other_slot if slot == 1 and self.other_slot is not None else self.by_pin
        return chosen.get(pin, Pinning())

    def for_pair(self, pin: int | None, pair: int) -> Pinning:
        """A lockstep round's CPUs when it runs as the pair-th of the rounds at once (0: the first set)."""
        return self.by_pin.get(pin, Pinning()) if pair == 0 else self.more_pairs[pair - 1].get(pin, Pinning())

    @property
    def slots(self) -> int:
        return 1 if self.other_slot is None else 2

    @property
    def pairs(self) -> int:
        """How many lockstep rounds can run at once, each on a set of CPUs of its own."""
        return 1 + len(self.more_pairs)

    def grow(self) -> int:
        """Takes the further lockstep pairs that other sessions have let go since, up to the pairs asked;
        returns how many it took."""
        taken = 0
        while self.take_pair is not None and self.pairs < self.pairs_asked:
            found = self.take_pair()
            if found is None:
                break
            self.more_pairs.append(found)
            taken += 1
        return taken


def allowed_cpus() -> list[int]:
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []


def holders_text(busy: dict[int, str]) -> str:
    """The sessions that hold CPUs, as their lock files say (pid, user, folder), with their CPUs when several do."""
    by_holder: dict[str, list[int]] = {}
    for cpu, holder in busy.items():
        by_holder.setdefault(holder, []).append(cpu)
    return "; ".join(holder + (f" on {cpu_list_text(cpus)}" if len(by_holder) > 1 else "")
                     for holder, cpus in by_holder.items())


def cpus_wanted(pins: list[int | None], slots: int = 1) -> int:
    """The CPUs a session locks: the largest pin value's plus the X server's, once per slot."""
    return slots * (max((p for p in pins if p is not OFF), default=0) + 1)


def room_left(allowed: int) -> int:
    """The CPUs that a session's further lockstep pairs leave to other work: a third of the machine's. The
    first pair is the session's due; more only speed it up, and a shared machine's other sessions and
    builds need CPUs too (five pairs of two on 15 CPUs, as many as it would take on a machine of its own)."""
    return allowed // 3


def further_pair_fits(free: int, size: int, allowed: int) -> bool:
    """Whether one more lockstep pair of `size` CPUs may be taken where `free` are free now."""
    return free - size >= room_left(allowed)


def pairs_room(pins: list[int | None], pairs: int, allowed: list[int] | None = None) -> int:
    """How many of `pairs` lockstep rounds this machine's CPUs hold at once, when no other session holds any."""
    allowed = allowed_cpus() if allowed is None else allowed
    size = cpus_wanted(pins)
    free, fitting = len(allowed) - size, 1
    while fitting < pairs and further_pair_fits(free, size, len(allowed)):
        free, fitting = free - size, fitting + 1
    return fitting


def plan(pins: list[int | None], locks: CpuLocks | None, allowed: list[int] | None = None,
         waiting: Callable[[str], bool] = lambda said: False, slots: int = 1, pairs: int = 1) -> PinPlan:
    """The CPUs for every pin value (twice over, disjoint, for a duet's two slots);
    `locks` None: nothing pinned at all. CPUs that other sessions hold are waited
    for: `waiting` is told who holds them, and returns False to give up (then
    CpuBusy). A machine with fewer CPUs than asked gives what it has, and the
    plan says so. `pairs`: lockstep rounds to run at once at most, each on a set
    of its own; the first set is waited for, the others are taken only where
    they are free now (a session never waits to run faster), and only while
    they leave a third of the machine's CPUs free for other work."""
    if locks is None:
        return PinPlan({pin: Pinning() for pin in pins})
    allowed = allowed_cpus() if allowed is None else allowed
    most = max((p for p in pins if p is not OFF), default=0)
    wanted = min(cpus_wanted(pins, slots), len(allowed))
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
    if slots == 2 and len(cpus) == cpus_wanted(pins, 2):
        half = len(cpus) // 2
        return PinPlan(slot_pinning(pins, cpus[:half]), None, slot_pinning(pins, cpus[half:]))
    if pairs > 1 and wanted == cpus_wanted(pins):
        keeper: CpuLocks = locks
        found = PinPlan(slot_pinning(pins, cpus), pairs_asked=pairs,
                        take_pair=lambda: free_pair(keeper, pins, allowed or [], wanted))
        found.grow()  # the further pairs free now, as many as leave other work its room
        return found
    locks.release(cpus[wanted:])
    cpus = cpus[:wanted]
    program = cpus[1:]
    shortfall = None
    if most and len(program) < most:
        shortfall = (f"--pin {most} asked for {most} CPUs for the program; this machine has {len(program)} "
                     f"for it beside the X server's")
    return PinPlan(slot_pinning(pins, cpus), shortfall)


def free_pair(locks: CpuLocks, pins: list[int | None], allowed: list[int], size: int) -> dict[int | None, Pinning] | None:
    """One more set of `size` CPUs that no session holds now, taken (never waited for); None when too few are
    free, or when taking them would leave other work less than its room."""
    if not further_pair_fits(locks.free_count(allowed), size, len(allowed)):
        return None
    before = set(locks.held)
    locks.take(len(before) + size, allowed)
    new = sorted(set(locks.held) - before, reverse=True)
    if len(new) < size:
        locks.release(new)
        return None
    return slot_pinning(pins, new)


def slot_pinning(pins: list[int | None], cpus: list[int]) -> dict[int | None, Pinning]:
    """One set of CPUs: the first for the X server, the rest for the program."""
    server, program = cpus[0], cpus[1:]
    return {pin: Pinning(None if pin is OFF else tuple(program[:pin]), server) for pin in pins}
