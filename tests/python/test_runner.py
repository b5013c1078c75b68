"""meshbench run, report and compare from the command line, against a fake program
(fake_meshdemo.py) that runs well, fails, prints garbage or hangs."""
import hashlib
import html
import json
import os
import platform
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from conftest import FAKE, MESHBENCH, ROOT, meshbench
from meshbench.figures import rounds as round_rule
from meshbench.measure.library_builds import read_build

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
    assert summary["format"] == "meshbench-summary 1" and summary["command"][:2] == ["meshbench", "run"]
    provenance = summary["provenance"]
    assert provenance["version"] and list(provenance["binaries"]) == [str(FAKE)]
    in_git = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True)
    assert provenance["git_commit"] == (in_git.stdout.strip() if in_git.returncode == 0 else None)
    assert summary["date"] == meta["machine"]["date"]
    markdown = (out / "summary.md").read_text()
    assert f"Started {summary['date']}: `meshbench run" in markdown
    assert (provenance["git_commit"] or "")[:12] in markdown
    frames = (out / "runs" / runs_in(out)[0].replace(".json", ".frames.csv")).read_text().splitlines()
    assert frames[0] == "frame,mode,ms,flip_ms,drawing_ms" and frames[1] == "1,SWSURFACE,1.000000,0.250000,0.750000"
    assert len(frames) == 1 + 20001 - 4, "every frame but each mode's first"
    assert mode["frame_time"]["low_1pct_fps"] == pytest.approx(1000, rel=1e-3)
    assert mode["frame_time"]["low_1pct_mean_fps"] == pytest.approx(1000, rel=1e-3)
    assert mode["parts"]["flip_ms"]["median"] == pytest.approx(0.25) and \
        mode["parts"]["drawing_ms"]["median"] == pytest.approx(0.75)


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
    live = [line for line in done.stderr.splitlines() if line.startswith(("warm-up:", "round "))]
    assert [line.split(" · ")[1] for line in live] == ["0 counted runs done", "0 counted runs done",
                                                       "1 counted run done"], "the warm-up run is not counted"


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
    assert done.returncode == 3, "could not run"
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
    assert done.returncode == 3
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
    assert ratio["verdict"] == "slower" and ratio["against_first"] is True


def test_an_interrupted_session_keeps_its_runs_and_resumes(tmp_path, fake_env):
    out = tmp_path / "int dir"  # the resume line pastes into a shell as it is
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
    line = next(text for text in err.splitlines() if "continue with: " in text).split("continue with: ", 1)[1]
    assert line == f"{shlex.quote(str(MESHBENCH))} run --resume '{out}'", "how it was started, to paste again"
    assert "Interrupted after round " in (out / "summary.md").read_text(), "the report says it is unfinished"
    kept = {name: (out / "runs" / name).read_bytes() for name in runs_in(out)}
    assert len(kept) >= 3
    assert json.loads((out / "summary.json").read_text())["configs"][0]["runs"] == len(kept)
    # As printed, with nothing more: the programs come from the folder, not from this meshbench's defaults.
    resumed = subprocess.run(line, shell=True, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                             env={**os.environ, **fake_env})
    assert resumed.returncode == 0, resumed.stderr
    assert len(runs_in(out)) == 30 and "stopped at --max-runs 30" in resumed.stderr
    assert "Interrupted" not in (out / "summary.md").read_text(), "finished now"
    assert {name: (out / "runs" / name).read_bytes() for name in kept} == kept, "every run kept as it was"
    rounds = [json.loads((out / "runs" / name).read_text())["round"] for name in runs_in(out)]
    assert rounds == sorted(rounds) and len(set(rounds)) == 30


