"""A session's frames in the column layouts of frame-time tools people already
read (report --export), each column with the meaning that tool gives it:

- PresentMon (its version 1 CSV): one file, one row per flip of every counted
  run, as PresentMon's capture of every process is one file; each run is a
  process (ProcessID), each mode's screen surface a swap chain
  (SwapChainAddress). TimeInSeconds is when SDL_Flip was entered, from the
  run's start; msInPresentAPI the time inside SDL_Flip; msBetweenPresents the
  time from the previous flip's entry to this one's. Columns PresentMon has
  and a flip has no like (Runtime, SyncInterval, PresentFlags, Dropped, the
  display's columns) are left out; meshbench's own come last.
- PresentMon 2 (its CSV of frame metrics): the same rows, each a frame from
  the previous flip's return to this one's, in PresentMon 2's terms:
  CPUStartTime (ms from the run's start) when the frame's work began,
  CPUBusy the drawing (the program's work until it calls SDL_Flip), CPUWait
  the flip (inside SDL_Flip, where the present call is), FrameTime their
  sum. The GPU, display and latency columns (GPUTime, GPUBusy, GPUWait,
  DisplayLatency, DisplayedTime, AnimationError, ClickToPhotonLatency) and
  the present's own columns (PresentRuntime, SyncInterval, PresentFlags,
  AllowsTearing, PresentMode, FrameType) are left out: nothing here
  measures a GPU or a display, and an SDL 1.2 flip has no present mode.
- PresentMon 2's statistics: one file, a row per run and mode (a process's
  swap chain), over the same frames as the frame metrics: the average, the
  90th, 95th and 99th percentiles, the minimum and maximum of FrameTime,
  CPUBusy and CPUWait, and the frame rate's average and its 10 %, 5 % and
  1 % lows (1000 / the 90th, 95th and 99th percentile frame time), named
  as PresentMon 2 names a metric's statistics; percentiles linear between
  ranks. meshbench's columns after them say how many frames lie beyond
  each percentile; one with too few (figures.tails) is left empty, its low
  too, and one that sits on a step of the sorted frames is named in
  meshbench_steps.
- CapFrameX (by its import of PresentMon 1 captures): a folder, a capture
  file per run and mode, as a capture is one process's frames on one swap
  chain; PresentMon 1's whole column layout, since its import reads the
  columns a PresentMon capture has. The columns a flip has no like of hold
  what says "none": Runtime Other, SyncInterval, PresentFlags, AllowsTearing,
  WasBatched, DwmNotified and Dropped 0 (SDL 1.2 drops no frame),
  PresentMode Unknown, msUntilRenderComplete 0 (no GPU: a frame is whole
  when the flip begins); the screen counts as changed when SDL_Flip returns
  (msUntilDisplayed the flip's time, msBetweenDisplayChange the time between
  flips' returns): nothing here sees a display.
- MangoHud (its log CSV): one log per counted run, in a folder, as MangoHud
  writes a log per run: the machine's line, then fps, frametime (ms) and
  elapsed (ns since the run's first frame) for every frame; the load, clock
  and temperature columns, which nothing here measures, are left out.

A FILE's folder and a FOLDER are made when missing, the same for every
format; a file name holds its round zero-padded and its mode's number, so
that a folder's files sort as they ran.

Beside them in the one table of exports, the history's (history export
--format), written from its series' points by their own formats' modules:
Apache Otava's CSV (otava.py) and Bencher's reports, one per commit
(bencher.py, the one writer of Bencher's format).
"""
from __future__ import annotations

import csv
import io
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, TypeVar

from ..errors import BadResults
from ..figures import recording, tails
from ..figures.configs import file_name_part
from ..figures.history_series import Point
from ..figures.pairing import counted
from ..figures.runs import RunResult, SessionRecord
from . import bencher, otava
from .files import atomic_write
from .folders import own_folder

PRESENTMON_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "TimeInSeconds", "msInPresentAPI",
                      "msBetweenPresents", "meshbench_config", "meshbench_round", "meshbench_mode")
PRESENTMON2_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "CPUStartTime", "FrameTime", "CPUBusy",
                       "CPUWait", "meshbench_config", "meshbench_round", "meshbench_mode")
