"""CPU time and memory beside wall time: the recorder's readings in a real run, a
planted leak and a planted CPU-only slowdown found by their figures, the
verdicts' edges, and bad readings refused."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import BUILD, meshbench
from meshbench.errors import BadResults
from meshbench.figures import costs, history_series, recording
from meshbench.figures.configs import Config
from meshbench.figures.intervals import Estimate
from meshbench.figures.runs import RunResult
from meshbench.figures.summary import summarize
from meshbench.figures.values import BY_NAME, NOT_MORE_MEMORY, USES_MORE_MEMORY, figure_verdict
from meshbench.figures.verdicts import CANNOT_TELL, NOT_SLOWER, SLOWER
from meshbench.results.json_records import check_record_shape

PROGRAMS = {"plain": BUILD / "meshdemo", "leaky": BUILD / "tests" / "meshdemo_leaky",
            "slowed": BUILD / "tests" / "meshdemo_slowed_100"}  # CPU work of about a classic/x11 frame more
RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
FRAMES = 600
MS = 1_000_000


def record(frames: int = 1000, cpu_ms: float = 0.5, frame_ms: float = 1.0, growth: int = 0,
           server_cpu_ms: float | None = 0.2, peak: int = 50 * 2 ** 20) -> dict:
    """A record of one mode whose frames take frame_ms, cpu_ms of it the drawing thread's, and whose
    resident memory grows by `growth` bytes a frame."""
    flips = [10 * MS + int(k * frame_ms * MS) for k in range(frames)]
    cpu = [int(k * cpu_ms * MS) for k in range(frames)]
    last = frames - 1
    return {"format": "meshdemo-frame-record 1", "flips": frames, "flip_ns": flips, "thread_cpu_ns": cpu,
            "modes": [{"frame": 0, "ok": True, "driver": "x11", "granted": {"names": []}, "asked": {"names": []}}],
            "mode_costs": [{"mode_call": 0, "from_frame": 0, "to_frame": frames,
                            "server_cpu_ns": None if server_cpu_ms is None else [0, int(last * server_cpu_ms * MS)],
                            "process_cpu_ns": [0, int(last * cpu_ms * 1.5 * MS)],
                            "rss_bytes": [peak // 2, peak // 2 + growth * last], "server_rss_bytes": [peak, peak],
                            "peak_rss_bytes": peak, "server_peak_rss_bytes": 2 * peak}]}


def test_a_modes_costs_are_of_its_frames_after_the_first():
    found = recording.mode_frames(record(growth=1024, server_cpu_ms=0.25))[0].costs
    assert found["wall_ms"] == pytest.approx(1.0) and found["cpu_ms"] == pytest.approx(0.5)
    assert found["server_cpu_ms"] == pytest.approx(0.25, rel=1e-6)
    assert found["process_cpu_ms"] == pytest.approx(0.75, rel=1e-6), "every thread's"
    assert found["growth_bytes"] == pytest.approx(1024) and found["server_growth_bytes"] == 0
    assert found["peak_mib"] == 50 and found["server_peak_mib"] == 100
    assert recording.mode_frames(record(frames=costs.MIN_COST_FRAMES))[0].costs == {}, "too short a mode"
    assert "server_cpu_ms" not in recording.mode_frames(record(server_cpu_ms=None))[0].costs, "no server read"
    alternating = {**record(), "lockstep": {"side": 0}}
    assert "wall_ms" not in recording.mode_frames(alternating)[0].costs, "lockstep's flips hold the other's frames"
    assert "cpu_ms" in recording.mode_frames(alternating)[0].costs


def _estimate(median: float, low: float | None, high: float | None) -> Estimate:
    return Estimate(median, low, high, 8)


@pytest.mark.parametrize("low, high, verdict", [
    (costs.GROWTH_FLOOR + 0.5, 2000, costs.GROWS),
    (-10, costs.GROWTH_FLOOR - 0.5, costs.GROWS_LESS),
    (costs.GROWTH_FLOOR - 0.5, costs.GROWTH_FLOOR + 0.5, CANNOT_TELL),
    (costs.GROWTH_FLOOR, 2000, CANNOT_TELL),  # an end at the floor is not beyond it
    (-10, costs.GROWTH_FLOOR, CANNOT_TELL),
    (None, None, CANNOT_TELL),
])
def test_growth_verdicts_at_the_floors_edges(low, high, verdict):
    assert costs.growth_verdict(_estimate(100, low, high)) == verdict


@pytest.mark.parametrize("figure, low, high, drift, verdict", [
    # Ratios read as rates: old over new, below 1 - T (0.98) is slower, or more memory.
    ("cpu_ms", 0.80, 0.97, 0.0, SLOWER),
    ("cpu_ms", 0.80, 0.97, 0.05, CANNOT_TELL),  # a time drifts between sessions
    ("cpu_ms", 0.99, 1.02, 0.0, NOT_SLOWER),
    ("peak_mib", 0.80, 0.97, 0.05, USES_MORE_MEMORY),  # memory does not drift
    ("peak_mib", 0.99, 1.02, 0.5, NOT_MORE_MEMORY),
    ("peak_mib", 0.97, 0.99, 0.0, CANNOT_TELL),
])
def test_time_and_memory_verdicts_at_their_edges(figure, low, high, drift, verdict):
    assert figure_verdict(BY_NAME[figure], _estimate((low + high) / 2, low, high), 0.02, drift) == verdict


@pytest.mark.parametrize("change, fault", [
    (lambda r: r.update(thread_cpu_ns=r["thread_cpu_ns"][:-1]), "do not fit its flips"),
    (lambda r: r["thread_cpu_ns"].__setitem__(5, 0), "go back"),
    (lambda r: r["mode_costs"][0].update(to_frame=5000), "outside the run's 1000"),
    (lambda r: r["mode_costs"][0].update(rss_bytes=[-1, 5]), "'rss_bytes' should be two numbers"),
    (lambda r: r["mode_costs"][0].update(server_cpu_ns=[9, 3]), "X server CPU time goes back"),
    (lambda r: r["mode_costs"][0].update(process_cpu_ns=[9, 3]), "program CPU time goes back"),
    (lambda r: r["mode_costs"][0].update(peak_rss_bytes="big"), "'peak_rss_bytes' should be a positive number"),
    (lambda r: r.update(mode_costs={}), "'mode_costs' should be a list"),
])
def test_readings_that_do_not_fit_the_run_are_refused(change, fault):
    damaged = record()
    change(damaged)
    with pytest.raises(BadResults, match=fault):
        check_record_shape(damaged, "run")
    check_record_shape(record(), "run")


def test_a_session_says_what_grows_and_sets_configurations_costs_against_each_other():
    base, leaky = Config("classic", "x11"), Config("compat", "x11")
    runs = [RunResult(c.name, k, False, True, None, 1.0,
                      record=record(growth=growth + k % 2 * 4, cpu_ms=cpu * (1 + k % 3 / 100)))
            for c, growth, cpu in ((base, 30, 0.5), (leaky, 1054, 0.6)) for k in range(1, 9)]
    summary = summarize([base, leaky], runs, {}, 0.03)
    modes = {c["name"]: c["modes"]["SWSURFACE"] for c in summary["configs"]}
    assert modes["classic/x11"]["growth"]["growth_bytes"]["words"] == "grows by less than 64 bytes a frame"
    assert modes["compat/x11"]["growth"]["growth_bytes"]["words"] == "grows by about 1056 bytes a frame"
    pairs = {p["figure"]: p for p in summary["cost_pairs"]}
    assert pairs["growth_bytes"]["words"] == "grows by about 1024 bytes a frame more"
    assert pairs["cpu_ms"]["verdict"] == SLOWER and pairs["server_cpu_ms"]["verdict"] == NOT_SLOWER
    assert pairs["peak_mib"]["verdict"] == NOT_MORE_MEMORY


needs_build = pytest.mark.skipif(not all(p.exists() for p in (*PROGRAMS.values(), RECORDER)),
                                 reason="the program, its planted copies and the recorder are not built")


@pytest.fixture(scope="module")
def sessions(tmp_path_factory) -> dict[str, Path]:
    """Short sessions: the program alone, its leaky copy alone (so that compare matches the two), and the
    program against its slowed copy, paired by round."""
    out = {}
    for name, programs in (("plain", [PROGRAMS["plain"]]), ("leaky", [PROGRAMS["leaky"]]),
                           ("pair", [PROGRAMS["plain"], PROGRAMS["slowed"]])):
        folder = tmp_path_factory.mktemp("costs") / name
        done = meshbench("run", "--impl", "classic", "--driver", "x11", "--frames", str(FRAMES), "--min-runs", "6",
                         "--max-runs", "6", "--no-warmup", "--no-history", "--pin", "1",
                         "--program", ",".join(map(str, programs)), "--out", str(folder), fake=False, timeout=900,
                         env={"DISPLAY": ""})
        assert done.returncode in (0, 1, 4), done.stderr  # 1: the slowed copy is slower; 4: imprecise figures
        out[name] = folder
    return out


def _summary(folder: Path) -> dict:
    return json.loads((folder / "summary.json").read_text())


def _mode(folder: Path) -> dict:
    [config] = _summary(folder)["configs"]
    return config["modes"]["SWSURFACE"]


@needs_build
def test_a_real_run_records_cpu_time_and_memory_that_fit_its_frames(sessions):
    for path in sorted((sessions["plain"] / "runs").glob("*.json")):
        r = json.loads(path.read_text())["record"]
        assert len(r["thread_cpu_ns"]) == r["flips"] == FRAMES
        [entry] = r["mode_costs"]
        assert (entry["from_frame"], entry["to_frame"]) == (0, FRAMES)
        assert r["memory"]["server_pid"] and r["memory"]["peak_rss_bytes"] >= entry["rss_bytes"][1]
        assert r["memory"]["server_peak_rss_bytes"] >= entry["server_rss_bytes"][1] > 0
        found = recording.mode_frames(r)[0].costs
        # The drawing thread runs within the frame's wall time; the server does some of the work of each frame.
        assert 0 < found["cpu_ms"] <= found["wall_ms"] * 1.01 and found["server_cpu_ms"] > 0
        assert found["process_cpu_ms"] >= found["cpu_ms"] * 0.99, "the whole program's holds its drawing thread's"
    mode = _mode(sessions["plain"])
    assert mode["growth"]["growth_bytes"]["words"] == "grows by less than 64 bytes a frame"
    assert 1 < mode["peak_mib"]["median"] < mode["server_peak_mib"]["median"]


@needs_build
def test_the_planted_leak_grows_by_about_a_kilobyte_a_frame(sessions):
    growth = _mode(sessions["leaky"])["growth_bytes"]
    assert 1024 - costs.GROWTH_FLOOR < growth["low"] <= growth["high"] < 1024 + costs.GROWTH_FLOOR, growth
    summary = (sessions["leaky"] / "summary.md").read_text()
    assert "the program grows by about 10" in summary and "bytes a frame" in summary
    done = meshbench("compare", str(sessions["plain"]), str(sessions["leaky"]), "--drift", "0")
    rows = {line.split()[2]: line for line in done.stdout.splitlines() if line.startswith("classic/x11 ")}
    assert "grows by about 102" in rows["growth_bytes"] and "bytes a frame more" in rows["growth_bytes"], done.stdout
    assert "grows by less than 64 bytes a frame more" in rows["server_growth_bytes"]
    assert {"cpu_ms", "server_cpu_ms", "wall_ms", "peak_mib"} <= rows.keys(), "CPU time beside memory"


@needs_build
def test_the_planted_cpu_only_slowdown_is_found_by_the_programs_cpu_time(sessions):
    summary = _summary(sessions["pair"])
    pairs = {p["figure"]: p for p in summary["cost_pairs"] if p["mode"] == "SWSURFACE"}
    assert pairs["cpu_ms"]["verdict"] == "slower", pairs["cpu_ms"]
    # The extra work is the program's: its CPU time a frame grows, the X server's hardly.
    modes = {c["config"]["program"]: c["modes"]["SWSURFACE"] for c in summary["configs"]}
    plain, slowed = modes[str(PROGRAMS["plain"])], modes[str(PROGRAMS["slowed"])]
    extra = slowed["cpu_ms"]["median"] - plain["cpu_ms"]["median"]
    assert extra > 0.05 and slowed["server_cpu_ms"]["median"] - plain["server_cpu_ms"]["median"] < extra / 2
    assert "program CPU ms a frame" in (sessions["pair"] / "summary.md").read_text()


def test_the_history_follows_cpu_time_and_peak_memory_but_not_growth():
    config = Config("classic", "x11")
    runs = [RunResult(config.name, k, False, True, None, 1.0, record=record(growth=30)) for k in range(1, 7)]
    meta = {"machine": {"host": "h", "cpu": "c", "cpus": 4, "date": "2027-01-02T20:00:00"}, "options": {},
            "program": {"binary": "/b/meshdemo"}}
    points = history_series.run_points(meta, summarize([config], runs, {}, 0.03))
    followed = {p.series.figure: p.value for p in points}
    assert followed["cpu_ms"] == pytest.approx(0.5) and followed["server_cpu_ms"] == pytest.approx(0.2, rel=1e-3)
    assert followed["peak_mib"] == 50 and followed["server_peak_mib"] == 100
    assert "growth_bytes" not in followed and "server_growth_bytes" not in followed