@pytest.mark.parametrize("args, message", [
    (["run", "--impl", "sdl3"], "--impl: unknown value 'sdl3' (choose from classic, compat, or give a library build as NAME=PATH)"),
    (["run", "--driver", ""], "--driver: give at least one of x11, dummy"),
    (["run", "--env", "NOEQUALS"], "--env 'NOEQUALS': expected NAME=VALUE[,VALUE...]"),
    (["run", "--frames", "0"], "'0': give at least 1"),
    (["run", "--frames", "30000"], "a run has at most 20001 frames"),
    (["run", "--frames", "599"], "'599': a run needs at least 600 frames"),
    (["profile", "--frames", "300"], "'300': a run needs at least 600 frames"),
    (["run", "--precision", "abc"], "'abc' is not a percentage"),
    (["run", "--timeout", "nan"], "'nan': give a positive duration"),
    (["run", "--time-budget", "inf"], "'inf': give a positive duration"),
    (["run", "--time-budget", "1"], "--time-budget 1 s is shorter than one run"),
    (["run", "--env", "A=1,2", "--env", "A=3"], "--env A is given twice"),
    (["run", "--pin", "0"], "--pin: '0': give at least 1 CPU, or off"),
    (["run", "--program", "/bin/true,/bin/true"], "--program: the same program is given twice"),
    (["profile", "--frames", "599"], "'599': a run needs at least 600 frames"),
    (["run", "--min-runs", "9", "--max-runs", "8"], "--min-runs is above --max-runs"),
    (["run", "--frames", "600", "--recorder", "off"], "--frames needs the recorder"),
    (["run", "--rounds", "duet", "--impl", "classic", "--driver", "dummy,x11", "--env", "A=1,2"],
     "--rounds duet: it runs two configurations at once, and this session has 4"),
    (["run", "--rounds", "duet", "--impl", "classic,compat", "--pin", "off"], "--rounds duet: it needs pinned runs"),
    (["run", "--rounds", "both"], "argument --rounds: choose duet, sequential or lockstep, not 'both'"),
    (["run", "--rounds", "lockstep", "--impl", "classic", "--driver", "dummy"],
     "--rounds lockstep: it runs two configurations at once, and this session has 1"),
    (["run", "--rounds", "lockstep", "--impl", "classic,compat", "--pin", "off"], "--rounds lockstep: it needs pinned runs"),
    (["run", "--rounds", "lockstep", "--impl", "classic", "--recorder", "on,off"],
     "--rounds lockstep: the recorder takes the turns"),
    # Under a gate, lockstep is refused where the rule says it does not suit the pair, whichever gate.
    (["run", "--rounds", "lockstep", "--impl", "classic,compat", "--fail-if-slower", "5"],
     "--rounds lockstep: a gate's verdict on lockstep rounds holds for two builds of one program or of one library, "
     "and they run two SDL 1.2 implementations, classic and sdl12-compat, whose frames disturb each other's caches; "
     "drop --rounds lockstep"),
    (["run", "--rounds", "lockstep", "--impl", "classic", "--driver", "x11,dummy", "--fail-if-stutters", "1"],
     "and they differ in --driver, not only in a build; drop --rounds lockstep"),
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


def figures_table(printed: str) -> str:
    """compare's table of the figures, of the blocks it prints."""
    return next(block for block in printed.split("\n\n") if block.startswith("configuration  mode  "))


def test_compare_says_slower_faster_or_no_real_change_and_fails_when_slower(tmp_path):
    base = session(tmp_path, "base", 1000)
    same = session(tmp_path, "same", 1003)
    slower = session(tmp_path, "slower", 800)
    drifted = session(tmp_path, "drifted", 930)
    faster = session(tmp_path, "faster", 1250)

    unchanged = meshbench("compare", str(base), str(same))
    assert unchanged.returncode == 4, unchanged.stdout
    assert "the 2 % threshold and the 55 % drift allowance" in unchanged.stdout, "the default allowance"
    table = figures_table(unchanged.stdout)
    assert "cannot tell" in table and "slower  " not in table
    passing = meshbench("compare", str(base), str(same), "--cannot-tell", "pass")
    assert passing.returncode == 0 and passing.stdout == unchanged.stdout
    quiet = meshbench("compare", str(base), str(same), "--drift", "0")
    assert quiet.returncode == 0 and "not slower" in figures_table(quiet.stdout)

    worse = meshbench("compare", str(base), str(slower), "--drift", "10")
    assert worse.returncode == 1
    assert "-20.0 %" in worse.stdout and "slower" in worse.stdout
    assert "8 figures slower beyond the 2 % threshold and the 10 % drift allowance" in worse.stdout

    within = meshbench("compare", str(base), str(drifted), "--drift", "10")
    assert within.returncode == 4, within.stdout
    assert "-7.0 %" in within.stdout and "8 changes within the machine's drift" in within.stdout
    assert "--program OLD,NEW" in within.stdout

    better = meshbench("compare", str(base), str(faster), "--drift", "10")
    assert better.returncode == 0 and "+25.0 %" in better.stdout and "not slower" in better.stdout

    tolerant = meshbench("compare", str(base), str(slower), "--threshold", "25", "--drift", "0")
    assert tolerant.returncode == 0 and "nothing slower beyond the 25 % threshold" in tolerant.stdout
    drifty = meshbench("compare", str(base), str(slower), "--drift", "25")
    assert drifty.returncode == 4 and "within the machine's drift" in drifty.stdout


def test_compare_prints_what_differs_between_the_sides_before_the_table(tmp_path):
    base = session(tmp_path, "base", 1000)
    other = session(tmp_path, "other", 1000, spread="0.02")
    alike = meshbench("compare", str(base), str(other), "--threshold", "10", "--drift", "0")
    assert alike.returncode == 0 and "The two sides differ" not in alike.stdout, "nothing differs but the figures"
    assert alike.stdout.startswith("Nothing slower by 10 % or more: every figure's interval excludes it (8 figures "
                                   "compared).\n\nconfiguration ")
    meta = json.loads((other / "meta.json").read_text())
    meta["machine"]["kernel"] = "0.0-other"
    (other / "meta.json").write_text(json.dumps(meta))
    again = meshbench("compare", str(base), str(other))
    head = again.stdout.split("\n\n")[0].splitlines()
    assert head[0] == "The two sides differ in:" and f"  kernel: {platform.release()} against 0.0-other" in head


def damaged(folder, tmp_path, how):
    """A copy of a result folder with one file damaged as a hand or a crash would."""
    import shutil
    copy = tmp_path / f"damaged-{how}"
    shutil.copytree(folder, copy)
    run = sorted((copy / "runs").glob("*.json"))[2]
    data = json.loads(run.read_text())
    if how == "truncated":
        run.write_text(run.read_text()[:100])
    elif how == "string":
        data["seconds"] = "fast"
        run.write_text(json.dumps(data))
    elif how == "extra":
        data["colour"] = "blue"
        run.write_text(json.dumps(data))
    elif how == "flips":
        data["record"]["flip_ns"][3] = "x"
        run.write_text(json.dumps(data))
    elif how == "run-format":
        data["format"] = "meshbench-run 7"
        run.write_text(json.dumps(data))
    elif how == "format":
        meta = json.loads((copy / "meta.json").read_text())
        meta["format"] = "meshbench-results 9"
        (copy / "meta.json").write_text(json.dumps(meta))
    elif how == "foreign":
        (copy / "meta.json").write_text("[1, 2, 3]")
    return copy, run


@pytest.mark.parametrize("how, said", [
    ("truncated", "not valid JSON, cut short or damaged"),
    ("string", "'seconds' should be a whole number or a number, not \"fast\""),
    ("extra", "unexpected key 'colour'"),
    ("flips", "'flip_ns' should be a list of numbers"),
    ("run-format", "a run record of format 'meshbench-run 7'; this meshbench reads 'meshbench-run 1'"),
    ("format", "a result folder of format 'meshbench-results 9'; this meshbench reads 'meshbench-results 2'"),
    ("foreign", "not a meshbench meta.json"),
])
def test_a_damaged_or_foreign_file_is_named_in_one_line_with_status_2(tmp_path, how, said):
    base = session(tmp_path, "base", 1000)
    copy, run = damaged(base, tmp_path, how)
    for command in (["compare", str(base), str(copy)], ["report", str(copy)], ["run", "--resume", str(copy)]):
        done = meshbench(*command)
        assert done.returncode == 2, (command, done.stderr)
        where = copy / "meta.json" if how in ("format", "foreign") else run
        assert done.stderr.startswith(f"meshbench: {where}: {said}") and done.stderr.count("\n") == 1, command


@pytest.mark.parametrize("other_args, said", [
    (["--env", "FAKE_X=1"], "share no configuration (classic/dummy against classic/dummy FAKE_X=1)"),
    (["--frames", "600"], "has full runs, {other} 600-frame runs: their figures cover other frames"),
    (["--min-runs", "2", "--max-runs", "2"], "{other} has 2 counted runs of classic/dummy; an interval needs 6"),
    (["--env", "FAKE_BEHAVIOUR=fail", "--env", "FAKE_X=1"], "share no configuration"),
])
def test_compare_refuses_what_it_did_not_compare(tmp_path, other_args, said):
    base = session(tmp_path, "base", 1000)
    other = tmp_path / "other"
    meshbench("run", *QUICK, "--max-runs", "6", "--precision", "0.1", "--out", str(other), *other_args,
              env={"FAKE_SEED_FILE": str(tmp_path / "other.counter")})
    done = meshbench("compare", str(base), str(other))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and said.format(other=other) in done.stderr, done.stderr


def test_compare_never_passes_a_side_that_failed_and_refuses_a_missing_folder(tmp_path):
    base = session(tmp_path, "base", 1000)
    failed = tmp_path / "failed"
    meshbench("run", *QUICK, "--out", str(failed), env={"FAKE_BEHAVIOUR": "fail"})
    done = meshbench("compare", str(base), str(failed))
    assert done.returncode == 3, done.stdout + done.stderr
    assert f"\nMissing: classic/dummy: could not run in {failed}: the program ended with exit status 1" in done.stdout
    assert done.stdout.splitlines()[-1] == "1 part of one side missing: not passed"
    missing = meshbench("compare", str(base), str(tmp_path / "nowhere"))
    assert missing.returncode == 2
    assert missing.stderr == f"meshbench: {tmp_path / 'nowhere'} is not a meshbench result folder (no meta.json)\n"


def test_report_draws_a_folder_again(tmp_path, fake_env):
    out = tmp_path / "r"
    assert meshbench("run", *QUICK, "--max-runs", "1", "--min-runs", "1", "--out", str(out),
                     env=fake_env).returncode == 0
    (out / "medians.png").unlink()
    again = meshbench("report", str(out))
    assert again.returncode == 0 and (out / "medians.png").exists() and "classic/dummy" in again.stdout


def left_behind(marker: str) -> list[str]:
    """Processes whose environment carries the marker: what a session started and did not end."""
    found = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if marker.encode() in environ.read_bytes():
                found.append(f"{environ.parent.name} {(environ.parent / 'comm').read_text().strip()}")
        except OSError:
            pass
    return found


@pytest.mark.parametrize("sig, server", [(signal.SIGTERM, []), (signal.SIGHUP, []),
                                         (signal.SIGTERM, ["--xserver", "xorg"]),
                                         (signal.SIGTERM, ["--xserver", "xwayland"])])
def test_a_signal_ends_a_session_as_ctrl_c_does(tmp_path, fake_env, sig, server):
    out, scratch = tmp_path / "r", tmp_path / "tmp"
    scratch.mkdir()
    marker = f"MESHBENCH_TEST_MARKER={uuid.uuid4().hex}"  # this run's own, never an earlier run's
    name, value = marker.split("=")
    done = subprocess.run(["timeout", "--preserve-status", "-s", sig.name, "4", sys.executable, str(MESHBENCH), "run",
                           "--impl", "classic", "--driver", "x11", *server, "--no-warmup", "--max-runs", "30",
                           "--out", str(out), "--program", str(FAKE), "--recorder-library", os.devnull],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, **fake_env, "DISPLAY": "", "TMPDIR": str(scratch), name: value,
                               "FAKE_THREADS": "1", "FAKE_SECONDS": "0.7"})
    assert done.returncode == 128 + sig, done.stderr
    assert f"continue with: {shlex.quote(str(MESHBENCH))} run --resume {out}" in done.stderr
    time.sleep(0.5)
    assert left_behind(marker) == [], "the program and its X server end with the session"
    assert list(scratch.iterdir()) == [], "no scratch folder left"
    kept = runs_in(out)
    assert kept and json.loads((out / "summary.json").read_text())["configs"][0]["runs"] == len(kept)


def test_resume_refuses_options_that_change_what_is_measured_and_takes_those_that_extend(tmp_path, fake_env):
    out = tmp_path / "r"
    first = meshbench("run", *QUICK, "--max-runs", "6", "--out", str(out), env=fake_env)
    assert first.returncode == 0, first.stderr
    for extra, named in ((["--impl", "compat"], "--impl"), (["--frames", "600"], "--frames"),
                         (["--program", "/bin/true"], "--program"), (["--pin", "off"], "--pin"),
                         (["--env", "X=1", "--no-warmup"], "--env")):
        refused = meshbench("run", "--resume", str(out), *extra, env=fake_env)
        assert refused.returncode == 2, refused.stderr
        assert f"--resume: {named}" in refused.stderr and "would change what the session measures" in refused.stderr
    assert len(runs_in(out)) == 6
    # A rebuilt binary at the session's program path (its recorded hash no longer
    # matches): refused, its runs would mix with the others.
    meta = json.loads((out / "meta.json").read_text())
    meta["binaries"] = {path: "0" * 64 for path in meta["binaries"]}
    (out / "meta.json").write_text(json.dumps(meta))
    rebuilt = meshbench("run", "--resume", str(out), env=fake_env)
    assert rebuilt.returncode == 2
    assert rebuilt.stderr == (f"meshbench: {out}: {FAKE} is not the program this session started with (its SHA-256 "
                              "differs); start a new session with --out\n")
    meta["binaries"] = {path: hashlib.sha256(Path(path).read_bytes()).hexdigest() for path in meta["binaries"]}
    (out / "meta.json").write_text(json.dumps(meta))
    # The same options again, and more runs than before: the session goes on.
    same = meshbench("run", "--resume", str(out), *QUICK, "--min-runs", "8", "--max-runs", "8", env=fake_env)
    assert same.returncode == 0, same.stderr
    assert len(runs_in(out)) == 8 and "after 8 runs" in same.stderr


def test_a_resumed_session_warms_up_again_only_when_asked(tmp_path, fake_env):
    out = tmp_path / "r"
    args = ["--impl", "classic", "--driver", "dummy", "--min-runs", "2"]
    assert meshbench("run", *args, "--max-runs", "2", "--out", str(out), env=fake_env).returncode == 0
    assert meshbench("run", "--resume", str(out), "--max-runs", "3", env=fake_env).returncode == 0
    assert meshbench("run", "--resume", str(out), "--max-runs", "4", "--warm-up-again", env=fake_env).returncode == 0
    names = runs_in(out)
    assert [n.endswith("-warmup.json") for n in names] == [True, False, False, False, True, False], names


def test_a_second_session_on_the_same_folder_is_refused_and_default_folders_never_collide(tmp_path, fake_env):
    out = tmp_path / "r"
    slow = {**fake_env, "FAKE_THREADS": "1", "FAKE_SECONDS": "1"}
    first = subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--min-runs", "2", "--max-runs", "2",
                              "--out", str(out), "--program", str(FAKE), "--recorder-library", os.devnull],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={**os.environ, **slow})
    deadline = time.monotonic() + 30
    while not (out / "meta.json").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    second = meshbench("run", "--resume", str(out), env=fake_env)
    assert second.returncode == 2
    assert second.stderr == f"meshbench: {out}: in use by another meshbench session (pid {first.pid})\n"
    _, err = first.communicate(timeout=60)
    assert first.returncode == 0, err and len(runs_in(out)) == 2

    together = [subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--min-runs", "1", "--max-runs",
                                  "1", "--program", str(FAKE), "--recorder-library", os.devnull],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env={**os.environ, **fake_env}) for _ in range(2)]
    folders = []
    for process in together:
        _, err = process.communicate(timeout=60)
        assert process.returncode == 0, err
        folders.append(Path(err.split("results in ", 1)[1].split(";", 1)[0]))
    try:
        assert folders[0] != folders[1] and all(len(runs_in(f)) == 1 for f in folders)
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


