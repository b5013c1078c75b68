"""Writing a result file whole or not at all, reading one strictly, the lock a
session holds on the folder it writes, and which folders may be written at all.

Every file read from a result folder is checked before use: a file that cannot
be read, is cut short, was edited by hand or comes from something else is
reported as one line that names it and says what is wrong, never as a
traceback.

meshbench often runs as root beside other users, so nothing it writes goes
through a path another user could have bent: a folder the user names is
resolved once to its real path (through links of the user's or root's only),
and written there and nowhere else; it writes only in folders that are the
caller's alone (made by it, or owned by the caller and writable by no
one else, under parents no other user can rename), every file through a fresh
temporary (O_EXCL, so never through a planted link) renamed into place, and
opens the files it keeps open with O_NOFOLLOW, checked on the open descriptor."""
from __future__ import annotations

import atexit
import errno
import fcntl
import io
import json
import math
import os
import pwd
import shutil
import stat
import tempfile
from pathlib import Path
from typing import IO, Any

from ..errors import BadResults, UnwritableFolder

# JSON nested deeper than any meshbench file is refused before it is parsed.
MOST_NESTING = 64
# Folders meshbench makes: never writable by group or others, whatever the umask.
FOLDER_MODE = 0o755
FILE_MODE = 0o644


def read_text(path: Path, errors: str = "strict") -> str:
    """A result file's text, read only when it is a plain file reached through no link but its user's or root's:
    a result folder may be another user's, or one others may write, and a link planted there could point the
    reader at a pipe that never ends (a FIFO, /dev/zero) or at a file of root's. The file is opened without
    blocking and checked on the open descriptor before a byte is read; a file that is no link is opened as
    one (O_NOFOLLOW), and a link is followed only when it is still the link whose owner was checked."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        try:
            fd = os.open(path, flags | os.O_NOFOLLOW)
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            link = os.lstat(path)
            if link.st_uid not in (0, os.geteuid()):
                raise BadResults(f"{path}: a link of {user_name(link.st_uid)}'s, who could point it anywhere: "
                                 "meshbench reads result files only through links of its user's or root's") from None
            fd = os.open(path, flags)
            after = os.lstat(path)
            if (after.st_ino, after.st_dev) != (link.st_ino, link.st_dev):
                os.close(fd)
                raise BadResults(f"{path}: replaced while it was opened: read it again") from None
    except FileNotFoundError:
        raise BadResults(f"{path}: missing") from None
    except OSError as error:
        raise BadResults(f"{path}: cannot be read ({error.strerror or error})") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise BadResults(f"{path}: not a plain file (a pipe, a device or a folder): not a meshbench file")
    with os.fdopen(fd, "rb") as handle:
        try:
            return handle.read().decode(errors=errors)
        except (OSError, UnicodeDecodeError) as error:
            raise BadResults(f"{path}: cannot be read ({getattr(error, 'strerror', None) or error})") from None


def read_json(path: Path) -> Any:
    """A result file's JSON, read as read_text reads it, refused in one line when it is not JSON of a
    meshbench file's depth."""
    text = read_text(path)
    if nesting(text) > MOST_NESTING:
        raise BadResults(f"{path}: nested deeper than {MOST_NESTING} levels: not a meshbench file")
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as error:
        raise BadResults(f"{path}: not valid JSON, cut short or damaged ({error})") from None


def nesting(text: str) -> int:
    """How deep the brackets of a JSON text go (those inside strings counted too: an upper bound)."""
    depth = deepest = 0
    for char in text:
        if char in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif char in "]}":
            depth -= 1
    return deepest


def user_name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


# More links than this on the way to one folder: a loop (the kernel's own bound).
MOST_LINKS = 40


