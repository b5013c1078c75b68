"""What a history keeps of a session or a count: series and their points.

A series is one figure of one configuration in one mode, measured alike: a
count's under one counting setup and valgrind, a timed figure's on one
machine, with one pinning, run length and kind of rounds. Series never mix
what differs in any of these, so that nothing but the commit moves along a
series. The
configuration is named without its program (or library build's path): what
moves along a series is the build.

A point's commit is its build's: a library build's, where the configuration
runs one from a git checkout, and the program's otherwise (the build writes
its commit into the binary). The commits are ordered by their time, then by
when each was first measured."""
from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import re
from datetime import datetime
from dataclasses import dataclass
from typing import Any, Callable

from ..errors import BadResults
from . import changes
from .configs import SEQUENTIAL, Config, config_from_record
from .credentials import command_without_passwords
from .records import ConfigFigures, Counts, Summary
from .values import FIGURES, Figure

RUN, COUNT = "run", "count"
COMMIT = re.compile(r"[0-9a-f]{7,64}")  # a git commit's hash, whole or abbreviated


@dataclass(frozen=True)
class SeriesFigure:
    """A figure the history keeps: where it is in a mode's record, its unit, and which way is better."""
    name: str
    kind: str  # RUN or COUNT
    title: str
    unit: str
    higher_is_better: bool
    read: Callable[[dict[str, Any]], tuple[float, float | None, float | None] | None]  # value, low, high


def _estimate(key: str) -> Callable[[dict[str, Any]], tuple[float, float | None, float | None] | None]:
    def read(mode: dict[str, Any]) -> tuple[float, float | None, float | None] | None:
        e = mode.get(key)
        return (e["median"], e.get("low"), e.get("high")) if e and e.get("median") else None
    return read


def _flip_share(mode: dict[str, Any]) -> tuple[float, float | None, float | None] | None:
    """The flip's share of a frame, from the medians of the two parts; its bounds put each part's bounds
    against the other's (an interval no narrower than the two parts' own)."""
    parts = mode.get("parts") or {}
    flip, drawing = parts.get("flip_ms"), parts.get("drawing_ms")
    if not flip or not drawing or not flip["median"] or not drawing["median"]:
        return None
    low = flip["low"] / (flip["low"] + drawing["high"]) if flip.get("low") and drawing.get("high") else None
    high = flip["high"] / (flip["high"] + drawing["low"]) if flip.get("high") and drawing.get("low") else None
    return 100 * flip["median"] / (flip["median"] + drawing["median"]), \
        None if low is None else 100 * low, None if high is None else 100 * high


def _count(key: str) -> Callable[[dict[str, Any]], tuple[float, float | None, float | None] | None]:
    def read(mode: dict[str, Any]) -> tuple[float, float | None, float | None] | None:
        return (mode[key], None, None) if mode.get(key) else None
    return read


def _run_series(figure: Figure) -> SeriesFigure:
    return SeriesFigure(figure.name, RUN, figure.heading.removesuffix(" [95 % CI]"), figure.unit,
                        figure.higher_is_better, _estimate(figure.name))


# The figures a history keeps: a count's that give verdicts, a session's marked in_history in the one table of
# figures (figures.values: growth is not, being about nothing in a sound build and no positive figure to follow on
# a log scale), and the flip's share of a frame, worked out from the frame's parts.
SERIES_FIGURES: tuple[SeriesFigure, ...] = (
    SeriesFigure("instructions", COUNT, "instructions a frame", "instructions", False, _count("instructions")),
    SeriesFigure("estimated_cycles", COUNT, "estimated cycles a frame", "cycles", False, _count("estimated_cycles")),
    *(_run_series(f) for f in FIGURES if f.in_history),
    SeriesFigure("flip_share", RUN, "the flip's share of a frame", "%", False, _flip_share),
)
BY_NAME = {f.name: f for f in SERIES_FIGURES}


def figure_title(name: str) -> str:
    """A figure's name as a reader sees it, in every heading and selector ("like-work FPS"), or its id."""
    return BY_NAME[name].title if name in BY_NAME else name


@dataclass(frozen=True)
class Series:
    kind: str
    figure: str
    config: str  # the configuration's name without its program
    mode: str
    context: str  # what else must be alike: the machine and pinning, or the counting setup

    @property
    def key(self) -> str:
        return "|".join((self.kind, self.figure, self.config, self.mode, self.context))

    @property
    def title(self) -> str:
        return f"{figure_title(self.figure)}: {self.config}, {self.mode}"


@dataclass(frozen=True)
class Point:
    series: Series
    subject: str  # the configuration's full name in its session
    build: str  # what was measured: the program's or library's file and SHA-256
    commit: str  # "" where the build does not say
    commit_time: int  # seconds since the epoch; 0 where not known
    changes: bool  # built from a checkout with uncommitted changes
    value: float
    low: float | None
    high: float | None
    date: str  # when it was measured (the session's or count's start)


