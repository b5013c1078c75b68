"""The one table of every command's options and their defaults, and how each
kind of value is read. --help, the manual page and the README say what this
table says; a test holds the manual page to it."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

from .figures import gate, recording, rounds
from .figures.configs import DEFAULT_PIN, DRIVERS, LOCKSTEP_PIN, OFF, ROUNDS, SERVER_KINDS, pin_text
from .figures.counting_setup import CPU_FEATURES
from .figures.counts import Window
from .figures.pacing import STUTTER_THRESHOLD
from .figures.verdicts import COUNT_THRESHOLD, DEFAULT_THRESHOLD
from .layout import LAYOUT, Layout
from .results.exports import HISTORY_EXPORTS, SESSION_EXPORTS


class BadValue(ValueError):
    """A value an option cannot take; the message says what it should be."""


def percent(text: str, zero_allowed: bool = False) -> float:
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise BadValue(f"{text!r} is not a percentage") from None
    if not (0 <= value if zero_allowed else 0 < value) or not value < 100:
        raise BadValue(f"{text!r} is not a percentage between 0 and 100")
    return value / 100


def allowance(text: str) -> float:
    """A percentage that may be 0: no allowance at all."""
    return percent(text, zero_allowed=True)


def duration(text: str) -> float:
    units = {"s": 1, "m": 60, "h": 3600}
    try:
        value = float(text[:-1]) * units[text[-1]] if text and text[-1] in units else float(text)
    except ValueError:
        raise BadValue(f"{text!r} is not a duration (such as 90, 90s, 20m, 1h)") from None
    if not math.isfinite(value) or value <= 0:
        raise BadValue(f"{text!r}: give a positive duration (such as 90, 90s, 20m, 1h)")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise BadValue(f"{text!r} is not a whole number") from None
    if value < 1:
        raise BadValue(f"{text!r}: give at least 1")
    return value


# Shorter runs end before the like-work window has a figure to give.
SHORTEST_RUN = recording.LIKE_WORK_FROM + recording.MIN_LIKE_WORK_FRAMES
# The figures a bisection follows: instructions a frame (counted) or like-work FPS (timed).
BISECT_FIGURES = ("instructions", "like_work_fps")
MAX_RUNS = 30  # counted runs of a session without a gate, at most
GATE_MAX_RUNS = gate.MAX_ROUNDS  # a gate's: its time budget ends it long before
# Lockstep rounds at once at most: five pairs of CPUs (--pin 1, two CPUs a pair) bring a gate's first
# look (10 rounds) in two rounds' time, and leave a third of a 15-CPU machine to other work.
LOCKSTEP_PAIRS = 5


def frames(text: str) -> int:
    value = positive(text)
    if value > recording.FULL_RUN_FRAMES:
        raise BadValue(f"{text!r}: a run has at most {recording.FULL_RUN_FRAMES} frames")
    if value < SHORTEST_RUN:
        raise BadValue(f"{text!r}: a run needs at least {SHORTEST_RUN} frames (like work starts at frame "
                       f"{recording.LIKE_WORK_FROM} and takes {recording.MIN_LIKE_WORK_FRAMES} frames at least)")
    return value


def window(text: str) -> Window:
    try:
        return Window.parse(text)
    except ValueError as error:
        raise BadValue(str(error).removeprefix(f"--window {text!r}: ")) from None


def listed(text: str) -> list[str]:
    """A comma-separated list's values, each once, in the order given."""
    return list(dict.fromkeys(v.strip() for v in text.split(",") if v.strip()))


def either(choices: tuple[str, ...]) -> str:
    return " or ".join(choices) if len(choices) < 3 else f"{', '.join(choices[:-1])} or {choices[-1]}"


def one_of(text: str, choices: tuple[str, ...]) -> str:
    if text not in choices:
        raise BadValue(f"choose {either(choices)}, not {text!r}")
    return text


def any_of(text: str, choices: tuple[str, ...]) -> str:
    """A list of choices, kept as the text given (a session's meta.json keeps its options as given)."""
    values = listed(text)
    if not values:
        raise BadValue(f"give at least one of {', '.join(choices)}")
    for v in values:
        if v not in choices:
            raise BadValue(f"unknown value {v!r} (choose from {', '.join(choices)})")
    return text


