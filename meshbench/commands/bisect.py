"""meshbench bisect: the first commit whose instructions a frame moved beyond
a threshold, between a good and a bad revision of a git repository (this
project's, or an SDL 1.2 library's), found by counting commits under
callgrind (counts are exact, so one count a commit is enough).

Several commits are counted at once where CPUs allow (a multisection): each
round splits every range whose ends differ beyond the threshold at up to
--jobs evenly spaced commits, so that a range of 64 commits is narrowed to
one in three rounds of four counts. Every range whose ends differ is split
again, so that a figure that moved in several steps is reported step by
step (a range whose ends agree is taken to hold no step: two steps that
cancel inside it are not looked for). A commit that does not build, or whose count fails, is skipped as git
bisect run's 125 skips, and said. Builds are cached by tree and counts by
commit in the bisection's folder: the same command again goes on where it
stopped. --check-head counts the repository's HEAD alone against --good and
exits 0, 1 or 125, for `git bisect run`.

--figure like_work_fps bisects a timed figure instead: each commit tried is
a gate session of its build against --good's (meshbench run --fail-if-slower
THRESHOLD, in the rounds run chooses: lockstep for two builds), kept in the
bisection's folder. Timed verdicts are not exact, so the search halves the
range one session at a time, towards the first commit the gate calls
slower than --good; a commit the gate cannot tell is skipped, as one that
does not build.

--workload FILE counts a real program's measured frames (a workload,
counted as count --workload counts it) on each commit's library build in
place of the demo's modes; with --figure like_work_fps each commit's gate
session is run --workload's, of the workload's busy rate, in duet or
sequential rounds (a real program paces its own frames: never lockstep)."""
from __future__ import annotations

import argparse
import dataclasses
import os
import shlex
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from ..errors import CANNOT_TELL, COULD_NOT_RUN, PASSED, SLOWER, USAGE, Interrupted, NotBuilt, OptionError
from ..errors import interrupted_status
from .. import options as table
from ..figures import bisection_search as search_rules
from ..figures import counts as count_figures
from ..figures import verdicts
from ..figures import rounds
from ..figures.amounts import count_text, seconds_text
from ..figures.bisection_search import Tried, counted_most, halvings
from ..figures.configs import Config
from ..figures.counting_setup import counting_setup
from ..figures.recording import MODE_NAMES
from ..figures.records import BisectRecord, Summary
from ..figures.verdicts import COUNT_THRESHOLD, DEFAULT_THRESHOLD
from ..measure import builds, cluster, estimates, library_builds
from ..measure.builds import Built, Commit
from ..measure.launch import Program
from ..measure.machine import file_sha256
from ..measure.progress import Progress
from ..report.words import change_text, granted_change_words
from ..results import bisection_file
from ..results.files import FolderLock, real_path
from ..results.folders import own_folder
from ..results import callgrind
from ..results import session_folder
from ..results import workload_files
from ..results.workload_files import Workload
from .common import cluster_of, count_everywhere, default_folder, program, result_folders, settings
from .common import given, signals_end_cleanly
from .workload_count import count_one

SKIP = 125  # git bisect run's status for a commit that cannot be tested
STATE = bisection_file.STATE
INSTRUCTIONS, TIMED = table.BISECT_FIGURES
# How a gate session is started: this meshbench, from wherever it was loaded.
MESHBENCH = (sys.executable, "-m", "meshbench")


@dataclasses.dataclass
class Bisection:
    repo: Path
    commits: list[Commit]
    folder: Path
    command: str
    artifact: str
    library: bool  # the commits build an SDL 1.2 library, not the program
    threshold: float
    jobs: int
    a: dict[str, Any]
    figures: dict[str, dict[str, Any]]  # commit -> its count's result, or {"skipped": why}
    settings: dict[str, Any]  # what the figures are made with (see started_with)
    workload: Workload | None = None  # counted in place of the demo's modes
    started: float = dataclasses.field(default_factory=time.monotonic)  # the one clock of its progress lines

    def tried(self) -> Tried:
        """What each commit gave, by its index in the range: the searches' view of the figures."""
        return [self.figures.get(c.sha) for c in self.commits]

    def save(self, steps: list[dict[str, Any]] | None = None) -> None:
        bisection_file.write(self.folder, {
            "repo": str(self.repo), "good": self.commits[0].sha, "bad": self.commits[-1].sha,
            "figure": self.a["figure"], "settings": self.settings,
            "commits": [{"sha": c.sha, "subject": c.subject} for c in self.commits], "counts": self.figures,
            "steps": steps or []})


