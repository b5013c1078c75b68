"""Writing a result file whole or not at all, reading one strictly, and the lock a
session holds on the folder it writes.

Every file read from a result folder is checked before use: a file that cannot
be read, is cut short, was edited by hand or comes from something else is
reported as one line that names it and says what is wrong, never as a
traceback."""
from __future__ import annotations

import fcntl
import json
import math
import os
from pathlib import Path
from typing import IO, Any

from ..errors import BadResults, UnwritableFolder


def read_json(path: Path) -> Any:
    try:
        text = path.read_text()
    except FileNotFoundError:
        raise BadResults(f"{path}: missing") from None
    except (OSError, UnicodeDecodeError) as error:
        raise BadResults(f"{path}: cannot be read ({getattr(error, 'strerror', None) or error})") from None
    try:
        return json.loads(text)
    except ValueError as error:
        raise BadResults(f"{path}: not valid JSON, cut short or damaged ({error})") from None


def atomic_write(path: Path, text: str) -> Path:
    """The file whole or not at all: written beside itself, then moved into place.
    A failed write (a full disk) names the file and leaves no half-written one."""
    tmp = path.with_name(path.name + ".partial")
    try:
        tmp.write_text(text)
        tmp.replace(path)
    except OSError as error:
        tmp.unlink(missing_ok=True)
        raise UnwritableFolder(f"cannot write {path}: {error.strerror or error}") from None
    return path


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
        handle = open(self.path, "a+")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.seek(0)
            holder = handle.read().strip() or "another process"
            handle.close()
            raise BadResults(f"{self.path.parent}: in use by another meshbench session ({holder})") from None
        handle.seek(0)
        handle.truncate()
        handle.write(f"pid {os.getpid()}\n")
        handle.flush()
        self.handle = handle

    def release(self) -> None:
        if self.handle is not None:
            self.handle.close()
            self.handle = None

    def discard(self) -> None:
        """A refused session leaves no folder behind: the one made for it goes, if nothing was written."""
        self.release()
        if self.made and {p.name for p in self.path.parent.iterdir()} <= {".lock"}:
            self.path.unlink(missing_ok=True)
            self.path.parent.rmdir()