PRESENTMON_CAPTURE_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "Runtime", "SyncInterval",
                              "PresentFlags", "AllowsTearing", "PresentMode", "WasBatched", "DwmNotified", "Dropped",
                              "TimeInSeconds", "msInPresentAPI", "msBetweenPresents", "msUntilRenderComplete",
                              "msUntilDisplayed", "msBetweenDisplayChange")
STATS_METRICS = ("FrameTime", "CPUBusy", "CPUWait")
STATS_OF_TIMES = ("Average", "90%", "95%", "99%", "Min", "Max")
FPS_LOWS = (("10%", 90.0), ("5%", 95.0), ("1%", 99.0))  # a rate's low: the frame time at the percentile
STATS_PERCENTILES = (90.0, 95.0, 99.0)
PRESENTMON_STATS_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "Duration", "Frames",
                            *(f"{m} {s}" for m in STATS_METRICS for s in STATS_OF_TIMES),
                            "FPS Average", *(f"FPS {low}" for low, _ in FPS_LOWS),
                            "meshbench_config", "meshbench_round", "meshbench_mode",
                            *(f"meshbench_frames_beyond_{q:g}%" for q in STATS_PERCENTILES), "meshbench_steps")
MANGOHUD_MACHINE = ("os", "cpu", "gpu", "ram", "kernel", "driver", "cpuscheduler")
MANGOHUD_COLUMNS = ("fps", "frametime", "elapsed")


Runs = list[tuple[str, RunResult]]  # each counted run with a record, with its configuration's name


def _presentmon_file(to_text: Callable[[Runs], str]) -> Callable[[Runs, SessionRecord, Path], list[Path]]:
    """A PresentMon export's writer: one file, of runs whose flips were timed."""
    def write(runs: Runs, session: SessionRecord, path: Path) -> list[Path]:
        _has_flip_times(runs, session)
        own_folder(path.parent, checked=False)
        return [atomic_write(path, to_text(runs))]
    return write


def _has_flip_times(runs: Runs, session: SessionRecord) -> None:
    if not all(r.record is not None and len(r.record.get("flip_call_ns") or []) == len(r.record["flip_ns"])
               for _, r in runs):
        raise BadResults(f"{session.folder}: its runs have no flip times (recorded before flips were timed); "
                         "this export needs them")


# What a program's name may take of a CapFrameX capture's file name, beside its configuration's.
PROGRAM_NAME_BYTES = 50


def run_file_name(name: str, run: RunResult) -> str:
    # Rounds zero-padded, so that the files sort as they ran (round0002 before round0010). A name
    # read from a folder is made safe here too: folders made before names were checked may hold
    # any name, a newline or a path separator included.
    return f"{file_name_part(name)}_round{run.round:04d}"


def export_mangohud(runs: Runs, session: SessionRecord, path: Path) -> list[Path]:
    own_folder(path)
    return [atomic_write(path / f"{run_file_name(name, r)}.csv", mangohud_csv(r, session.machine)) for name, r in runs]


def export_capframex(runs: Runs, session: SessionRecord, path: Path) -> list[Path]:
    _has_flip_times(runs, session)
    own_folder(path)
    written = []
    for name, run in runs:
        for number, mode, text in capframex_captures(name, run):
            application = file_name_part(Path(run.binary).name or "meshdemo", PROGRAM_NAME_BYTES)
            written.append(atomic_write(path / f"CX_{application}_{run_file_name(name, run)}_mode{number}_"
                                               f"{file_name_part(mode)}.csv", text))
    return written


@dataclass(frozen=True)
class Export:
    target: str  # what the path names: "FILE" or "FOLDER"
    words: str  # for --help
    written: Callable[[list[Path], Path], str]  # what the command says it wrote


@dataclass(frozen=True)
class SessionExport(Export):
    """Written from a timed session's counted runs, with their frames (report --export)."""
    write: Callable[[Runs, SessionRecord, Path], list[Path]]


@dataclass(frozen=True)
class HistoryExport(Export):
    """Written from the history's points, its series over commits (history export --format)."""
    write: Callable[[list[Point], Path], list[Path]]


def _wrote(written: list[Path], path: Path) -> str:
    return f"wrote {written[0]}"


