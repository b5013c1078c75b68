"""meshbench report: a result folder's table, files and plots, made again from its runs or counts."""
from __future__ import annotations

import argparse

from ..results import counts as count_files
from ..results.session_folder import load_session
from .count import show_counts, write
from .run import finish


def report(args: argparse.Namespace) -> int:
    if count_files.is_count_folder(args.folder):
        data = count_files.load(args.folder)
        meta = {k: v for k, v in data.items() if k not in ("format", "results")}
        return show_counts(write(args.folder, meta, data["results"]))
    return finish(load_session(args.folder))