# The option texts read after parsing, where their messages name the option:
# --pin's CPUs.
def parse_pins(text: str) -> list[int | None]:
    """--pin's list: "off" or a number of CPUs for the program, for instance "1,4,off"."""
    values: list[int | None] = []
    for word in (w.strip() for w in text.split(",")):
        if word == "off":
            value = OFF
        else:
            try:
                value = int(word)
            except ValueError:
                raise ValueError(f"--pin: {word!r} is not off or a number of CPUs") from None
            if value < 1:
                raise ValueError(f"--pin: {word!r}: give at least 1 CPU, or off")
        if value in values:
            raise ValueError(f"--pin: {word!r} is given twice")
        values.append(value)
    if not values:
        raise ValueError("--pin: give off or a number of CPUs")
    return values


def counted_modes(text: str) -> tuple[int, ...]:
    """--modes: numbers 1 to 4, or the modes' names."""
    numbers = []
    for word in listed(text):
        if word in recording.MODE_NAMES:
            numbers.append(recording.MODE_NAMES.index(word) + 1)
        elif word.isdigit() and 1 <= int(word) <= len(recording.MODE_NAMES):
            numbers.append(int(word))
        else:
            raise BadValue(f"{word!r} is not a mode (1 to {len(recording.MODE_NAMES)}, or "
                           f"{', '.join(recording.MODE_NAMES)})")
    if not numbers:
        raise BadValue("give at least one mode")
    return tuple(numbers)


def recorder_values(text: str) -> list[bool]:
    """--recorder: on, off or both, as the table has checked it."""
    return [{"on": True, "off": False}[v] for v in listed(text)]


def points(text: str) -> float:
    """Percentage points (of frame time, say), kept in points."""
    return 100 * percent(text)


@dataclass(frozen=True)
class Kind:
    """How a kind of value is read, and the unit its numbers are in where a bare number would not say it."""
    read: Callable[[str], Any]
    unit: str = ""


KINDS: dict[str, Kind] = {
    "percent": Kind(percent, "percent"), "allowance": Kind(allowance, "percent"),
    "duration": Kind(duration, "seconds, or with a unit: 90s, 20m, 1h"), "count": Kind(positive),
    "frames": Kind(frames), "window": Kind(window), "modes": Kind(counted_modes),
    "points": Kind(points, "percentage points"),
}
# The kinds whose values are the option's choices: one of them, or a comma-separated list of them.
CHOICE, LIST = "choice", "list"


@dataclass(frozen=True)
class Option:
    flag: str  # --min-runs
    help: str  # what it does, without its default
    default: str | None = None  # the default as one would type it; None: none
    shown: str | None = None  # the default in words, where the value alone would not say it
    metavar: str | None = None  # None: the choices of a choice, or no value
    kind: str = "text"  # text, path, switch (no value), repeat (given again for each value), export (one of the
    # choices and a path), CHOICE, LIST, or a KINDS key
    choices: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        if (self.kind in (CHOICE, LIST, "export")) != bool(self.choices):
            raise ValueError(f"{self.flag}: a {self.kind} option {'takes no' if self.choices else 'needs'} "
                             "choices")
        if self.metavar is None and self.kind == CHOICE:
            object.__setattr__(self, "metavar", "|".join(self.choices))

    @property
    def unit(self) -> str:
        return KINDS[self.kind].unit if self.kind in KINDS else ""

    @property
    def words(self) -> str:
        """What it does, with the unit its value is read in where a bare number would not say it, and its
        choices."""
        unit = f" ({self.metavar} in {self.unit})" if self.unit else ""
        choices = {CHOICE: f"; one of {', '.join(self.choices)}",
                   LIST: f"; any of {', '.join(self.choices)}, comma-separated"}.get(self.kind, "")
        return self.help + unit + choices

    @property
    def dest(self) -> str:
        return self.flag.lstrip("-").replace("-", "_")

    @property
    def default_text(self) -> str | None:
        return self.default_text_in(LAYOUT)

    def default_text_in(self, layout: Layout) -> str | None:
        """The default in words; {program} and {results} are where the layout has them."""
        text = self.shown or self.default
        return None if text is None else text.format(program=layout.program, results=layout.results_shown)

    def value(self, text: str) -> Any:
        """The value the text means, or BadValue: every value of every option is checked here."""
        if self.kind in (CHOICE, "export"):
            return one_of(text, self.choices)
        if self.kind == LIST:
            return any_of(text, self.choices)
        return KINDS[self.kind].read(text) if self.kind in KINDS else text