def point_problem(p: Point) -> str | None:
    """What makes a point no figure to follow (None: it is one): a value that is not a finite, positive
    number (one inf or NaN would hide every step of its series), or a commit that is no commit's hash."""
    for name, value in (("value", p.value), ("low end", p.low), ("high end", p.high)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))
                                  or not math.isfinite(value) or value <= 0):
            return (f"{p.series.title} [{p.series.context}] at commit {commit_label(p)}: its {name} is {value!r}, "
                    "not a finite positive number")
    if p.commit and not COMMIT.fullmatch(p.commit):
        return f"{p.series.title} [{p.series.context}]: its commit {p.commit!r} is no commit's hash"
    return None


def checked_points(points: list[Point], where: str) -> list[Point]:
    """The points, or BadResults naming the first that is no figure to follow and `where` it came from."""
    for p in points:
        problem = point_problem(p)
        if problem:
            raise BadResults(f"{where}: {problem}")
    return points


@dataclass(frozen=True)
class Source:
    """A result folder as the history has it: its identity (the same session or count, however often added)
    and its content's digest (which moves when a resumed session measured more)."""
    id: str
    digest: str
    kind: str
    folder: str
    date: str
    command: str


def source_of(kind: str, folder: str, machine: dict[str, Any], command: Any, content: Any) -> Source:
    identity = json.dumps([kind, machine.get("host"), machine.get("date"), command], sort_keys=True)
    return Source(hashlib.sha256(identity.encode()).hexdigest()[:32],
                  hashlib.sha256(json.dumps(content, sort_keys=True).encode()).hexdigest(), kind, folder,
                  str(machine.get("date", "")),
                  " ".join(command_without_passwords([str(w) for w in command])) if isinstance(command, list)
                  else command_without_passwords([str(command)])[0])


def series_config(config: Config) -> str:
    """A configuration's name with its program and library path left out: the name of what a series follows."""
    return dataclasses.replace(config, program="", program_name="", library="",
                               varied=tuple(v for v in config.varied if v != "program")).name


@dataclass(frozen=True)
class Commit:
    commit: str
    time: int
    changes: bool


NO_COMMIT = Commit("", 0, False)


def build_commit(config: Config, binary: str, provenance: dict[str, Any], builds: dict[str, Any],
                 given: Commit | None) -> Commit:
    """The commit of what a configuration measured: `given` (history add --commit), a library build's own,
    the commit the program says it was built from, or none."""
    if given:
        return given
    build = builds.get(config.impl) if config.library else None
    if build and build.get("commit"):
        commit = str(build["commit"])
        return _read_commit(commit.removesuffix("+changes"), build.get("commit_time", 0), commit.endswith("+changes"))
    found = (provenance.get("source_commits") or {}).get(binary)
    if found:
        return _read_commit(found.get("commit"), found.get("time"), found.get("changes"))
    return NO_COMMIT


def _read_commit(commit: Any, time: Any, changed: Any) -> Commit:
    """A commit as a result file records it, checked: a hash, a time in seconds, whether it had changes."""
    if not isinstance(commit, str) or not COMMIT.fullmatch(commit):
        raise BadResults(f"its build's commit {commit!r} is no commit's hash")
    if isinstance(time, bool) or not isinstance(time, int) or time < 0:
        raise BadResults(f"its build's commit {commit} has the time {time!r}, not seconds since the epoch")
    if not isinstance(changed, bool):
        raise BadResults(f"its build's commit {commit} says {changed!r} for its changes, not true or false")
    return Commit(commit, time, changed)


def _build_words(config: Config, binary: str, sha256: str, builds: dict[str, Any]) -> str:
    build = builds.get(config.impl) if config.library else None
    program = f"{binary} (SHA-256 {sha256})" if sha256 else binary
    if build:
        return f"{program} on {build['name']} = {build['kind']} {build['version']} (SHA-256 {build['sha256']})"
    return program


def run_points(meta: dict[str, Any], summary: Summary, given: Commit | None = None) -> list[Point]:
    """A finished timed session's points, from its meta.json and summary."""
    machine = meta["machine"]
    options = meta.get("options", {})
    frames = options.get("frames")
    # A lockstep figure is a frame's rate right after another program's frame, duet's and sequential's a run's
    # on CPUs of its own: a series follows one kind of rounds (folders from before duet ran sequential rounds).
    rounds = options.get("rounds") or SEQUENTIAL
    workload = meta.get("workload")
    runs = f"runs of the workload {workload.get('name')}" if isinstance(workload, dict) else \
        'full runs' if frames is None else f'{frames}-frame runs'
    context = f"{machine.get('host')}, {machine.get('cpu')}, {machine.get('cpus')} CPUs, {runs}"
    rounds_context = f", {rounds} rounds"
    default_binary = meta.get("program", {}).get("binary", "")
    out = []
    for c in summary["configs"]:
        out += _config_points(c, meta, context, rounds_context, default_binary, given)
    return out