def bisect(args: argparse.Namespace) -> int:
    result_folders(args)  # before git, which reads a relative path from the repository, ever sees one
    a = settings(args, "bisect")
    if a["good"] is None:
        raise OptionError("--good REV: give the revision whose figure is the reference")
    repo = args.repo.resolve()
    if not (repo / ".git").exists():
        raise OptionError(f"{args.repo} is not a git repository's working tree")
    if a["threshold"] is None:
        a["threshold"] = COUNT_THRESHOLD if a["figure"] == INSTRUCTIONS else DEFAULT_THRESHOLD
    commits = builds.commits_between(repo, a["good"], "HEAD" if a["check_head"] else a["bad"])
    if a["check_head"]:
        commits = [commits[0], commits[-1]]
    kind = builds.tree_kind(repo, commits[-1].sha)
    if kind is None and not (a["build"] and a["artifact"]):
        raise OptionError(f"{repo} is neither this project's tree nor sdl12-compat's: give --build and --artifact")
    _, tree_build, tree_artifact = builds.TREES[kind] if kind is not None else ("", "", "")
    command = a["build"] or tree_build
    artifact = a["artifact"] or tree_artifact
    workload = workload_of(args, a, artifact)
    if a["dry_run"]:
        print("\n".join(plan_lines(repo, commits, kind, a, workload)))
        return PASSED
    scheduler = None if workload else cluster_of(a)
    if scheduler:  # a scheduler that does not answer is refused before anything is built
        cluster.check(scheduler)
    folder = args.out or (real_path(repo / ".git" / "meshbench-bisect") if a["check_head"] else
                          default_folder("bisect-"))
    own_folder(folder)  # builds are run and kept there: the caller's alone, as a result folder is
    lock = FolderLock(folder)
    lock.take()
    try:
        state = bisection(repo, commits, folder, command, artifact, a, workload)
        with signals_end_cleanly():
            if a["figure"] == TIMED:
                return timed_check_head(state, args) if a["check_head"] else timed_search(state, args)
            return check_head(state, args) if a["check_head"] else search(state, args)
    except KeyboardInterrupt as stop:
        print(f"\nmeshbench bisect: interrupted; what was built and counted is kept in {folder}: the same "
              "command goes on from there", file=sys.stderr)
        return interrupted_status(stop)
    finally:
        lock.release()


# What a workload decides itself (its program, frames, driver and server), and what it cannot be counted with;
# --time-budget is a timed bisection's alone.
NOT_WITH_A_WORKLOAD = ("impl", "driver", "window", "modes", "frames", "cluster")


def workload_of(args: argparse.Namespace, a: dict[str, Any], artifact: str) -> Workload | None:
    """--workload's file read, once the options it decides itself are refused; None: the demo is counted."""
    if a["workload"] is None:
        return None
    refused = NOT_WITH_A_WORKLOAD + (("time_budget",) if a["figure"] == INSTRUCTIONS else ())
    clash = [k for k in refused if k in given(args, "bisect")]
    if clash:
        raise OptionError(f"--workload: the workload names its own program and frames, and runs on a fresh Xvfb: "
                          f"drop --{clash[0].replace('_', '-')}")
    if not is_library(artifact):
        raise OptionError(f"--workload: a workload runs its own program on each commit's SDL 1.2 library, and "
                          f"{artifact} is not one: bisect a library's history (sdl12-compat's, or --artifact "
                          "libSDL-1.2.so.0)")
    return workload_files.load(Path(a["workload"]))


def is_library(artifact: str) -> bool:
    return Path(artifact).name.startswith("libSDL")


def bisection(repo: Path, commits: list[Commit], folder: Path, command: str, artifact: str,
              a: dict[str, Any], workload: Workload | None) -> Bisection:
    """The bisection in a folder: a new one, or the one kept there (its counts taken again), which goes on only
    with the settings it was started with."""
    settings = started_with(a, command, artifact, workload)
    kept = bisection_file.read(folder)
    if kept is not None:
        refuse_other_settings(folder, kept, repo, a["figure"], settings)
    return Bisection(repo, commits, folder, command, artifact, is_library(artifact),
                     a["threshold"], jobs_of(a), a, kept["counts"] if kept else {}, settings, workload)


