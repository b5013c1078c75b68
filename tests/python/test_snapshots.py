"""The result files meshbench writes from recorded data, compared whole with the
ones kept in data/golden/: a field renamed, dropped, added or computed otherwise
fails here, with its path. After a change made on purpose (and the format's
history in meshbench/results/formats.py brought up to date), write them again
with MESHBENCH_WRITE_GOLDEN=1 and read the difference in the commit."""
import json
import os
from pathlib import Path

import pytest

from conftest import FAKE, meshbench
from test_counting import fake_bin

DATA = Path(__file__).parent / "data"
GOLDEN = DATA / "golden"
# What depends on the machine, the moment or the checkout, not on the figures.
VARIES = {"date", "command", "provenance", "machine", "seconds", "binary", "program", "valgrind", "raw"}


def masked(value, key=""):
    if key in VARIES:
        return "<varies>"
    if isinstance(value, dict):
        return {k: masked(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    if isinstance(value, float):
        return float(f"{value:.10g}")
    return value


def first_difference(got, want, path="") -> str | None:
    if isinstance(got, dict) and isinstance(want, dict):
        for key in sorted(got.keys() | want.keys()):
            if key not in got or key not in want:
                return f"{path}.{key}: {'only in the golden file' if key in want else 'not in the golden file'}"
            found = first_difference(got[key], want[key], f"{path}.{key}")
            if found:
                return found
        return None
    if isinstance(got, list) and isinstance(want, list):
        if len(got) != len(want):
            return f"{path}: {len(got)} items, the golden file has {len(want)}"
        return next((d for d in (first_difference(g, w, f"{path}[{k}]") for k, (g, w) in
                                 enumerate(zip(got, want))) if d), None)
    return None if got == want else f"{path}: {json.dumps(got)[:80]} where the golden file has {json.dumps(want)[:80]}"


def against_golden(written: Path, name: str) -> None:
    got = masked(json.loads(written.read_text()))
    golden = GOLDEN / name
    if os.environ.get("MESHBENCH_WRITE_GOLDEN"):
        golden.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
    want = json.loads(golden.read_text())
    difference = first_difference(got, want)
    assert difference is None, f"{name}: {difference} (MESHBENCH_WRITE_GOLDEN=1 writes it again, if meant)"


@pytest.mark.parametrize("session", ["recorded-session", "recorded-flips"])
def test_a_recorded_sessions_summary_is_the_golden_one(tmp_path, session):
    done = meshbench("report", str(DATA / session), "--out", str(tmp_path / "report"), fake=False)
    assert done.returncode == 0, done.stderr
    against_golden(tmp_path / "report" / "summary.json", f"{session}.summary.json")
    against_golden(tmp_path / "report" / "bencher.json", f"{session}.bencher.json")


def test_a_count_of_the_fake_program_is_the_golden_one(tmp_path):
    out = tmp_path / "counts"
    done = meshbench("count", "--impl", "classic,compat", "--driver", "dummy", "--program", str(FAKE),
                     "--recorder-library", os.devnull, "--out", str(out), "--fail-if-slower", "0.5",
                     env={"PATH": f"{fake_bin(tmp_path)}:{os.environ['PATH']}"})
    assert done.returncode in (0, 1), done.stderr
    against_golden(out / "count.json", "fake-count.count.json")