# Every export format, each of the kind it is written from: a new one is an entry here and its writer.
EXPORTS: dict[str, Export] = {
    "presentmon": SessionExport("FILE", "PresentMon's CSV, a process per run", _wrote,
                                _presentmon_file(lambda runs: presentmon_csv(runs))),
    "presentmon2": SessionExport("FILE", "PresentMon 2's CSV of frame metrics (CPUBusy the drawing, CPUWait the "
                                 "flip)", _wrote, _presentmon_file(lambda runs: presentmon2_csv(runs))),
    "presentmon-stats": SessionExport("FILE", "PresentMon 2's statistics, a row per run and mode", _wrote,
                                      _presentmon_file(lambda runs: presentmon_stats_csv(runs))),
    "capframex": SessionExport("FOLDER", "captures CapFrameX imports (PresentMon 1's layout), one per run and mode",
                               lambda written, path: f"wrote {len(written)} CapFrameX captures, one per run and "
                                                     f"mode, in {path}", export_capframex),
    "mangohud": SessionExport("FOLDER", "MangoHud's logs, a log per run",
                              lambda written, path: f"wrote {len(written)} MangoHud logs, one per run, in {path}",
                              export_mangohud),
    "otava": HistoryExport("FILE", "a CSV file in Apache Otava's layout", lambda written, path: f"wrote {path}",
                           otava.write_otava),
    "bencher": HistoryExport("FOLDER", "a folder of Bencher Metric Format reports, one per commit",
                             lambda written, path: f"wrote {path} ({len(written)} reports)", bencher.write_history),
}
E = TypeVar("E", bound=Export)


def exports_of(kind: type[E]) -> dict[str, E]:
    """The exports written from one kind of thing, by name."""
    return {name: e for name, e in EXPORTS.items() if isinstance(e, kind)}


SESSION_EXPORTS = exports_of(SessionExport)
HISTORY_EXPORTS = exports_of(HistoryExport)


def export(session: SessionRecord, kind: str, path: Path) -> list[Path]:
    """Writes the session's frames as `kind` lays them out; the files written."""
    runs = [(c.name, r) for c in session.options.configs for r in counted(session.runs, c) if r.record]
    if not runs:
        raise BadResults(f"{session.folder}: no counted run with a frame record to export")
    return SESSION_EXPORTS[kind].write(runs, session, path)


def _mode_of_flips(record: dict[str, Any]) -> list[tuple[str, str]]:
    """Each flip's mode and the address of the screen surface it was made on."""
    calls = [m for m in record.get("modes", []) if m.get("ok")]
    out = []
    for k in range(len(record["flip_ns"])):
        index = max((i for i, m in enumerate(calls) if m["frame"] <= k), default=0)
        out.append((recording.mode_name(index), calls[index].get("surface", "") if calls else ""))
    return out


def _flip_rows(runs: Runs) -> Iterator[tuple[Any, ...]]:
    """Every counted run's flips from its second on, as a PresentMon row begins them: the application, the
    process, the swap chain (the mode's surface); then the flips and flip calls (ns), the flip's index, and
    meshbench's own columns."""
    for name, run in runs:
        record = run.record or {}
        flips, calls = record["flip_ns"], record["flip_call_ns"]
        application = Path(run.binary).name or "meshdemo"
        pid = record.get("pid", run.round)
        modes = _mode_of_flips(record)
        for k in range(1, len(flips)):
            mode, surface = modes[k]
            yield (application, pid, surface), flips, calls, k, (name, run.round, mode)


def presentmon_csv(runs: Runs) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(PRESENTMON_COLUMNS)
    for head, flips, calls, k, own in _flip_rows(runs):
        entered, before = flips[k] - calls[k], flips[k - 1] - calls[k - 1]
        w.writerow((*head, f"{entered / 1e9:.9f}", f"{calls[k] / 1e6:.6f}", f"{(entered - before) / 1e6:.6f}", *own))
    return out.getvalue()


def _frame_metrics(flips: list[int], calls: list[int], k: int) -> tuple[float, float, float]:
    """Frame k's FrameTime, CPUBusy (the drawing) and CPUWait (the flip), in ms."""
    frame, wait = flips[k] - flips[k - 1], calls[k]
    return frame / 1e6, (frame - wait) / 1e6, wait / 1e6