def jobs_of(a: dict[str, Any]) -> int:
    return a["jobs"] or max(1, (os.cpu_count() or 2) // 2)


def counted_text(a: dict[str, Any], workload: Workload | None) -> str:
    """What each commit's count counts: the window of the demo's modes, or the workload's measured frames."""
    if workload is not None:
        return f"frames {workload.skip}-{workload.last_frame} of the workload {workload.name}"
    return counted_window(a).text


def counted_window(a: dict[str, Any]) -> count_figures.Window:
    window: count_figures.Window = a["window"]
    return window if a["modes"] is None else window.only(a["modes"])


# What a figure is made with, by the figure: a count depends on the window and the counting setup, a gate
# session on its frames and its threshold; either on the build, the configuration and what it runs.
COMPARED = {INSTRUCTIONS: ("build", "artifact", "driver", "impl", "window", "modes", "setup", "workload"),
            TIMED: ("build", "artifact", "driver", "impl", "frames", "threshold_pct", "workload")}
OPTIONS = {"build": "--build", "artifact": "--artifact", "driver": "--driver", "impl": "--impl",
           "window": "--window", "modes": "--modes", "setup": "--cpu-features", "frames": "--frames",
           "threshold_pct": "--threshold", "workload": "--workload"}


def started_with(a: dict[str, Any], command: str, artifact: str, workload: Workload | None) -> dict[str, Any]:
    """The settings a bisection's figures are made with, as bisect.json keeps them: a workload by its name and
    its file's digest, so that another file of the same name is not taken for it."""
    return {"workload": None if workload is None else {"name": workload.name,
                                                       "sha256": file_sha256(workload.path)},
            "build": command, "artifact": artifact, "driver": a["driver"], "impl": a["impl"],
            "window": f"{a['window'].first}-{a['window'].last}",
            "modes": None if a["modes"] is None else list(a["modes"]),
            "setup": counting_setup(a["cpu_features"], False), "frames": a["frames"],
            "threshold_pct": 100 * a["threshold"]}


def refuse_other_settings(folder: Path, kept: BisectRecord, repo: Path, figure: str,
                          settings: dict[str, Any]) -> None:
    """A kept bisection goes on only as it was started: its counts and builds are of those settings."""
    if kept["repo"] != str(repo):
        raise OptionError(f"{folder} holds a bisection of {kept['repo']}, not of {repo}: give another --out")
    if kept["figure"] != figure:
        raise OptionError(f"{folder} holds a bisection of {kept['figure']}, not of {figure}: give another --out")
    then = kept["settings"]
    differ = [key for key in COMPARED[figure] if then.get(key) != settings[key]]  # no workload before it was kept
    if differ:
        raise OptionError(f"{folder} holds a bisection started with other settings: " + "; ".join(
            setting_change(key, then.get(key), settings[key]) for key in differ)
            + ": give those again to go on with it, or another --out")


def setting_change(key: str, then: Any, now: Any) -> str:
    if key == "setup" and then.get("cpu_features") == now["cpu_features"]:
        return f"{OPTIONS[key]} {now['cpu_features']}, whose counting setup this meshbench makes otherwise"
    return f"{OPTIONS[key]} {setting_text(key, then)} then, {setting_text(key, now)} now"


def setting_text(key: str, value: Any) -> str:
    """A setting as it is given on the command line."""
    if key == "setup":
        value = value.get("cpu_features")
    if key == "workload" and value is not None:
        return f"{value['name']} (sha256 {value['sha256'][:12]})"
    if value is None:
        return {"modes": "(every mode)", "frames": "(full runs)", "workload": "(the demo)"}.get(key, "(none)")
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    return f"{value:g}" if isinstance(value, float) else shlex.quote(str(value))


# ------------------------------------------------------------ the range, as the caller named it

def end_names(a: dict[str, Any], commits: list[Commit]) -> tuple[str, str]:
    """The range's ends as they were given ("release-1.2.52"), or as commits when given so."""
    revs = a["good"], "HEAD" if a["check_head"] else a["bad"]
    good, bad = (c.short if c.sha.startswith(rev.lower()) else rev for rev, c in zip(revs, (commits[0], commits[-1])))
    return good, bad


def end_labels(a: dict[str, Any], commits: list[Commit]) -> tuple[str, str]:
    """The ends with their commits: "release-1.2.52 (819cc5d29f)"."""
    good, bad = (name if name == c.short else f"{name} ({c.short})"
                 for name, c in zip(end_names(a, commits), (commits[0], commits[-1])))
    return good, bad


def range_words(repo: Path, commits: list[Commit], labels: tuple[str, str]) -> str:
    """The range's commits as the search tries them: the first-parent line, which leaves out the commits a merge
    brought in from its other branch (git rev-list --count counts those too)."""
    last = len(commits) - 1
    every = int(builds.git(repo, "rev-list", "--count", f"{commits[0].sha}..{commits[-1].sha}"))
    text = f"{count_text(last, 'commit')} on the first-parent line after {labels[0]}, up to {labels[1]}"
    if every != last:
        text += (f" (git rev-list --count says {every}: it counts the commits merged in from other branches too, "
                 "which are not tried)")
    return text


def point_name(state: Bisection, k: int) -> str:
    """A range's end in progress lines: the revision given for the bisection's own ends, else the commit."""
    if k in (0, len(state.commits) - 1):
        return end_names(state.a, state.commits)[k != 0]
    return state.commits[k].short


def left_words(state: Bisection, ranges: list[tuple[int, int]]) -> str:
    """Where the steps may still lie: the commits after each open range's good end, up to its other end."""
    left = sum(hi - lo for lo, hi in ranges)
    where = [f"{point_name(state, lo)}..{point_name(state, hi)}" for lo, hi in ranges]
    if len(ranges) == 1:
        return f"{count_text(left, 'commit')} left between {point_name(state, ranges[0][0])} and " \
               f"{point_name(state, ranges[0][1])}"
    return f"{count_text(left, 'commit')} left in {len(ranges)} ranges ({', '.join(where[:3])}" + \
        (", …)" if len(where) > 3 else ")")


def so_far(state: Bisection) -> str:
    return f"{seconds_text(time.monotonic() - state.started)} in"


# ------------------------------------------------------------ a dry run: what the search needs at most

# Seconds for a build of each known tree from a fresh worktree with --jobs 4, measured on the development machine
# (AMD EPYC, 15 vCPUs, shared with other sessions) on 2027-01-02.
STATED_BUILD_SECONDS = {builds.PROJECT: 3.0, builds.LIBRARY: 6.0}


def plan_lines(repo: Path, commits: list[Commit], kind: str | None, a: dict[str, Any],
               workload: Workload | None) -> list[str]:
    """What a bisection will build, count or gate at most, and how long that takes where it can be told."""
    labels, last = end_labels(a, commits), len(commits) - 1
    build_s = None if a["build"] or kind is None else STATED_BUILD_SECONDS[kind]
    lines = ["meshbench bisect, a dry run: nothing is built, counted or run.",
             f"range: {labels[1]} against --good {labels[0]} (--check-head)" if a["check_head"] else
             "range: " + range_words(repo, commits, labels)]
    if a["figure"] == TIMED:
        lines += timed_plan(last, a, labels, build_s, workload)
    else:
        lines += counted_plan(last, jobs_of(a), count_seconds(kind, a), a, build_s, counted_text(a, workload))
    sources = [BUILDS_TIMED if build_s is not None else
               "builds: not estimated (" + ("a --build of its own" if a["build"] else "a tree it does not know") + ")"]
    if a["figure"] == INSTRUCTIONS:
        sources.append(f"counts at {estimates.STATED}" if count_seconds(kind, a) is not None else
                       "counts: not estimated (" + ("a workload's count" if a["workload"] else
                                                    "counted on a cluster's workers" if cluster_of(a) else
                                                    "no rate measured for this configuration") + ")")
    return lines + ["estimate from " + "; ".join(sources)]


BUILDS_TIMED = "builds timed on the development machine (AMD EPYC, --jobs 4, 2027-01-02)"


def count_seconds(kind: str | None, a: dict[str, Any]) -> float | None:
    """One commit's count here, at the rate of a frame measured for its configuration (None: not known)."""
    if kind is None or a["workload"] or cluster_of(a):
        return None
    like = "compat" if kind == builds.LIBRARY else a["impl"]
    per_frame = estimates.COUNT_MS_PER_FRAME.get((like, a["driver"], a["cpu_features"]))
    return None if per_frame is None else per_frame / 1000 * counted_window(a).run_frames()


def counted_plan(last: int, jobs: int, count_s: float | None, a: dict[str, Any], build_s: float | None,
                 counted: str) -> list[str]:
    """The builds and counts that pin one step at the worst, and their time: builds one after another, each
    round's counts at once."""
    what = f"{counted}, a step beyond {100 * a['threshold']:g} % of instructions a frame"
    if a["check_head"]:
        builds_n, rounds = 2, 0
        lines = [f"search: 2 builds and counts, HEAD's and --good's; {what}"]
    else:
        rounds, counts = counted_most(last, jobs)
        builds_n = 2 + counts
        lines = [f"search: {what}; the two ends, then rounds of up to {count_text(jobs, 'count')} at once (--jobs "
                 f"{jobs}): one step is pinned in at most {count_text(rounds, 'round')}, {builds_n} builds and "
                 f"counts in all (one at a time, halving the range: 2 + ceil(log2 {last}) = {2 + halvings(last)}); "
                 "each further step adds up to as many, and each commit that cannot be built or counted more"]
    step = "" if a["check_head"] else " for one step"
    if count_s is None:
        return lines + ["time: not estimated"]
    counting = f"{count_text(1 + rounds, 'round')} of counts of about {seconds_text(count_s)}"
    if build_s is None:
        return lines + [f"time: about {seconds_text((1 + rounds) * count_s)}{step} in {counting}, and "
                        f"{builds_n} builds, not estimated"]
    return lines + [f"time: about {seconds_text(builds_n * build_s + (1 + rounds) * count_s)}{step}: {builds_n} "
                    f"builds of about {seconds_text(build_s)}, one after another, and {counting}"]


def timed_plan(last: int, a: dict[str, Any], labels: tuple[str, str], build_s: float | None,
               workload: Workload | None) -> list[str]:
    """The gate sessions and builds at the worst, and their time at most: every session its whole budget."""
    budget = a["time_budget"]
    sessions = 1 if a["check_head"] else 1 + halvings(last)
    rounds_words = (f", of the workload {workload.name}'s busy rate in duet or sequential rounds" if workload else
                    ", in lockstep rounds (run's default for two builds)" if rounds.LOCKSTEP_BY_DEFAULT else "")
    lines = [f"search: each commit tried a gate session against {labels[0]} at {100 * a['threshold']:g} % of "
             f"{TIMED}" + rounds_words
             + ", one at a time"
             + ("" if a["check_head"] else f", halving the range: the bad end's, then at most ceil(log2 {last}) = "
                                          f"{halvings(last)}")
             + f"; {count_text(sessions, 'gate session')} and {sessions + 1} builds at most"]
    most = sessions * budget + (sessions + 1) * (build_s or 0)
    return lines + [f"time: up to {seconds_text(most)}, each session up to its --time-budget {seconds_text(budget)}"
                    + ("" if build_s is not None else ", and the builds") + "; a session ends sooner once its gate "
                    "decides"]


# ------------------------------------------------------------ counting commits

def config_of(state: Bisection, built: Built) -> Config:
    """The configuration a commit's build runs as: the program it made, or the program on the library it made."""
    a, commit = state.a, built.commit
    driver = a["driver"]
    if state.library:
        found = library_builds.read_build(f"r{commit.short}", str(built.artifact))
        return Config(commit.short, driver, pin=None, library=found.path, library_kind=found.kind)
    impl = a["impl"]
    return Config(impl, driver, pin=None, program=str(built.artifact), varied=("program",),
                  program_name=commit.short)


def count_commits(state: Bisection, wanted: list[int], args: argparse.Namespace, left: str) -> None:
    """Builds and counts the commits at these indices that have no figure yet, --jobs at a time; `left` says
    where the steps may still lie."""
    progress = Progress()
    todo = [state.commits[k] for k in wanted if state.commits[k].sha not in state.figures]
    configs: dict[str, Commit] = {}
    runnable = []
    for n, commit in enumerate(todo, 1):
        progress.show(f"bisect: building {commit.short} ({n} of {len(todo)}), {left}; {so_far(state)}")
        built = builds.build(state.repo, commit, state.folder / "builds", state.command, state.artifact, state.jobs)
        if built.failure:
            state.figures[commit.sha] = {"skipped": f"does not build: {built.failure}"}
            progress.note(f"bisect: {commit.short} skipped: it does not build ({built.failure[:120]})")
            state.save()
            continue
        try:
            config = config_of(state, built)
        except OptionError as error:
            state.figures[commit.sha] = {"skipped": str(error)}
            progress.note(f"bisect: {commit.short} skipped: {error}")
            continue
        configs[config.name] = commit
        runnable.append(config)
    if not runnable:
        return
    a = state.a
    window = counted_window(a)
    setup = counting_setup(a["cpu_features"], False)
    scheduler = None if state.workload else cluster_of(a)
    where = f"on the workers of {scheduler.address}" if scheduler else f"{state.jobs} at a time"
    progress.note(f"bisect: counting {count_text(len(runnable), 'commit')}, {counted_text(a, state.workload)}, {where}")

    def done(so_far: list[dict[str, Any]]) -> None:
        for result in so_far:
            commit = configs[result["config"]]
            if commit.sha not in state.figures:
                state.figures[commit.sha] = ({"skipped": f"its count failed: {result['fault']}"} if result["fault"]
                                             else result)
        state.save()
    if state.workload:
        count_workload_everywhere(state, state.workload, runnable, program(args), setup,
                                  progress.with_results(done))
        return
    count_everywhere(scheduler, runnable, program(args), window, setup, state.folder / "counts", a["timeout"],
                     state.jobs, progress.with_results(done))


def count_workload_everywhere(state: Bisection, workload: Workload, configs: list[Config], the_program: Program,
                              setup: dict[str, Any], progress: Progress) -> None:
    """The workload counted on each commit's library, --jobs at a time, here (as count --workload counts it); the
    progress is told of the results as they come. An interruption ends every run, and is raised once they are
    ended."""
    if the_program.recorder is None or not the_program.recorder.exists():
        raise NotBuilt(f"no frame recorder at {the_program.recorder} (build it: bash scripts/build.sh)")
    stop, lock = threading.Event(), threading.Lock()
    finished: list[dict[str, Any]] = []

    def one(config: Config) -> None:
        result = count_one(workload, config, the_program, setup, state.folder / "counts", state.a["timeout"], stop)
        with lock:
            finished.append(dict(result))
            progress.note(f"{config.name}: " + (f"could not count: {result['fault']}" if result["fault"] else
                                                f"counted in {seconds_text(result['seconds'])}"))
            progress.done(list(finished))

    with ThreadPoolExecutor(max_workers=state.jobs) as pool:
        futures = [pool.submit(one, c) for c in configs]
        try:
            for f in futures:
                f.result()
        except BaseException:
            stop.set()
            for f in futures:
                f.cancel()
            raise


# ------------------------------------------------------------ the search

def search(state: Bisection, args: argparse.Namespace) -> int:
    """Rounds of counts until every step is pinned to one commit (or to a run of skipped ones)."""
    progress = Progress()
    last = len(state.commits) - 1
    progress.note(f"meshbench bisect: {range_words(state.repo, state.commits, end_labels(state.a, state.commits))}; "
                  f"a step is a change beyond {100 * state.threshold:g} % of instructions a frame; results in {state.folder}")
    count_commits(state, [0, last], args, left_words(state, [(0, last)]))
    ends = [state.figures.get(state.commits[k].sha, {}) for k in (0, last)]
    for k, end in zip((0, last), ends):
        if "skipped" in end:
            raise OptionError(f"{'--good' if k == 0 else '--bad'} {state.commits[k].short} cannot be counted: "
                              f"{end['skipped']}")
    progress.note(f"bisect: the two ends counted, {range_change(state)}")
    # What is known already (a resumed bisection's counts) narrows the ranges before anything is counted.
    open_ranges = search_rules.open_ranges(state.tried(), [(0, last)], state.threshold)
    rounds = 0
    while open_ranges:
        rounds += 1
        wanted = search_rules.next_counts(state.tried(), open_ranges, state.jobs)
        if not wanted:
            break
        count_commits(state, wanted, args, left_words(state, open_ranges))
        open_ranges = search_rules.open_ranges(state.tried(), open_ranges, state.threshold)
    steps = find_steps(state)
    state.save(steps)
    for line in step_lines(state, steps):
        print(line)
    print(f"Over the range, {range_change(state)}.")
    skipped = [c for c in state.commits if "skipped" in state.figures.get(c.sha, {})]
    for c in skipped:
        progress.note(f"meshbench bisect: skipped {c.short} {c.subject[:60]}: {state.figures[c.sha]['skipped'][:160]}")
    counted = sum(1 for c in state.commits if c.sha in state.figures and "skipped" not in state.figures[c.sha])
    progress.note(f"meshbench bisect: {count_text(counted, 'commit')} counted, {len(skipped)} skipped, in "
                  f"{count_text(rounds, 'round')} after the two ends, {so_far(state)}; {state.folder / STATE}")
    return SLOWER if steps else PASSED


def split(state: Bisection, lo: int, hi: int) -> list[tuple[int, int]]:
    """The pieces of a range between its counted commits whose ends differ beyond the threshold."""
    return search_rules.split(state.tried(), lo, hi, state.threshold)


def find_steps(state: Bisection) -> list[dict[str, Any]]:
    """Every step between consecutive counted commits, as bisect.json keeps it: its commits, the commits skipped
    inside it, what moved, and the modes SDL granted otherwise and the functions that moved most."""
    steps = []
    for step in search_rules.find_steps(state.tried(), state.threshold):
        old, new = (state.figures[state.commits[k].sha] for k in (step.after, step.commit))
        steps.append({"commit": state.commits[step.commit].sha, "subject": state.commits[step.commit].subject,
                      "after": state.commits[step.after].sha,
                      "skipped_inside": [state.commits[k].sha for k in step.skipped_inside],
                      "change_pct": {m: 100 * c for m, c in step.changes.items()}, "mode": step.mode,
                      "granted": granted_moved(old, new), "functions": functions_moved(state, old, new, step.mode)})
    return steps


def granted_moved(old: dict[str, Any], new: dict[str, Any]) -> list[dict[str, Any]]:
    """The modes SDL granted otherwise in the two counts (another depth, other flags), with what it granted in
    each: a step's likeliest reason."""
    before = {m["mode"]: m["granted"] for m in old.get("modes", []) if m.get("granted")}
    return [{"mode": m["mode"], "before": before[m["mode"]], "after": m["granted"]} for m in new.get("modes", [])
            if m.get("granted") and m["mode"] in before and granted_change_words(before[m["mode"]], m["granted"])]


def range_change(state: Bisection) -> str:
    """The two ends' counts, mode by mode, and the whole range's change."""
    good, bad = (state.figures[state.commits[k].sha] for k in (0, -1))
    labels = end_labels(state.a, state.commits)
    return f"{labels[0]} → {labels[1]}: instructions a frame " + "; ".join(
        f"{m} {old:,.0f} → {new:,.0f} ({100 * (new / old - 1):+.3f} %)"
        for m, old, new in search_rules.range_change(good, bad))


def functions_moved(state: Bisection, old: dict[str, Any], new: dict[str, Any], mode: str) -> list[dict[str, Any]]:
    """The functions whose instructions a frame moved most in the mode, from both counts' raw callgrind files."""
    costs: list[dict[str, float]] = []
    for result in (old, new):
        if not result.get("raw"):
            return []
        # bisect.json names the raw files: they are read as compare reads a count folder's, inside it or refused
        program_dumps, server_dumps = callgrind.kept_windows(state.folder / "counts", result["raw"])
        number = MODE_NAMES.index(mode) + 1 if mode in MODE_NAMES else None
        if number is None or number not in program_dumps:
            return []
        frames = next(m["frames"] for m in result["modes"] if m["mode"] == mode)
        costs.append(count_figures.function_instructions(program_dumps[number], server_dumps.get(number), frames,
                                                         Path(result.get("binary", "meshdemo")).name))
    before, after = costs
    return count_figures.moved_functions(before, after, most=3)


def step_lines(state: Bisection, steps: list[dict[str, Any]]) -> list[str]:
    good, bad = state.commits[0], state.commits[-1]
    if not steps:
        return [f"No step beyond {100 * state.threshold:g} % of instructions a frame from {good.short} to "
                f"{bad.short}: the figure did not move."]
    lines = []
    for n, s in enumerate(steps, 1):
        changes = list(s["change_pct"].values())
        size = (f"{changes[0]:+.3f} %" if len(changes) == 1 else
                f"{min(changes):+.3f} % to {max(changes):+.3f} % over the modes ({s['mode']} "
                f"{s['change_pct'][s['mode']]:+.3f} %)")
        where = (f"the first commit after {s['after'][:10]} whose instructions a frame moved" if not s["skipped_inside"]
                 else f"between {s['after'][:10]} and it, {count_text(len(s['skipped_inside']), 'commit')} that "
                      "could not be counted (skipped)")
        lines.append(f"Step {n}: {s['commit'][:10]} \"{s['subject'][:70]}\", {where}: {size} instructions a "
                     "frame.")
        if s["granted"]:
            lines.append(f"  granted {'mode' if len(s['granted']) == 1 else 'modes'} moved: " + "; ".join(
                f"{g['mode']} {granted_change_words(g['before'], g['after'])}" for g in s["granted"]))
        if s["functions"]:
            lines.append("  moved most in " + s["mode"] + ": " + "; ".join(
                f"{f['function']} ({f['library']}) {f['per_frame']:+,.0f} a frame" for f in s["functions"]))
    return lines


def check_head(state: Bisection, args: argparse.Namespace) -> int:
    """git bisect run's question about HEAD: 0 within the threshold of --good, 1 beyond it, 125 cannot tell."""
    count_commits(state, [0, 1], args, left_words(state, [(0, 1)]))
    good, head = (state.figures.get(c.sha, {}) for c in state.commits)
    if "skipped" in good:
        raise OptionError(f"--good {state.commits[0].short} cannot be counted: {good['skipped']}")
    if "skipped" in head or not head:
        print(f"{state.commits[1].short}: skipped: {head.get('skipped', 'not counted')}")
        return SKIP
    changes = search_rules.change(good, head)
    beyond = search_rules.moved(good, head, state.threshold)
    print(f"{state.commits[1].short}: {'moved' if beyond else 'within'} {100 * state.threshold:g} % of "
          f"{state.commits[0].short} (" + ", ".join(f"{m} {100 * c:+.3f} %" for m, c in changes.items()) + ")")
    return SLOWER if beyond else PASSED


# ------------------------------------------------------------ a timed figure: gate sessions

def built_commit(state: Bisection, k: int) -> Built | None:
    """Commit k built (or found built), or None when it does not build (said, and kept as skipped)."""
    commit = state.commits[k]
    built = builds.build(state.repo, commit, state.folder / "builds", state.command, state.artifact, state.jobs)
    if built.failure:
        state.figures[commit.sha] = {"skipped": f"does not build: {built.failure}"}
        Progress().note(f"bisect: {commit.short} skipped: it does not build ({built.failure[:120]})")
        state.save()
        return None
    return built


def subject_options(state: Bisection, good: Built, other: Built, args: argparse.Namespace) -> list[str]:
    """What a gate session of two builds runs: two programs on one library, or one program on two libraries."""
    a, names = state.a, (f"g{good.commit.short}", f"r{other.commit.short}")
    driver = a["driver"]
    if state.workload:  # its program on each build's library, on a fresh Xvfb of its own
        return ["--impl", ",".join(f"{n}={b.artifact}" for n, b in zip(names, (good, other))), "--workload",
                str(state.workload.path.resolve())]
    if state.library:
        return ["--impl", ",".join(f"{n}={b.artifact}" for n, b in zip(names, (good, other))), "--driver", driver,
                "--program", str(program(args).binary)]
    impl = a["impl"]
    return ["--impl", impl, "--driver", driver, "--program", f"{good.artifact},{other.artifact}",
            "--name", ",".join(names)]


def gate_session(state: Bisection, good: Built, k: int, args: argparse.Namespace, left: str) -> dict[str, Any]:
    """Commit k's gate session against --good: its verdict and ratio, or why it was skipped; kept by commit, so
    that the same command again takes a decided session as it is and resumes one that was stopped. `left` says
    where the slowdown may still lie."""
    commit, progress = state.commits[k], Progress()
    if commit.sha in state.figures:
        return state.figures[commit.sha]
    built = built_commit(state, k)
    if built is None:
        return state.figures[commit.sha]
    a, out = state.a, state.folder / "sessions" / commit.sha[:12]
    companions = ["--recorder-library", str(args.recorder_library), "--picture", str(args.picture),
                  "--driver-rule", str(args.driver_rule)]
    if (out / "meta.json").exists():
        command = [*MESHBENCH, "run", "--resume", str(out), *companions]
    else:
        command = [*MESHBENCH, "run", *subject_options(state, good, built, args), "--fail-if-slower",
                   f"{100 * state.threshold:g}", "--time-budget", f"{a['time_budget']:g}s", "--no-history",
                   "--out", str(out), *companions, *(["--frames", str(a["frames"])] if a["frames"] else [])]
    progress.note(f"bisect: {commit.short} against {good.commit.short}: a gate session of up to "
                  f"{seconds_text(a['time_budget'])}, in {out}; {left}; {so_far(state)}")
    package = str(Path(__file__).resolve().parents[2])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, (package, os.environ.get("PYTHONPATH"))))}
    status = run_to_its_end(command, env)
    if status == USAGE:
        raise OptionError(f"bisect: the gate session of {commit.short} refused its options (said above)")
    if status not in (PASSED, SLOWER, CANNOT_TELL, COULD_NOT_RUN):
        raise KeyboardInterrupt  # the session was stopped by a signal: what it ran is kept, and resumed next time
    kind = session_folder.session_rounds(out)
    if status == COULD_NOT_RUN:
        found: dict[str, Any] = {"skipped": f"its run failed (see {out})", "session": str(out),
                                 **({"rounds": kind} if kind else {})}
    else:
        found = gate_found(session_folder.read_summary(out), out, kind)
    if "skipped" not in found and found["verdict"] not in (verdicts.SLOWER, verdicts.NOT_SLOWER):
        found = {"skipped": f"the gate could not tell ({change_text(found['ratio'])}, {out})", **found}
    state.figures[commit.sha] = found
    state.save()
    progress.note(f"bisect: {commit.short}: {found.get('skipped') or found['verdict']}"
                  + ("" if "skipped" in found else f", {change_text(found['ratio'])} against {good.commit.short}")
                  + (f" ({kind} rounds)" if kind else ""))
    return found