def real_path(given: Path) -> Path:
    """The absolute path a folder given by the user really is, every link on the way followed once here
    and never again: later writes go to what this returns, so that a link re-pointed meanwhile sends
    nothing elsewhere. A link that neither this user nor root owns is refused (its owner could point it
    at any folder, and re-point it between one write and the next); parts that do not exist yet, or
    cannot be looked at, are kept as given, to be made or refused by what writes there. Each link is
    read through a descriptor on the link itself, so that the owner checked is the owner of the target
    read."""
    me = os.geteuid()
    done = Path("/") if given.is_absolute() else Path(os.getcwd())
    left = list(given.parts[1:] if given.is_absolute() else given.parts)
    missing: list[str] = []  # the parts past the first one that does not exist: to be made
    links = 0
    while left:
        part = left.pop(0)
        if part in ("", "."):
            continue
        if part == "..":
            if missing:
                missing.pop()
            else:
                done = done.parent
            continue
        if missing:
            missing.append(part)
            continue
        here = done / part
        try:
            fd = os.open(here, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:  # missing, or not to be looked at: the write that follows says why in its words
            missing.append(part)
            continue
        try:
            found = os.fstat(fd)
            if not stat.S_ISLNK(found.st_mode):
                done = here
                continue
            if found.st_uid not in (0, me):
                on_the_way = "" if here == Path(os.path.abspath(given)) else f"{given}: "
                raise UnwritableFolder(f"{on_the_way}{here} is a link of {user_name(found.st_uid)}'s, who could "
                                       "point it elsewhere: meshbench follows only links of its user's or root's; "
                                       "give the folder itself")
            links += 1
            if links > MOST_LINKS:
                raise UnwritableFolder(f"{given}: more than {MOST_LINKS} links on the way (a loop)")
            target = Path(os.readlink("", dir_fd=fd))
        finally:
            os.close(fd)
        if target.is_absolute():
            done = Path("/")
        left = [*(target.parts[1:] if target.is_absolute() else target.parts), *left]
    return done.joinpath(*missing)


def why_unsafe(folder: Path, made: bool = False) -> str | None:
    """Why this user must not write in a folder (None: it may): one of another user's or one its
    group or others can write (unless meshbench just made it), or one under a parent another
    user could rename it in."""
    me = os.geteuid()
    try:
        folder = folder.resolve()
        found = os.stat(folder)
    except OSError as error:
        return f"{folder}: {error.strerror}"
    if not stat.S_ISDIR(found.st_mode):
        return f"{folder} is not a folder"
    if found.st_uid != me and not made:
        return f"{folder} belongs to {user_name(found.st_uid)}, not to {user_name(me)}"
    if found.st_mode & 0o022 and not made:
        return f"{folder} can be written by its group or by others (chmod go-w it)"
    for parent in folder.parents:
        up = os.stat(parent)
        if up.st_uid not in (0, me):
            return f"{parent}, above {folder}, belongs to {user_name(up.st_uid)}, who could swap the folder"
        if up.st_mode & 0o022 and not up.st_mode & stat.S_ISVTX:
            return f"{parent}, above {folder}, can be written by others without the sticky bit"
    return None


def _private_folder(name: str, dir_fd: int | None = None) -> int | None:
    """A descriptor on the folder `name` (made 0700 if missing), when it is a folder of this user's
    that no one else can enter; None for anything else: a link, another user's folder, one open to others."""
    try:
        os.mkdir(name, 0o700, dir_fd=dir_fd)
    except FileExistsError:
        pass
    except OSError:
        return None
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return None
    found = os.fstat(fd)
    if found.st_uid != os.geteuid() or found.st_mode & 0o077:
        os.close(fd)
        return None
    return fd


def own_scratch(name: str) -> Path:
    """A folder of this user's alone for what meshbench keeps between commands (the plots' font
    cache): meshbench-UID/NAME in the temporary folder. When another user got there first (a link,
    a folder of theirs or one they may enter), a fresh folder instead, taken away at exit."""
    base = Path(tempfile.gettempdir()) / f"meshbench-{os.geteuid()}"
    outer = _private_folder(str(base))
    inner = _private_folder(name, outer) if outer is not None else None
    for fd in (outer, inner):
        if fd is not None:
            os.close(fd)
    if inner is not None:
        return base / name
    fresh = tempfile.mkdtemp(prefix=f"meshbench-{name}-")
    atexit.register(shutil.rmtree, fresh, True)
    return Path(fresh)


def make_folder(folder: Path) -> bool:
    """The folder and its missing parents, made for this user alone to write; True when this call made it."""
    missing = [p for p in (folder, *folder.parents) if not os.path.lexists(p)]
    made = False
    for path in reversed(missing):
        try:
            os.mkdir(path, FOLDER_MODE)
            made = path == folder
        except FileExistsError:
            made = False  # another process made it first: it is checked as a folder this one did not make
    return made


def atomic_write(path: Path, content: str | bytes) -> Path:
    """The file whole or not at all: written into a fresh temporary beside it (made with O_EXCL,
    so a planted link is never followed), then renamed over it (which replaces a link, never
    writes through it). A failed write (a full disk) names the file and leaves no half-written one."""
    data = content.encode() if isinstance(content, str) else content
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".partial")
        with os.fdopen(fd, "wb") as out:
            os.fchmod(out.fileno(), FILE_MODE)
            out.write(data)
        os.replace(tmp, path)
    except OSError as error:
        if tmp is not None:
            try:
                Path(tmp).unlink(missing_ok=True)
            except OSError:
                pass  # the folder went read-only meanwhile: the temporary's name says what it was
        raise UnwritableFolder(f"cannot write {path}: {error.strerror or error}") from None
    return path