def _config_points(c: ConfigFigures, meta: dict[str, Any], context: str, rounds: str, default_binary: str,
                   given: Commit | None) -> list[Point]:
    config = config_from_record(c["config"])
    if config is None or c.get("fault"):
        return []
    binary = config.program or default_binary
    builds = meta.get("library_builds") or {}
    commit = build_commit(config, binary, meta.get("provenance") or {}, builds, given)
    build = _build_words(config, binary, c.get("binary_sha256", ""), builds)
    pinned = f", pin {config.pin if config.pin is not None else 'off'}"
    out = []
    for mode, figures in c["modes"].items():
        for figure in SERIES_FIGURES:
            if figure.kind != RUN:
                continue
            found = figure.read(dict(figures))
            if found:
                out.append(Point(Series(RUN, figure.name, series_config(config), mode, context + pinned + rounds),
                                 c["name"], build, commit.commit, commit.time, commit.changes, *found,
                                 str(meta["machine"].get("date", ""))))
    return out


def count_context(data: Counts) -> str:
    setup = data.get("setup") or {}
    features = setup.get("cpu_features", "native (before setups were recorded)")
    context = f"{data['valgrind']}, {features} code, frames {data['window'][0]}-{data['window'][1]}"
    if setup.get("environment"):  # what the setup sets, which a newer meshbench may set otherwise
        context += ", setup " + hashlib.sha256(json.dumps(setup["environment"], sort_keys=True).encode()).hexdigest()[:8]
    if data.get("cache_sim"):
        context += f", cache simulation {json.dumps(setup.get('cache_geometry'), sort_keys=True)}"
    if features != "portable":  # a native count follows the host's CPU
        context += f", on {data['machine'].get('cpu')}"
    return context


def count_points(data: Counts, given: Commit | None = None) -> list[Point]:
    """A count's points, one per configuration, mode and figure counted."""
    context = count_context(data)
    builds = data.get("library_builds") or {}
    out = []
    for r in data["results"]:
        config = config_from_record(r.get("settings"))
        if config is None or r.get("fault"):
            continue
        commit = build_commit(config, r.get("binary", ""), data.get("provenance") or {}, builds, given)
        build = _build_words(config, r.get("binary", ""), r.get("binary_sha256", ""), builds)
        for m in r["modes"]:
            for figure in SERIES_FIGURES:
                found = figure.read(dict(m)) if figure.kind == COUNT else None
                if found:
                    out.append(Point(Series(COUNT, figure.name, series_config(config), m["mode"], context),
                                     r["config"], build, commit.commit, commit.time, commit.changes, *found,
                                     str(data["machine"].get("date", ""))))
    return out


def commit_label(p: Point) -> str:
    """A point's commit as changes and reports name it; a build that says no commit stands alone, by date."""
    return (p.commit + ("+changes" if p.changes else "")) if p.commit else f"(no commit, {p.date})"


def by_commit(points: list[Point]) -> list[tuple[str, list[Point]]]:
    """A series' points grouped by commit, the commits in order: by the commit's time, then by when it was
    first measured."""
    groups: dict[str, list[Point]] = {}
    for p in sorted(points, key=lambda p: p.date):
        groups.setdefault(commit_label(p), []).append(p)
    return sorted(groups.items(), key=lambda item: (item[1][0].commit_time or _epoch(item[1][0].date),
                                                   item[1][0].date))


def _epoch(date: str) -> int:
    try:
        return int(datetime.fromisoformat(date).timestamp())
    except ValueError:
        return 0


@dataclass(frozen=True)
class Found:
    """A change point of a series, with which way it went."""
    series: Series
    change: changes.Change
    worse: bool  # slower: more work, a lower rate, a larger flip share
    commits: tuple[str, ...]  # the series' commits in order; change.at indexes them


def series_commits(points: list[Point]) -> tuple[list[str], list[changes.Commit], bool]:
    """A series' commits in order, as change-point detection takes them, and whether the figure is exact."""
    groups = by_commit(points)
    exact = all(p.series.kind == COUNT for p in points)
    if exact:
        commits = [changes.Commit(label, tuple(p.value for p in group)) for label, group in groups]
    else:
        commits = [changes.Commit(label, tuple(math.log(p.value) for p in group),
                                  tuple(changes.log_sd(p.low, p.high) for p in group)) for label, group in groups]
    return [label for label, _ in groups], commits, exact


def find_changes(points: list[Point], count_threshold: float, run_threshold: float) -> list[Found]:
    """Every series' change points beyond its kind's threshold, series by series in name order."""
    by_series: dict[Series, list[Point]] = {}
    for p in points:
        if p.value > 0:
            by_series.setdefault(p.series, []).append(p)
    out = []
    for series in sorted(by_series, key=lambda s: s.key):
        labels, commits, exact = series_commits(by_series[series])
        found = (changes.count_steps(commits, count_threshold) if exact
                 else changes.timed_changes(commits, run_threshold))
        higher_is_better = BY_NAME[series.figure].higher_is_better if series.figure in BY_NAME else False
        out += [Found(series, c, (c.size < 0) == higher_is_better, tuple(labels)) for c in found]
    return out