def gate_found(summary: Summary, out: Path, kind: str | None) -> dict[str, Any]:
    """A gate session's verdict, its first pair's ratio and mode, and what it could decide, from its summary."""
    gate = summary.get("gate")
    pair = gate["pairs"][0] if gate and gate["pairs"] else None
    reach = gate.get("reach") if gate else None
    return {"verdict": gate["verdict"] if gate else None, "ratio": pair["ratio"] if pair else None,
            "mode": pair["mode"] if pair else None, "session": str(out),
            "can_decide_pct": reach["can_decide_pct"] if reach else None, **({"rounds": kind} if kind else {})}


def run_to_its_end(command: list[str], env: dict[str, str]) -> int:
    """A gate session's status; when the bisection is stopped, the session is too, and is waited for while it
    ends its runs and servers and keeps what it measured."""
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)
    try:
        return child.wait()
    except KeyboardInterrupt as stop:
        if isinstance(stop, Interrupted):  # a Ctrl-C reached the session too; a SIGTERM to the bisection did not
            child.send_signal(stop.number)
        child.wait()
        raise


def good_build(state: Bisection) -> Built:
    built = built_commit(state, 0)
    if built is None:
        raise OptionError(f"--good {state.commits[0].short} cannot be built: {state.figures[state.commits[0].sha]}")
    return built


