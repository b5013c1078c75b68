"""meshbench profile: reading perf's report, the shares, and a machine where perf may not sample."""
import os
from pathlib import Path

import pytest

from conftest import FAKE, meshbench
from meshbench.figures import libraries
from meshbench.figures import profiles as profiling

REPORT = (Path(__file__).parent / "data" / "perf-report-classic-dummy.txt").read_text()


def test_perfs_report_gives_every_sampled_function_with_its_library():
    samples = profiling.parse_report(REPORT)
    assert sum(s.count for s in samples) == 1569
    assert any(s.dso == "libSDL_gfx.so.15.9.1" and s.symbol == "_putPixelAlpha" for s in samples)
    assert {s.dso for s in samples} >= {"meshdemo", "libSDL-1.2.so.0.11.4", "[kernel.kallsyms]"}


@pytest.mark.parametrize("dso, group", [
    ("meshdemo", "the program"), ("/work/a b/build/meshdemo", "the program"),
    ("libSDL-1.2.so.0.11.4", "SDL 1.2"), ("/usr/lib/x86_64-linux-gnu/sdl12-compat/libSDL-1.2.so.1.2.60", "SDL 1.2"),
    ("libSDL2-2.0.so.0.2600.5", "SDL2"), ("libSDL_gfx.so.15.9.1", "SDL_gfx"), ("libc.so.6", "libc and libm"),
    ("libm.so.6", "libc and libm"), ("swrast_dri.so", "Mesa and its generated code"),
    ("libLLVM-15.so.1", "Mesa and its generated code"), ("[JIT] tid 4242", "Mesa and its generated code"),
    ("libX11.so.6.4.0", "X11 client libraries"), ("libxcb.so.1", "X11 client libraries"),
    ("[kernel.kallsyms]", "kernel"), ("libpng16.so.16", "other"),
])
def test_each_library_falls_in_its_group(dso, group):
    assert libraries.group_of(dso) == group


def test_shares_add_up_and_give_cpu_time_per_frame():
    result = profiling.shares(profiling.parse_report(REPORT), [profiling.Sample(431, "Xvfb", "fbBlt")], frames=200)
    groups = result["groups"]
    assert {g: e["samples"] for g, e in groups.items()} == {
        "the program": 7, "SDL_gfx": 90, "SDL 1.2": 1464, "libc and libm": 7, "kernel": 1, "the X server": 431}
    assert result["samples"] == 2000
    assert groups["SDL 1.2"]["share_pct"] == pytest.approx(73.2)
    assert sum(e["share_pct"] for e in groups.values()) == pytest.approx(100)
    # 431 samples at 997 Hz over 200 frames.
    assert groups["the X server"]["us_per_frame"] == pytest.approx(431 / 997 * 1e6 / 200)
    top = result["top_functions"]
    assert len(top) == 10 and top == sorted(top, key=lambda f: -f["samples"])
    assert {"samples": 431, "share_pct": pytest.approx(21.55), "function": "fbBlt",
            "library": "the X server (Xvfb)"} in top


def test_code_without_a_symbol_counts_as_one_function_per_library():
    top = profiling.shares(profiling.parse_report(REPORT), [], frames=200)["top_functions"]
    assert top[0]["function"] == "(code without a symbol in libSDL-1.2.so.0.11.4)"
    assert top[0]["samples"] == sum(s.count for s in profiling.parse_report(REPORT)
                                    if s.dso.startswith("libSDL-1.2") and s.symbol.startswith("0x"))
    assert not any(f["function"].startswith("0x") for f in top)


def test_where_perf_may_not_sample_it_says_how_to_allow_it_and_leaves_nothing(tmp_path):
    fake = tmp_path / "bin" / "perf"
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\necho 'Error: Access to performance monitoring and observability operations is "
                    "limited.' >&2\nexit 255\n")
    fake.chmod(0o755)
    out = tmp_path / "profile"
    done = meshbench("profile", "--impl", "classic", "--driver", "dummy", "--out", str(out), "--program", str(FAKE),
                     "--recorder-library", os.devnull, fake=False,
                     env={"PATH": f"{fake.parent}:{os.environ['PATH']}"})
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "perf cannot sample here" in lines[0]
    assert "kernel.perf_event_paranoid=" in lines[0] and "sudo sysctl kernel.perf_event_paranoid=1" in lines[0]
    assert not out.exists()