def test_two_programs_in_one_session_are_paired_and_a_slower_one_fails_the_run(tmp_path, fake_env):
    slower = tmp_path / "slower-build"
    slower.write_text(f"#!/bin/sh\nFAKE_FPS=900 exec {shlex.quote(sys.executable)} {shlex.quote(str(FAKE))}\n")
    slower.chmod(0o755)
    copy = tmp_path / "same-build"
    copy.write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} {shlex.quote(str(FAKE))}\n")
    copy.chmod(0o755)
    common = [*QUICK, "--min-runs", "6", "--max-runs", "30", "--fail-if-slower", "5"]
    worse = meshbench("run", *common, "--program", f"{FAKE},{slower}", "--out", str(tmp_path / "a"), env=fake_env)
    assert worse.returncode == 1, worse.stderr
    # Two builds of one program: lockstep rounds by default (while figures/rounds.py makes it the default), and
    # the first line and the report say which rounds ran, and why.
    ran = json.loads((tmp_path / "a" / "meta.json").read_text())["options"]["rounds"]
    assert (ran == "lockstep") == round_rule.LOCKSTEP_BY_DEFAULT and ran in ("lockstep", "duet", "sequential")
    why = "the default for two builds of one program (they differ in --program alone); on --pin 1, lockstep's own " \
        "where --pin is not given (the two programs on one CPU, both X servers on another)" \
        if round_rule.LOCKSTEP_BY_DEFAULT else "the default here: lockstep is not the default"
    assert f"; {ran} rounds, {why}; " in worse.stderr.splitlines()[0]
    for report in ("summary.md", "report.html"):
        said = html.escape(why) if report.endswith(".html") else why
        assert re.search(rf"Rounds: {ran} \(.*\); {re.escape(said)}\.", (tmp_path / "a" / report).read_text()), report
    # The programs are named by the shortest ends of their paths that tell them apart.
    # A gated pair is said in the gate's words and with its interval alone, never the 95 % one's.
    assert ("The gate on classic/dummy program=slower-build against classic/dummy program=fake_meshdemo.py: slower "
            "by 5 % in SWSURFACE -10.0 % [-10.0 %, -10.0 %], HWSURFACE -10.0 % [-10.0 %, -10.0 %], SWSURFACE-FULLSCREEN "
            "-10.0 % [-10.0 %, -10.0 %], HWSURFACE-FULLSCREEN -10.0 % [-10.0 %, -10.0 %] (the gate's geometric mean of "
            "the rounds' ratios, 99.17 % interval over its looks; rates paired by round).") in worse.stdout.splitlines()
    assert "1.11×" not in worse.stdout.split("Ratios of rates")[0]
    assert "meshbench:   slower: classic/dummy program=slower-build against classic/dummy program=fake_meshdemo.py, " \
           "SWSURFACE: -10.0 % [-10.0 %, -10.0 %]" in worse.stderr
    summary = json.loads((tmp_path / "a" / "summary.json").read_text())
    assert summary["gate"]["verdict"] == "slower" and summary["gate"]["threshold_pct"] == 5
    assert {p["verdict"] for p in summary["gate"]["pairs"]} == {"slower"}
    assert all(p["decided_after"] == 10 and p["confirmed_after"] == 10 for p in summary["gate"]["pairs"])
    run = json.loads(sorted((tmp_path / "a" / "runs").glob("*.json"))[1].read_text())
    assert run["binary"] == str(slower) and run["binary_sha256"] == hashlib.sha256(slower.read_bytes()).hexdigest()
    alike = meshbench("run", *common, "--program", f"{FAKE},{copy}", "--name", "old,new", "--out",
                      str(tmp_path / "b"), env=fake_env)
    assert alike.returncode == 0, alike.stderr
    assert "the gate (--fail-if-slower 5 %): not slower: no configuration is slower" in alike.stderr
    assert "The gate on classic/dummy program=new against classic/dummy program=old: not slower by 5 % in SWSURFACE " \
           "+0.0 % [+0.0 %, +0.0 %], HWSURFACE" in alike.stdout
    within = meshbench("run", *common[:-1], "15", "--program", f"{FAKE},{slower}", "--out", str(tmp_path / "c"),
                       env=fake_env)
    assert within.returncode == 0, "10 % slower passes a 15 % limit"
    short = meshbench("run", *QUICK, "--min-runs", "3", "--max-runs", "3", "--fail-if-slower", "5", "--program",
                      f"{FAKE},{slower}", "--out", str(tmp_path / "d"), env=fake_env)
    assert short.returncode == 4, "three rounds cannot tell, even 10 % slower"
    assert "the gate (--fail-if-slower 5 %): cannot tell" in short.stderr
    # The same verdicts, drawn as sessions of 6 rounds from these: always slower, never slower.
    for folder, rate in (("a", "100.0"), ("b", "0.0")):
        drawn = subprocess.run([sys.executable, str(ROOT / "bench" / "verdict_rates.py"), str(tmp_path / folder),
                                "--rounds", "6", "--draws", "50", "--threshold", "5"], capture_output=True, text=True,
                               timeout=120)
        assert drawn.returncode == 0, drawn.stderr
        assert f"SWSURFACE: slower in {rate} % of 50 sessions of 6 rounds" in drawn.stdout


