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
- MangoHud (its log CSV): one log per counted run, in a folder, as MangoHud
  writes a log per run: the machine's line, then fps, frametime (ms) and
  elapsed (ns since the run's first frame) for every frame; the load, clock
  and temperature columns, which nothing here measures, are left out.
"""
from __future__ import annotations

import csv
import io
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

from ..errors import BadResults
from ..figures import recording
from ..figures.pairing import counted
from ..figures.runs import RunResult, SessionRecord
from .files import atomic_write
from .folders import own_folder

PRESENTMON_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "TimeInSeconds", "msInPresentAPI",
                      "msBetweenPresents", "meshbench_config", "meshbench_round", "meshbench_mode")
PRESENTMON2_COLUMNS = ("Application", "ProcessID", "SwapChainAddress", "CPUStartTime", "FrameTime", "CPUBusy",
                       "CPUWait", "meshbench_config", "meshbench_round", "meshbench_mode")
MANGOHUD_MACHINE = ("os", "cpu", "gpu", "ram", "kernel", "driver", "cpuscheduler")
MANGOHUD_COLUMNS = ("fps", "frametime", "elapsed")


Runs = list[tuple[str, RunResult]]  # each counted run with a record, with its configuration's name


def _presentmon_file(to_text: Callable[[Runs], str]) -> Callable[[Runs, SessionRecord, Path], list[Path]]:
    """A PresentMon export's writer: one file, of runs whose flips were timed."""
    def write(runs: Runs, session: SessionRecord, path: Path) -> list[Path]:
        if not all(len(r.record.get("flip_call_ns") or []) == len(r.record["flip_ns"]) for _, r in runs):  # type: ignore[union-attr]
            raise BadResults(f"{session.folder}: its runs have no flip times (recorded before flips were timed); "
                             "a PresentMon export needs them")
        own_folder(path.parent, checked=False)
        return [atomic_write(path, to_text(runs))]
    return write


def export_mangohud(runs: Runs, session: SessionRecord, path: Path) -> list[Path]:
    own_folder(path)
    # Rounds zero-padded, so that the logs sort as they ran (round0002 before round0010).
    return [atomic_write(path / f"{name.replace('/', '_').replace(' ', '_')}_round{r.round:04d}.csv",
                         mangohud_csv(r, session.machine)) for name, r in runs]


@dataclass(frozen=True)
class Exporter:
    target: str  # what the path names: "FILE" or "FOLDER"
    words: str  # for --help
    write: Callable[[Runs, SessionRecord, Path], list[Path]]
    written: Callable[[list[Path], Path], str]  # what the command says it wrote


# Every export format: a new one is an entry here and its writer.
EXPORTERS: dict[str, Exporter] = {
    "presentmon": Exporter("FILE", "PresentMon's CSV, a process per run",
                           _presentmon_file(lambda runs: presentmon_csv(runs)),
                           lambda written, path: f"wrote {written[0]}"),
    "presentmon2": Exporter("FILE", "PresentMon 2's CSV of frame metrics (CPUBusy the drawing, CPUWait the flip)",
                            _presentmon_file(lambda runs: presentmon2_csv(runs)),
                            lambda written, path: f"wrote {written[0]}"),
    "mangohud": Exporter("FOLDER", "MangoHud's logs, a log per run", export_mangohud,
                         lambda written, path: f"wrote {len(written)} MangoHud logs, one per run, in {path}"),
}
FORMATS = tuple(EXPORTERS)


def export(session: SessionRecord, kind: str, path: Path) -> list[Path]:
    """Writes the session's frames as `kind` lays them out; the files written."""
    runs = [(c.name, r) for c in session.options.configs for r in counted(session.runs, c) if r.record]
    if not runs:
        raise BadResults(f"{session.folder}: no counted run with a frame record to export")
    return EXPORTERS[kind].write(runs, session, path)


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


def presentmon2_csv(runs: Runs) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(PRESENTMON2_COLUMNS)
    for head, flips, calls, k, own in _flip_rows(runs):
        frame, wait = flips[k] - flips[k - 1], calls[k]
        w.writerow((*head, f"{flips[k - 1] / 1e6:.6f}", f"{frame / 1e6:.6f}", f"{(frame - wait) / 1e6:.6f}",
                    f"{wait / 1e6:.6f}", *own))
    return out.getvalue()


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
