"""meshbench report: a result folder's table, files and plots, made again from its runs or counts:
into the folder, or into --out, or on the terminal alone: for a folder that is not this user's alone
to write, or whose session is still running (its files are that session's to write)."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from ..errors import PASSED, BadResults, OptionError
from ..report import outputs
from ..results import exports
from ..results import count_files
from ..results.files import FolderLock, why_unsafe
from ..results.folders import own_folder
from ..results.session_folder import load_session
from .outcome import finish, show_counts


def report(args: argparse.Namespace) -> int:
    folder, into = args.folder, args.out
    lock = None
    if into is not None:
        own_folder(into)
    elif not folder.is_dir():
        raise BadResults(f"{folder}: no such result folder")
    elif why_not_written(folder):
        print(f"meshbench: {why_not_written(folder)}: the report is printed only; --out DIR writes its files there",
              file=sys.stderr)
    else:
        lock = FolderLock(folder)
        lock.take()
    files = into is not None or lock is not None
    try:
        return _report(args, folder, into, files)
    finally:
        if lock is not None:
            lock.release()


def why_not_written(folder: Path) -> str | None:
    """Why a report goes to the terminal alone: a folder not this user's alone, one it cannot
    write, or one whose session is still running (its files are that session's to write)."""
    return why_unsafe(folder) or (None if os.access(folder, os.W_OK) else f"{folder} is not this user's to write") \
        or (f"{folder}: its session is still running" if FolderLock(folder).in_use() else None)


def _report(args: argparse.Namespace, folder: Path, into: Path | None, files: bool) -> int:
    if count_files.is_count_folder(folder):
        if args.export:
            raise OptionError("--export writes a timed session's frames; a count has none")
        data = count_files.load(folder)
        if into is None and files:
            meta = {k: v for k, v in data.items() if k not in ("format", "results")}
            return show_counts(outputs.count_files_of(folder, meta, data["results"]))
        written = outputs.count_reports(into, data) if into else []
        return show_counts((data, written))
    session = load_session(folder, measured=True)
    if args.export:
        kind, path = args.export
        written = exports.export(session, kind, Path(path))
        print(f"meshbench: {exports.SESSION_EXPORTS[kind].written(written, Path(path))}", file=sys.stderr)
        return PASSED  # the export alone: the report and its plots stay as they are
    return finish(session, into=into, files=files)[0]