def test_profile_takes_runs_shortest_frames_and_no_pin(tmp_path):
    # Accepted as options: the run gets as far as looking for the program.
    done = meshbench("profile", "--frames", "600", "--no-pin", "--program", str(tmp_path / "none"), "--out",
                     str(tmp_path / "r"))
    assert done.returncode == 3 and done.stderr == f"meshbench: no program at {tmp_path / 'none'} (check --program)\n"


def test_two_byte_identical_programs_are_said_to_be_identical(tmp_path, fake_env):
    copy = tmp_path / "elsewhere" / "fake_meshdemo.py"
    copy.parent.mkdir()
    shutil.copy2(FAKE, copy)
    done = meshbench("run", *QUICK, "--min-runs", "1", "--max-runs", "1", "--program", f"{FAKE},{copy}",
                     "--out", str(tmp_path / "r"), env=fake_env)
    assert done.returncode == 0, done.stderr
    # Named by the shortest ends of their paths that tell them apart, and said to be one program's bytes.
    assert "classic/dummy program=python/fake_meshdemo.py" in done.stdout
    assert f"{FAKE} and {copy} are identical binaries (SHA-256 " in done.stdout


def test_duet_rounds_run_the_two_programs_at_once_on_cpu_sets_swapped_every_round(tmp_path, fake_env):
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("duet rounds of --pin 1 need 4 CPUs")
    copy = tmp_path / "copy.py"
    shutil.copy(FAKE, copy)
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--pin", "1", "--rounds", "duet", "--min-runs", "3", "--max-runs", "3",
                     "--program", f"{FAKE},{copy}", "--out", str(out),
                     env={**fake_env, "FAKE_THREADS": "1", "FAKE_SECONDS": "1"})
    assert done.returncode == 0, done.stderr
    runs = [json.loads(p.read_text()) for p in sorted((out / "runs").glob("*.json"))]
    by_round: dict[int, list] = {}
    for r in runs:
        by_round.setdefault(r["round"], []).append(r)
    assert sorted(by_round) == [1, 2, 3]
    cpus = []
    for pair in by_round.values():
        first, second = sorted(pair, key=lambda r: r["config"])
        assert abs(first["started"] - second["started"]) < 0.5 < min(first["seconds"], second["seconds"])
        assert first["program_cpus"] != second["program_cpus"] and first["server_cpu"] is None  # dummy: no server
        cpus.append(first["program_cpus"])
    assert cpus[0] == cpus[2] != cpus[1]  # each program's set, round after round: A, B, A
    assert "Rounds: duet (" in (out / "summary.md").read_text()
    assert "every round); asked for (--rounds duet)." in (out / "summary.md").read_text()


