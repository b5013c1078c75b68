"""How evenly frames come: the figures of a run's like-work window, a session's
intervals, verdicts and sentences, and the files and plots that carry them."""
import csv
import io
import json
import re

import pytest

from conftest import meshbench
from meshbench.figures import pacing, recording, tails
from meshbench.figures.configs import Config
from meshbench.figures.intervals import Estimate
from meshbench.figures.runs import RunResult
from meshbench.figures.summary import summarize
from meshbench.report import pacing_report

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


@pytest.mark.parametrize("frames, q, beyond, given", [
    (71, 99.0, 1, False),        # a p99 of 71 frames lies between their two slowest: refused
    (1000, 99.0, 10, True),
    (800, 99.5, 4, True),        # the floor: four frames beyond
    (600, 99.5, 3, False),       # one fewer
    (1000, 99.9, 1, False),
    (2000, 99.9, 2, False),      # a 2500-frame run's like-work window: too few for the 99.9th
    (4499, 99.9, 5, True),       # a full mode's window
    (4499, 99.99, 1, False),
])
def test_a_percentile_says_the_frames_beyond_it_and_is_refused_below_the_floor(frames, q, beyond, given):
    values = [1.0 + k / frames for k in range(frames)]  # a smooth tail: no step
    found = tails.tail(values, q)
    assert found.beyond == beyond == tails.frames_beyond(frames, q)
    assert (found.value is not None) == given and found.step is None
    if given:
        assert found.value == pytest.approx(1.0 + q / 100 * (frames - 1) / frames)


@pytest.mark.parametrize("values, q, step", [
    # vsync's two frame times, one in ten slow: the 90th percentile lands on either by a frame's luck.
    ([16.7] * 900 + [33.3] * 100, 90.0, (16.7, 33.3)),
    ([16.7] * 900 + [33.3] * 100, 50.0, None),   # far from the jump
    ([16.7] * 980 + [33.3] * 20, 97.0, None),    # beyond the rank's spread of the jump at 98 %
    # Two smooth humps, 10-11 ms and 20-21 ms: the median lies on the gap between them.
    ([10.0 + k / 1000 for k in range(1000)] + [20.0 + k / 1000 for k in range(1000)], 50.0, (10.999, 20.0)),
    ([10.0 + k / 1000 for k in range(1000)] + [20.0 + k / 1000 for k in range(1000)], 25.0, None),
    # A percentile of 10 ms beside a jump of a tenth of it (exact in binary): a step only when wider.
    ([10.0] * 900 + [11.0] * 100, 89.9, None),
    ([10.0] * 900 + [11.01] * 100, 89.9, (10.0, 11.01)),
])
def test_a_percentile_on_a_step_of_the_sorted_frames_says_how_far_its_neighbours_are(values, q, step):
    found = tails.tail(values, q)
    assert found.step == (None if step is None else (pytest.approx(step[0]), pytest.approx(step[1])))


def test_a_short_runs_thin_tail_is_refused_in_the_report_instead_of_a_number():
    """2500-frame runs: a like-work window of 2000 frames has two beyond the 99.9th percentile."""
    base, stalled = (Config("classic", "x11", (("V", v),)) for v in ("a", "b"))
    short = [RunResult(c.name, k, False, True, None, 1.0, record=record(2500, **stall), binary="/b/meshdemo")
             for c, stall in ((base, {}), (stalled, {"stall_every": 1000, "stall_ms": 4.0})) for k in range(1, 7)]
    summary = summarize([base, stalled], short, {}, 0.03)
    p = summary["configs"][1]["modes"]["SWSURFACE"]["pacing"]
    assert "99.9" not in p["percentiles_ms"] and p["tails"]["99.9"]["frames_beyond"] == 2
    [row] = [r for r in pacing_report.rows(summary) if r[0] == stalled.name]
    assert row[5] == "too few frames for the 99.9th percentile (2 beyond, 4 needed)"
    assert row[4].endswith(", 20 frames beyond") and row[2].endswith(", 2 frames")
    [pair] = summary["pacing_pairs"]
    assert pair["p99_9_ratio"] is None and pair["verdict"] == pacing.MORE, "the stutter share still decides"
    assert pacing_report.pair_rows(summary)[0][4] == "too few frames for the 99.9th percentile"
    assert "p99.9_ms" not in {name for name, _ in pacing.flat(p)} and ("stutter_frames", p["stutter_frames"]) in \
        pacing.flat(p)