HISTORY = Option("--history", "the history store: a SQLite file (or a folder to keep history.sqlite in), or a "
                 "PostgreSQL address (postgresql://... or libpq's host=... dbname=...)",
                 shown="$MESHBENCH_HISTORY, or the caller's $XDG_DATA_HOME/meshbench/history.sqlite "
                       "(~/.local/share/meshbench/history.sqlite)",
                 metavar="PATH|postgresql://...")


CLUSTER = [
    Option("--cluster", "count on the workers of this Dask scheduler, each configuration a task, instead of here; "
           "over TLS, this client showing its certificate (tcp:// only with --insecure-cluster)",
           shown="$MESHBENCH_CLUSTER, or here (--jobs at a time)", metavar="tls://HOST:PORT"),
    Option("--cluster-ca", "the certificate authority of the cluster's certificates (PEM)",
           shown="Dask's setting, $DASK_DISTRIBUTED__COMM__TLS__CA_FILE", metavar="FILE", kind="path"),
    Option("--cluster-cert", "this client's certificate (PEM), signed by that authority",
           shown="Dask's setting, $DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT", metavar="FILE", kind="path"),
    Option("--cluster-key", "the private key of --cluster-cert (PEM)",
           shown="Dask's setting, $DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY, or in the certificate's file",
           metavar="FILE", kind="path"),
    Option("--insecure-cluster", "take a tcp:// scheduler, unencrypted and unauthenticated: whoever reaches it "
           "runs any code as this user and as the workers' users, local users included", kind="switch"),
]


def _history_options() -> list[Option]:
    """run and count add what they measured to the history as they end."""
    return [HISTORY, Option("--no-history", "add nothing to the history", kind="switch")]


STUTTER_GATE = Option("--fail-if-stutters", "a gate on frame pacing: exit 1 when a configuration's stutter share "
                      "(time in frames over 2.5 × the run's mean) exceeds the other's by more than PTS points of "
                      "frame time in any mode (run: at the session's end, against the first value of its axis or "
                      "--baseline, paired by round; compare: the new session's against the old's); 4 when one cannot tell",
                      shown=f"no stutter gate; the verdicts' threshold is {STUTTER_THRESHOLD:g} points",
                      metavar="PTS", kind="points")
BASELINE = Option("--baseline", "the gates' baseline: the value of a setting that every configuration differing in "
                  "that setting is set against (for instance compat, to gate mine=PATH of --impl "
                  "classic,compat,mine=PATH against Debian's sdl12-compat; or a --program's name)",
                  shown="the first value of each setting", metavar="NAME")
STEP_SUMMARY = Option("--step-summary", "also write a short Markdown summary for a merge request's comment or a CI "
                      "job's summary: the verdict first, a line a configuration, the rest folded",
                      shown="appended to $GITHUB_STEP_SUMMARY when it is set, none otherwise", metavar="FILE",
                      kind="path")
CANNOT_TELL = Option("--cannot-tell", "the exit status when a verdict cannot tell: fail (status 4) or pass "
                     "(status 0)", "fail", kind=CHOICE, choices=("fail", "pass"))


