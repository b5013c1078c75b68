"""meshbench run, report and compare from the command line, against a fake program
(fake_meshdemo.py) that runs well, fails, prints garbage or hangs."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import FAKE, MESHBENCH, ROOT, meshbench

QUICK = ["--impl", "classic", "--driver", "dummy", "--no-warmup"]


def runs_in(folder):
    return sorted(p.name for p in (folder / "runs").glob("*.json"))


def test_steady_figures_stop_at_the_minimum_runs_and_every_file_is_written(tmp_path, fake_env):
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--min-runs", "6", "--max-runs", "20", "--out", str(out), env=fake_env)
    assert done.returncode == 0, done.stderr
    assert "every figure within ±3 % after 6 runs" in done.stderr
    assert len(runs_in(out)) == 6
    for name in ("meta.json", "summary.json", "summary.md", "results.csv", "medians.png", "frame-times.png",
                 "frame-time-distribution.png"):
        assert (out / name).stat().st_size > 0, name
    summary = json.loads((out / "summary.json").read_text())
    mode = summary["configs"][0]["modes"]["SWSURFACE"]
    assert mode["fps"]["median"] == pytest.approx(1000.0) and mode["fps"]["runs"] == 6
    assert mode["like_work_fps"]["median"] == pytest.approx(1000.0, rel=1e-3)
    assert mode["granted"]["driver"] == "fake"
    assert "classic/dummy" in done.stdout and "1000 [1000, 1000]" in done.stdout
    meta = json.loads((out / "meta.json").read_text())
    assert {"cpu", "kernel", "packages", "pinning"} <= set(meta["machine"])


def test_noisy_figures_run_until_max_runs_and_the_report_names_them(tmp_path, fake_env):
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--max-runs", "7", "--precision", "0.5", "--out", str(out),
                     "--env", "FAKE_SPREAD=0.3", env=fake_env)
    assert done.returncode == 0, done.stderr
    assert "stopped at --max-runs 7" in done.stderr
    assert len(runs_in(out)) == 7
    assert "Missed the precision target (±0.5 %)" in done.stdout
    summary = json.loads((out / "summary.json").read_text())
    assert {m["mode"] for m in summary["missed"]} == {"SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN",
                                                     "HWSURFACE-FULLSCREEN"}


def test_a_warm_up_run_comes_first_and_is_not_counted(tmp_path, fake_env):
    out = tmp_path / "r"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--min-runs", "1", "--max-runs", "2",
                     "--frames", "600", "--out", str(out), env=fake_env)
    assert done.returncode == 0, done.stderr
    names = runs_in(out)
    assert names[0].endswith("-warmup.json") and len(names) == 3
    summary = json.loads((out / "summary.json").read_text())
    assert summary["configs"][0]["runs"] == 2


def test_a_short_run_ending_early_in_a_mode_leaves_out_the_mode_it_could_not_measure(tmp_path, fake_env):
    # 5100 frames: the second mode opens at frame 5000 but gets no like-work frames.
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--min-runs", "6", "--max-runs", "6", "--frames", "5100", "--out", str(out),
                     env=fake_env)
    assert done.returncode == 0, done.stderr
    summary = json.loads((out / "summary.json").read_text())
    assert list(summary["configs"][0]["modes"]) == ["SWSURFACE"]


@pytest.mark.parametrize("behaviour, fault", [
    ("fail", "the program ended with exit status 1: Could not open video mode SWSURFACE: no screen"),
    ("garbage", "printed 0 frame-rate lines, expected 4"),
    ("few", "printed 1 frame-rate lines, expected 4"),
    ("hang", "hung: still running after 2 s, killed"),
])
def test_a_configuration_that_fails_is_reported_and_the_others_go_on(tmp_path, fake_env, behaviour, fault):
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--min-runs", "6", "--max-runs", "6", "--timeout", "2", "--out", str(out),
                     "--env", f"FAKE_BEHAVIOUR=good,{behaviour}", env=fake_env)
    assert done.returncode == 1
    assert f"FAKE_BEHAVIOUR={behaviour} could not run: {fault}" in done.stderr
    summary = json.loads((out / "summary.json").read_text())
    good, bad = summary["configs"]
    assert good["runs"] == 6 and good["fault"] is None
    assert bad["runs"] == 0 and bad["fault"].startswith(fault)


def test_a_configuration_the_machine_cannot_run_is_reported_without_running(tmp_path, fake_env):
    out = tmp_path / "r"
    env = {**fake_env, "PATH": "/nonexistent", "DISPLAY": ""}
    done = subprocess.run([sys.executable, str(MESHBENCH), "run", "--impl", "classic", "--driver", "x11,dummy",
                           "--no-warmup", "--min-runs", "6", "--max-runs", "6", "--out", str(out),
                           "--program", str(FAKE), "--recorder-library", os.devnull],
                          capture_output=True, text=True, env={**os.environ, **env}, timeout=120)
    assert done.returncode == 1
    assert "classic/x11 could not run: no DISPLAY and no Xvfb to start (install xvfb)" in done.stderr
    assert json.loads((out / "summary.json").read_text())["configs"][1]["runs"] == 6


def test_interleaved_rounds_and_paired_ratios_between_configurations(tmp_path, fake_env):
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--max-runs", "6", "--out", str(out), "--env", "FAKE_FPS=1000,500",
                     env=fake_env)
    assert done.returncode == 0, done.stderr
    order = [n.split("-", 1)[1] for n in runs_in(out)]
    assert order[:4] == ["classic_dummy+FAKE_FPS=1000.json", "classic_dummy+FAKE_FPS=500.json"] * 2, order
    summary = json.loads((out / "summary.json").read_text())
    ratio = summary["ratios"][0]
    assert ratio["numerator"].endswith("FAKE_FPS=500") and ratio["ratio"]["median"] == pytest.approx(0.5)
    assert ratio["verdict"] == "slower (real)"


def test_an_interrupted_session_keeps_its_runs_and_resumes(tmp_path, fake_env):
    out = tmp_path / "r"
    process = subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--max-runs", "30", "--precision",
                                "0.01", "--env", "FAKE_SPREAD=0.5", "--out", str(out), "--program", str(FAKE),
                                "--recorder-library", os.devnull],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, **fake_env})
    deadline = time.monotonic() + 60
    while len(runs_in(out)) < 3 and time.monotonic() < deadline if (out / "runs").exists() else True:
        time.sleep(0.1)
        if time.monotonic() > deadline:
            break
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert f"continue with: meshbench run --resume {out}" in err
    kept = {name: (out / "runs" / name).read_bytes() for name in runs_in(out)}
    assert len(kept) >= 3
    assert json.loads((out / "summary.json").read_text())["configs"][0]["runs"] == len(kept)
    resumed = meshbench("run", "--resume", str(out), env=fake_env)
    assert resumed.returncode == 0, resumed.stderr
    assert len(runs_in(out)) == 30 and "stopped at --max-runs 30" in resumed.stderr
    assert {name: (out / "runs" / name).read_bytes() for name in kept} == kept, "every run kept as it was"
    rounds = [json.loads((out / "runs" / name).read_text())["round"] for name in runs_in(out)]
    assert rounds == sorted(rounds) and len(set(rounds)) == 30


@pytest.mark.parametrize("args, message", [
    (["run", "--impl", "sdl3"], "--impl: unknown value 'sdl3' (choose from classic, compat)"),
    (["run", "--driver", ""], "--driver: give at least one of x11, dummy"),
    (["run", "--env", "NOEQUALS"], "--env 'NOEQUALS': expected NAME=VALUE[,VALUE...]"),
    (["run", "--frames", "0"], "'0': give at least 1"),
    (["run", "--frames", "30000"], "a run has at most 20001 frames"),
    (["run", "--frames", "599"], "'599': a run needs at least 600 frames"),
    (["profile", "--frames", "300"], "'300': a run needs at least 600 frames"),
    (["run", "--precision", "abc"], "invalid percent value"),
    (["run", "--min-runs", "9", "--max-runs", "8"], "--min-runs is above --max-runs"),
    (["run", "--frames", "600", "--recorder", "off"], "--frames needs the recorder"),
    (["compare", "/nonexistent-a", "/nonexistent-b"], "/nonexistent-a is not a meshbench result folder"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
])
def test_a_bad_option_gives_the_usage_line_and_status_2(tmp_path, args, message):
    done = meshbench(*args, "--out", str(tmp_path / "r")) if args[0] in ("run", "profile") else meshbench(*args)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: meshbench")
    assert message in done.stderr
    assert not (tmp_path / "r").exists()


def test_a_folder_with_results_is_not_overwritten(tmp_path, fake_env):
    out = tmp_path / "r"
    assert meshbench("run", *QUICK, "--max-runs", "1", "--min-runs", "1", "--out", str(out),
                     env=fake_env).returncode == 0
    again = meshbench("run", *QUICK, "--out", str(out), env=fake_env)
    assert again.returncode == 2 and f"--resume {out}" in again.stderr


@pytest.mark.parametrize("command", [["run", *QUICK], ["profile", "--driver", "dummy"]])
def test_a_result_folder_that_cannot_be_written_gives_one_line_and_status_2(tmp_path, fake_env, command):
    # Root may write anywhere: a file where a folder should be refuses everyone.
    (tmp_path / "a-file").write_text("")
    out = tmp_path / "a-file" / "results"
    done = meshbench(*command, "--out", str(out), env=fake_env)
    if command[0] == "profile" and "perf" in done.stderr:
        pytest.skip(done.stderr.strip())
    assert done.returncode == 2
    assert done.stderr == (f"meshbench: cannot write the result folder {out}: Not a directory; "
                           "choose another with --out DIR\n")


def test_the_package_runs_as_a_module_from_the_project_folder():
    done = subprocess.run([sys.executable, "-m", "meshbench", "run", "--help"], cwd=ROOT, capture_output=True,
                          text=True, timeout=60, env={**os.environ, "COLUMNS": "300"})
    assert done.returncode == 0, done.stderr
    assert "(default out/meshbench/<date-time>)" in done.stdout


def session(tmp_path, name, fps, spread="0.01"):
    out = tmp_path / name
    done = meshbench("run", *QUICK, "--max-runs", "8", "--precision", "0.1", "--out", str(out),
                     env={"FAKE_SEED_FILE": str(tmp_path / f"{name}.counter"), "FAKE_FPS": str(fps),
                          "FAKE_SPREAD": spread})
    assert done.returncode == 0, done.stderr
    return out


def test_compare_says_slower_faster_or_no_real_change_and_fails_when_slower(tmp_path):
    base = session(tmp_path, "base", 1000)
    same = session(tmp_path, "same", 1003)
    slower = session(tmp_path, "slower", 800)
    faster = session(tmp_path, "faster", 1250)

    unchanged = meshbench("compare", str(base), str(same))
    assert unchanged.returncode == 0, unchanged.stdout
    assert "no real change" in unchanged.stdout and "slower" not in unchanged.stdout.split("\n\n")[0]

    worse = meshbench("compare", str(base), str(slower))
    assert worse.returncode == 1
    assert "-20.0 %" in worse.stdout and "slower" in worse.stdout
    assert "8 figures slower beyond the 2 % threshold" in worse.stdout

    better = meshbench("compare", str(base), str(faster))
    assert better.returncode == 0 and "+25.0 %" in better.stdout and "faster" in better.stdout

    tolerant = meshbench("compare", str(base), str(slower), "--threshold", "25")
    assert tolerant.returncode == 0 and "nothing slower beyond the 25 % threshold" in tolerant.stdout


def test_report_draws_a_folder_again(tmp_path, fake_env):
    out = tmp_path / "r"
    assert meshbench("run", *QUICK, "--max-runs", "1", "--min-runs", "1", "--out", str(out),
                     env=fake_env).returncode == 0
    (out / "medians.png").unlink()
    again = meshbench("report", str(out))
    assert again.returncode == 0 and (out / "medians.png").exists() and "classic/dummy" in again.stdout
