#!/usr/bin/env python3
"""How long the history takes to add a session and find its change points
when it holds many points already.

  bench/history_speed.py [--points N] [--history PATH|postgresql://...]

Fills a store (a fresh SQLite file in a temporary folder by default) with N
points: 16 timed series (4 modes, 2 configurations, like-work FPS and the
flip's share) and 4 count series over commits, each with a step; then times,
through the command line as a user runs it, `history add` of one more
session and `history regressions`, and prints both times."""
from __future__ import annotations

import argparse
import math
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from meshbench.figures import history_series  # noqa: E402
from meshbench.results import history_store  # noqa: E402

MODES = ("SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN", "HWSURFACE-FULLSCREEN")
TIMED = [history_series.Series(history_series.RUN, figure, config, mode, "bench, 15 CPUs, 2500-frame runs, pin 1")
         for figure in ("like_work_fps", "flip_share") for config in ("classic/x11", "compat/x11") for mode in MODES]
COUNTED = [history_series.Series(history_series.COUNT, "instructions", "classic/x11", mode, "valgrind-3.19.0, portable code")
           for mode in MODES]


def fill(where: str, points: int, rng: random.Random) -> None:
    s = history_store.open_store(where)
    per_commit = len(TIMED) + len(COUNTED)
    commits = max(2, points // per_commit)
    try:
        for n in range(commits):
            commit = f"{n + 1:040x}"
            date = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(1_790_000_000 + 600 * n))
            source = history_series.Source(f"bench-{n}", f"digest-{n}", history_series.RUN, f"/bench/{n}", date, "bench")
            step = 0.9 if n >= commits // 2 else 1.0
            made = []
            for series in TIMED:
                value = 1000 * step * math.exp(rng.gauss(0, 0.15))
                made.append(history_series.Point(series, series.config, "bench", commit, 1_790_000_000 + 600 * n, False,
                                          value, value * 0.95, value * 1.05, date))
            for series in COUNTED:
                made.append(history_series.Point(series, series.config, "bench", commit, 1_790_000_000 + 600 * n, False,
                                          4e6 / step * (1 + rng.gauss(0, 1e-6)), None, None, date))
            history_store.add(s, source, made)
    finally:
        s.close()


def timed(*args: str) -> float:
    started = time.monotonic()
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "meshbench"), "history", *args],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode not in (0, 1):
        sys.exit(f"history_speed: history {args[0]} failed: {done.stderr.strip()}")
    return time.monotonic() - started


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--points", type=int, default=10_000)
    p.add_argument("--history", help="a store to fill (it should be empty)")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        where = a.history or str(Path(scratch) / "history.sqlite")
        fill(where, a.points, random.Random(1))
        s = history_store.open_store(where)
        sources, series, held = history_store.counts(s)
        s.close()
        print(f"history_speed: {held} points in {series} series from {sources} sources", file=sys.stderr)
        session = ROOT / "tests" / "python" / "data" / "recorded-session"
        add = timed("add", str(session), "--history", where, "--commit", f"{10 ** 6:040x}@1890000000")
        find = timed("regressions", "--history", where)
        print(f"add one session: {add:.2f} s; find every series' change points: {find:.2f} s "
              f"({held} points held)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