def test_a_gate_that_can_no_longer_decide_in_its_rounds_says_so_and_ends_early(tmp_path, fake_env):
    copy = tmp_path / "copy.py"
    shutil.copy(FAKE, copy)
    # Rates that scatter ±50 % run to run, against a 1 % gate of 60 rounds at most: hopeless. Rounds one
    # after the other, so that each run draws the same rate every time (two at once take the fake's seeds in
    # whichever order they start).
    args = [*QUICK, "--frames", "600", "--fail-if-slower", "1", "--max-runs", "60", "--rounds", "sequential",
            "--program", f"{FAKE},{copy}"]
    noisy = {**fake_env, "FAKE_SPREAD": "0.5"}
    early = meshbench("run", *args, "--out", str(tmp_path / "early"), env=noisy)
    assert early.returncode == 4, early.stderr
    assert "this machine can decide changes of" in early.stderr and "not 1 %: a 1 % gate would need" in early.stderr
    assert "done: the gate can no longer decide within its --time-budget" in early.stderr
    assert "should decide" not in early.stderr, "the reach line and the end line agree"
    rounds = max(json.loads(p.read_text())["round"] for p in (tmp_path / "early" / "runs").glob("*.json"))
    assert 10 <= rounds < 60
    gate = json.loads((tmp_path / "early" / "summary.json").read_text())["gate"]
    assert gate["verdict"] == "cannot tell" and gate["looks"][-1] == 60
    # --cannot-tell pass has nothing to gain from ending early: it spends its rounds.
    spent = meshbench("run", *args, "--cannot-tell", "pass", "--out", str(tmp_path / "spent"), env=noisy)
    assert spent.returncode == 0 and "done: the gate's last look, after 60 rounds" in spent.stderr, spent.stderr