def _config_options(pin: str | None, pin_shown: str | None = None) -> list[Option]:
    """What to run: the same settings for every command that runs the program."""
    return [
        Option("--impl", "SDL 1.2 implementations, an axis: classic, compat (Debian's), or a library build as "
               "NAME=PATH, PATH a folder holding libSDL-1.2.so.0 or the file (its kind and version are read from "
               "it, and every run checks that it loaded)", "classic,compat", metavar="LIST"),
        Option("--driver", "video drivers, an axis: x11 (a fresh X server, or DISPLAY), dummy, wayland "
               "(sdl12-compat on SDL2's Wayland backend, on a fresh weston)", "x11", metavar="LIST", kind=LIST,
               choices=DRIVERS),
        Option("--xserver", "the X servers of the x11 runs, an axis: " + "; ".join(
               k.help for k in SERVER_KINDS.values()), shown="DISPLAY, or a fresh Xvfb when there is none",
               metavar=",".join(SERVER_KINDS), kind=LIST, choices=tuple(SERVER_KINDS)),
        Option("--env", "an environment variable with the values to try, an axis; repeatable", shown="none",
               metavar="NAME=VALUE[,VALUE...]", kind="repeat"),
        Option("--program", "the programs to run, an axis: for instance the builds before and after a change",
               shown="{program}", metavar="PATH[,PATH...]"),
        Option("--name", "names for the programs of --program, in its order, as the reports call them",
               shown="the shortest end of each path that tells them apart", metavar="NAME[,NAME...]"),
        Option("--pin", "CPUs for the program, a list to compare (for instance 1,4,off); the X server gets a CPU "
               "of its own; no two sessions share a CPU", pin, shown=pin_shown, metavar="N[,N...|off]"),
        Option("--no-pin", "the same as --pin off", kind="switch"),
    ]


MODES = ", ".join(recording.MODE_NAMES)
ROUNDS_DEFAULT = ("lockstep for two builds of one program or of one SDL 1.2 implementation (two configurations that "
                  "differ in --program alone, or in --impl alone with libraries of one kind), otherwise "
                  if rounds.LOCKSTEP_BY_DEFAULT else "") + \
    "duet for two pinned configurations where the machine has the CPUs for both, sequential otherwise"
