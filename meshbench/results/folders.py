"""Result folders by kind: a timed session's, a count's or a profile's, told
apart by the file that makes each what it is. A command claims its folder
before it writes anything, or takes a CPU: it holds the folder's lock for its
whole life, and refuses a folder of another kind, or of the same kind that
already holds results, rather than overwrite it. A folder it did not make
must be the caller's alone (see files.why_unsafe)."""
from __future__ import annotations

import os
import tempfile
from pathlib import Path

from ..errors import OptionError, UnwritableFolder
from .files import FolderLock, make_folder, why_unsafe

SESSION, COUNT, PROFILE, SURVEY = "session", "count", "profile", "survey"
# The file that makes a folder a result folder of each kind.
MARKS = {COUNT: "count.json", PROFILE: "profile.json", SURVEY: "survey.json", SESSION: "meta.json"}
WORDS = {SESSION: "a timed session", COUNT: "counts", PROFILE: "a profile", SURVEY: "a survey"}


def kind_of(folder: Path) -> str | None:
    """The kind of results a folder holds; None when it holds none."""
    for kind, mark in MARKS.items():  # a count's folder has a meta.json too: counts first
        if (folder / mark).exists():
            return kind
    return None


def claim(folder: Path, kind: str, resume_hint: str = "") -> FolderLock:
    """The folder, created if need be and locked for this process, or refused in one line.
    `FolderLock.made`: this claim created the folder (and `discard` takes it away again)."""
    try:
        made = make_folder(folder)
        trusted(folder, made)
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".meshbench-write-test")
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise UnwritableFolder(f"cannot write the result folder {folder}: {error.strerror or error}; "
                               "choose another with --out DIR") from None
    lock = FolderLock(folder, made)
    lock.take()
    found = kind_of(folder)
    if found is not None:
        lock.release()
        hint = resume_hint if found == kind and resume_hint else "choose another with --out DIR"
        raise OptionError(f"{folder} holds {WORDS[found]} already: {hint}")
    return lock


def own_folder(folder: Path, checked: bool = True) -> None:
    """A folder to write files in, made if need be; `checked`: one the caller's alone (files
    written one by one through the atomic writer need no more than a folder to be in)."""
    try:
        made = make_folder(folder)
    except OSError as error:
        raise UnwritableFolder(f"cannot make {folder}: {error.strerror}") from None
    if checked:
        trusted(folder, made)


def trusted(folder: Path, made: bool = False) -> None:
    """A folder is written only when it is the caller's alone, under parents no other user can
    rename it in; one this call `made` that is refused is taken away again."""
    why = why_unsafe(folder, made)
    if why:
        if made:
            folder.rmdir()
        raise UnwritableFolder(f"{why}: meshbench writes only in folders no other user can change; "
                               "choose another with --out DIR")
