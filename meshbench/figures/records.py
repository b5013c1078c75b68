"""The typed records of every figure meshbench reports, in one place: a
session's summary, a count and a profile, each field as its JSON file holds
it (the result files write and read these records as they are)."""
from __future__ import annotations

from typing import Any, Literal, TypedDict

# ------------------------------------------------------------ a session's summary


class Interval(TypedDict, total=False):
    """A median over runs with its 95 % interval (low and high None below 6 runs)."""
    median: float
    low: float | None
    high: float | None
    runs: int
    min: float  # the runs' extremes, for rates
    max: float
    half_width_pct: float | None


class FrameTime(TypedDict):
    """Over every frame of a mode's runs; a tail figure None where too few frames lie beyond it."""
    median_ms: float
    p99_ms: float | None
    p99_9_ms: float | None
    max_ms: float
    low_1pct_fps: float | None  # percentile lows: the rate 99 % (99.9 %) of frames reach or beat
    low_0_1pct_fps: float | None
    worst_1pct_mean_ms: float | None  # mean lows: the mean of the slowest 1 % (0.1 %) of frames,
    worst_0_1pct_mean_ms: float | None  # and its rate
    low_1pct_mean_fps: float | None
    low_0_1pct_mean_fps: float | None
    p99_frames_beyond: int  # the frames each tail figure rests on
    p99_9_frames_beyond: int
    p99_step_ms: list[float] | None  # the neighbouring frames far apart near the percentile's rank
    p99_9_step_ms: list[float] | None
    worst_1pct_frames: int
    worst_0_1pct_frames: int


class Granted(TypedDict):
    """What SDL really gave for one mode."""
    driver: str
    asked: list[str]
    granted: list[str]
    hardware_surface: bool
    double_buffer: bool
    full_screen: bool
    bpp: int | None
    pitch: int | None


# FrameParts' keys (figures.frame_parts.PARTS).
PartName = Literal["drawing_ms", "flip_ms"]


class FrameParts(TypedDict):
    """Over the like-work window, a frame's mean time outside SDL_Flip (the drawing)
    and inside it, in ms: medians over runs with their intervals."""
    drawing_ms: Interval
    flip_ms: Interval


# The figures with an interval (figures.values.FIGURES), by their keys in ModeFigures.
FigureName = Literal["fps", "like_work_fps", "wall_ms", "cpu_ms", "process_cpu_ms", "server_cpu_ms", "peak_mib",
                     "server_peak_mib", "growth_bytes", "server_growth_bytes"]


class ModeFigures(TypedDict, total=False):
    fps: Interval | None  # the program's own rate, from its line
    like_work_fps: Interval | None
    frame_time: FrameTime | None
    granted: Granted | None
    parts: FrameParts | None  # None: runs without flip times, or too short for the window
    pacing: dict[str, Any] | None  # how evenly frames come (figures.pacing); None: too short for the window
    # What the mode's frames after its first cost besides wall time (figures.costs); absent or None in records
    # without the recorder's readings.
    wall_ms: Interval | None
    cpu_ms: Interval | None  # the drawing thread's CPU time a frame
    process_cpu_ms: Interval | None  # every thread's of the program
    server_cpu_ms: Interval | None
    peak_mib: Interval | None  # the most resident memory by the mode's end
    server_peak_mib: Interval | None
    growth_bytes: Interval | None  # resident memory's growth a frame across the mode
    server_growth_bytes: Interval | None
    growth: dict[str, "GrowthVerdict"]  # by growth figure


class GrowthVerdict(TypedDict):
    verdict: str  # grows, grows by less (than the floor), cannot tell
    words: str  # "grows by about 1024 bytes a frame"


class CostPair(TypedDict):
    """A cost figure of the later configuration against the earlier's, paired by round: a time's or memory's
    ratio read as a rate's (old over new: below 1 is slower, or more memory), growth's difference in bytes a
    frame."""
    numerator: str
    denominator: str
    axis: str
    mode: str
    figure: FigureName
    kind: str  # time, memory or growth (figures.values)
    change: Interval | None
    verdict: str  # slower, not slower, uses more memory, not more memory, grows, grows by less, cannot tell
    words: str