def presentmon2_csv(runs: Runs) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(PRESENTMON2_COLUMNS)
    for head, flips, calls, k, own in _flip_rows(runs):
        w.writerow((*head, f"{flips[k - 1] / 1e6:.6f}", *(f"{v:.6f}" for v in _frame_metrics(flips, calls, k)), *own))
    return out.getvalue()


def presentmon_stats_csv(runs: Runs) -> str:
    """A row per run and mode: each metric's statistics over the frames presentmon2_csv gives it."""
    groups: dict[tuple[Any, ...], tuple[tuple[Any, ...], list[tuple[float, float, float]]]] = {}
    for head, flips, calls, k, own in _flip_rows(runs):
        groups.setdefault(own, (head, []))[1].append(_frame_metrics(flips, calls, k))
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(PRESENTMON_STATS_COLUMNS)
    for own, (head, frames) in groups.items():
        row: list[Any] = [*head, f"{sum(f[0] for f in frames) / 1e3:.6f}", len(frames)]
        steps = []
        for column, metric in enumerate(STATS_METRICS):
            values = [f[column] for f in frames]
            found = [tails.tail(values, q) for q in STATS_PERCENTILES]
            steps += [f"{metric} {t.q:g}%: {t.step[0]:.6f}-{t.step[1]:.6f}" for t in found if t.step]
            row += [f"{sum(values) / len(values):.6f}", *(_stat(t.value) for t in found), f"{min(values):.6f}",
                    f"{max(values):.6f}"]
        times = [f[0] for f in frames]
        lows = {q: tails.tail(times, q).value for _, q in FPS_LOWS}
        row += [f"{1000 * len(times) / sum(times):.3f}",
                *("" if (low := lows[q]) is None else f"{1000 / low:.3f}" for _, q in FPS_LOWS), *own,
                *(tails.frames_beyond(len(frames), q) for q in STATS_PERCENTILES), "; ".join(steps)]
        w.writerow(row)
    return out.getvalue()


def _stat(value: float | None) -> str:
    """A percentile's cell: empty when too few frames lie beyond it."""
    return "" if value is None else f"{value:.6f}"


def capframex_captures(name: str, run: RunResult) -> Iterator[tuple[int, str, str]]:
    """A run's captures, one per mode: its number (from 1), its name, and the file's text."""
    texts: dict[str, io.StringIO] = {}
    for head, flips, calls, k, own in _flip_rows([(name, run)]):
        mode = own[2]
        if mode not in texts:
            texts[mode] = io.StringIO()
            csv.writer(texts[mode], lineterminator="\n").writerow(PRESENTMON_CAPTURE_COLUMNS)
        entered, before = flips[k] - calls[k], flips[k - 1] - calls[k - 1]
        application, pid, surface = head
        csv.writer(texts[mode], lineterminator="\n").writerow((
            application, pid, surface, "Other", 0, 0, 0, "Unknown", 0, 0, 0, f"{entered / 1e9:.9f}",
            f"{calls[k] / 1e6:.6f}", f"{(entered - before) / 1e6:.6f}", "0.000000", f"{calls[k] / 1e6:.6f}",
            f"{(flips[k] - flips[k - 1]) / 1e6:.6f}"))
    for number, (mode, text) in enumerate(texts.items(), 1):
        yield number, mode, text.getvalue()


def mangohud_csv(run: RunResult, machine: dict[str, Any]) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    driver = next((m.get("driver", "") for m in (run.record or {}).get("modes", []) if m.get("ok")), "")
    w.writerow(MANGOHUD_MACHINE)
    w.writerow((machine.get("os", "Linux"), machine.get("cpu", ""), "none (software rendering)", "",
                machine.get("kernel", ""), f"SDL 1.2 {driver}".strip(), machine.get("governor", "")))
    w.writerow(MANGOHUD_COLUMNS)
    flips = (run.record or {})["flip_ns"]
    for k in range(1, len(flips)):
        ms = (flips[k] - flips[k - 1]) / 1e6
        w.writerow((f"{1000 / ms:.3f}", f"{ms:.6f}", flips[k] - flips[0]))
    return out.getvalue()
