"""Reading the program's lines and the frame recorder's record."""
import json

import pytest

from meshbench.errors import RunFault
from meshbench.figures import recording
from meshbench.results.json_records import load_record

FULL_OUTPUT = """Initializing SDL.
Init Grid...
Done!
SWITCHING TO SWSURFACE
4999 frames in 3.832878 seconds: 1304.24184 FPS
SWITCHING TO HWSURFACE
4999 frames in 2.737668 seconds: 1826.00727 FPS
SWITCHING TO SWSURFACE-FULLSCREEN
4999 frames in 4.745619 seconds: 1053.39286 FPS
SWITCHING TO HWSURFACE-FULLSCREEN
4999 frames in 3.381867 seconds: 1478.17762 FPS
"""


def test_the_four_rate_lines_go_to_the_modes_they_follow():
    out = recording.parse_program_output(FULL_OUTPUT)
    assert out.rates == {"SWSURFACE": 1304.24184, "HWSURFACE": 1826.00727,
                         "SWSURFACE-FULLSCREEN": 1053.39286, "HWSURFACE-FULLSCREEN": 1478.17762}
    assert out.other_lines == []
    recording.check_program_output(out, 20001)


@pytest.mark.parametrize("text, frames, fault", [
    ("Initializing SDL.\nnonsense\n", 20001, "printed 0 frame-rate lines, expected 4; it said: 'nonsense'"),
    (FULL_OUTPUT.split("SWITCHING TO SWSURFACE-")[0], 20001, "printed 2 frame-rate lines, expected 4"),
    ("SWITCHING TO SWSURFACE\n", 5000, "printed 0 frame-rate lines, expected 1"),
])
def test_a_run_with_fewer_rate_lines_than_its_frames_call_for_is_a_fault(text, frames, fault):
    with pytest.raises(RunFault, match=fault.replace("(", r"\(").replace(")", r"\)")):
        recording.check_program_output(recording.parse_program_output(text), frames)


@pytest.mark.parametrize("frames, lines", [(1, 0), (4999, 0), (5000, 1), (14999, 2), (20000, 4), (20001, 4)])
def test_rate_lines_due_for_a_run_of_n_frames(frames, lines):
    assert recording.expected_rate_lines(frames) == lines


def record(frames: int, frame_ns: int, slow_until: int = 0, slow: frozenset[int] = frozenset()) -> dict:
    """A fake record: frame k (the time from flip k-1 to flip k) takes frame_ns,
    three times that before slow_until or when k is in slow."""
    flips, t = [], 0
    for k in range(frames):
        t += frame_ns * (3 if k < slow_until or k in slow else 1)
        flips.append(t)
    modes = [{"frame": f, "ok": True, "driver": "x11", "asked": {"names": ["SWSURFACE", "DOUBLEBUF"]},
              "granted": {"names": ["SWSURFACE"] + (["FULLSCREEN"] if f >= 10000 else [])}, "bpp": 32, "pitch": 3200}
             for f in (0, 5000, 10000, 15000) if f < frames]
    return {"format": "meshdemo-frame-record 1", "flips": frames, "modes": modes, "flip_ns": flips}


def test_like_work_leaves_out_the_unfolding_and_every_mode_is_cut_at_its_switch():
    r = record(20001, 1_000_000, slow_until=300)  # 1 ms frames, the first 300 at 3 ms
    modes = recording.mode_frames(r)
    assert [m.name for m in modes] == list(recording.MODE_NAMES)
    assert [m.first_frame for m in modes] == [0, 5000, 10000, 15000]
    assert [len(m.frame_ms) for m in modes] == [4999, 4999, 4999, 5000]
    for m in modes:
        assert m.like_work_rate == pytest.approx(1000.0)
    assert modes[0].frame_ms[0] == pytest.approx(3.0)
    assert modes[2].granted["full_screen"] and not modes[0].granted["full_screen"]
    assert not modes[0].granted["double_buffer"] and modes[0].granted["asked"] == ["SWSURFACE", "DOUBLEBUF"]
    summary = recording.frame_summary(modes[0].frame_ms)
    assert summary["median_ms"] == pytest.approx(1.0) and summary["max_ms"] == pytest.approx(3.0)


@pytest.mark.parametrize("offsets, rate", [
    ((499, 4999), 1000.0),                   # just outside the window: left out
    ((500, 4998), 4499 / (4499 + 4) * 1000),  # its first and last frames: counted
])
def test_the_like_work_window_is_frames_500_to_4998_of_every_mode(offsets, rate):
    slow = frozenset(first + k for first in (0, 5000, 10000, 15000) for k in offsets)
    for mode in recording.mode_frames(record(20001, 1_000_000, slow=slow)):
        assert mode.like_work_rate == pytest.approx(rate, rel=1e-9), mode.name


def test_a_short_run_has_a_like_work_rate_only_past_the_unfolding():
    assert recording.mode_frames(record(1000, 2_000_000))[0].like_work_rate == pytest.approx(500.0)
    assert recording.mode_frames(record(550, 2_000_000))[0].like_work_rate is None


@pytest.mark.parametrize("content, fault", [
    (None, "wrote no record"),
    ("{not json", "unreadable"),
    (json.dumps({"format": "something else"}), "unknown format"),
])
def test_a_missing_or_broken_record_is_a_fault(tmp_path, content, fault):
    path = tmp_path / "record.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RunFault, match=fault):
        load_record(path)


def test_a_record_with_other_frames_than_the_run_is_a_fault():
    with pytest.raises(RunFault, match="saw 12 frames, expected 40"):
        recording.check_record({"flips": 12}, 40)