class CpuUse(TypedDict):
    program_cpus: list[int] | None
    server_cpu: int | None
    threads: int
    thread_cpus: list[int]
    crowded: bool  # more threads than the CPUs it was pinned to
    placements: list[dict[str, Any]]  # where its runs ran: program_cpus, server_cpu, runs


class ScreenMode(TypedDict, total=False):
    screen: str  # what the screen did, in words
    call_ms_median: float
    switch_frame_ms_median: float


class Screen(TypedDict):
    runs: int
    modes: dict[str, ScreenMode]  # by mode, and "exit (SDL_Quit)"
    server: str


class ConfigFigures(TypedDict):
    name: str
    config: dict[str, Any]  # the configuration's record
    runs: int
    fault: str | None
    modes: dict[str, ModeFigures]
    cpus: CpuUse | None
    binary_sha256: str  # of the program its runs ran
    screen: Screen | None


class Ratio(TypedDict):
    """The later configuration's rate over the earlier's, paired by round."""
    numerator: str
    denominator: str
    axis: str
    mode: str
    ratio: Interval
    verdict: str  # slower, not slower or cannot tell, about a slowdown of the summary's threshold
    difference: str  # faster, slower, alike (within the threshold either way) or cannot tell
    detectable_pct: float | None  # the smallest slowdown this session could have shown, % of the rate
    against_first: bool  # the earlier has the first value given for the setting


class PartRatio(TypedDict):
    """One part of a frame (the drawing or the flip), the later's time over the earlier's:
    two configurations paired by round, or (axis "mode") two modes of one configuration
    paired run by run. The verdicts are the rates' rule, on the part's speed (the
    reciprocal): slower when the part took longer by more than the threshold."""
    numerator: str
    denominator: str
    axis: str  # a setting, or "mode"
    mode: str
    against_mode: str  # the denominator's mode (the same as `mode` but for axis "mode")
    part: PartName
    time_ratio: Interval
    verdict: str
    difference: str  # faster, slower, alike or cannot tell, of the part's speed


class GatedPairRecord(TypedDict):
    numerator: str
    denominator: str
    mode: str
    verdict: str  # slower, not slower, cannot tell; deciding or confirming while rounds go on
    rounds: int
    ratio: Interval | None  # at the deciding look, at the looks' level
    decided_after: int | None  # rounds
    confirmed_after: int | None  # fresh rounds after the decision
    detectable_pct: float | None
    method: str  # how its interval was made: a t interval of the mean log ratio, or the median's
    log_sd: float | None  # the spread of its rounds' log ratios


class GateReach(TypedDict):
    """What the gate can still decide in the rounds its schedule has left (its hardest open pair)."""
    pair: str
    rounds: int
    last_look: int
    can_decide_pct: float
    can_decide_at_worst_pct: float  # at the spread's 95 % upper bound
    rounds_needed: int  # for the gate's threshold
    round_seconds: float | None
    seconds_left: float | None
    seconds_needed: float | None
    reachable: bool


class PlannedReach(TypedDict):
    """What a gate can decide in its budget, as a dry run estimates it before any round: no pair yet."""
    can_decide_pct: float
    can_decide_at_worst_pct: float
    seconds_left: float
    last_look: int
    rounds_needed: int
    seconds_needed: float


class GateRecord(TypedDict):
    """run --fail-if-slower's verdicts: every configuration against the reference value of its setting."""
    threshold_pct: float
    baseline: str | None  # --baseline's value; None: the first value of each setting
    looks: list[int]  # the rounds after which the gate looks
    look_confidence: float  # each look's interval level
    looks_from: str  # what set the last look
    round_seconds: float | None  # the pace the schedule was fixed at
    interval: str  # its level, named
    reach: GateReach | None  # from the first look on, while pairs are open
    confirm: bool
    verdict: str  # the session's
    pairs: list[GatedPairRecord]


