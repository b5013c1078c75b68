#!/usr/bin/python3
"""How often a session's paired verdict says "slower": the false-alarm rate
(two copies of one program) and the power (a planted slowdown) of
`meshbench run --program A,B --fail-if-slower PCT`, from one long session.

  bench/verdict_rates.py FOLDER [--rounds N] [--draws K] [--threshold PCT]

Each draw takes N of the session's rounds at random, as a session of N
rounds would have run them, and applies the one verdict rule, at the 95 %
level of a single look, to the paired ratio of every configuration against
the first; the rate is the share of draws that say "slower", per
configuration and mode. (The gate itself looks on a schedule, at a stricter
level, and confirms: this is the rate of one look.)
"""
from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from meshbench.errors import BadResults  # noqa: E402
from meshbench.figures import intervals, verdicts  # noqa: E402
from meshbench.figures.pairing import by_round, counted  # noqa: E402
from meshbench.figures.summary import modes_seen, primary_values  # noqa: E402
from meshbench.results.session_folder import load_session  # noqa: E402


def rates(folder: Path, rounds: int, draws: int, threshold: float, seed: int = 1) -> list[tuple[str, str, float]]:
    session = load_session(folder)
    configs = session.options.configs
    rng = random.Random(seed)
    out = []
    for other in configs[1:]:
        common = by_round(counted(session.runs, configs[0]), counted(session.runs, other))
        if len(common) < rounds:
            raise SystemExit(f"verdict_rates: {other.name} has {len(common)} paired rounds, fewer than {rounds}")
        for mode in modes_seen([mine for _, mine in common]):
            slower = 0
            for _ in range(draws):
                chosen = rng.sample(common, rounds)
                pairs = [(primary_values([mine], mode), primary_values([base], mode)) for base, mine in chosen]
                ratio = intervals.paired_ratio([a[0] for a, b in pairs if a and b], [b[0] for a, b in pairs if a and b])
                slower += verdicts.verdict(ratio, threshold) == verdicts.SLOWER
            out.append((other.name, mode, slower / draws))
    return out


def main() -> int:
    p = argparse.ArgumentParser(prog="verdict_rates.py", description=__doc__.split("\n\n")[0])
    p.add_argument("folder", type=Path)
    p.add_argument("--rounds", type=int, default=10, help="rounds in each drawn session (default 10)")
    p.add_argument("--draws", type=int, default=2000, help="sessions drawn (default 2000)")
    p.add_argument("--threshold", type=float, default=3.0, help="--fail-if-slower's PCT (default 3)")
    args = p.parse_args()
    if args.rounds < intervals.MIN_RUNS_FOR_INTERVAL or args.draws < 1 or not 0 < args.threshold < 100:
        p.error(f"--rounds needs {intervals.MIN_RUNS_FOR_INTERVAL} at least, --draws 1, --threshold 0 to 100")
    try:
        found = rates(args.folder, args.rounds, args.draws, args.threshold / 100)
    except BadResults as error:
        print(f"verdict_rates: {error}", file=sys.stderr)
        return 2
    for name, mode, rate in found:
        print(f"{name}  {mode}: slower in {100 * rate:.1f} % of {args.draws} sessions of {args.rounds} rounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
