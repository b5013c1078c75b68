"""What a finished session or count adds to the history, and where the history is: a session's points
from the summary it already has, a count's from its record, a result folder's (history add) from its files,
read strictly as compare and report read them."""
from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, Callable

from ..errors import BadResults, Unavailable, UnwritableFolder
from ..figures import history_series
from ..figures.credentials import scrubbed
from ..figures.records import Counts, Summary
from ..figures.summary import summary_of
from . import count_files
from . import history_store
from .folders import COUNT, SESSION, kind_of
from .session_folder import load_session, read_meta

ENVIRONMENT = "MESHBENCH_HISTORY"


def where(a: dict[str, Any]) -> str:
    """The store: --history, MESHBENCH_HISTORY, or the caller's own in their data folder."""
    return a.get("history") or os.environ.get(ENVIRONMENT) or str(data_folder() / history_store.FILE_NAME)


def data_folder() -> Path:
    """The caller's folder for what meshbench keeps, whichever checkout or result folder a session uses:
    $XDG_DATA_HOME/meshbench, or ~/.local/share/meshbench (a relative XDG_DATA_HOME is ignored, as the
    XDG base directories have it)."""
    given = os.environ.get("XDG_DATA_HOME", "")
    return (Path(given) if os.path.isabs(given) else Path.home() / ".local" / "share") / "meshbench"


def folder_points(folder: Path, given: history_series.Commit | None) -> tuple[history_series.Source, list[history_series.Point]]:
    """A result folder's source and points, from its files checked as compare and report check them,
    each point a finite positive figure of a commit's hash."""
    try:
        return _folder_points(folder, given)
    except BadResults as error:
        raise BadResults(str(error) if str(error).startswith(str(folder)) else f"{folder}: {error}") from None


def _folder_points(folder: Path, given: history_series.Commit | None) -> tuple[history_series.Source, list[history_series.Point]]:
    kind = kind_of(folder)
    if kind == COUNT:
        return count_points(folder, count_files.load(folder), given)
    if kind == SESSION:
        return session_points(folder, read_meta(folder), summary_of(load_session(folder, measured=True),
                                                                     finished=True), given)
    raise BadResults(f"{folder} holds no timed session or count")


def add_folder(s: history_store.Store, folder: Path, given: history_series.Commit | None = None) -> str:
    return add_points(s, folder, *folder_points(folder, given))


def add_points(s: history_store.Store, folder: Path, source: history_series.Source, points: list[history_series.Point]) -> str:
    outcome = history_store.add(s, source, points)
    series = len({p.series for p in points})
    return f"{folder}: {outcome} ({records_text(len(points), series)})"


def records_text(points: int, series: int) -> str:
    return f"{points} point{'s' * (points != 1)} in {series} series"


def check_where(a: dict[str, Any]) -> str | None:
    """The store a run or count will add to when it ends, opened now so that a bad one is refused before
    anything is measured; None with --no-history."""
    if a.get("no_history"):
        return None
    place = where(a)
    try:
        history_store.open_store(place).close()
    except (UnwritableFolder, Unavailable) as error:
        raise type(error)(f"{error} (the history this session would be added to: give another with --history "
                          "PATH, or --no-history)") from None
    return place


def add_after(place: str | None, folder: Path) -> None:
    """A finished count (or a folder) into the history, from its files."""
    _add_after(place, folder, lambda: folder_points(folder, None))


def _add_after(place: str | None, folder: Path,
               points_of: Callable[[], tuple[history_series.Source, list[history_series.Point]]]) -> None:
    """Points into the history; a failure is said and leaves the command's status be."""
    if place is None:
        return
    try:
        s = history_store.open_store(place)
        try:
            said = add_points(s, folder, *points_of())
        finally:
            s.close()
    except Exception as error:  # noqa: BLE001 - whatever went wrong, what was measured keeps its verdict
        said = scrubbed(str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__,
                              place)
        print(f"meshbench: not added to the history (the status is the session's own): {said}", file=sys.stderr)
        return
    print(f"history: {said.split(': ', 1)[1]} to {history_store.shown(place)}", file=sys.stderr)


def session_points(folder: Path, meta: dict[str, Any], summary: Summary,
                   given: history_series.Commit | None = None) -> tuple[history_series.Source, list[history_series.Point]]:
    """A timed session's source and points, from its record and the summary of its runs."""
    source = history_series.source_of(history_series.RUN, str(folder.resolve()), meta["machine"], meta.get("command"), summary)
    return source, history_series.checked_points(history_series.run_points(meta, summary, given), str(folder))


def count_points(folder: Path, data: Counts,
                 given: history_series.Commit | None = None) -> tuple[history_series.Source, list[history_series.Point]]:
    """A count's source and points, from its record."""
    source = history_series.source_of(history_series.COUNT, str(folder.resolve()), data["machine"], data["command"], data)
    return source, history_series.checked_points(history_series.count_points(data, given), str(folder))


def add_session_after(place: str | None, folder: Path, meta: dict[str, Any], summary: Summary) -> None:
    """A finished session into the history, from the summary it already has."""
    _add_after(place, folder, lambda: session_points(folder, meta, summary))