COMMANDS: dict[str, list[Option]] = {
    # run's --pin is None when not given: lockstep rounds then take their own.
    "run": _config_options(None, f"{pin_text(DEFAULT_PIN)}; for lockstep rounds {pin_text(LOCKSTEP_PIN)}, the two "
                           "programs on one CPU and both X servers on another") + _history_options() + [
        Option("--workload", "time a workload instead of the demo: a real program's measured frames "
               "(workloads/NAME.toml) on each --impl, each run on a fresh Xvfb, its busy rate the session's figure",
               shown="the demo", metavar="FILE", kind="path"),
        Option("--frames", f"end each run after N frames, {SHORTEST_RUN} at least (quick looks)",
               shown=f"a full run, {recording.FULL_RUN_FRAMES} frames", metavar="N", kind="frames"),
        Option("--precision", "stop when every 95 % interval is within PCT of its median", "3", metavar="PCT",
               kind="percent"),
        Option("--min-runs", "counted runs before the stop rule", "6", metavar="N", kind="count"),
        Option("--max-runs", "counted runs at most", shown=f"{MAX_RUNS}; with --fail-if-slower, the rounds the "
               "--time-budget holds", metavar="N", kind="count"),
        Option("--time-budget", "stop starting rounds after this", "1h", metavar="T", kind="duration"),
        Option("--timeout", "a run that lasts longer is killed", "20m", metavar="T", kind="duration"),
        Option("--no-warmup", "count every run (no warm-up run)", kind="switch"),
        Option("--recorder", "run with the frame recorder, without it, or both (to measure its cost)", "on",
               metavar="on,off", kind=LIST, choices=("on", "off")),
        Option("--fail-if-slower", "a gate: rounds go on until every configuration is decided slower or not slower "
               "than the first value of its axis (the first --program, --impl, ...; or --baseline) by PCT, or a limit "
               "ends the session; exit 1 when one is slower, 4 when one cannot tell", shown="no gate", metavar="PCT",
               kind="percent"),
        STUTTER_GATE,
        BASELINE,
        Option("--no-confirm", "take the gate's first slower verdict, without confirming it on fresh rounds",
               kind="switch"),
        Option("--rounds", "duet: the two configurations of a session run at once in each round, each on CPUs and "
               "an X server of its own, the CPU sets swapped every round (the machine's ups and downs then hit both "
               "alike); sequential: one after the other; lockstep: both at once on the same CPUs, taking turns frame "
               "by frame through the recorder, each frame timed from its turn's start, both X servers on one CPU, "
               "who goes first swapped every round (for two builds of one program or of one library; under a gate, "
               "refused for any other pair)", shown=ROUNDS_DEFAULT, kind=CHOICE, choices=ROUNDS),
        CANNOT_TELL,
        STEP_SUMMARY,
        Option("--out", "the result folder", shown="{results}/<date-time>", metavar="DIR",
               kind="path"),
        Option("--dry-run", "list the configurations, the runs at most and an estimate of the time, and run "
               "nothing", kind="switch"),
        Option("--no-wait", "refuse at once (status 2) when other sessions hold the CPUs this one needs, rather "
               "than wait for them", kind="switch"),
        Option("--wait-at-most", "give up (status 2) when other sessions still hold the CPUs this one needs after "
               "this long; the wait counts in --time-budget", shown="the --time-budget", metavar="T",
               kind="duration"),
        Option("--wait-outside-budget", "the wait for CPUs does not count in --time-budget", kind="switch"),
        Option("--lockstep-pairs", "lockstep rounds: run up to N rounds at once, each on CPUs of its own (the "
               "program's and the X server's), as many as are free when the session starts or later, leaving a third "
               "of the machine's CPUs to other work; the first is waited for, the others never", str(LOCKSTEP_PAIRS), metavar="N", kind="count"),
        Option("--warm-up-again", "with --resume: a warm-up run of each configuration before its rounds go on "
               "(the session warmed up when it started)", kind="switch"),
        Option("--resume", "continue the session in DIR; only --max-runs, --min-runs, --time-budget and "
               "--precision may change", metavar="DIR", kind="path"),
    ],
    "profile": _config_options("off") + [
        Option("--workload", "profile a workload instead of the demo: a real program's measured frames "
               "(workloads/NAME.toml) on each --impl, each run on a fresh Xvfb, the program and its X server sampled",
               shown="the demo", metavar="FILE", kind="path"),
        Option("--frames", f"frames per run, {SHORTEST_RUN} at least; frames {recording.LIKE_WORK_FROM} and on "
               "are sampled", "2500", metavar="N", kind="frames"),
        Option("--timeout", "a run that lasts longer is killed", "20m", metavar="T", kind="duration"),
        Option("--out", "the result folder", shown="{results}/profile-<date-time>", metavar="DIR",
               kind="path"),
    ],
    "count": _config_options("off") + _history_options() + [
        Option("--workload", "count a workload instead of the demo: a real program's measured frames "
               "(workloads/NAME.toml) on each --impl, with its X server, into a count folder as the demo's",
               shown="the demo", metavar="FILE", kind="path"),
        *CLUSTER,
        Option("--resume", "go on with an interrupted count in DIR, with the settings it was started with, which "
               "DIR keeps (one given must be the same; --jobs, --timeout and the cluster's may change): what it "
               "counted is kept, the rest is counted", metavar="DIR", kind="path"),
        Option("--window", "the frames counted in every mode, from the mode's first frame", "500-999",
               metavar="FIRST-LAST", kind="window"),
        Option("--modes", f"count these modes only (numbers 1 to 4, or names: {MODES}), and end each run after "
               "the last one's window", shown="every mode", metavar="LIST", kind="modes"),
        Option("--cache-sim", "add valgrind's cache simulation, with one cache geometry whatever the host's: L1 "
               "and last-level misses and estimated cycles (slower)", kind="switch"),
        Option("--cpu-features", "portable: generated code and libc's routines for a feature level every x86-64 "
               "machine of the last decade has, so that counts compare across machines (and sdl12-compat's count "
               "takes minutes, not hours); native: this machine's own code paths, as timed runs take them",
               "portable", kind=CHOICE, choices=CPU_FEATURES),
        Option("--jobs", "configurations counted at once; a count does not depend on what runs beside it",
               shown="all, up to half the CPUs", metavar="N", kind="count"),
        Option("--dry-run", "list the configurations and an estimate of the time, and count nothing",
               kind="switch"),
        Option("--timeout", "a counted run that lasts longer is killed", "3h", metavar="T", kind="duration"),
        Option("--fail-if-slower", "a gate: exit 1 when a configuration does more work a frame than the first value "
               "of its axis (or --baseline) by more than PCT, in any mode", shown="no gate", metavar="PCT",
               kind="percent"),
        BASELINE,
        Option("--out", "the result folder", shown="{results}/count-<date-time>", metavar="DIR",
               kind="path"),
    ],
    "survey": [
        Option("--workload", "a workload file (workloads/NAME.toml) to survey; repeatable",
               shown="every workload of the project's workloads/", metavar="FILE", kind="repeat"),
        Option("--impl", "SDL 1.2 implementations: classic, compat (Debian's), or a library build as NAME=PATH; "
               "each one's screens are set against the first one's", "classic,compat", metavar="LIST"),
        Option("--pin", "CPUs for the program's timed runs; the X server gets a CPU of its own", pin_text(DEFAULT_PIN),
               metavar="N|off"),
        Option("--no-pin", "the same as --pin off", kind="switch"),
        Option("--no-count", "leave out the counted runs under callgrind (instructions a frame)", kind="switch"),
        Option("--cpu-features", "the counted runs' setup, portable or native, as count's", "portable", kind=CHOICE,
               choices=CPU_FEATURES),
        Option("--timeout", "a timed run that has not reached its last measured frame after this long hung, and is "
               "killed (a counted run gets twenty times as long)", "5m", metavar="T", kind="duration"),
        Option("--out", "the survey's folder", shown="{results}/survey-<date-time>", metavar="DIR", kind="path"),
    ],
    "bisect": [
        Option("--good", "the revision whose instructions a frame are the reference (required)", metavar="REV"),
        Option("--bad", "the revision where they have moved", "HEAD", metavar="REV"),
        Option("--build", "the build command, run by sh in each commit's own git worktree ({jobs}: the CPUs "
               "to build with; every other brace is the shell's)",
               shown="this project's cmake build of meshdemo, or sdl12-compat's, by the tree",
               metavar="CMD"),
        Option("--artifact", "what the build makes, a path in the worktree: the program, or a library "
               "(libSDL-1.2.so.0, run under the program)", shown="build/meshdemo, or build/libSDL-1.2.so.0",
               metavar="PATH"),
        Option("--impl", "with this project's commits: the SDL 1.2 library they run on", "classic",
               kind=CHOICE, choices=("classic", "compat")),
        Option("--driver", "the video driver of the counted runs", "x11", kind=CHOICE, choices=("x11", "dummy")),
        Option("--window", "the frames counted in every mode, from the mode's first frame", "500-999",
               metavar="FIRST-LAST", kind="window"),
        Option("--modes", f"count these modes only (numbers 1 to 4, or names: {MODES})", shown="every mode",
               metavar="LIST", kind="modes"),
        Option("--cpu-features", "portable or native, as count's", "portable", kind=CHOICE, choices=CPU_FEATURES),
        Option("--workload", "a workload instead of the demo: a real program's measured frames "
               "(workloads/NAME.toml) on each commit's library build, counted as count --workload counts them, or "
               "timed (--figure like_work_fps) as run --workload times them, by its busy rate",
               shown="the demo", metavar="FILE", kind="path"),
        Option("--figure", "what to follow: instructions a frame (counted) or like_work_fps (timed: each commit a "
               "gate session against --good, slower or not by PCT)", "instructions",
               kind=CHOICE, choices=BISECT_FIGURES),
        Option("--threshold", "a step is a change of instructions a frame beyond PCT, in any mode; timed, the "
               "gate's --fail-if-slower PCT", shown=f"{100 * COUNT_THRESHOLD:g}; timed {100 * DEFAULT_THRESHOLD:g}",
               metavar="PCT", kind="percent"),
        Option("--time-budget", "timed: each commit's gate session's budget", "15m", metavar="T", kind="duration"),
        Option("--frames", "timed: each run ends after N frames", shown="full runs", metavar="N", kind="frames"),
        Option("--jobs", "commits counted at once (and the CPUs of each build)",
               shown="half the CPUs", metavar="N", kind="count"),
        Option("--timeout", "a counted run that lasts longer is killed", "3h", metavar="T", kind="duration"),
        *CLUSTER,
        Option("--check-head", "count the repository's HEAD against --good alone and exit 0 (within the "
               "threshold), 1 (beyond it) or 125 (it does not build or run): for git bisect run", kind="switch"),
        Option("--dry-run", "say the range (its commits on the first-parent line), the builds and counts or gate "
               "sessions the search needs at most, and an estimate of the time; build nothing", kind="switch"),
        Option("--out", "the bisection's folder: builds by tree, counts, bisect.json; the same command "
               "again goes on where it stopped", shown="{results}/bisect-<date-time>; with --check-head, "
               "the repository's .git/meshbench-bisect", metavar="DIR", kind="path"),
    ],
    "compare": [
        Option("--threshold", "the slowdown the verdicts are about: slower beyond it, not slower when it is "
               "excluded", shown=f"{100 * DEFAULT_THRESHOLD:g} for runs, {100 * COUNT_THRESHOLD:g} for counts",
               metavar="PCT", kind="percent"),
        Option("--drift", "how far this machine drifts between sessions: a change of timed runs counts only when "
               "its interval lies beyond it", "55", metavar="PCT", kind="allowance"),
        Option("--html", "also write the comparison as a self-contained HTML page", metavar="FILE", kind="path"),
        Option("--match", "set the new folder's program NEW against the old folder's OLD when each session named "
               "it otherwise (program=NAME); repeatable; sha256 matches programs whose binaries are the same "
               "bytes", shown="by name", metavar="OLD=NEW|sha256", kind="repeat"),
        Option("--across-machines", "give timed sessions a verdict though their hosts, kernels, CPU models, or "
               "SDL, X server or Mesa versions differ (without it: no verdict, status 4, naming what differs); "
               "counts keep their own setup check", kind="switch"),
        STUTTER_GATE,
        CANNOT_TELL,
        STEP_SUMMARY,
    ],
    "history": [
        HISTORY,
        Option("--commit", "history add: the commit of the folders' builds, where they do not say it themselves "
               "(a build from before the program kept its commit), with its time after @",
               shown="what each build says", metavar="HASH[@TIME]"),
        Option("--since", "regressions: exit 1 only for a regression that starts after this commit",
               shown="any regression", metavar="COMMIT"),
        Option("--threshold", "a change point is a change beyond PCT",
               shown=f"{100 * COUNT_THRESHOLD:g} for counts, {100 * DEFAULT_THRESHOLD:g} for timed figures",
               metavar="PCT", kind="percent"),
        Option("--series", "only the series whose name holds TEXT (kind|figure|configuration|mode|context)",
               shown="every series", metavar="TEXT"),
        Option("--json", "regressions: also write the change points as JSON (- for standard output)",
               metavar="FILE", kind="path"),
        Option("--format", "export: " + " or ".join(f"{name} ({e.words})" for name, e in HISTORY_EXPORTS.items()),
               kind=CHOICE, choices=tuple(HISTORY_EXPORTS)),
        Option("--out", "export: the file or folder; html: the page", shown="html: the store's own path with "
               ".html", metavar="PATH", kind="path"),
    ],
    "report": [
        Option("--out", "write the files and plots into DIR instead (a result folder this user cannot write is "
               "only printed)", shown="the result folder itself", metavar="DIR", kind="path"),
        Option("--export", "also write a timed session's frames for another tool: " + "; ".join(
               f"{name} {e.target}, {e.words}" for name, e in SESSION_EXPORTS.items()), shown="none",
               metavar=f"{'|'.join(SESSION_EXPORTS)} PATH", kind="export", choices=tuple(SESSION_EXPORTS)),
    ],
}


def option(command: str, dest: str) -> Option:
    return next(o for o in COMMANDS[command] if o.dest == dest)


def defaults(command: str) -> dict[str, Any]:
    """Every option of a command at its default value: None where it has none, False for a switch."""
    out: dict[str, Any] = {}
    for o in COMMANDS[command]:
        if o.kind == "switch":
            out[o.dest] = False
        elif o.kind == "repeat":
            out[o.dest] = []
        else:
            out[o.dest] = None if o.default is None else o.value(o.default)
    return out
