"""Running a workload, a real program, the way a run of the demo runs: in a scratch folder of its own (its
HOME too), on a fresh X server, on the configuration's SDL 1.2 library, with the frame recorder preloaded and
told what ends the program's frames, when to push the quit, what input to send, which screens to keep and
whether to step its clock. Once the quit is pushed the program has the workload's term_after seconds to end
by itself, then SIGTERM, then at its deadline SIGKILL: an unclean end, whose frames still count, as do
those of a program that crashes once they are drawn (the recorder writes its record as it pushes the quit,
and again at exit).

The recorder pushes the quit after the last measured frame, whose screen is always kept: the screen's file
appearing is how meshbench sees the moment (the recorder writes its record only at exit)."""
from __future__ import annotations

import hashlib
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path
from typing import Any, Callable

from ..errors import RunFault
from ..figures import survey_verdicts
from ..figures.configs import XVFB, Config, Pinning
from ..figures.counts import Dump, mode_figures
from ..figures.profiles import parse_report, workload_profile_result
from ..figures.recording import granted_of
from ..figures.records import Granted, Profile
from ..results import callgrind
from ..results.files import atomic_write, make_folder
from ..results.json_records import load_record
from ..results.workload_files import Workload
from .launch import Program, check_loaded, ended, killed_unless_done, scaffold, start, why_it_cannot_run
from .perf import PerfSession
from .valgrind import callgrind_prefix
from .xservers import TITLES, kill_group, signal_group

# What a program printed that says why SDL failed it: lines naming SDL, or an error.
SDL_ERROR = re.compile(r"\bSDL\b|error|cannot|couldn't|could not|failed", re.IGNORECASE)
MOST_ERROR_LINES = 8
POLL_SECONDS = 0.05


@dataclass
class Screen:
    frame: int
    sha256: str | None  # of its pixels as RGB, with its size; None: none was kept
    picture: str = ""  # the PNG kept, relative to the survey's folder
    width: int = 0
    height: int = 0
    why: str = ""  # why there is none


@dataclass
class WorkloadRun:
    """What one run of a workload on one configuration gave."""
    workload: str
    config: str
    ran_frames: bool = False  # it drew every frame up to the last measured one
    clean: bool = False  # and then ended by itself with status 0
    fault: str | None = None
    exit_status: int | None = None
    signal: int | None = None
    ended_by: str = ""  # "itself", "SIGTERM" or "SIGKILL" (sent by meshbench)
    frames_seen: int = 0
    quit_pushed: bool | None = None
    sdl_errors: list[str] = field(default_factory=list)
    stderr_tail: str = ""
    screens: list[Screen] = field(default_factory=list)
    rate: dict[str, Any] | None = None
    record_keys: list[str] = field(default_factory=list)
    modes: list[Any] = field(default_factory=list)  # the record's video modes, as the recorder wrote them
    inputs: list[Any] = field(default_factory=list)  # the events sent, as the recorder wrote them
    seconds: float = 0.0
    record: dict[str, Any] | None = field(default=None, repr=False)  # the recorder's, for a timed session's figures

    @property
    def runs(self) -> str:
        return survey_verdicts.runs_verdict(self.ran_frames, self.clean)

    def hashes(self) -> dict[int, str | None]:
        return {s.frame: s.sha256 for s in self.screens}

    def to_json(self) -> dict[str, Any]:
        return {**{k: v for k, v in asdict(self).items() if k != "record"}, "runs": self.runs}


def workload_config(config: Config) -> Config:
    """A configuration as a workload runs it: x11 on a fresh Xvfb of its own, never DISPLAY's."""
    return replace(config, driver="x11", xserver=XVFB)


def screen_file(folder: Path, frame: int) -> Path:
    """Where the recorder saves the screen of a frame."""
    return folder / f"frame-{frame:06d}.bmp"