class SwitchRatio(TypedDict):
    numerator: str
    denominator: str
    mode: str
    call_ms: Interval | None
    switch_frame_ms: Interval | None


class Missed(TypedDict):
    config: str
    involves: list[str]
    mode: str
    figure: str
    runs: int
    half_width_pct: float | None


class Summary(TypedDict, total=False):
    like_work_window: str
    precision_pct: float
    interval: str
    threshold_pct: float  # the slowdown the ratios' verdicts are about
    configs: list[ConfigFigures]
    ratios: list[Ratio]
    missed: list[Missed]
    switch_ratios: list[SwitchRatio]
    part_ratios: list[PartRatio]
    pacing_pairs: list[dict[str, Any]]  # the stutter share's paired differences and verdicts
    cost_pairs: list[CostPair]  # CPU time's and memory's verdicts between configurations
    gate: GateRecord  # only with --fail-if-slower


# ------------------------------------------------------------ a count


# CountFigures' keys (figures.counts.FIGURES).
CountFigureName = Literal["instructions", "estimated_cycles", "l1_misses", "ll_misses", "syscalls", "syscall_ms"]


class CountFigures(TypedDict, total=False):
    """Per frame; the last three need the cache simulation."""
    instructions: float
    estimated_cycles: float
    l1_misses: float
    ll_misses: float
    syscalls: float  # system calls a frame, and the milliseconds in them (callgrind's --collect-systime)
    syscall_ms: float


class CountFunction(CountFigures, total=False):
    function: str
    library: str


class CountMode(CountFigures, total=False):
    mode: str
    first_frame: int
    granted: Granted
    frames: int
    groups: dict[str, CountFigures]  # by library group
    top_functions: list[CountFunction]


class CountResult(TypedDict, total=False):
    config: str
    settings: dict[str, Any]  # the configuration's record
    fault: str | None
    binary: str
    binary_sha256: str
    server: str | None  # counted, not counted and why, or None without X11
    modes: list[CountMode]
    raw: str  # callgrind's own files, under the folder
    seconds: float
    worker: str  # with count --cluster: the worker that counted it


class Counts(TypedDict, total=False):
    format: str
    command: list[str]
    machine: dict[str, Any]
    provenance: dict[str, Any]
    valgrind: str
    setup: dict[str, Any]  # how the count was set up (counting_setup's record)
    window: list[int]
    window_text: str
    cache_sim: bool
    results: list[CountResult]
    gate: dict[str, Any]  # the gate's verdicts, with count --fail-if-slower
    modes: list[int]  # with count --modes: the modes counted
    library_builds: dict[str, dict[str, str | int]]  # the --impl NAME=PATH builds counted, by name
    arguments: dict[str, Any]  # the settings it was started with (for --resume)


# ------------------------------------------------------------ a profile


class GroupShare(TypedDict):
    samples: int
    share_pct: float
    us_per_frame: float | None


class ProfileFunction(TypedDict):
    samples: int
    share_pct: float
    function: str
    library: str


class Profile(TypedDict, total=False):
    config: str
    fault: str | None
    window: str
    granted: Granted | None
    kernel_sampled: bool
    samples: int
    frames: int
    groups: dict[str, GroupShare]
    top_functions: list[ProfileFunction]
    frame_ms: float
    ended: str  # a workload's: how its program ended after the quit, where it did not end cleanly


# ------------------------------------------------------------ a bisection


class BisectedCommit(TypedDict):
    sha: str
    subject: str


class BisectRecord(TypedDict):
    """bisect.json, less its format: the settings it resumes with alone, each commit's figure and the steps."""
    repo: str
    good: str
    bad: str
    figure: str  # instructions, or a timed figure
    settings: dict[str, Any]  # what the figures are made with (results/bisection_file.py's SETTINGS_FIELDS)
    commits: list[BisectedCommit]
    counts: dict[str, dict[str, Any]]  # commit -> its count's result, its gate session's, or why it was skipped
    steps: list[dict[str, Any]]
