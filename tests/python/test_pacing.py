"""How evenly frames come: the figures of a run's like-work window, a session's
intervals, verdicts and sentences, and the files and plots that carry them."""
import csv
import io
import json
import re

import pytest

from conftest import meshbench
from meshbench.figures import pacing, recording
from meshbench.figures.configs import Config
from meshbench.figures.runs import RunResult
from meshbench.figures.summary import summarize

MS = 1_000_000


def record(frames: int, stall_every: int = 0, stall_ms: float = 0.0, frame_ms: float = 1.0) -> dict:
    flips, t = [], 0
    for k in range(frames):
        t += int(frame_ms * MS) + (int(stall_ms * MS) if stall_every and k % stall_every == 0 else 0)
        flips.append(t)
    modes = [{"frame": f, "ok": True, "driver": "x11", "granted": {"names": ["SWSURFACE"]}, "asked": {"names": []}}
             for f in range(0, frames, 5000)]
    return {"format": "meshdemo-frame-record 1", "flips": frames, "modes": modes, "flip_ns": flips, "pid": 1}


def runs_of(name: str, rounds: int, **stall) -> list[RunResult]:
    return [RunResult(name, k, False, True, None, 1.0, record=record(5001, **stall), binary="/b/meshdemo")
            for k in range(1, rounds + 1)]


@pytest.mark.parametrize("frames, figures", [
    # Even frames: no stutter, no change from frame to frame.
    ([1.0] * 1000, {"stutter": 0.0, "over_4": 0.0, "variation": 0.0}),
    # One frame of 5 ms among 999 of 1 ms: over 2.5 x the mean (1.004 ms), 5 of 1004 ms in stutter.
    ([1.0] * 500 + [5.0] + [1.0] * 499, {"stutter": 100 * 5 / 1004, "over_4": 0.1, "variation": 8 / 999}),
    # A frame of 2.4 ms is under 2.5 x a mean of about 1 ms: no stutter, though over 2 ms.
    ([1.0] * 999 + [2.4], {"stutter": 0.0, "over_4": 0.0, "variation": 1.4 / 999}),
])
def test_a_runs_stutter_share_frames_over_and_variation(frames, figures):
    assert pacing.stutter_pct(frames) == pytest.approx(figures["stutter"])
    assert pacing.over_pct(frames, 4.0) == pytest.approx(figures["over_4"])
    assert pacing.variation_ms(frames) == pytest.approx(figures["variation"])


def test_the_figures_cover_the_like_work_window_only():
    """A stall in frame 100 (before the window) and none inside it: the window sees no stutter;
    one every 1000th frame inside it: the window holds frames 500-4998, four of them stalled."""
    early = record(5001, stall_every=0)
    early["flip_ns"] = [t + (5 * MS if k >= 100 else 0) for k, t in enumerate(early["flip_ns"])]
    mode = recording.mode_frames(early)[0]
    assert len(pacing.like_work_frames(mode)) == recording.LIKE_WORK_TO - recording.LIKE_WORK_FROM
    assert pacing.stutter_pct(pacing.like_work_frames(mode)) == 0.0
    mode = recording.mode_frames(record(5001, stall_every=1000, stall_ms=4.0))[0]
    window = pacing.like_work_frames(mode)
    assert sum(1 for t in window if t > 4.5) == 4 and pacing.over_pct(window, 4.0) == pytest.approx(400 / len(window))


def test_a_session_tells_a_stalled_configuration_apart_and_a_twin_not():
    base, stalled, twin = (Config("classic", "x11", (("V", v),)) for v in ("a", "b", "c"))
    runs = runs_of(base.name, 8) + runs_of(stalled.name, 8, stall_every=1000, stall_ms=4.0) + runs_of(twin.name, 8)
    summary = summarize([base, stalled, twin], runs, {}, 0.03)
    p = summary["configs"][1]["modes"]["SWSURFACE"]["pacing"]
    assert p["stutter_pct"]["median"] == pytest.approx(100 * 4 * 5 / (4498 + 16), rel=1e-3)
    assert p["percentiles_ms"]["99.99"]["median"] > 4.5 > p["percentiles_ms"]["99"]["median"]
    verdicts = {(q["numerator"], q["denominator"]): q["verdict"] for q in summary["pacing_pairs"]}
    assert verdicts[(stalled.name, base.name)] == pacing.MORE
    assert verdicts[(twin.name, base.name)] == pacing.NOT_MORE


