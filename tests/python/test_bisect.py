"""meshbench bisect on real histories built and counted for real: a small
repository made here from this project's sources, with a planted commit and
one that does not build, and a copy of sdl12-compat's history with a planted
commit among its real ones. The planted work lives in these test
repositories alone."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BUILD, FAKE, ROOT, meshbench
from meshbench.commands.bisect import Bisection, counted_most, find_steps, halvings, split
from meshbench.figures import rounds as round_rule
from meshbench.measure import builds
from meshbench.report.words import granted_change_words

# Beside the project; a worktree elsewhere names it in MESHBENCH_TEST_BUNDLE.
BUNDLE = Path(os.environ.get("MESHBENCH_TEST_BUNDLE", ROOT.parent / "shared" / "sdl12-compat.bundle"))
QUICK = ["--modes", "1", "--window", "500-549", "--jobs", "2"]
PLANT = "{ volatile unsigned long sink = 0; for (unsigned long k = 0; k < 200000; ++k) sink += k; }"

needs_tools = pytest.mark.skipif(not (BUILD / "meshdemo").exists() or not shutil.which("valgrind")
                                 or not shutil.which("git"), reason="needs the build, valgrind and git")


def git(repo: Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                          env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                               "GIT_COMMITTER_EMAIL": "t@t"}).stdout.strip()


def commit(repo: Path, message: str) -> str:
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)
    return git(repo, "rev-parse", "HEAD")


@pytest.fixture(scope="module")
def project_history(tmp_path_factory):
    """Seven commits of this project's sources: good, a note, one that does not build, its mend, the
    planted slowdown, and two notes."""
    repo = tmp_path_factory.mktemp("history") / "repo"
    repo.mkdir()
    for part in ("CMakeLists.txt", "cmake", "src", "recorder", "launcher", "assets"):
        (shutil.copytree if (ROOT / part).is_dir() else shutil.copy)(ROOT / part, repo / part)
    git(repo, "init", "-q")
    shas = {"good": commit(repo, "good")}
    main = repo / "src" / "main.cpp"
    source = main.read_text()
    (repo / "NOTES").write_text("a note\n")
    shas["note"] = commit(repo, "a note")
    main.write_text(source + "this does not compile\n")
    shas["broken"] = commit(repo, "broken")
    main.write_text(source)
    shas["mended"] = commit(repo, "mended")
    anchor = "        RunFrame(d);"
    assert anchor in source
    main.write_text(source.replace(anchor, f"{anchor}\n        {PLANT}", 1))
    shas["planted"] = commit(repo, "planted")
    for k in (1, 2):
        (repo / "NOTES").write_text(f"note {k}\n")
        shas[f"after {k}"] = commit(repo, f"after {k}")
    return repo, shas


def at_most(dry_run: str) -> int:
    """The builds and counts a dry run says the search of one step needs at most."""
    return int(re.search(r"(\d+) builds and counts in all", dry_run).group(1))


@needs_tools
def test_bisect_names_the_planted_commit_skips_the_broken_one_and_goes_on_where_it_stopped(project_history,
                                                                                           tmp_path):
    repo, shas = project_history
    out = tmp_path / "bisect"
    planned = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(out), "--dry-run")
    assert planned.returncode == 0 and not out.exists(), planned.stderr
    found = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(out), timeout=900)
    assert found.returncode == 1, found.stderr
    assert f'Step 1: {shas["planted"][:10]} "planted", the first commit after {shas["mended"][:10]}' in found.stdout
    assert "moved most in SWSURFACE: main (the program) +1,200,0" in found.stdout
    assert "granted mode" not in found.stdout, "the planted loop changes no mode SDL grants"
    assert f"skipped {shas['broken'][:10]} broken: does not build" in found.stderr
    state = json.loads((out / "bisect.json").read_text())
    assert [s["commit"] for s in state["steps"]] == [shas["planted"]]
    assert "Step 2" not in found.stdout
    counted = [f for f in state["counts"].values() if "skipped" not in f]
    assert len(counted) <= at_most(planned.stdout), planned.stdout
    # The ends' counts and the whole range's change, as bisect.json keeps them; the range left while it builds.
    ends = [state["counts"][sha]["modes"][0]["instructions"] for sha in (shas["good"], shas["after 2"])]
    assert found.stdout.splitlines()[-1] == (
        f"Over the range, {shas['good'][:10]} → HEAD ({shas['after 2'][:10]}): instructions a frame SWSURFACE "
        f"{ends[0]:,.0f} → {ends[1]:,.0f} ({100 * (ends[1] / ends[0] - 1):+.3f} %)."), found.stdout
    assert f"meshbench bisect: 6 commits on the first-parent line after {shas['good'][:10]}, up to HEAD" \
        in found.stderr
    assert f"bisect: building {shas['good'][:10]} (1 of 2), 6 commits left between {shas['good'][:10]} and " \
        "HEAD; " in found.stderr
    assert re.search(r"bisect: building \w{10} \(1 of \d\), [1-5] commits? left ", found.stderr), found.stderr
    again = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(out), timeout=900)
    assert again.returncode == 1 and "bisect: building" not in again.stderr, "built once, kept by tree"
    # A step whose commits SDL granted another depth names the mode that moved (edited in the kept counts: a
    # planted change of depth would build and count the whole history again).
    for sha in (shas["planted"], shas["after 1"], shas["after 2"]):
        if "modes" in state["counts"].get(sha, {}):
            state["counts"][sha]["modes"][0]["granted"]["bpp"] = 8
    (out / "bisect.json").write_text(json.dumps(state))
    depth = state["counts"][shas["mended"]]["modes"][0]["granted"]["bpp"]
    again = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(out), timeout=900)
    assert again.returncode == 1, again.stderr
    lines = again.stdout.splitlines()
    assert lines[1] == f"  granted mode moved: SWSURFACE {depth} → 8 bpp", again.stdout
    assert json.loads((out / "bisect.json").read_text())["steps"][0]["granted"][0]["mode"] == "SWSURFACE"
    # From the planted commit on, nothing moves: a range with no step says so.
    calm = meshbench("bisect", str(repo), "--good", shas["planted"], *QUICK, "--out", str(tmp_path / "calm"),
                     timeout=900)
    assert calm.returncode == 0, calm.stderr
    assert calm.stdout.startswith(f"No step beyond 0.5 % of instructions a frame from {shas['planted'][:10]}")


def bisection_of(folder: Path, figures: list[float | None], threshold: float) -> Bisection:
    """A bisection whose commits' counts are these instructions a frame (None: skipped), held in memory."""
    commits = [builds.Commit(f"{k:040x}", f"commit {k}") for k in range(len(figures))]
    counts = {c.sha: ({"skipped": "does not build"} if f is None else
                      {"modes": [{"mode": "SWSURFACE", "instructions": f}]}) for c, f in zip(commits, figures)}
    return Bisection(folder, commits, folder, "", "", False, threshold, 1, {}, counts, {})


