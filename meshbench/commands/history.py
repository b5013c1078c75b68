"""meshbench history: sessions and counts kept in a store, their change points
over commits, exports of the series, and a dashboard.

  history add DIR...      result folders into the store (again: no-op)
  history regressions     change points per series (exit 1: a regression, new since --since)
  history export          the series in Otava's CSV layout or Bencher Metric Format
  history html            the dashboard page

run and count add every session and count to the same store when they end."""
from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path
from typing import Any

from .. import options as table
from ..errors import BadResults, OptionError, Unavailable
from ..figures import history_series
from ..figures.verdicts import COUNT_THRESHOLD, DEFAULT_THRESHOLD
from ..measure.progress import Progress
from ..report import dashboard
from ..report import history_report
from ..results import history_store
from ..results.files import atomic_write
from ..results.folders import own_folder
from ..results.history_adds import add_folder, records_text, where
from ..results.exports import HISTORY_EXPORTS
from .common import settings

ACTIONS = ("add", "regressions", "export", "html")
PASSED, REGRESSION = 0, 1


def given_commit(text: str | None) -> history_series.Commit | None:
    if text is None:
        return None
    commit, _, time = text.partition("@")
    if not re.fullmatch(r"[0-9a-f]{7,64}", commit) or (time and not time.isdigit()):
        raise OptionError(f"--commit {text!r}: give a commit's hash, with its time after @ if known "
                          "(git show -s --format=%H@%ct REV)")
    return history_series.Commit(commit, int(time or 0), False)


def history(args: argparse.Namespace) -> int:
    a = settings(args, "history")
    action = args.action
    if action != "add" and args.folders:
        raise OptionError(f"history {action} takes no folders (history add DIR... adds them)")
    if action == "add" and not args.folders:
        raise OptionError("history add: give the result folders to add")
    if action != "add" and a["commit"] is not None:
        raise OptionError("--commit is for history add")
    given_commit(a["commit"])  # a bad one refused before a store is made
    s = history_store.open_store(where(a), create=action == "add")
    try:
        if action != "add" and not history_store.counts(s)[2]:
            raise BadResults(f"the history {s.where} is empty: run and count add to it as they end, "
                             "history add adds result folders")
        return ACTION_RUNNERS[action](s, args, a)
    finally:
        s.close()


def _add(s: history_store.Store, args: argparse.Namespace, a: dict[str, Any]) -> int:
    commit = given_commit(a["commit"])
    progress = Progress()
    for i, folder in enumerate(args.folders):
        if len(args.folders) > 1:
            progress.show(f"history: adding {i + 1} of {len(args.folders)}: {folder}")
        progress.note(add_folder(s, folder, commit))
    sources, series, points = history_store.counts(s)
    progress.note(f"history {s.where}: {sources} result folders, {records_text(points, series)}")
    return PASSED


def selected(s: history_store.Store, a: dict[str, Any]) -> list[history_series.Point]:
    points = history_store.points(s)
    if a["series"]:
        points = [p for p in points if a["series"] in p.series.key]
        if not points:
            raise OptionError(f"--series {a['series']!r}: no series of the history {s.where} has it in its name")
    return points


def thresholds(a: dict[str, Any]) -> dict[str, float]:
    given = a["threshold"]
    return {history_series.COUNT: COUNT_THRESHOLD if given is None else given,
            history_series.RUN: DEFAULT_THRESHOLD if given is None else given}


def new_since(found: list[history_series.Found], since: str | None) -> list[history_series.Found]:
    """The changes whose new level starts after the commit `since`, in each series' own order."""
    if since is None:
        return list(found)
    out = []
    for f in found:
        matches = [i for i, label in enumerate(f.commits) if label.startswith(since)]
        if not matches:
            out.append(f)  # a series that has not measured `since` is new as a whole
        elif f.change.at > matches[-1]:
            out.append(f)
    return out


def _regressions(s: history_store.Store, args: argparse.Namespace, a: dict[str, Any]) -> int:
    points = selected(s, a)
    limits = thresholds(a)
    found = history_series.find_changes(points, limits[history_series.COUNT], limits[history_series.RUN])
    since = a["since"]
    if since is not None:
        named = {p.commit for p in points if p.commit.startswith(since)}
        if not named:
            raise OptionError(f"--since {since}: no point of the history {s.where} is of that commit")
        if len(named) > 1:
            raise OptionError(f"--since {since}: names {len(named)} commits of the history; give more of its hash")
    new = new_since(found, since)
    print(history_report.text(found, len({p.series for p in points}), len(points), new if since else [], since))
    if a["json"]:
        record = json.dumps(history_report.record(found, new, limits), indent=1)
        if str(a["json"]) == "-":
            print(record)
        else:
            own_folder(a["json"].parent, checked=False)
            atomic_write(a["json"], record)
    return REGRESSION if any(f.worse for f in new) else PASSED


def _export(s: history_store.Store, args: argparse.Namespace, a: dict[str, Any]) -> int:
    if a["format"] is None:
        raise OptionError(f"history export: say which with --format ({table.either(tuple(HISTORY_EXPORTS))})")
    if a["out"] is None:
        raise OptionError("history export: say where with --out (a .csv file for otava, a folder for bencher)")
    chosen = HISTORY_EXPORTS[a["format"]]
    print(f"history: {chosen.written(chosen.write(selected(s, a), a['out']), a['out'])}", file=sys.stderr)
    return PASSED


def _html(s: history_store.Store, args: argparse.Namespace, a: dict[str, Any]) -> int:
    if not dashboard.AVAILABLE:
        raise Unavailable("history html needs python3-plotly: bash scripts/install-deps.sh bench")
    points = selected(s, a)
    limits = thresholds(a)
    found = history_series.find_changes(points, limits[history_series.COUNT], limits[history_series.RUN])
    out = a["out"] if a["out"] is not None or s.postgresql else Path(s.where).with_suffix(".html")
    if out is None:
        raise OptionError("history html: say where with --out FILE")
    own_folder(out.parent, checked=False)
    atomic_write(out, dashboard.page(points, found, s.where))
    print(f"history: wrote {out}", file=sys.stderr)
    return PASSED


ACTION_RUNNERS = {"add": _add, "regressions": _regressions, "export": _export, "html": _html}