def timed_search(state: Bisection, args: argparse.Namespace) -> int:
    """Halving the range, one gate session at a time, towards the first commit slower than --good."""
    progress = Progress()
    last = len(state.commits) - 1
    good, bad = state.commits[0], state.commits[-1]
    limit = f"{100 * state.threshold:g} % of {TIMED}"
    labels = end_labels(state.a, state.commits)
    progress.note(f"meshbench bisect: {range_words(state.repo, state.commits, labels)}; each commit a gate session "
                  f"against {good.short} at {limit}; results in {state.folder}")
    built = good_build(state)
    end = gate_session(state, built, last, args, left_words(state, [(0, last)]))
    if "skipped" in end:
        reach = end.get("can_decide_pct")
        print(f"{bad.short}: skipped: {end['skipped']}; nothing to bisect"
              + (f" (its session could decide changes of {reach:.1f} % or more)" if reach else "")
              + ": a larger --threshold or --time-budget, or bisect counts (--figure instructions)")
        return CANNOT_TELL
    if end["verdict"] == verdicts.NOT_SLOWER:
        print(f"No slowdown beyond {limit} from {good.short} to {bad.short}: the gate passed {bad.short} "
              f"({change_text(end['ratio'])}).")
        return PASSED
    lo, hi = 0, last
    while (k := search_rules.next_timed(state.tried(), lo, hi)) is not None:
        gate_session(state, built, k, args, left_words(state, [(lo, hi)]))
        lo, hi = search_rules.narrowed(state.tried(), k, lo, hi)
    first, found = state.commits[hi], state.figures[state.commits[hi].sha]
    skipped = [state.commits[k] for k in range(lo + 1, hi)]
    where = (f"the first commit after {state.commits[lo].short} that the gate calls slower" if not skipped else
             f"between {state.commits[lo].short} and it, {count_text(len(skipped), 'commit')} that could not be "
             "told (skipped)")
    step = {"commit": first.sha, "subject": first.subject, "after": state.commits[lo].sha,
            "skipped_inside": [c.sha for c in skipped], "ratio": found["ratio"], "mode": found["mode"]}
    state.save([step])
    print(f"Slower: {first.short} \"{first.subject[:70]}\", {where}: {found['mode']} {TIMED} "
          f"{change_text(found['ratio'])} against {good.short} (the gate's interval).")
    print(f"Over the range, {labels[0]} → {labels[1]}: {end['mode']} {TIMED} {change_text(end['ratio'])} (the bad "
          "end's gate session).")
    for c in skipped:
        progress.note(f"meshbench bisect: skipped {c.short} {c.subject[:60]}: {state.figures[c.sha]['skipped'][:160]}")
    sessions = sum(1 for c in state.commits if "session" in state.figures.get(c.sha, {}))
    progress.note(f"meshbench bisect: {count_text(sessions, 'gate session')}, {so_far(state)}; {state.folder / STATE}")
    return SLOWER


def timed_check_head(state: Bisection, args: argparse.Namespace) -> int:
    """git bisect run's question about HEAD, timed: 0 not slower than --good, 1 slower, 125 cannot tell."""
    found = gate_session(state, good_build(state), 1, args, left_words(state, [(0, 1)]))
    if "skipped" in found:
        print(f"{state.commits[1].short}: skipped: {found['skipped']}")
        return SKIP
    print(f"{state.commits[1].short}: {found['verdict']} than {state.commits[0].short} by "
          f"{100 * state.threshold:g} % ({change_text(found['ratio'])})")
    return SLOWER if found["verdict"] == verdicts.SLOWER else PASSED