def test_a_session_tells_a_stalled_configuration_apart_and_a_twin_not():
    base, stalled, twin = (Config("classic", "x11", (("V", v),)) for v in ("a", "b", "c"))
    runs = runs_of(base.name, 8) + runs_of(stalled.name, 8, stall_every=1000, stall_ms=4.0) + runs_of(twin.name, 8)
    summary = summarize([base, stalled, twin], runs, {}, 0.03)
    p = summary["configs"][1]["modes"]["SWSURFACE"]["pacing"]
    assert p["stutter_pct"]["median"] == pytest.approx(100 * 4 * 5 / (4498 + 16), rel=1e-3)
    # Four stalled frames of the window's 4499: the 99.99th percentile has one beyond it and is not given;
    # the 99.9th has five and sits on the step from the even frames to the stalled ones; the 99th sees none.
    assert "99.99" not in p["percentiles_ms"] and p["tails"]["99.99"] == \
        {"frames_beyond": 1, "enough": False, "step_runs": 0, "runs": 8, "step_ms": None}
    assert p["tails"]["99.9"]["frames_beyond"] == 5 and p["tails"]["99.9"]["step_runs"] == 8
    assert p["tails"]["99.9"]["step_ms"] == [pytest.approx(1.0), pytest.approx(5.0)]
    assert 4.5 > p["percentiles_ms"]["99"]["median"] and p["tails"]["99"]["step_runs"] == 0
    assert p["stutter_frames"]["median"] == 4
    verdicts = {(q["numerator"], q["denominator"]): q["verdict"] for q in summary["pacing_pairs"]}
    assert verdicts[(stalled.name, base.name)] == pacing.MORE
    assert verdicts[(twin.name, base.name)] == pacing.NOT_MORE


T = pacing.STUTTER_THRESHOLD  # 0.2 points


# As the rates' verdict: the whole interval of the difference on one side of the threshold.
@pytest.mark.parametrize("median, low, high, verdict", [
    (0.50, 0.30, 0.70, pacing.MORE),
    (0.10, 0.00, 0.15, pacing.NOT_MORE),
    (-0.50, -0.70, -0.30, pacing.NOT_MORE),  # less stutter is not more
    (0.30, 0.10, 0.50, pacing.CANNOT_TELL),  # the median beyond the threshold, the interval across it
    (0.10, -0.10, 0.30, pacing.CANNOT_TELL),  # the median within it, the interval across it
    (0.25, T, 0.30, pacing.CANNOT_TELL),  # its low end at the threshold: not beyond it
    (0.15, 0.10, T, pacing.CANNOT_TELL),  # its high end at the threshold: not excluded
    (0.50, None, None, pacing.CANNOT_TELL),  # too few rounds for an interval
])
def test_a_stutter_verdict_needs_its_whole_interval_on_one_side_of_the_threshold(median, low, high, verdict):
    assert pacing.stutter_verdict(Estimate(median, low, high, 10), T) == verdict


def pair(verdict: str, against_first: bool | None = True) -> dict:
    return {"verdict": verdict} if against_first is None else {"verdict": verdict, "against_first": against_first}


@pytest.mark.parametrize("pairs, session", [
    ([], pacing.CANNOT_TELL),  # no pair decides nothing
    ([pair(pacing.MORE, False)], pacing.CANNOT_TELL),  # nor do pairs none of which holds the first value
    ([pair(pacing.NOT_MORE), pair(pacing.MORE, None)], pacing.MORE),  # older files: every pair gated
    ([pair(pacing.NOT_MORE), pair(pacing.MORE)], pacing.MORE),
    ([pair(pacing.NOT_MORE), pair(pacing.CANNOT_TELL)], pacing.CANNOT_TELL),
    ([pair(pacing.CANNOT_TELL), pair(pacing.MORE)], pacing.MORE),
    ([pair(pacing.NOT_MORE), pair(pacing.MORE, False), pair(pacing.CANNOT_TELL, False)], pacing.NOT_MORE),
])
def test_the_stutter_gate_is_not_more_only_when_every_pair_against_the_first_value_is(pairs, session):
    assert pacing.gate_verdict(pairs) == session


def test_the_stutter_gate_sets_each_configuration_against_the_first_alone():
    """The first stalls, the second does not, the third stalls as the first does: the third stutters more
    than the second, a pair the gate leaves out."""
    first, even, third = (Config("classic", "x11", (("V", v),)) for v in ("a", "b", "c"))
    runs = runs_of(first.name, 8, stall_every=1000, stall_ms=4.0) + runs_of(even.name, 8) + \
        runs_of(third.name, 8, stall_every=1000, stall_ms=4.0)
    pairs = summarize([first, even, third], runs, {}, 0.03)["pacing_pairs"]
    found = {(q["numerator"], q["denominator"]): (q["verdict"], q["against_first"]) for q in pairs}
    assert found == {(even.name, first.name): (pacing.NOT_MORE, True), (third.name, first.name): (pacing.NOT_MORE, True),
                     (third.name, even.name): (pacing.MORE, False)}
    assert pacing.gate_verdict(pairs) == pacing.NOT_MORE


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
    carried = {r["figure"] for r in rows if r["config"] == stalled}
    assert carried >= {"stutter_pct", "stutter_frames", "variation_ms", "over_4ms_pct", "p99_ms", "p99.5_ms"}
    assert not carried & {"p99.9_ms", "p99.99_ms"}, "2000 frames a window: too few beyond the 99.9th percentile"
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