def test_compare_matches_programs_named_otherwise_in_each_session(tmp_path, fake_env):
    copy = tmp_path / "copy.py"
    copy.write_text(FAKE.read_text() + "# another build: other bytes\n")
    copy.chmod(0o755)
    sessions = {}
    for folder, names in (("a", "old,new"), ("b", "before,after")):
        sessions[folder] = tmp_path / folder
        done = meshbench("run", *QUICK, "--frames", "600", "--min-runs", "6", "--max-runs", "6", "--program",
                         f"{FAKE},{copy}", "--name", names, "--out", str(sessions[folder]), env=fake_env)
        assert done.returncode == 0, done.stderr
    a, b = str(sessions["a"]), str(sessions["b"])
    unmatched = meshbench("compare", a, b)
    assert unmatched.returncode == 2 and "share no configuration" in unmatched.stderr
    assert "--match OLD=NEW, or --match sha256" in unmatched.stderr
    for matches in (["--match", "old=before", "--match", "new=after"], ["--match", "sha256"]):
        matched = meshbench("compare", a, b, *matches)
        assert matched.returncode in (0, 4), matched.stderr
        assert "classic/dummy program=old" in matched.stdout and "classic/dummy program=new" in matched.stdout
        assert "program=before" not in matched.stdout, matches
    bad = meshbench("compare", a, b, "--match", "old")
    assert bad.returncode == 2 and "--match 'old': expected OLD=NEW" in bad.stderr


CLASSIC_LIBRARY = Path("/usr/lib/x86_64-linux-gnu/libSDL-1.2.so.0")
COMPAT_LIBRARY = Path("/usr/lib/x86_64-linux-gnu/sdl12-compat/libSDL-1.2.so.0")


@pytest.mark.skipif(not (CLASSIC_LIBRARY.exists() and COMPAT_LIBRARY.exists()), reason="needs both libraries")
def test_a_library_build_is_named_by_what_it_is_and_checked_on_every_run(tmp_path, fake_env):
    # sdl12-compat's file, under a name that says classic: its kind and version come from the library itself.
    (tmp_path / "lies").mkdir()
    shutil.copy(COMPAT_LIBRARY.resolve(), tmp_path / "lies" / "libSDL-1.2.so.0")
    build = f"classic-ish={tmp_path / 'lies'}"
    loaded = str(tmp_path / "lies" / "libSDL-1.2.so.0")
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--impl", build, "--min-runs", "1", "--max-runs", "1", "--out", str(out),
                     env={**fake_env, "FAKE_SDL_LIBRARY": loaded})
    assert done.returncode == 0, done.stderr
    builds = json.loads((out / "meta.json").read_text())["library_builds"]
    assert builds["classic-ish"]["kind"] == "sdl12-compat" and builds["classic-ish"]["version"].startswith("1.2.")
    assert f"Library builds: classic-ish = sdl12-compat {builds['classic-ish']['version']}, {loaded}" in \
        (out / "summary.md").read_text()
    # Another library loaded than the one asked for: the run could not run, both paths said.
    wrong = meshbench("run", *QUICK, "--impl", build, "--min-runs", "1", "--max-runs", "1", "--out",
                      str(tmp_path / "wrong"), env={**fake_env, "FAKE_SDL_LIBRARY": str(CLASSIC_LIBRARY.resolve())})
    assert wrong.returncode == 3
    assert f"classic-ish asked for {loaded}, but {CLASSIC_LIBRARY.resolve()} loaded" in wrong.stderr


# sdl12-compat's history, beside the project (or beside the folder of worktrees the project is in)
BUNDLE = next((p / "shared" / "sdl12-compat.bundle" for p in ROOT.parents[:2]
               if (p / "shared" / "sdl12-compat.bundle").exists()), ROOT.parent / "shared" / "sdl12-compat.bundle")