def interpreter(binary: Path) -> str:
    """The ELF program interpreter (the dynamic loader) a program names: a setgid program runs through it,
    as a preloaded library is refused to a setgid process."""
    with open(binary, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            raise RunFault(f"{binary} is not a 64-bit ELF program: setgid = true runs it through its loader")
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        for k in range(phnum):
            f.seek(phoff + k * phentsize)
            kind, = struct.unpack("<I", f.read(4))
            if kind == 3:  # PT_INTERP
                f.seek(phoff + k * phentsize + 8)
                offset, _, _, size = struct.unpack("<QQQQ", f.read(32))
                f.seek(offset)
                return f.read(size).rstrip(b"\0").decode()
    raise RunFault(f"{binary} names no loader: setgid = true needs a dynamically linked program")


def command_line(workload: Workload) -> list[str]:
    binary = Path(workload.command[0])
    if workload.setgid:
        return [interpreter(binary), *workload.command]
    return list(workload.command)


def recorder_settings(workload: Workload, screens: Path, frames: tuple[int, ...]) -> dict[str, str]:
    """The recorder's settings for a run of the workload (the frames to end after are set with the record)."""
    env = {"MESHDEMO_FRAME_END": workload.frame_end}
    if workload.clock_step_ms is not None:
        env["MESHDEMO_CLOCK_STEP_MS"] = str(workload.clock_step_ms)
    if workload.input:
        env["MESHDEMO_INPUT"] = workload.input_text
    if frames:
        env["MESHDEMO_SCREENS"] = ",".join(map(str, frames))
        env["MESHDEMO_SCREENS_DIR"] = str(screens)
    return env


def run_environment(env: dict[str, str], workload: Workload, scratch: Path) -> dict[str, str]:
    """The run's environment with the workload's own added: its HOME and XDG folders in the scratch folder
    (a program's settings and scores stay there), and a library it preloads in front of the recorder."""
    home = scratch / "home"
    home.mkdir(exist_ok=True)
    out = {**env, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache")}
    for name, value in workload.environment:
        if name == "LD_PRELOAD" and env.get("LD_PRELOAD"):
            out[name] = f"{value} {env['LD_PRELOAD']}"
        else:
            out[name] = value
    return out


def printed_errors(text: str) -> list[str]:
    lines = [line.strip() for line in text.splitlines() if line.strip() and SDL_ERROR.search(line)]
    return [line[:300] for line in dict.fromkeys(lines)][:MOST_ERROR_LINES]


def screens_said(record: dict[str, Any], frames: tuple[int, ...]) -> dict[int, str]:
    """Why the recorder kept no screen of a frame, as its record says (its own reason for the frame, or why
    it kept none at all), by frame."""
    error = record.get("screens_error")
    said = {f: error[:200] for f in frames} if isinstance(error, str) else {}
    kept = record.get("screens")
    for screen in kept if isinstance(kept, list) else []:
        if isinstance(screen, dict) and isinstance(screen.get("frame"), int) and isinstance(screen.get("why"), str):
            said[screen["frame"]] = screen["why"][:200]
    return said


def keep_screen(bmp: Path, frame: int, folder: Path, picture: Path, why: str = "") -> Screen:
    """A screen the recorder saved, as the hash of its pixels (RGB, whatever depth the screen had) and a PNG
    kept in the survey's folder; one the recorder did not save, or that cannot be read, says why."""
    from PIL import Image  # only for the screens: the other commands need no PIL
    if not bmp.is_file():
        return Screen(frame, None, why=why or "not saved (the program never ended this frame, or the save failed)")
    try:
        with Image.open(bmp) as image:
            rgb = image.convert("RGB")
    except (OSError, ValueError, SyntaxError) as error:
        return Screen(frame, None, why=f"unreadable ({error})")
    digest = hashlib.sha256(f"{rgb.width}x{rgb.height}:".encode() + rgb.tobytes()).hexdigest()
    make_folder(picture.parent)
    buffer = tempfile.SpooledTemporaryFile()
    rgb.save(buffer, format="PNG")
    buffer.seek(0)
    atomic_write(picture, buffer.read())
    return Screen(frame, digest, str(picture.relative_to(folder)), rgb.width, rgb.height)


def wait_for_end(process: subprocess.Popen[bytes], workload: Workload, quit_seen: Callable[[], bool], timeout: float,
                 result: WorkloadRun, stop: threading.Event | None, what: str) -> None:
    """Waits for the program: up to `timeout` for the quit (then it hung), then term_after seconds for it to
    end by itself, SIGTERM, and SIGKILL at the deadline (`result.ended_by` says which ended it)."""
    started = time.monotonic()
    quit_at: float | None = None
    termed = False
    while process.poll() is None:
        now = time.monotonic()
        if stop is not None and stop.is_set():
            raise KeyboardInterrupt
        if quit_at is None and quit_seen():
            quit_at = now
        if quit_at is None and now - started > timeout:
            raise RunFault(f"hung: {what} did not reach frame {workload.last_frame} within {timeout:g} s, killed")
        if quit_at is not None and not termed and now - quit_at > workload.stop.term_after:
            signal_group(process.pid, signal.SIGTERM)
            termed, result.ended_by = True, "SIGTERM"
        if quit_at is not None and now - quit_at > workload.stop.deadline:
            # Its measured frames are all drawn (the recorder wrote its record as it pushed the quit): a
            # program that hangs in its teardown ends uncleanly, its frames still counted.
            kill_group(process.pid)
            process.wait()
            result.ended_by = "SIGKILL"
            return
        time.sleep(POLL_SECONDS)
    result.ended_by = result.ended_by or "itself"


def outcome(process: subprocess.Popen[bytes], result: WorkloadRun, said: str) -> None:
    code = process.returncode
    result.exit_status, result.signal = (code, None) if code >= 0 else (None, -code)
    result.sdl_errors = printed_errors(said)
    result.clean = code == 0 and result.ended_by == "itself"


def record_of(path: Path, process: subprocess.Popen[bytes], said: str) -> dict[str, Any]:
    """The recorder's record; a program that failed before it wrote one is said as it ended."""
    try:
        return load_record(path)
    except RunFault:
        if process.returncode != 0:
            raise ended("the program", process.returncode, said) from None
        raise


def check_settings(record: dict[str, Any], workload: Workload) -> None:
    """The recorder took the workload's settings: it ended the frames on the workload's call (an older
    recorder counts SDL_Flip whatever it is told), and it could send the input."""
    if record.get("frame_end") != workload.frame_end:
        raise RunFault(f"the frame recorder ended the frames on {record.get('frame_end') or 'SDL_Flip'}, not "
                       f"{workload.frame_end} (a recorder from before workloads: build it again, bash "
                       "scripts/build.sh)")
    if record.get("input_error"):
        raise RunFault(f"the frame recorder refused the input: {record['input_error']}")
    sent = record.get("inputs")
    for event in sent if isinstance(sent, list) else []:
        if isinstance(event, dict) and event.get("ok") is not True:
            what = f"key {event.get('key')}" if "key" in event else f"click at {event.get('click')}"
            raise RunFault(f"the input at frame {event.get('frame')} ({what}) could not be sent: "
                           f"{event.get('why') or 'the recorder does not say why'}")


def check_frames(record: dict[str, Any], workload: Workload, result: WorkloadRun) -> None:
    result.frames_seen = int(record.get("flips", 0)) if isinstance(record.get("flips"), int) else 0
    result.quit_pushed = record.get("quit_pushed") if isinstance(record.get("quit_pushed"), bool) else None
    result.record_keys = sorted(record)
    result.modes = record["modes"] if isinstance(record.get("modes"), list) else []
    result.inputs = record["inputs"] if isinstance(record.get("inputs"), list) else []
    if result.frames_seen < workload.last_frame + 1:
        raise RunFault(f"drew {result.frames_seen} frames ({workload.frame_end} calls), not the "
                       f"{workload.last_frame + 1} the workload measures")
    result.ran_frames = True


def run_workload(workload: Workload, config: Config, program: Program, *, timeout: float, pinning: Pinning,
                 folder: Path, stop: threading.Event | None = None) -> WorkloadRun:
    """One timed run of the workload on the configuration: how it ran and ended, the screens kept (as PNGs
    under `folder`), and its rates."""
    config = workload_config(config)
    result = WorkloadRun(workload.name, config.name)
    started = time.monotonic()
    try:
        reason = why_it_cannot_run(config) or why_not_installed(workload)
        if reason:
            raise RunFault(reason)
        frames = tuple(sorted({*workload.screens, workload.last_frame}))
        _timed_run(workload, config, replace(program, binary=Path(workload.command[0])), timeout, pinning, folder,
                   frames, result, stop)
    except RunFault as fault:
        result.fault = str(fault)
    result.seconds = time.monotonic() - started
    return result


def why_not_installed(workload: Workload) -> str | None:
    if not Path(workload.command[0]).is_file():
        return (f"{workload.command[0]} is not installed (apt-get install {workload.package}, or bash "
                "scripts/install-deps.sh workloads)")
    return None


def _timed_run(workload: Workload, config: Config, program: Program, timeout: float, pinning: Pinning,
               folder: Path, frames: tuple[int, ...], result: WorkloadRun, stop: threading.Event | None) -> None:
    with scaffold(config, program, workload.last_frame + 1, "workload") as run:
        screens = run.scratch / "screens"
        screens.mkdir()
        env = run_environment({**run.env, **recorder_settings(workload, screens, frames)}, workload, run.scratch)
        run.start_server(config.driver, pinning.server_cpu, kind=XVFB)
        env["DISPLAY"] = run.env["DISPLAY"]
        with tempfile.TemporaryFile() as out:
            process = start(command_line(workload), env, run.scratch, stdout=out, stderr=subprocess.STDOUT,
                            cpus=pinning.program_cpus)
            with killed_unless_done(process):
                wait_for_end(process, workload, screen_file(screens, workload.last_frame).exists, timeout, result,
                             stop, "the program")
            out.seek(0)
            said = out.read().decode(errors="replace")
        result.stderr_tail = said[-2000:]
        outcome(process, result, said)
        record = record_of(run.record_path, process, said)
        check_loaded(config, record)
        check_settings(record, workload)
        check_frames(record, workload, result)
        result.record = record
        kept = folder / "screens" / workload.name / config.slug
        whys = screens_said(record, frames)
        result.screens = [keep_screen(screen_file(screens, f), f, folder, kept / f"frame-{f:06d}.png",
                                      whys.get(f, "")) for f in frames]
        rate = survey_verdicts.rate_of(record, workload.measured, set(frames))
        result.rate = None if rate is None else asdict(rate)


# ------------------------------------------------------------------ counting under callgrind

def count_window(record_modes: Any, workload: Workload) -> tuple[int, int, int]:
    """(mode, first, last): the measured frames as the recorder's count window names them, counted from the
    first frame of the video mode they are drawn in (a mode is the mode_calls-th SDL_SetVideoMode call)."""
    if not isinstance(record_modes, list):
        raise RunFault("the timed run's record has no video modes to count the frames in")
    opened = [(k + 1, m.get("frame")) for k, m in enumerate(record_modes) if isinstance(m, dict)]
    before = [(number, at) for number, at in opened if isinstance(at, int) and at <= workload.skip - 1]
    inside = [at for _, at in opened if isinstance(at, int) and workload.skip <= at <= workload.last_frame]
    if not before:
        raise RunFault(f"the program opened no video mode before frame {workload.skip}")
    if inside:
        raise RunFault(f"the program opens a video mode again at frame {inside[0]}, among the measured frames: "
                       "a count window holds one mode's frames")
    number, at = before[-1]
    return number, workload.skip - at, workload.last_frame - at


def count_workload(workload: Workload, config: Config, program: Program, record_modes: Any,
                   setup: dict[str, Any], folder: Path, timeout: float,
                   stop: threading.Event | None = None) -> dict[str, Any]:
    """Instructions a frame of the workload's measured frames under callgrind, the program's and its X
    server's, as a count of the demo gives them; the window is placed by a timed run's video modes."""
    config = workload_config(config)
    result: dict[str, Any] = {"config": config.name, "fault": None, "server": None}
    started = time.monotonic()
    try:
        reason = why_it_cannot_run(config) or why_not_installed(workload)
        if reason:
            raise RunFault(reason)
        mode, first, last = count_window(record_modes, workload)
        result["window"] = {"mode": mode, "first": first, "last": last}
        result.update(_counted_run(workload, config, replace(program, binary=Path(workload.command[0])), mode,
                                   first, last, setup, folder, timeout, stop))
    except (RunFault, callgrind.BadCallgrindFile) as fault:
        result["fault"] = str(fault)
    result["seconds"] = time.monotonic() - started
    return result


def _counted_run(workload: Workload, config: Config, program: Program, mode: int, first: int, last: int,
                 setup: dict[str, Any], folder: Path, timeout: float,
                 stop: threading.Event | None) -> dict[str, Any]:
    counting = {**setup["environment"], "MESHDEMO_COUNT_WINDOW": f"{first}-{last}", "MESHDEMO_COUNT_MODES": str(mode)}
    cache_sim = setup["cache_geometry"] is not None
    with scaffold(config, program, workload.last_frame + 1, "workload-count", counting) as run:
        scratch = run.scratch
        env = run_environment({**run.env, **recorder_settings(workload, scratch, ())}, workload, scratch)
        server = run.start_server(config.driver, None, callgrind_prefix(scratch / "xserver.%p.out", cache_sim, True),
                                  XVFB, setup["environment"])
        env["DISPLAY"] = run.env["DISPLAY"]
        env["MESHDEMO_COUNT_SERVER"] = str(server.counted_pid)
        result = WorkloadRun(workload.name, config.name)
        with tempfile.TemporaryFile() as out:
            process = start([*callgrind_prefix(scratch / "program.%p.out", cache_sim, False),
                             *command_line(workload)], env, scratch, stdout=out, stderr=subprocess.STDOUT)
            with killed_unless_done(process):
                # The window's dump is written as it closes, after the last measured frame: the quit's moment.
                wait_for_end(process, workload, lambda: bool(list(scratch.glob(f"program.{process.pid}.out.*"))),
                             timeout, result, stop, "the counted program")
            out.seek(0)
            said = out.read().decode(errors="replace")
        outcome(process, result, said)
        record = record_of(run.record_path, process, said)
        check_settings(record, workload)
        if record.get("count_server_failures"):
            raise RunFault("the X server's callgrind could not be switched through vgdb")
        run.stop_server()
        program_dump = _window_dump(scratch, "program", process.pid, mode)
        server_dump = _window_dump(scratch, "xserver", server.counted_pid, mode)
        figures = mode_figures(program_dump, server_dump, last - first + 1, Path(workload.command[0]).name)
        raw = folder / "raw" / workload.name / config.slug
        make_folder(raw)
        for path in sorted(scratch.glob("*.out*")):
            atomic_write(raw / path.name, path.read_bytes())
        return {"server": f"counted ({TITLES[XVFB]}, started by meshbench)", "ended_by": result.ended_by,
                "exit_status": result.exit_status, "signal": result.signal, "raw": str(raw.relative_to(folder)),
                **figures}


def _window_dump(scratch: Path, stem: str, pid: int, mode: int) -> Dump:
    """The whole window's dump of a process (a window cut short is none)."""
    dump = callgrind.windows(sorted(scratch.glob(f"{stem}.{pid}.out.*"))).get(mode)
    if dump is not None:
        return dump
    raise RunFault(f"no count of the measured frames from the {'program' if stem == 'program' else 'X server'} "
                   "(was the recorder preloaded, and did it end the frames with the workload's call?)")


# ------------------------------------------------------------------ profiling under perf

def profile_workload(workload: Workload, config: Config, program: Program, timeout: float) -> Profile:
    """Where the workload's measured frames spend their time, under perf: the program's and its X server's
    samples over frames skip to last - 1 (the last one's time holds the save of its screen), as a profile of
    the demo gives them."""
    config = workload_config(config)
    try:
        reason = why_it_cannot_run(config) or why_not_installed(workload)
        if reason:
            raise RunFault(reason)
        return _profiled_run(workload, config, replace(program, binary=Path(workload.command[0])), timeout)
    except RunFault as fault:
        return {"config": config.name, "fault": str(fault)}


def _profiled_run(workload: Workload, config: Config, program: Program, timeout: float) -> Profile:
    last = workload.last_frame
    with scaffold(config, program, last + 1, "workload-profile") as run:
        screens = run.scratch / "screens"
        screens.mkdir()
        env = run_environment({**run.env, **recorder_settings(workload, screens, (last,))}, workload, run.scratch)
        server_perf = PerfSession(run.scratch, "xserver")
        run.start_server(config.driver, None, server_perf.prefix(), XVFB)
        perf = PerfSession(run.scratch, "program")
        env.update(DISPLAY=run.env["DISPLAY"], MESHDEMO_PROFILE_FROM=str(workload.skip),
                   MESHDEMO_PROFILE_UNTIL=str(last), MESHDEMO_PROFILE_CONTROL=f"{perf.control},{server_perf.control}")
        result = WorkloadRun(workload.name, config.name)
        with tempfile.TemporaryFile() as out:
            process = start([*perf.prefix(), *command_line(workload)], env, run.scratch, stdout=out,
                            stderr=subprocess.STDOUT)
            with killed_unless_done(process):
                wait_for_end(process, workload, screen_file(screens, last).exists, timeout, result, None,
                             "the profiled program")
            out.seek(0)
            said = out.read().decode(errors="replace")
        outcome(process, result, said)
        record = record_of(run.record_path, process, said)
        check_loaded(config, record)
        check_settings(record, workload)
        check_frames(record, workload, result)
        if record.get("profile_until") != last:
            raise RunFault("the frame recorder closes a profile only at exit, its teardown sampled too (a recorder "
                           "from before workloads' profiles: build it again, bash scripts/build.sh)")
        run.stop_server()
        profile = workload_profile_result(config.name, record, parse_report(perf.report()),
                                          parse_report(server_perf.report()), workload.skip, last,
                                          granted_before(record, workload.skip))
    if not result.clean:
        profile["ended"] = survey_verdicts.end_words(result.exit_status, result.signal, result.ended_by)
    return profile


def granted_before(record: dict[str, Any], frame: int) -> Granted | None:
    """What SDL granted for the video mode frame `frame` is drawn in: the last one opened before it."""
    opened = [m for m in record.get("modes", []) if isinstance(m, dict) and m.get("ok")
              and isinstance(m.get("frame"), int) and m["frame"] <= frame - 1]
    return granted_of(opened[-1]) if opened else None