# At a threshold of 25 %, whose edges are exact in binary: 4 → 5 and 4 → 3 are at it, not beyond.
@pytest.mark.parametrize("figures, steps", [
    ([4.0, 4.0, 5.01], [2]),
    ([4.0, 4.0, 2.99], [2]),  # fewer instructions is a step too
    ([4.0, 5.0, 5.0], []),
    ([4.0, 3.0, 3.0], []),
    ([4.0, 2.0, 4.0], [1, 2]),  # down, then up again: two steps, though the ends agree
    ([4.0, None, 2.0], [2]),  # beyond a skipped commit
])
def test_a_step_is_a_move_beyond_the_threshold_either_way_between_counted_commits(tmp_path, figures, steps):
    state = bisection_of(tmp_path, figures, 0.25)
    found = find_steps(state)
    assert [state.commits.index(builds.Commit(s["commit"], s["subject"])) for s in found] == steps
    assert all(s["skipped_inside"] == [state.commits[1].sha] for s in found if figures[1] is None)
    assert [b for _, b in split(state, 0, len(figures) - 1)] == steps, "the search looks where find_steps finds"


@pytest.fixture
def one_commit(tmp_path: Path) -> tuple[Path, str]:
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    (repo / "source").write_text("source\n")
    return repo, commit(repo, "one")


@pytest.mark.parametrize("command, failure", [
    ("mkdir -p out && echo made > out/x", None),
    ("true", "the build made no out/x"),  # its command passed, but nothing to run: a commit that does not build
    ("mkdir -p out/x", "the build made no out/x"),  # a folder where the file should be
    ("echo oops >&2; exit 3", "the build ended with status 3: oops"),
])
def test_a_build_that_makes_no_artifact_is_a_commit_that_does_not_build_and_is_kept_so(one_commit, tmp_path, command,
                                                                                      failure):
    repo, sha = one_commit
    built = builds.build(repo, builds.Commit(sha, "one"), tmp_path / "cache", command, "out/x", 1)
    assert built.failure == failure and (built.artifact is None) == (failure is not None)
    if built.artifact is not None:
        assert built.artifact.read_text() == "made\n"
    again = builds.build(repo, builds.Commit(sha, "one"), tmp_path / "cache", "exit 99", "out/x", 1)
    assert again == built, "kept by tree: never built again"


@pytest.mark.parametrize("given, said", [
    ([], ["range: 6 commits on the first-parent line after {good}, up to HEAD ({head})\n",
          "frames 500-549 of SWSURFACE, a step beyond 0.5 % of instructions a frame; the two ends, then rounds of up "
          "to 2 counts at once (--jobs 2)", "(one at a time, halving the range: 2 + ceil(log2 6) = 5)",
          "\ntime: about ", "estimate from builds timed on the development machine", "; counts at rates measured"]),
    (["--figure", "like_work_fps", "--threshold", "5", "--time-budget", "10m"],
     ["gate session against {good} at 5 % of like_work_fps, in lockstep rounds (run's default for two builds), one "
      "at a time, halving the range: the bad end's, then at most ceil(log2 6) = 3; 4 gate sessions and 5 builds at "
      "most", "time: up to ",
      "each session up to its --time-budget 10m00s"]),
    (["--check-head"], ["range: HEAD ({head}) against --good {good} (--check-head)", "search: 2 builds and counts"]),
    (["--build", "true", "--artifact", "x"], ["time: about ", "and 5 builds, not estimated",
                                              "builds: not estimated (a --build of its own)"]),
    (["--cluster", "tcp://127.0.0.1:1", "--insecure-cluster"], ["time: not estimated",
                                                                "counts: not estimated (counted on a cluster's"]),
])
def test_a_dry_run_says_the_range_and_what_its_search_needs_at_most_and_builds_nothing(project_history, tmp_path,
                                                                                        given, said):
    repo, shas = project_history
    out = tmp_path / "bisect"
    done = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, *given, "--out", str(out), "--dry-run")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("meshbench bisect, a dry run: nothing is built, counted or run.\n"), done.stdout
    for words in said:
        assert words.format(good=shas["good"][:10], head=shas["after 2"][:10]) in done.stdout, done.stdout
    assert not out.exists() and git(repo, "worktree", "list").count("\n") == 0, "nothing built or kept"