@pytest.fixture(scope="module")
def sdl12_compat_1_2_52(tmp_path_factory):
    """release-1.2.52 of sdl12-compat built from its history: a release from before SDL12COMPAT_GetWindow,
    which says 1.2.50."""
    if not BUNDLE.exists() or not shutil.which("cmake") or \
            subprocess.run(["pkg-config", "--exists", "sdl2"]).returncode != 0:
        pytest.skip("needs sdl12-compat's history beside the project, cmake and libsdl2-dev")
    repo = tmp_path_factory.mktemp("sdl12-compat") / "repo"
    subprocess.run(["git", "clone", "-q", "--branch", "release-1.2.52", str(BUNDLE), str(repo)], check=True,
                   capture_output=True)
    for step in (["-S", str(repo), "-B", str(repo / "build"), "-DSDL12TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                 ["--build", str(repo / "build"), "-j", "4"]):
        subprocess.run(["cmake", *step], check=True, capture_output=True)
    return repo / "build"


@pytest.mark.parametrize("library, kind, version", [
    (CLASSIC_LIBRARY, "classic", "1.2.15"),
    (COMPAT_LIBRARY, "sdl12-compat", COMPAT_LIBRARY.resolve().name.removeprefix("libSDL-1.2.so.")),  # 1.2.60
    ("RELEASE_1_2_52", "sdl12-compat", "1.2.50"),  # its SDL_Linked_Version's, and no SDL12COMPAT_GetWindow yet
])
def test_a_library_builds_kind_is_what_it_links_in_every_sdl12_compat_release(request, library, kind, version):
    path = request.getfixturevalue("sdl12_compat_1_2_52") if library == "RELEASE_1_2_52" else library
    if not Path(path).exists():
        pytest.skip(f"needs {path}")
    found = read_build("mine", str(path))
    assert (found.kind, found.version) == (kind, version)


@pytest.mark.parametrize("baseline, status, said", [
    ((), 1, "the gate (--fail-if-slower 5 %): slower: a configuration is slower than the first value of its setting"),
    (("--baseline", "FAKE_FPS=100"), 0, "the gate (--fail-if-slower 5 %): not slower: no configuration is slower "
                                        "than FAKE_FPS=100 (--baseline) by 5 % or more"),
])
def test_a_run_gate_sets_every_configuration_against_the_baseline_named(tmp_path, fake_env, baseline, status, said):
    out = tmp_path / "r"
    done = meshbench("run", *QUICK, "--frames", "600", "--env", "FAKE_FPS=1000,100,98", "--fail-if-slower", "5",
                     "--time-budget", "2m", *baseline, "--out", str(out), env=fake_env)
    assert done.returncode == status, done.stderr
    assert f"meshbench: {said}" in done.stderr
    gate = json.loads((out / "summary.json").read_text())["gate"]
    against = {p["denominator"] for p in gate["pairs"]}
    assert against == {f"classic/dummy FAKE_FPS={'100' if baseline else '1000'}"} and len(gate["pairs"]) == 2
    assert gate["baseline"] == (baseline[1] if baseline else None)
    again = meshbench("report", str(out))  # decided again from the folder, against the same baseline
    assert again.returncode == status and f"meshbench: {said}" in again.stderr


@pytest.mark.skipif(not (CLASSIC_LIBRARY.exists() and COMPAT_LIBRARY.exists()), reason="needs both libraries")
@pytest.mark.parametrize("command, impl, extra, noted", [
    ("run", "classic,compat,mine=BUILD", ("--fail-if-slower", "5"), True),
    ("count", "classic,compat,mine=BUILD", ("--fail-if-slower", "0.5"), True),
    ("run", "classic,compat,mine=BUILD", ("--fail-if-slower", "5", "--baseline", "compat"), False),
    ("count", "compat,mine=BUILD", ("--fail-if-slower", "0.5"), False),  # the build against Debian's already
    ("run", "classic,compat", ("--fail-if-slower", "5"), False),  # the implementations alone: what was asked
    ("run", "classic,compat,mine=BUILD", (), False),  # no gate
])
def test_a_gate_that_sets_the_distributions_two_libraries_against_each_other_beside_a_build_says_so(
        command, impl, extra, noted):
    done = meshbench(command, "--impl", impl.replace("BUILD", str(COMPAT_LIBRARY.parent)), "--driver", "dummy",
                     "--program", str(FAKE), *extra, "--dry-run")
    assert done.returncode == 0, done.stderr
    note = ("meshbench: note: the gate sets compat/dummy against classic/dummy, the distribution's two libraries, as "
            "it sets every configuration against the first --impl value (classic); to gate mine against compat, give "
            "--baseline compat")
    assert (note in done.stderr.splitlines()) == noted, done.stderr


@pytest.mark.parametrize("command", ["run", "count"])
def test_a_baseline_without_a_gate_is_refused(command):
    done = meshbench(command, "--impl", "classic,compat", "--driver", "dummy", "--program", str(FAKE), "--baseline",
                     "compat", "--dry-run")
    assert done.returncode == 2 and "--baseline names what a gate sets the configurations against: give " \
        "--fail-if-slower" in done.stderr


@pytest.mark.parametrize("impl, said", [
    ("mine=/nonexistent/folder", "--impl: /nonexistent/folder: no libSDL-1.2.so.0 there"),
    ("classic=/usr/lib", "name a library build with a word of its own"),
    ("mine=/bin/true", "/bin/true is not an SDL 1.2 library"),
])
def test_a_library_build_that_is_not_one_is_refused_in_one_line(tmp_path, impl, said):
    done = meshbench("run", "--impl", impl, "--driver", "dummy", "--dry-run")
    assert done.returncode == 2 and said in done.stderr, done.stderr


def test_ld_library_path_as_an_axis_is_refused_for_a_library_build(tmp_path):
    done = meshbench("run", "--env", "LD_LIBRARY_PATH=/opt/sdl/lib", "--dry-run")
    assert done.returncode == 2 and "give a library build as --impl NAME=PATH" in done.stderr


def test_too_few_rounds_for_an_interval_are_said_with_the_medians_ratio_and_the_thresholds_source(tmp_path, fake_env):
    done = meshbench("run", *QUICK, "--env", "FAKE_FPS=1000,7900", "--min-runs", "3", "--max-runs", "3", "--out",
                     str(tmp_path / "r"), env=fake_env)
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("cannot tell whether classic/dummy FAKE_FPS=7900 and classic/dummy FAKE_FPS=1000 differ "
                            "by ±2 % (meshbench's threshold for a real change; --fail-if-slower sets another) in "
                            "SWSURFACE (classic/dummy FAKE_FPS=7900 about ×7.9 faster, 3 rounds; no interval before 6)")


def a_second_program(tmp_path: Path) -> str:
    other = tmp_path / "other" / "meshdemo"
    other.parent.mkdir()
    shutil.copy(FAKE, other)
    return f"{FAKE},{other}"


@pytest.mark.parametrize("extra, said", [
    (["--env", "FAKE_X=" + "x" * 200], "is too long for a file name (221 bytes, 150 at most)"),
    (["--env", "FAKE_X=" + "é" * 70], "is too long for a file name"),  # 70 letters, but 161 bytes as a file name
    (["--env", "FAKE_X=one\ntwo"], r"holds the control character '\n'"),
    (["--env", "FAKE_X=one\x1b[2Jtwo"], r"holds the control character '\x1b'"),
    (["--env", "FAKE_X=one\u202etwo"], r"holds the control character '\u202e'"),  # reverses the text after it
    (["--program", "PROGRAMS", "--name", "ol\rd,new"], r"holds the control character '\r'"),
    (["--program", "PROGRAMS", "--name", "old/one,old_one"], "make the same file name (classic_dummy+program=old_one)"),
])
def test_a_name_no_file_name_can_hold_is_refused_before_the_first_run_and_the_folder_stays_free(tmp_path, fake_env,
                                                                                                extra, said):
    out = tmp_path / "r"
    extra = [a_second_program(tmp_path) if x == "PROGRAMS" else x for x in extra]
    refused = meshbench("run", *QUICK, "--min-runs", "2", "--max-runs", "2", *extra, "--out", str(out), env=fake_env)
    assert refused.returncode == 2, refused.stderr
    assert said in refused.stderr.splitlines()[-1] and refused.stderr.splitlines()[-1].startswith("meshbench: ")
    assert not out.exists() and "round 1" not in refused.stderr
    again = meshbench("run", *QUICK, "--min-runs", "2", "--max-runs", "2", "--out", str(out), env=fake_env)
    assert again.returncode == 0, again.stderr
    assert len(runs_in(out)) == 2


@pytest.mark.parametrize("made_before", [False, True])
def test_a_signal_during_the_first_run_says_nothing_was_measured_and_how_to_start_again(tmp_path, fake_env,
                                                                                        made_before):
    out = tmp_path / "r"
    if made_before:
        out.mkdir()
    command = [sys.executable, str(MESHBENCH), "run", *QUICK, "--min-runs", "2", "--max-runs", "2", "--out", str(out),
               "--program", str(FAKE), "--recorder-library", os.devnull]
    session = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env={**os.environ, **fake_env, "FAKE_THREADS": "1", "FAKE_SECONDS": "120"})
    try:
        assert session.stderr is not None
        said = []
        for line in session.stderr:  # the first run has begun once its round is announced
            said.append(line)
            if line.startswith("round 1"):
                break
        session.send_signal(signal.SIGTERM)
        _, rest = session.communicate(timeout=60)
    finally:
        if session.poll() is None:
            session.kill()
            session.wait()
    last = (said + rest.splitlines())[-1].strip()
    assert session.returncode == 128 + signal.SIGTERM, rest
    assert "what was measured" not in rest
    if made_before:
        assert last == (f"interrupted before the first counted run: nothing was measured; {out} holds the session's "
                        f"settings: continue with: {shlex.quote(str(MESHBENCH))} run --resume {out}")
        assert runs_in(out) == []
        again = meshbench("run", "--resume", str(out), env=fake_env)
    else:
        assert last == (f"interrupted during the first run: nothing was measured, and {out}, made for the session, "
                        "is removed: the same command starts it again")
        assert not out.exists()
        again = meshbench("run", *QUICK, "--min-runs", "2", "--max-runs", "2", "--out", str(out), env=fake_env)
    assert again.returncode == 0, again.stderr
    assert len(runs_in(out)) == 2


def test_a_gate_ends_once_one_mode_is_confirmed_slower_whatever_the_others_would_say(tmp_path, fake_env):
    # The new build's last mode is 10 % slower, far beyond a 1 % gate; its other modes are unchanged, and at a
    # round's spread of about 2.5 % a 1 % gate needs far more rounds to pass them than it has.
    slower = tmp_path / "slower-build"
    slower.write_text(f"#!/bin/sh\nFAKE_SLOW_MODE=HWSURFACE-FULLSCREEN exec {shlex.quote(sys.executable)} "
                      f"{shlex.quote(str(FAKE))}\n")
    slower.chmod(0o755)
    done = meshbench("run", *QUICK, "--min-runs", "6", "--max-runs", "60", "--fail-if-slower", "1", "--rounds", "sequential", "--program",
                     f"{FAKE},{slower}", "--out", str(tmp_path / "a"), env={**fake_env, "FAKE_SPREAD": "0.03"})
    assert done.returncode == 1, done.stderr
    pairs = {p["mode"]: p for p in json.loads((tmp_path / "a" / "summary.json").read_text())["gate"]["pairs"]}
    slow = pairs.pop("HWSURFACE-FULLSCREEN")
    assert slow["verdict"] == "slower"
    # The session ended at the look that confirmed it, the others' rounds left undecided.
    ended = slow["decided_after"] + slow["confirmed_after"]
    assert {p["rounds"] for p in pairs.values()} == {ended} and ended < 60
    assert {p["verdict"] for p in pairs.values()} == {"cannot tell"}
    assert f"done: the gate decided every configuration after {ended} rounds" in done.stderr
