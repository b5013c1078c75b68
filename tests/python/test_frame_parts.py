"""Inside a frame: the flip against the drawing, from records whose flips are timed,
through a session's figures, verdicts and sentences to the exports."""
import csv
import io
from pathlib import Path

import pytest

from conftest import meshbench
from meshbench.errors import BadResults
from meshbench.figures import recording
from meshbench.figures.configs import Config, Options
from meshbench.figures.frame_parts import speed_of
from meshbench.figures.intervals import Estimate
from meshbench.figures.runs import RunResult, SessionRecord
from meshbench.figures.summary import summarize, summary_of
from meshbench.report import frame_parts_report
from meshbench.report import session_report
from meshbench.results import bencher, exports
from meshbench.results.json_records import check_record_shape
from meshbench.results.session_folder import load_session

MS = 1_000_000


def record(frames: int, flip_ms: dict[int, float], drawing_ms: float, slow_every: int = 0) -> dict:
    """A record whose mode n's frames take drawing_ms outside the flip and flip_ms[n] inside it;
    with slow_every, every such frame's drawing takes 3 ms more."""
    flips, calls, t = [], [], 0
    for k in range(frames):
        flip = int(flip_ms[k // 5000] * MS)
        t += int(drawing_ms * MS) + flip + (3 * MS if slow_every and k % slow_every == 0 else 0)
        flips.append(t)
        calls.append(flip)
    modes = [{"frame": f, "ok": True, "driver": "x11", "surface": f"0x{0x5000 + f:x}",
              "granted": {"names": ["SWSURFACE"]}, "asked": {"names": []}} for f in range(0, frames, 5000)]
    return {"format": "meshdemo-frame-record 1", "flips": frames, "modes": modes, "flip_ns": flips,
            "flip_call_ns": calls, "pid": 4242}


def runs_of(name: str, rounds: int, flip_ms: dict[int, float], drawing_ms: float, spread: float = 0.0) -> list:
    return [RunResult(name, k, False, True, None, 1.0,
                      record=record(10001, {m: v * (1 + spread * (k % 3 - 1)) for m, v in flip_ms.items()},
                                    drawing_ms), binary="/b/meshdemo")
            for k in range(1, rounds + 1)]


CLASSIC, COMPAT = Config("classic", "x11"), Config("compat", "x11")


@pytest.fixture(scope="module")
def summary():
    # sdl12-compat's frames: the same drawing, a flip 4 ms longer; its second mode's flip 10 % longer still.
    runs = runs_of("classic/x11", 8, {0: 0.2, 1: 0.2, 2: 0.2}, 0.5, spread=0.002) + \
        runs_of("compat/x11", 8, {0: 4.2, 1: 4.62, 2: 4.62}, 0.5, spread=0.002)
    return summarize([CLASSIC, COMPAT], runs, {}, 0.03)


def test_each_mode_splits_its_like_work_frames_into_drawing_and_flip_that_add_up():
    modes = recording.mode_frames(record(10001, {0: 1.0, 1: 2.0, 2: 2.0}, 0.5, slow_every=100))
    for m, flip in zip(modes, (1.0, 2.0)):
        assert m.flip_ms[:3] == [pytest.approx(flip)] * 3 and len(m.flip_ms) == len(m.frame_ms)
        assert m.like_work_parts["flip_ms"] == pytest.approx(flip)
        # Every 100th frame draws 3 ms longer: 0.03 ms a frame on average, all of it drawing.
        assert m.like_work_parts["drawing_ms"] == pytest.approx(0.53, abs=1e-3)
        assert sum(m.like_work_parts.values()) == pytest.approx(1000 / m.like_work_rate)
    older = record(10001, {0: 1.0, 1: 1.0, 2: 1.0}, 0.5)
    del older["flip_call_ns"]
    assert all(m.flip_ms == [] and m.like_work_parts is None for m in recording.mode_frames(older))


def test_a_session_gives_each_part_with_its_interval_and_the_verdicts_of_its_ratios(summary):
    compat = summary["configs"][1]["modes"]["SWSURFACE"]["parts"]
    assert compat["flip_ms"]["median"] == pytest.approx(4.2, rel=1e-3) and compat["flip_ms"]["low"] is not None
    assert compat["drawing_ms"]["median"] == pytest.approx(0.5, rel=1e-3)
    by_key = {(r["numerator"], r["axis"], r["mode"], r["part"]): r for r in summary["part_ratios"]}
    flip = by_key[("compat/x11", "impl", "SWSURFACE", "flip_ms")]
    assert flip["denominator"] == "classic/x11" and flip["time_ratio"]["median"] == pytest.approx(21, rel=1e-2)
    assert flip["verdict"] == "slower" and flip["difference"] == "slower"
    drawing = by_key[("compat/x11", "impl", "SWSURFACE", "drawing_ms")]
    assert drawing["verdict"] == "not slower" and drawing["difference"] == "alike"
    # Across modes, run by run: sdl12-compat's second mode flips 10 % slower than its first.
    across = by_key[("compat/x11", "mode", "HWSURFACE", "flip_ms")]
    assert across["against_mode"] == "SWSURFACE" and across["time_ratio"]["median"] == pytest.approx(1.1, rel=1e-3)
    assert across["verdict"] == "slower"
    assert by_key[("classic/x11", "mode", "HWSURFACE", "flip_ms")]["difference"] == "alike"


def test_the_sentences_say_where_the_extra_time_is_and_what_share_the_flip_takes(summary):
    extra = frame_parts_report.extra_sentences(summary)
    assert extra[0].startswith("compat/x11's extra time against classic/x11 is in the flip: 4.00 of its 4.00 ms in "
                               "SWSURFACE, 4.42 of its 4.42 ms in HWSURFACE")
    alike = {**summary, "ratios": [{**r, "difference": "alike"} for r in summary["ratios"]]}
    assert frame_parts_report.extra_sentences(alike) == [], "no extra time where the rates are not told apart"
    shares = frame_parts_report.config_sentences(summary)
    assert shares[0] == "classic/x11: the flip takes 0.200 of its 0.700 ms in SWSURFACE (29 %), 0.200 of its " \
                        "0.700 ms in HWSURFACE (29 %).", "written as the table writes them"
    rows = frame_parts_report.parts_rows(summary)
    assert rows[2][:2] == ("compat/x11", "SWSURFACE") and rows[2][4] == "89 %"
    assert rows[2][3].startswith("4.20 [") and rows[0][3].startswith("0.200 [")
    assert rows[0][5] == "0.700" and rows[2][5] == "4.70", "the frame's time as the parts' are"
    assert frame_parts_report.ms_interval({"median": 0.00028, "low": 0.00019, "high": 0.00045}) == "0.28 µs [0.19, 0.45]"


@pytest.mark.parametrize("frames, share, mean", [
    ([1.0] * 99 + [5.0], 0.01, 5.0),             # one frame in a hundred
    ([1.0] * 198 + [5.0, 3.0], 0.01, 4.0),       # two
    ([2.0, 1.0, 7.0], 0.001, 7.0),               # fewer than a thousand frames: the slowest one
])
def test_mean_lows_are_of_the_slowest_frames(frames, share, mean):
    assert recording.worst_mean(frames, share) == pytest.approx(mean)


def test_a_frame_summary_gives_the_mean_lows_beside_the_percentile_ones():
    summary = recording.frame_summary([1.0] * 990 + [11.0] * 10)
    assert summary["worst_1pct_mean_ms"] == 11.0 and summary["low_1pct_mean_fps"] == pytest.approx(1000 / 11)
    assert summary["p99_ms"] < 11.0, "the percentile low is another figure"
    # Each tail figure with the frames it rests on: of 1000, ten slowest make the 1 % low, one the 0.1 %
    # (too few: not given), ten lie beyond the 99th percentile, right where the frames step from 1 to 11 ms.
    assert (summary["worst_1pct_frames"], summary["worst_0_1pct_frames"]) == (10, 1)
    assert summary["worst_0_1pct_mean_ms"] is None and summary["low_0_1pct_mean_fps"] is None
    assert (summary["p99_frames_beyond"], summary["p99_9_frames_beyond"]) == (10, 1)
    assert summary["p99_9_ms"] is None and summary["low_0_1pct_fps"] is None
    assert summary["p99_step_ms"] == [1.0, 11.0]
    assert session_report.lows_text(summary, "low_1pct_fps", "low_0_1pct_fps") == f"{1000 / summary['p99_ms']:.0f} / " \
                                                                                "too few frames"


@pytest.mark.parametrize("calls, fault", [
    ([1, 2], "one per flip"),
    ([1, -1, 2], "none negative"),
    ([1, 2_000_000, 2], "longer than its frame"),
    ("x", "should be a list of numbers"),
])
def test_flip_calls_that_do_not_fit_their_frames_are_refused(calls, fault):
    good = {"flip_ns": [10, 1_000_010, 2_000_010], "flip_call_ns": calls, "modes": []}
    with pytest.raises(BadResults, match=fault):
        check_record_shape(good, "run.json")


def test_the_presentmon_export_times_presents_from_entry_to_entry_on_each_modes_surface():
    run = RunResult("compat/x11", 3, False, True, None, 1.0, binary="/b/meshdemo",
                    record=record(5003, {0: 1.0, 1: 2.0}, 0.5, slow_every=0))
    rows = list(csv.DictReader(io.StringIO(exports.presentmon_csv([("compat/x11", run)]))))
    assert len(rows) == 5002
    first, switch = rows[0], rows[4999]  # rows from the second flip on: the first has no present before it
    assert (first["Application"], first["ProcessID"], first["SwapChainAddress"]) == ("meshdemo", "4242", "0x5000")
    assert float(first["msInPresentAPI"]) == pytest.approx(1.0) and float(first["msBetweenPresents"]) == \
        pytest.approx(1.5)
    # The second mode's first flip, on its own surface: after the last 1 ms flip of the first and 0.5 ms of drawing.
    assert switch["SwapChainAddress"] == "0x6388" and switch["meshbench_mode"] == "HWSURFACE"
    assert float(switch["msBetweenPresents"]) == pytest.approx(1.0 + 0.5)
    assert rows[4998]["SwapChainAddress"] == "0x5000"
    # The last flip is entered after 5000 frames of 1.5 ms, two of 2.5 ms and 0.5 ms of drawing.
    assert float(rows[-1]["TimeInSeconds"]) == pytest.approx((5000 * 1.5 + 2 * 2.5 + 0.5) / 1000, abs=1e-9)


def test_the_presentmon2_export_splits_each_frame_into_cpu_busy_drawing_and_cpu_wait_flip():
    run = RunResult("compat/x11", 3, False, True, None, 1.0, binary="/b/meshdemo",
                    record=record(5003, {0: 1.0, 1: 2.0}, 0.5, slow_every=0))
    rows = list(csv.DictReader(io.StringIO(exports.presentmon2_csv([("compat/x11", run)]))))
    assert len(rows) == 5002 and "GPUTime" not in rows[0] and "AnimationError" not in rows[0]
    first, switch = rows[0], rows[4999]
    assert (float(first["CPUBusy"]), float(first["CPUWait"]), float(first["FrameTime"])) == \
        (pytest.approx(0.5), pytest.approx(1.0), pytest.approx(1.5))
    # Frame k starts where frame k-1's flip returned: start + frame time is the next frame's start.
    assert float(first["CPUStartTime"]) + float(first["FrameTime"]) == pytest.approx(float(rows[1]["CPUStartTime"]))
    assert switch["meshbench_mode"] == "HWSURFACE" and float(switch["CPUWait"]) == pytest.approx(2.0)


def test_the_presentmon_stats_give_each_run_and_modes_statistics_of_its_frame_metrics():
    # Every 100th frame's drawing 3 ms longer: 49 of the first mode's 4999 frames, under 1 %.
    run = RunResult("compat/x11", 3, False, True, None, 1.0, binary="/b/meshdemo",
                    record=record(5003, {0: 1.0, 1: 2.0}, 0.5, slow_every=100))
    first, second = csv.DictReader(io.StringIO(exports.presentmon_stats_csv([("compat/x11", run)])))
    assert (first["meshbench_mode"], first["Frames"], second["meshbench_mode"], second["Frames"]) == \
        ("SWSURFACE", "4999", "HWSURFACE", "3")
    figures = {k: float(v) for k, v in first.items() if k.split()[0] in ("FrameTime", "CPUBusy", "CPUWait", "FPS")}
    assert figures["FrameTime Average"] == pytest.approx((4999 * 1.5 + 49 * 3) / 4999, rel=1e-6)
    assert (figures["FrameTime Min"], figures["FrameTime 99%"], figures["FrameTime Max"]) == \
        (pytest.approx(1.5), pytest.approx(1.5), pytest.approx(4.5))
    assert figures["CPUBusy Max"] == pytest.approx(3.5) and figures["CPUWait Average"] == pytest.approx(1.0)
    assert figures["FPS 1%"] == pytest.approx(1000 / 1.5, rel=1e-4)
    assert figures["FPS Average"] == pytest.approx(1000 / figures["FrameTime Average"], rel=1e-6)
    assert float(first["Duration"]) == pytest.approx(figures["FrameTime Average"] * 4999 / 1000, rel=1e-6)
    # The frames beyond each percentile; the 99th's rank lies a frame from the 49 slow ones: on a step.
    assert [first[f"meshbench_frames_beyond_{q}%"] for q in (90, 95, 99)] == ["500", "250", "50"]
    assert "FrameTime 99%: 1.500000-4.500000" in first["meshbench_steps"].split("; ")
    assert "FrameTime 90%" not in first["meshbench_steps"]
    # The second mode's three frames: too few beyond any percentile, left empty, and their lows too.
    assert [second[f"{m} {q}"] for m in ("FrameTime", "CPUBusy", "CPUWait") for q in ("90%", "95%", "99%")] == [""] * 9
    assert (second["FPS 10%"], second["FPS 1%"], second["meshbench_frames_beyond_99%"]) == ("", "", "1")
    assert float(second["FrameTime Max"]) == pytest.approx(5.5), "the other statistics are given (frame 5000 slow)"


@pytest.mark.parametrize("slow_every, slowest_ms", [
    (5, (4.5, 4.5, 4.5)),  # a fifth of the frames slow: every percentile among them
    (50, (1.5, 1.5, 4.5)),  # 2 %: the 99th alone
])
def test_the_presentmon_stats_percentiles_and_fps_lows_are_of_the_slowest_frames(slow_every, slowest_ms):
    run = RunResult("compat/x11", 3, False, True, None, 1.0, binary="/b/meshdemo",
                    record=record(5003, {0: 1.0, 1: 2.0}, 0.5, slow_every=slow_every))
    first = next(csv.DictReader(io.StringIO(exports.presentmon_stats_csv([("compat/x11", run)]))))
    for q, frame in zip(("90%", "95%", "99%"), slowest_ms):
        assert (float(first[f"FrameTime {q}"]), float(first[f"CPUBusy {q}"]), float(first[f"CPUWait {q}"])) == \
            (pytest.approx(frame), pytest.approx(frame - 1.0), pytest.approx(1.0)), q
    for low, frame in zip(("10%", "5%", "1%"), slowest_ms):
        assert float(first[f"FPS {low}"]) == pytest.approx(1000 / frame, rel=1e-4), low


def test_capframex_times_each_display_change_from_flip_return_to_flip_return_and_presents_from_entry():
    """Flips whose calls take 2, 0.5 and 1 ms: the screen changes when a flip returns, a present begins when
    it is entered."""
    flips, calls = [10, 3 * MS + 10, 4 * MS + 10, 8 * MS + 10], [0, 2 * MS, MS // 2, MS]
    run = RunResult("classic/x11", 1, False, True, None, 1.0, binary="/b/meshdemo",
                    record={"format": "meshdemo-frame-record 1", "flips": 4, "flip_ns": flips, "flip_call_ns": calls,
                            "modes": [{"frame": 0, "ok": True, "surface": "0x5000"}], "pid": 7})
    [(number, mode, text)] = exports.capframex_captures("classic/x11", run)
    rows = list(csv.DictReader(io.StringIO(text)))
    assert [float(r["msBetweenDisplayChange"]) for r in rows] == [pytest.approx(v) for v in (3.0, 1.0, 4.0)]
    assert [float(r["msBetweenPresents"]) for r in rows] == [pytest.approx(v) for v in (1.0, 2.5, 3.5)]
    assert [float(r["msUntilDisplayed"]) for r in rows] == [float(r["msInPresentAPI"]) for r in rows] == \
        [pytest.approx(v) for v in (2.0, 0.5, 1.0)]
    assert [float(r["TimeInSeconds"]) for r in rows] == [pytest.approx(v) for v in (0.00100001, 0.00350001, 0.00700001)]


def test_capframex_captures_are_one_per_run_and_mode_in_presentmon_1s_whole_layout(tmp_path):
    session = session_with_a_warmup_and_a_failed_run(tmp_path, rounds=2)
    written = exports.export(session, "capframex", tmp_path / "missing" / "captures")
    names = [p.name for p in written]
    assert names == sorted(names) and len(names) == 2 * 3
    assert names[:2] == ["CX_meshdemo_classic_x11_round0001_mode1_SWSURFACE.csv",
                         "CX_meshdemo_classic_x11_round0001_mode2_HWSURFACE.csv"]
    rows = list(csv.DictReader(io.StringIO(written[1].read_text())))
    assert tuple(rows[0]) == exports.PRESENTMON_CAPTURE_COLUMNS and len(rows) == 5000
    assert {r["SwapChainAddress"] for r in rows} == {"0x6388"} and {r["Dropped"] for r in rows} == {"0"}
    # The screen changes when a flip returns: the time between two returns is a whole frame.
    assert float(rows[1]["msUntilDisplayed"]) == float(rows[1]["msInPresentAPI"]) == pytest.approx(2.0)
    assert float(rows[1]["msBetweenDisplayChange"]) == pytest.approx(2.5)


RECORDED = Path(__file__).parent / "data" / "recorded-flips"


def test_a_recorded_real_session_says_sdl12_compat_is_slower_in_the_flip(tmp_path):
    """Six rounds of 1500 frames of both implementations under X11, as recorded on the
    development machine: every frame's flip fits it, the parts add up to the like-work
    frame, and the figures put sdl12-compat's extra time in the flip."""
    session = load_session(RECORDED)
    for run in session.runs:
        flips, calls = run.record["flip_ns"], run.record["flip_call_ns"]
        assert all(0 < c < b - a for a, b, c in zip(flips, flips[1:], calls[1:]))
    summary = summary_of(session)
    for c in summary["configs"]:
        parts = c["modes"]["SWSURFACE"]["parts"]
        assert parts["flip_ms"]["runs"] == 6 and parts["flip_ms"]["low"] < parts["flip_ms"]["high"]
    ratios = {(r["numerator"], r["part"]): r for r in summary["part_ratios"] if r["axis"] == "impl"}
    assert ratios[("compat/x11", "flip_ms")]["verdict"] == "slower"
    assert ratios[("compat/x11", "flip_ms")]["time_ratio"]["low"] > 10
    assert frame_parts_report.extra_sentences(summary)[0].startswith("compat/x11's extra time against classic/x11 is in the flip")
    for run in session.runs:
        [mode] = run.mode_frames()
        assert sum(mode.like_work_parts.values()) == pytest.approx(1000 / mode.like_work_rate, rel=1e-12)
    [written] = exports.export(session, "presentmon", tmp_path / "presentmon.csv")
    assert len(written.read_text().splitlines()) == 1 + 12 * 1499


def session_with_a_warmup_and_a_failed_run(tmp_path: Path, rounds: int = 6) -> SessionRecord:
    warm = RunResult(CLASSIC.name, 0, True, True, None, 1.0, record=record(10001, {0: 1.0, 1: 1.0, 2: 1.0}, 0.5))
    failed = RunResult(CLASSIC.name, rounds + 1, False, False, "crashed", 1.0,
                       record=record(10001, {0: 1.0, 1: 1.0, 2: 1.0}, 0.5))
    options = Options([CLASSIC], None, 0.03, 6, 30, 3600, 600, True)
    return SessionRecord(tmp_path, options, {"cpu": "test"}, {},
                         [warm, *runs_of(CLASSIC.name, rounds, {0: 1.0, 1: 2.0, 2: 2.0}, 0.5, spread=0.1), failed])


def test_the_exports_hold_the_counted_runs_alone_each_timed_from_its_first_frame(tmp_path):
    session = session_with_a_warmup_and_a_failed_run(tmp_path)
    logs = exports.export(session, "mangohud", tmp_path / "mangohud")
    assert sorted(p.name for p in logs) == [f"classic_x11_round{k:04d}.csv" for k in range(1, 7)]
    rows = list(csv.reader(io.StringIO(logs[0].read_text())))[3:]
    assert int(rows[0][2]) == round(float(rows[0][1]) * MS), "elapsed counts from the first frame, so the first " \
                                                            "frame's elapsed is its own time"
    [table] = exports.export(session, "presentmon", tmp_path / "new" / "presentmon.csv")
    assert {r["meshbench_round"] for r in csv.DictReader(io.StringIO(table.read_text()))} == {str(k) for k in
                                                                                            range(1, 7)}


def test_bencher_metrics_are_each_figure_with_its_own_bounds(tmp_path):
    summary = summary_of(session_with_a_warmup_and_a_failed_run(tmp_path))
    metrics = bencher.session_metrics(summary)[f"{CLASSIC.name} HWSURFACE"]
    mode = next(c for c in summary["configs"] if c["name"] == CLASSIC.name)["modes"]["HWSURFACE"]
    for figure, e in (("like_work_fps", mode["like_work_fps"]), ("flip_ms", mode["parts"]["flip_ms"])):
        assert e["low"] < e["high"]
        assert metrics[figure] == {"value": e["median"], "lower_value": e["low"], "upper_value": e["high"]}
    assert metrics["frame_time_median_ms"]["value"] == mode["frame_time"]["median_ms"] != \
        metrics["frame_time_p99_ms"]["value"]
    counts = {"results": [{"config": "classic/dummy", "fault": None, "modes": [{"mode": "SWSURFACE",
                                                                                 "instructions": 10.0}]},
                          {"config": "compat/dummy", "fault": "crashed", "modes": [{"mode": "SWSURFACE",
                                                                                     "instructions": 1.0}]}]}
    assert list(bencher.count_metrics(counts)) == ["classic/dummy SWSURFACE"], "a count that failed is no figure"


def test_a_ratio_of_times_turns_round_into_a_ratio_of_speeds():
    speed = speed_of(Estimate(2.0, 1.6, 2.5, 6))
    assert (speed.median, speed.low, speed.high) == (0.5, 0.4, 0.625)


@pytest.mark.parametrize("values", [["one\ntwo"], ["../../up"], ["x" * 300 + "a", "x" * 300 + "b"], ["é" * 200]])
def test_an_export_of_a_folder_made_before_names_were_checked_writes_safe_file_names_of_its_own(tmp_path, values):
    configs = [Config("classic", "x11", (("A", v),)) for v in values]
    runs = [r for c in configs for r in runs_of(c.name, 2, {0: 1.0, 1: 2.0, 2: 2.0}, 0.5)]
    session = SessionRecord(tmp_path, Options(configs, None, 0.03, 2, 30, 3600, 600, True), {"cpu": "test"}, {}, runs)
    for kind, per_run in (("mangohud", 1), ("capframex", 3)):
        written = exports.export(session, kind, tmp_path / kind)
        assert len({p.name for p in written}) == len(written) == per_run * len(runs), "one file for each"
        for path in written:
            assert path.parent == tmp_path / kind and path.is_file()
            assert len(path.name.encode()) <= 255 and path.name.isprintable(), path.name


@pytest.mark.parametrize("command, asked, said", [
    (["report", str(Path(__file__).parent / "data" / "recorded-flips"), "--export", "otava"], "out.csv",
     "--export: choose presentmon, presentmon2, presentmon-stats, capframex or mangohud, not 'otava'"),
    (["history", "export", "--format", "mangohud", "--history", "none.sqlite", "--out"], "logs",
     "--format: choose otava or bencher, not 'mangohud'"),
])
def test_an_export_is_offered_only_by_the_command_that_has_what_it_is_written_from(tmp_path, command, asked, said):
    done = meshbench(*[str(tmp_path / a) if a == "none.sqlite" else a for a in command], str(tmp_path / asked))
    assert (done.returncode, said in done.stderr, sorted(tmp_path.iterdir())) == (2, True, []), done.stderr