def test_the_range_is_the_first_parent_line_and_says_so_where_merged_commits_are_left_out(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    (repo / "f").write_text("0\n")
    good = commit(repo, "good")
    git(repo, "checkout", "-q", "-b", "side")
    for k in (1, 2, 3):
        (repo / "g").write_text(f"{k}\n")
        commit(repo, f"side {k}")
    git(repo, "checkout", "-q", "main")
    git(repo, "merge", "-q", "--no-ff", "-m", "merge side", "side")
    (repo / "f").write_text("1\n")
    commit(repo, "after")
    done = meshbench("bisect", str(repo), "--good", good, "--build", "true", "--artifact", "x", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert (f"range: 2 commits on the first-parent line after {good[:10]}, up to HEAD (" in done.stdout
            and "(git rev-list --count says 5: it counts the commits merged in from other branches too, which are "
                "not tried)" in done.stdout), done.stdout


@pytest.mark.parametrize("given", [[], ["--build", "true"], ["--artifact", "x"], ["--build", "", "--artifact", "x"]])
def test_a_foreign_tree_without_both_its_build_and_its_artifact_is_refused_in_one_line(tmp_path, given):
    """A tree bisect knows no build of needs both: one alone was taken, and its other half looked up by no kind."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    (repo / "program").write_text("0\n")
    good = commit(repo, "version 0")
    (repo / "program").write_text("1\n")
    commit(repo, "version 1")
    done = meshbench("bisect", str(repo), "--good", good, *given, "--dry-run", "--out", str(tmp_path / "out"))
    assert done.returncode == 2, done.stderr
    assert done.stderr.strip().splitlines()[-1] == \
        f"meshbench: {repo} is neither this project's tree nor sdl12-compat's: give --build and --artifact", \
        done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("commits", range(1, 300, 7))
def test_the_plans_halving_is_ceil_log2_and_more_counts_a_round_take_fewer_rounds(commits):
    assert counted_most(commits, 1) == (halvings(commits), halvings(commits))
    for jobs in (2, 4, 7):
        rounds, counts = counted_most(commits, jobs)
        assert rounds <= halvings(commits) and counts <= rounds * jobs and (jobs + 1) ** rounds >= commits


@pytest.mark.parametrize("old, new, said", [
    ({"driver": "x11", "bpp": 24, "granted": ["SWSURFACE"]}, {"driver": "x11", "bpp": 24, "granted": ["SWSURFACE"]},
     ""),
    ({"driver": "x11", "bpp": 24, "granted": ["SWSURFACE"]}, {"driver": "x11", "bpp": 32, "granted": ["SWSURFACE"]},
     "24 → 32 bpp"),
    ({"driver": "x11", "bpp": 32, "granted": ["SWSURFACE"]},
     {"driver": "x11", "bpp": 32, "granted": ["DOUBLEBUF", "HWSURFACE"]}, "+DOUBLEBUF, +HWSURFACE, -SWSURFACE"),
    ({"driver": "x11", "bpp": None, "granted": []}, {"driver": "dummy", "bpp": 16, "granted": ["FULLSCREEN"]},
     "driver x11 → dummy, ? → 16 bpp, +FULLSCREEN"),
])
def test_a_change_of_what_sdl_granted_is_said_by_depth_and_flags(old, new, said):
    assert granted_change_words(old, new) == said


def test_bisect_builds_only_in_a_folder_that_is_the_callers_alone_and_counts_only_on_a_cluster_that_answers(project_history, tmp_path):
    repo, shas = project_history
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    done = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(shared / "bisect"))
    assert done.returncode == 2 and "can be written by others without the sticky bit" in done.stderr, done.stderr
    assert not (shared / "bisect").exists()
    done = meshbench("bisect", str(repo), "--good", shas["good"], *QUICK, "--out", str(tmp_path / "b"),
                     "--cluster", "tcp://127.0.0.1:1", "--insecure-cluster")
    assert done.returncode == 3 and "no Dask scheduler answers there" in done.stderr and not (tmp_path / "b").exists()


@needs_tools
def test_git_bisect_run_finds_the_planted_commit_with_check_head(project_history, tmp_path):
    repo, shas = project_history
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", str(repo), str(clone)], check=True)
    git(clone, "bisect", "start", shas["after 2"], shas["good"])
    done = subprocess.run(["git", "-C", str(clone), "bisect", "run", str(ROOT / "scripts" / "meshbench"), "bisect",
                           str(clone), "--good", shas["good"], "--check-head", *QUICK], capture_output=True,
                          text=True, timeout=900)
    assert f"{shas['planted']} is the first bad commit" in done.stdout, done.stdout + done.stderr


# A tree whose build makes the fake program at the rate its file says; with no such file it does not build.
FAKE_BUILD = ('set -e; fps=$(cat fps); mkdir -p build; '
              'sed "s/\\"FAKE_FPS\\", \\"1000\\"/\\"FAKE_FPS\\", \\"$fps\\"/" fake.py > build/meshdemo; '
              'chmod +x build/meshdemo')


@pytest.fixture(scope="module")
def timed_history(tmp_path_factory):
    """Eight commits of a fake program's tree: good, three notes, one that does not build (where the
    halving looks first), its mend, a planted slowdown (the rate 1000 to 800 frames a second), a note."""
    repo = tmp_path_factory.mktemp("timed") / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    shutil.copy(FAKE, repo / "fake.py")
    (repo / "fps").write_text("1000\n")
    shas = {"good": commit(repo, "good")}
    for k in (1, 2, 3):
        (repo / "NOTES").write_text(f"note {k}\n")
        shas[f"note {k}"] = commit(repo, f"note {k}")
    (repo / "fps").unlink()
    shas["broken"] = commit(repo, "broken")
    (repo / "fps").write_text("1000\n")
    shas["mended"] = commit(repo, "mended")
    (repo / "fps").write_text("800\n")
    shas["planted"] = commit(repo, "planted")
    (repo / "NOTES").write_text("note 4\n")
    shas["note 4"] = commit(repo, "note 4")
    return repo, shas


def test_a_timed_bisection_gates_commits_against_the_good_one_down_to_the_planted_slowdown(timed_history, tmp_path):
    repo, shas = timed_history
    timed = ["--figure", "like_work_fps", "--threshold", "5", "--frames", "600", "--driver", "dummy", "--build",
             FAKE_BUILD, "--artifact", "build/meshdemo", "--recorder-library", os.devnull]
    env = {"FAKE_SEED_FILE": str(tmp_path / "counter"), "FAKE_SPREAD": "0.02"}
    out = tmp_path / "bisect"
    found = meshbench("bisect", str(repo), "--good", shas["good"], *timed, "--out", str(out), env=env, timeout=900)
    assert found.returncode == 1, found.stderr
    assert re.search(re.escape(f'Slower: {shas["planted"][:10]} "planted", the first commit after '
                               f'{shas["mended"][:10]} that the gate calls slower: SWSURFACE like_work_fps ')
                     + r"-(19|20|21)\.\d %", found.stdout), found.stdout
    assert f"bisect: {shas['broken'][:10]} skipped: it does not build" in found.stderr
    assert re.search(re.escape(f"Over the range, {shas['good'][:10]} → HEAD ({shas['note 4'][:10]}): SWSURFACE "
                               "like_work_fps ") + r"-(19|20|21)\.\d % \[.*\] \(the bad end's gate session\)\.",
                     found.stdout), found.stdout
    assert f"in {out / 'sessions' / shas['note 4'][:12]}; 7 commits left between {shas['good'][:10]} and HEAD; " \
        in found.stderr
    state = json.loads((out / "bisect.json").read_text())
    assert state["figure"] == "like_work_fps" and [s["commit"] for s in state["steps"]] == [shas["planted"]]
    verdicts = {sha: state["counts"].get(sha, {}).get("verdict") for sha in shas.values()}
    assert verdicts[shas["mended"]] == "not slower" and verdicts[shas["note 4"]] == "slower"
    gated = [sha for sha, f in state["counts"].items() if "session" in f]
    assert len(gated) <= 4, "a halving, not every commit"
    # Two builds of one program: each gate session ran lockstep rounds, run's default for them (while
    # figures/rounds.py makes it the default), and says so.
    [ran] = {state["counts"][sha].get("rounds") for sha in gated}
    assert ran == "lockstep" if round_rule.LOCKSTEP_BY_DEFAULT else ran in ("duet", "sequential")
    assert re.search(rf"bisect: {shas['mended'][:10]}: not slower, .* against {shas['good'][:10]} \({ran} rounds\)",
                     found.stderr), found.stderr
    assert all((Path(state["counts"][sha]["session"]) / "summary.json").exists() for sha in gated)
    again = meshbench("bisect", str(repo), "--good", shas["good"], *timed, "--out", str(out), env=env, timeout=900)
    assert again.returncode == 1 and "a gate session of up to" not in again.stderr, "decided sessions are kept"
    calm = meshbench("bisect", str(repo), "--good", shas["planted"], *timed, "--out", str(tmp_path / "calm"),
                     env=env, timeout=900)
    assert calm.returncode == 0 and calm.stdout.startswith(
        f"No slowdown beyond 5 % of like_work_fps from {shas['planted'][:10]}"), calm.stdout + calm.stderr
    head = meshbench("bisect", str(repo), "--good", shas["good"], "--check-head", *timed, "--out",
                     str(tmp_path / "head"), env=env, timeout=900)
    assert head.returncode == 1 and head.stdout.startswith(f"{shas['note 4'][:10]}: slower than"), head.stdout
    # Rates that scatter ±50 % against a 1 % gate, and no change to find: the bad end cannot be told either way, so
    # there is nothing to bisect. (A real 20 % step would be within such a gate's reach in 30 s of rounds.)
    hopeless = meshbench("bisect", str(repo), "--good", shas["planted"], *timed, "--threshold", "1", "--time-budget",
                         "30s", "--out", str(tmp_path / "hopeless"), env={**env, "FAKE_SPREAD": "0.5"}, timeout=900)
    assert hopeless.returncode == 4, hopeless.stdout + hopeless.stderr
    assert "the gate could not tell" in hopeless.stdout and "nothing to bisect" in hopeless.stdout


def test_a_stopped_timed_bisection_keeps_its_sessions_runs_and_resumes_them(timed_history, tmp_path):
    repo, shas = timed_history
    out = tmp_path / "bisect"
    command = [sys.executable, str(ROOT / "scripts" / "meshbench"), "bisect", str(repo), "--good", shas["good"],
               "--figure", "like_work_fps", "--threshold", "5", "--frames", "600", "--driver", "dummy", "--build",
               FAKE_BUILD, "--artifact", "build/meshdemo", "--recorder-library", os.devnull, "--out", str(out)]
    env = {**os.environ, "FAKE_SEED_FILE": str(tmp_path / "counter"), "FAKE_SPREAD": "0.02"}
    # Runs of a second each, so that the signal comes in the middle of the bad end's session.
    slow = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**env, "FAKE_THREADS": "1", "FAKE_SECONDS": "1"}, stdin=subprocess.DEVNULL)
    session = out / "sessions" / shas["note 4"][:12]
    deadline = time.monotonic() + 120
    while len(list((session / "runs").glob("*.json"))) < 4 and time.monotonic() < deadline:
        time.sleep(0.2)
    slow.send_signal(signal.SIGTERM)
    _, err = slow.communicate(timeout=120)
    assert slow.returncode == 128 + signal.SIGTERM, err
    assert "interrupted; what was built and counted is kept" in err
    kept = {p.name: p.read_bytes() for p in (session / "runs").glob("*.json")}
    assert len(kept) >= 4
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 1 and f"Slower: {shas['planted'][:10]}" in done.stdout, done.stderr
    assert {name: (session / "runs" / name).read_bytes() for name in kept} == kept, "resumed, not run again"


@pytest.mark.skipif(not BUNDLE.exists(), reason="needs sdl12-compat's history beside the project")
@needs_tools
def test_bisect_finds_a_commit_planted_among_sdl12_compats_own(tmp_path):
    repo = tmp_path / "sdl12-compat"
    subprocess.run(["git", "clone", "-q", str(BUNDLE), str(repo)], check=True)
    if subprocess.run(["pkg-config", "--exists", "sdl2"]).returncode != 0:
        pytest.skip("needs libsdl2-dev to build sdl12-compat")
    real = git(repo, "log", "--reverse", "--format=%H", "release-1.2.74..release-1.2.76").split()
    git(repo, "checkout", "-q", "-b", "planted", real[1])
    source = repo / "src" / "SDL12_compat.c"
    text = source.read_text()
    anchor = "SDL_Flip(SDL12_Surface *surface12)\n{\n"
    assert anchor in text
    source.write_text(text.replace(anchor, anchor + "    " + PLANT + "\n", 1))
    planted = commit(repo, "planted: work in SDL_Flip")
    for sha in real[2:]:
        git(repo, "cherry-pick", sha)
    found = meshbench("bisect", str(repo), "--good", "release-1.2.74", "--driver", "dummy", *QUICK, "--out",
                      str(tmp_path / "bisect"), timeout=900)
    assert found.returncode == 1, found.stderr
    assert f'Step 1: {planted[:10]} "planted: work in SDL_Flip"' in found.stdout
    assert "moved most in SWSURFACE: SDL_Flip (libSDL-1.2.so.0) +1,200,0" in found.stdout
    assert "Step 2" not in found.stdout


# ------------------------------------------------------------ a bisection's settings, its file and its braces

# The fake build with the shell's own braces about it (awk's program, ${HOME}): {jobs} alone is meshbench's, and
# the build fails unless it was replaced.
BRACED_BUILD = FAKE_BUILD.replace("fps=$(cat fps)", "fps=$(awk '{print $1}' fps); : ${HOME}; test {jobs} -ge 1")


@pytest.fixture(scope="module")
def gated_head(timed_history, tmp_path_factory):
    """--check-head of HEAD against the planted commit, of the same rate, built by a command full of braces."""
    repo, shas = timed_history
    scratch = tmp_path_factory.mktemp("gated")
    command = ["bisect", str(repo), "--good", shas["planted"], "--check-head", "--figure", "like_work_fps",
               "--threshold", "5", "--frames", "600", "--driver", "dummy", "--build", BRACED_BUILD, "--artifact",
               "build/meshdemo", "--recorder-library", os.devnull, "--out", str(scratch / "bisect")]
    env = {"FAKE_SEED_FILE": str(scratch / "counter"), "FAKE_SPREAD": "0.02"}
    return command, env, scratch / "bisect", meshbench(*command, env=env, timeout=600)


def test_a_build_command_with_the_shells_braces_builds_and_its_commit_is_judged_by_its_figure(timed_history,
                                                                                            gated_head):
    _, shas = timed_history
    command, env, out, done = gated_head
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(f"{shas['note 4'][:10]}: not slower than {shas['planted'][:10]}"), done.stdout
    again = meshbench(*command, env=env, timeout=600)
    assert again.returncode == 0 and "a gate session of up to" not in again.stderr, "the same settings go on"


def as_counted(state: dict) -> None:
    """The folder's file as a counted bisection's, with nothing counted yet."""
    state["figure"], state["counts"] = "instructions", {}


@pytest.mark.parametrize("edit, given, said", [
    (None, ["--build", BRACED_BUILD + "; true"], "--build 'set -e; fps="),
    (None, ["--artifact", "./build/meshdemo"], "--artifact build/meshdemo then, ./build/meshdemo now"),
    (None, ["--driver", "x11"], "--driver dummy then, x11 now"),
    (None, ["--impl", "compat"], "--impl classic then, compat now"),
    (None, ["--frames", "700", "--threshold", "4"], "--frames 600 then, 700 now; --threshold 5 then, 4 now"),
    (as_counted, ["--figure", "instructions", "--window", "500-549"], "--window 500-999 then, 500-549 now"),
    (as_counted, ["--figure", "instructions", "--modes", "1"], "--modes (every mode) then, 1 now"),
    (as_counted, ["--figure", "instructions", "--cpu-features", "native"], "--cpu-features portable then, native now"),
    (lambda s: (as_counted(s), s["settings"]["setup"]["environment"].pop("LP_NUM_THREADS")),
     ["--figure", "instructions"], "--cpu-features portable, whose counting setup this meshbench makes otherwise"),
])
def test_a_bisection_goes_on_only_with_the_settings_it_was_started_with(gated_head, tmp_path, edit, given, said):
    command, env, kept, _ = gated_head
    out = tmp_path / "bisect"
    shutil.copytree(kept, out)
    if edit:
        state = json.loads((out / "bisect.json").read_text())
        edit(state)
        (out / "bisect.json").write_text(json.dumps(state))
    before = (out / "bisect.json").read_bytes()
    done = meshbench(*command[:-1], str(out), *given, env=env, timeout=600)
    assert done.returncode == 2, done.stdout + done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"meshbench: {out} holds a bisection started with other settings: ") and said in last
    assert last.endswith(": give those again to go on with it, or another --out"), last
    assert "bisect:" not in done.stderr and (out / "bisect.json").read_bytes() == before, "nothing built, run or kept"


def first_tried(state: dict) -> dict:
    return next(iter(state["counts"].values()))


def edited(change):
    """A damage of bisect.json made by changing what it holds."""
    def damage(text: str) -> str:
        state = json.loads(text)
        change(state)
        return json.dumps(state)
    return damage


@pytest.mark.parametrize("damage, said", [
    (lambda text: text[:len(text) // 2], "not valid JSON, cut short or damaged"),
    (edited(lambda s: s.pop("format")), "a bisection of format None; this meshbench reads 'meshbench-bisect 1'"),
    (edited(lambda s: s["settings"].pop("build")), "settings: key 'build' is missing"),
    (edited(lambda s: s["commits"][0].__setitem__("sha", "HEAD~1")),
     "\"HEAD~1\" is not a commit's full hexadecimal name"),
    (edited(lambda s: first_tried(s).__setitem__("ratio", "x1.0")),
     "'ratio' should be an object or null, not \"x1.0\""),
    (edited(lambda s: first_tried(s)["ratio"].__setitem__("median", -1)), "'median' should be a finite number above 0"),
    (edited(lambda s: first_tried(s).__setitem__("verdict", "faster")),
     "a kept session's verdict should be slower or not slower"),
    (edited(lambda s: first_tried(s).__setitem__("rounds", "turns")),
     "its session's rounds are \"turns\", not one of duet, sequential, lockstep"),
    (edited(lambda s: (as_counted(s), s["counts"].__setitem__(s["good"], {"config": "c", "fault": None, "modes": [
        {"mode": "SWSURFACE", "instructions": float("nan"), "groups": {}}]}))), "'instructions' is not a finite"),
    (edited(lambda s: (as_counted(s), s["counts"].__setitem__(s["good"], {"config": "c", "fault": None, "modes": [
        {"mode": "SWSURFACE", "instructions": 1.0, "groups": {}, "granted": {"bpp": "24"}}]}))),
     "SWSURFACE: granted: 'bpp' should be"),
    (edited(lambda s: (as_counted(s), s["counts"].__setitem__(s["good"], {"config": "c", "fault": None, "modes": [
        {"mode": "SWSURFACE", "instructions": 1.0, "groups": {}, "granted": {"granted": ["SW\nSURFACE"]}}]}))),
     "'granted' should be a list of SDL flags' names"),
])
def test_a_damaged_bisect_json_is_refused_in_one_line_naming_it(gated_head, tmp_path, damage, said):
    command, env, kept, _ = gated_head
    out = tmp_path / "bisect"
    shutil.copytree(kept, out)
    path = out / "bisect.json"
    path.write_text(damage(path.read_text()))
    done = meshbench(*command[:-1], str(out), env=env, timeout=600)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith(f"meshbench: {path}: ") and said in done.stderr, done.stderr


# ------------------------------------------------------------ a workload, a real program, counted on each commit

GEMDROPX = ROOT / "workloads" / "gemdropx.toml"
RECORDER = BUILD / "recorder" / "libmeshdemo_recorder.so"
needs_gemdropx = pytest.mark.skipif(not Path("/usr/games/gemdropx").exists() or not RECORDER.exists()
                                    or not shutil.which("valgrind") or not shutil.which("Xvfb"),
                                    reason="needs gemdropx (bash scripts/install-deps.sh test), the recorder, "
                                           "valgrind and Xvfb")


@pytest.fixture(scope="module")
def compat_clone(tmp_path_factory):
    if not BUNDLE.exists():
        pytest.skip("needs sdl12-compat's history beside the project")
    repo = tmp_path_factory.mktemp("compat") / "sdl12-compat"
    subprocess.run(["git", "clone", "-q", str(BUNDLE), str(repo)], check=True)
    return repo


@pytest.mark.parametrize("given, said", [
    (["--time-budget", "10m"], "drop --time-budget"),  # a timed bisection's alone
    (["--figure", "like_work_fps", "--frames", "600"], "drop --frames"),
    (["--modes", "1"], "drop --modes"),
    (["--window", "500-549"], "drop --window"),
    (["--driver", "dummy"], "drop --driver"),
    (["--impl", "compat"], "drop --impl"),
    (["--cluster", "tls://127.0.0.1:9"], "drop --cluster"),
    (["--artifact", "build/meshdemo"], "build/meshdemo is not one: bisect a library's history"),
])
def test_a_workloads_bisection_refuses_what_the_workload_decides_itself_in_one_line(compat_clone, tmp_path, given,
                                                                                  said):
    done = meshbench("bisect", str(compat_clone), "--good", "release-1.2.74", "--bad", "release-1.2.76",
                     "--workload", str(GEMDROPX), *given, "--out", str(tmp_path / "out"))
    assert done.returncode == 2, done.stdout + done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("meshbench: --workload") and said in last, done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("given, said", [
    (["--jobs", "2"], ["search: frames 20-119 of the workload gemdropx, a step beyond 0.5 %", "time: not estimated",
                       "counts: not estimated (a workload's count)"]),
    (["--figure", "like_work_fps", "--threshold", "10", "--time-budget", "5m"],
     ["at 10 % of like_work_fps, of the workload gemdropx's busy rate in duet or sequential rounds, one at a time",
      "time: up to ", "each session up to its --time-budget 5m00s"]),
])
def test_a_workloads_dry_run_says_what_it_counts_or_times(compat_clone, tmp_path, given, said):
    done = meshbench("bisect", str(compat_clone), "--good", "release-1.2.74", "--bad", "release-1.2.76",
                     "--workload", str(GEMDROPX), *given, "--dry-run", "--out", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert [line for line in said if line not in done.stdout] == []
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def workload_bisection(compat_clone, tmp_path_factory):
    """gemdropx bisected over three commits of sdl12-compat's own, with work planted in SDL_UpdateRect (the call
    that ends its frames) in the second."""
    if subprocess.run(["pkg-config", "--exists", "sdl2"]).returncode != 0:
        pytest.skip("needs libsdl2-dev to build sdl12-compat")
    repo = compat_clone
    real = git(repo, "log", "--reverse", "--format=%H", "release-1.2.74..release-1.2.76").split()
    git(repo, "checkout", "-q", "-b", "planted-update", real[1])
    source = repo / "src" / "SDL12_compat.c"
    text = source.read_text()
    anchor = "SDL_UpdateRect(SDL12_Surface *screen12, Sint32 x, Sint32 y, Uint32 w, Uint32 h)\n{\n"
    assert anchor in text
    source.write_text(text.replace(anchor, anchor + "    " + PLANT + "\n", 1))
    planted = commit(repo, "planted: work in SDL_UpdateRect")
    git(repo, "cherry-pick", real[2])
    out = tmp_path_factory.mktemp("workload-bisect") / "bisect"
    command = ["bisect", str(repo), "--good", real[0], "--bad", "planted-update", "--workload", str(GEMDROPX),
               "--jobs", "2", "--recorder-library", str(RECORDER), "--out", str(out)]
    return command, planted, out, meshbench(*command, timeout=900)


@needs_gemdropx
def test_a_workloads_bisection_names_the_commit_that_moved_its_instructions_and_goes_on_where_it_stopped(
        workload_bisection):
    command, planted, out, found = workload_bisection
    assert found.returncode == 1, found.stdout + found.stderr
    state = json.loads((out / "bisect.json").read_text())
    assert state["settings"]["workload"] == {"name": "gemdropx", "sha256": hashlib.sha256(
        GEMDROPX.read_bytes()).hexdigest()}
    assert len(state["counts"]) == 4 and all("skipped" not in c for c in state["counts"].values())
    # Every commit is counted, so the steps are the commits whose count moved beyond 0.5 % from the one before:
    # the planted one among them, by far the largest. gemdropx's count on sdl12-compat moves by up to a fifth
    # from run to run (in Mesa, which SDL2 draws the window with), so which others move is not fixed.
    counts = [state["counts"][c["sha"]]["modes"][0]["instructions"] for c in state["commits"]]
    moved = [c["sha"] for c, before, after in zip(state["commits"][1:], counts, counts[1:])
             if abs(after / before - 1) > 0.005]
    assert [s["commit"] for s in state["steps"]] == moved and planted in moved
    planted_step = next(s for s in state["steps"] if s["commit"] == planted)
    assert planted_step["change_pct"]["gemdropx frames 20-119"] > 100, planted_step
    n = moved.index(planted) + 1
    assert f'Step {n}: {planted[:10]} "planted: work in SDL_UpdateRect", the first commit after' in found.stdout
    assert f"Step {len(moved) + 1}" not in found.stdout
    assert "instructions a frame gemdropx frames 20-119 " in found.stdout
    again = meshbench(*command, timeout=300)
    assert again.returncode == 1 and "bisect: building" not in again.stderr, again.stderr
    assert again.stdout == found.stdout, "the same command goes on from what is kept, and finds the same"


@needs_gemdropx
def test_a_workloads_timed_bisection_gates_each_commit_on_its_busy_rate_down_to_the_planted_one(workload_bisection,
                                                                                              tmp_path):
    """The same commits, each a gate session of run --workload against the good end's library: the planted work
    in SDL_UpdateRect slows gemdropx's busy rate far beyond 10 %."""
    command, planted, kept, _ = workload_bisection
    out = tmp_path / "timed"
    out.mkdir()
    shutil.copytree(kept / "builds", out / "builds", ignore=shutil.ignore_patterns("worktrees"))  # built by tree
    done = meshbench(*command[:-1], str(out), "--figure", "like_work_fps", "--threshold", "10", "--time-budget",
                     "4m", timeout=1500)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "bisect: building" not in done.stderr
    state = json.loads((out / "bisect.json").read_text())
    assert (state["figure"], [s["commit"] for s in state["steps"]]) == ("like_work_fps", [planted])
    assert f'Slower: {planted[:10]} "planted: work in SDL_UpdateRect"' in done.stdout
    assert "gemdropx frames 20-119 like_work_fps " in done.stdout
    for found in state["counts"].values():
        meta = json.loads((Path(found["session"]) / "meta.json").read_text())
        assert meta["workload"]["name"] == "gemdropx" and found["rounds"] in ("duet", "sequential")