def save_figure_bytes(fig: Any, path: Path, **options: Any) -> Path:
    """A matplotlib figure through the same atomic writer."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format=path.suffix.lstrip(".") or "png", **options)
    return atomic_write(path, buffer.getvalue())


def open_own(path: Path, flags: int, mode: int = FILE_MODE) -> int:
    """A descriptor on a plain file of this user's with no other link, never through a symlink;
    anything else is refused in one line."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, mode)
    except OSError as error:
        raise UnwritableFolder(f"cannot open {path}: {error.strerror}"
                               + (" (a symbolic link)" if error.errno == 40 else "")) from None
    found = os.fstat(fd)
    problem = ("not a plain file" if not stat.S_ISREG(found.st_mode) else
               f"{found.st_nlink} links to it" if found.st_nlink != 1 else
               f"it belongs to {user_name(found.st_uid)}" if found.st_uid != os.geteuid() else None)
    if problem:
        os.close(fd)
        raise UnwritableFolder(f"refused {path}: {problem}")
    os.set_blocking(fd, True)
    return fd


def check_format(data: Any, path: Path, expected: str, what: str, older: str | None = None) -> None:
    """The file is an object of the expected format. `what` names such a file
    ("a result folder"); `older`: the format of a file that names none."""
    if not isinstance(data, dict):
        raise BadResults(f"{path}: not a meshbench {path.name}")
    found = data.get("format", older)
    if found != expected:
        raise BadResults(f"{path}: {what} of format {found!r}; this meshbench reads {expected!r}")


NUMBER = (int, float)


def _type_name(types: Any) -> str:
    names = {int: "a whole number", float: "a number", str: "a string", bool: "true or false", list: "a list",
             dict: "an object", type(None): "null"}
    types = types if isinstance(types, tuple) else (types,)
    return " or ".join(dict.fromkeys(names.get(t, t.__name__) for t in types))


def check_fields(data: Any, fields: dict[str, Any], where: str, required: tuple[str, ...] = ()) -> None:
    """Every key known and of its type (bool is not taken for a number), the required ones present."""
    if not isinstance(data, dict):
        raise BadResults(f"{where}: expected an object")
    for key in data:
        if key not in fields:
            raise BadResults(f"{where}: unexpected key {key!r}")
    for key in required:
        if key not in data:
            raise BadResults(f"{where}: key {key!r} is missing")
    for key, value in data.items():
        types = fields[key] if isinstance(fields[key], tuple) else (fields[key],)
        is_bool = isinstance(value, bool)
        if not isinstance(value, types) or (is_bool and bool not in types):
            raise BadResults(f"{where}: {key!r} should be {_type_name(types)}, not {json.dumps(value)[:40]}")
        if isinstance(value, float) and not math.isfinite(value):
            raise BadResults(f"{where}: {key!r} is not a finite number")


def check_at_least(value: Any, where: str, what: str, least: float = 0.0, strictly: bool = True) -> None:
    """A figure that can only be above `least` (or at least it): a rate, a count, a frame number."""
    good = isinstance(value, NUMBER) and not isinstance(value, bool) and math.isfinite(value) and \
        (value > least if strictly else value >= least)
    if not good:
        bound = f"above {least:g}" if strictly else f"{least:g} or more"
        raise BadResults(f"{where}: {what} should be a finite number {bound}, not {json.dumps(value)[:40]}")


def check_numbers(values: Any, where: str, key: str) -> None:
    if not isinstance(values, list) or any(isinstance(v, bool) or not isinstance(v, NUMBER) for v in values):
        raise BadResults(f"{where}: {key!r} should be a list of numbers")


class FolderLock:
    """Held by the one session that writes a result folder, for its whole life;
    the kernel drops it when that process ends, however it ends."""

    def __init__(self, folder: Path, made: bool = False):
        self.path = folder / ".lock"
        self.handle: IO[str] | None = None
        self.made = made  # the folder was made for this session

    def take(self) -> None:
        handle = os.fdopen(open_own(self.path, os.O_RDWR | os.O_CREAT), "r+")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.seek(0)
            holder = handle.read().strip() or "another process"
            handle.close()
            raise BadResults(f"{self.path.parent}: in use by another meshbench session ({holder[:200]})") from None
        handle.seek(0)
        handle.truncate()
        handle.write(f"pid {os.getpid()}\n")
        handle.flush()
        self.handle = handle

    def release(self) -> None:
        if self.handle is not None:
            self.handle.close()
            self.handle = None

    def in_use(self) -> bool:
        """Another process holds the lock: its session is still writing the folder."""
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except OSError:
            return True
        finally:
            os.close(fd)

    def discard(self) -> None:
        """A refused session leaves no folder behind: the one made for it goes, if no run was written."""
        self.release()
        folder = self.path.parent
        if self.made and {p.name for p in folder.iterdir()} <= {".lock", "runs", "meta.json"} \
                and not any((folder / "runs").glob("*")):
            for name in (".lock", "meta.json"):
                (folder / name).unlink(missing_ok=True)
            if (folder / "runs").is_dir():
                (folder / "runs").rmdir()
            folder.rmdir()