def test_a_sessions_files_carry_the_pacing_and_its_verdict(tmp_path, fake_env):
    out = tmp_path / "out"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--env", "FAKE_STALL=0x0,4x1000",
                     "--env", "FAKE_SPREAD=0.02", "--frames", "2500", "--no-warmup", "--min-runs", "6", "--max-runs",
                     "6", "--out", str(out), env=fake_env)
    assert done.returncode == 0, done.stderr
    stalled, base = "classic/dummy FAKE_STALL=4x1000 FAKE_SPREAD=0.02", "classic/dummy FAKE_STALL=0x0 FAKE_SPREAD=0.02"
    assert re.search(re.escape(f"{stalled} stutters more than {base}: SWSURFACE ") + r"\+0\.(49|50|51) \[",
                     done.stdout), done.stdout
    summary = json.loads((out / "summary.json").read_text())
    [pair] = summary["pacing_pairs"]
    assert pair["verdict"] == pacing.MORE and pair["threshold_points"] == pacing.STUTTER_THRESHOLD
    rows = list(csv.DictReader(io.StringIO((out / "results.csv").read_text())))
    assert {r["figure"] for r in rows if r["config"] == stalled} >= {"stutter_pct", "variation_ms", "over_4ms_pct",
                                                                    "p99.9_ms", "p99.99_ms"}
    assert json.loads((out / "bencher.json").read_text())[f"{stalled} SWSURFACE"]["stutter_pct"]["value"] == \
        pytest.approx(0.5, abs=0.02)
    assert (out / "frame-time-percentiles.png").stat().st_size > 10_000 and (out / "stutter.png").exists()
    assert "Stutter against another configuration" in (out / "summary.md").read_text()


@pytest.mark.parametrize("stall, status, verdict", [("4x1000", 1, pacing.MORE), ("0x1000", 0, pacing.NOT_MORE)])
def test_the_stutter_gate_fails_a_session_that_stutters_more_and_passes_one_that_does_not(tmp_path, fake_env, stall,
                                                                                          status, verdict):
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--env", f"FAKE_STALL=0x0,{stall}",
                     "--env", "FAKE_SPREAD=0.02", "--frames", "2500", "--no-warmup", "--min-runs", "6", "--max-runs",
                     "6", "--fail-if-stutters", "0.3", "--out", str(tmp_path / "out"), env=fake_env)
    assert done.returncode == status, done.stderr
    assert f"meshbench: the stutter gate (--fail-if-stutters 0.3 points): {verdict}" in done.stderr
    again = meshbench("report", str(tmp_path / "out"))
    assert again.returncode == status, "report decides again alike"
    one = meshbench("run", "--impl", "classic", "--driver", "dummy", "--fail-if-stutters", "0.3", "--out",
                    str(tmp_path / "one"), env=fake_env)
    assert one.returncode == 2 and "--fail-if-stutters compares configurations" in one.stderr


def test_compare_tells_a_session_that_stutters_more_and_gates_on_it_when_asked(tmp_path, fake_env):
    sessions = {}
    for name, stall in (("even", "0x0"), ("stalled", "4x1000")):
        sessions[name] = tmp_path / name
        done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "2500", "--no-warmup",
                         "--min-runs", "6", "--max-runs", "6", "--out", str(sessions[name]),
                         env={**fake_env, "FAKE_STALL": stall, "FAKE_SPREAD": "0.02"})
        assert done.returncode == 0, done.stderr
    worse = meshbench("compare", str(sessions["even"]), str(sessions["stalled"]), "--fail-if-stutters", "0.3")
    assert worse.returncode == 1, worse.stdout + worse.stderr
    assert re.search(r"classic/dummy in the new session stutters more than in the old: SWSURFACE \+0\.(49|50|51) \[",
                     worse.stdout), worse.stdout
    assert "Stutter, new against old" in worse.stdout
    assert "the stutter gate (--fail-if-stutters 0.3 points): more stutter" in worse.stdout
    told = meshbench("compare", str(sessions["even"]), str(sessions["stalled"]))
    assert told.returncode != 1 and "stutters more" in told.stdout, "without the gate, the rates alone decide"
    assert "no verdict: no --fail-if-stutters gate" in told.stdout and "more stutter" not in told.stdout
    assert "no verdict" not in worse.stdout and "  more stutter" in worse.stdout, "the gate's table gives its verdict"
    better = meshbench("compare", str(sessions["stalled"]), str(sessions["even"]), "--fail-if-stutters", "0.3",
                       "--html", str(tmp_path / "page.html"))
    assert "stutters" not in better.stdout.split("\n\n")[0], "only more stutter is a sentence"
    assert "the stutter gate (--fail-if-stutters 0.3 points): not more stutter" in better.stdout, better.stdout
    assert better.returncode in (0, 4), "the rates alone decide then"
    assert "Stutter, new against old" in (tmp_path / "page.html").read_text()