def other_file(scratch: Path) -> Path:
    """gemdropx's file with a comment more: of the same name, but another file."""
    path = scratch / "gemdropx.toml"
    path.write_text(GEMDROPX.read_text() + "# another\n")
    return path


@needs_gemdropx
@pytest.mark.parametrize("workload, said", [
    (lambda scratch: ROOT / "workloads" / "vectoroids.toml", "--workload gemdropx (sha256 {sha}) then, vectoroids "
                                                             "(sha256 "),
    (other_file, "--workload gemdropx (sha256 {sha}) then, gemdropx (sha256 "),
    (None, "--workload gemdropx (sha256 {sha}) then, (the demo) now"),
])
def test_a_workloads_bisection_goes_on_only_with_its_own_workload_file(workload_bisection, tmp_path, workload, said):
    command, _, kept, _ = workload_bisection
    out = tmp_path / "bisect"
    shutil.copytree(kept, out)
    given = command[:-1] + [str(out)]
    at = given.index("--workload")
    del given[at:at + 2]
    if workload is not None:
        given += ["--workload", str(workload(tmp_path))]
    before = (out / "bisect.json").read_bytes()
    done = meshbench(*given, timeout=300)
    assert done.returncode == 2, done.stdout + done.stderr
    last = done.stderr.splitlines()[-1]
    sha = hashlib.sha256(GEMDROPX.read_bytes()).hexdigest()[:12]
    assert last.startswith(f"meshbench: {out} holds a bisection started with other settings: "), last
    assert said.format(sha=sha) in last, last
    assert "bisect:" not in done.stderr and (out / "bisect.json").read_bytes() == before, "nothing built or kept"


def first_counted(state: dict) -> dict:
    return next(iter(state["counts"].values()))


@needs_gemdropx
@pytest.mark.parametrize("damage, said", [
    (lambda s: s["settings"].__setitem__("workload", {"name": "gemdropx"}), "settings: workload: key 'sha256' is missing"),
    (lambda s: s["settings"]["workload"].__setitem__("sha256", 7), "settings: workload: 'sha256' should be"),
    (lambda s: first_counted(s)["modes"][0].__setitem__("mode", "vectoroids frames 20-119"),
     "\"vectoroids frames 20-119\" is not one of the modes"),
    (lambda s: first_counted(s)["modes"][0].__setitem__("mode", "SWSURFACE"), "\"SWSURFACE\" is not one of the modes"),
])
def test_a_damaged_workload_bisection_is_refused_in_one_line_naming_it(workload_bisection, tmp_path, damage, said):
    command, _, kept, _ = workload_bisection
    out = tmp_path / "bisect"
    shutil.copytree(kept, out)
    path = out / "bisect.json"
    state = json.loads(path.read_text())
    damage(state)
    path.write_text(json.dumps(state))
    done = meshbench(*command[:-1], str(out), timeout=300)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith(f"meshbench: {path}: ") and said in done.stderr, done.stderr
