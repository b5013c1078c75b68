"""Work that does not drift: one run per configuration under valgrind's
callgrind, the executed instructions (and, with the cache simulation, an
estimate of cycles) per frame of a window of like work in every mode, for the
program and the X server it draws through.

callgrind starts with instrumentation off; the frame recorder switches it on
after the window's first flip of each mode and off after its last, dumps the
counts of that mode, and does the same to the X server's callgrind through
vgdb while the program waits, so both count the same frames. The run ends
after the last mode's window.

Counts are not times: valgrind counts a `rep stos` or `rep movs` once per
element (libc's memset, the screen's clear, counts one instruction per byte),
it runs threads one at a time, and code generated at run time (Mesa's) has no
symbols. Two counts of one build agree to far better than any timing here,
which is what they are for: comparing builds across sessions and machines.
"""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from . import callgrind, intervals, recording, reporting
from .configs import Config, why_it_cannot_run
from .libraries import COLOURS, GROUP_ORDER, PROGRAM, X_SERVER, group_of, in_order
from .running import Program, environment, needs_own_server
from .xservers import XServer, kill_group
from .resultfiles import BadResults, check_fields
from .session import file_sha256, provenance_words

FORMAT = "meshbench-count 1"
DEFAULT_WINDOW = "500-999"
DEFAULT_THRESHOLD = 0.005
DEFAULT_TIMEOUT = 3 * 3600.0  # sdl12-compat on X11 takes well over an hour here
# Two counts of one configuration that differ by more than this are not steady.
STEADY_WITHIN = 0.001
CACHE_EVENTS = ("Ir", "Dr", "Dw", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw")
# Figures per frame, in the order tables give them; the last three need --cache-sim.
FIGURES = ("instructions", "estimated_cycles", "l1_misses", "ll_misses")
VERDICT_FIGURES = ("instructions", "estimated_cycles")
FIGURE_WORDS = {"instructions": "instructions", "estimated_cycles": "estimated cycles",
                "l1_misses": "L1 misses", "ll_misses": "last-level misses"}
NOT_TIMES = ("valgrind counts a `rep stos` or `rep movs` once per element, so libc's memset (the clear) "
             "counts one instruction per byte; it runs threads one at a time; code generated at run time "
             "(Mesa's) has no symbols and is counted with Mesa.")
# Measured: two counts of one build, figure by figure (see the README).
UNSTEADY = ("Last-level misses are shown but left out of verdicts: two counts of sdl12-compat on X11 differed by "
            "13 % in them (379 and 430 a frame: Mesa's threads, which valgrind runs one at a time in an order "
            "that varies, touch the last-level cache differently), 0.003 % of the estimated cycles; every other "
            "figure agreed within 0.01 %.")
_DUMP_NAME = re.compile(r"mode (\d+) frames (\d+)-(\d+)( \(cut short\))?$")


class CountUnavailable(Exception):
    """valgrind cannot count here; the message says what to install."""


@dataclass(frozen=True)
class Window:
    """Frames first to last of every mode, counted from the mode's first frame."""
    first: int
    last: int

    @property
    def frames(self) -> int:
        return self.last - self.first + 1

    @property
    def text(self) -> str:
        return f"frames {self.first}-{self.last} of each mode"

    def run_frames(self) -> int:
        """The frames a counted run needs: up to the last mode's window."""
        return (len(recording.MODE_NAMES) - 1) * recording.MODE_LENGTH + self.last + 1

    @staticmethod
    def parse(text: str) -> "Window":
        m = re.fullmatch(r"(\d+)-(\d+)", text.strip())
        if not m:
            raise ValueError(f"--window {text!r}: give FIRST-LAST, such as {DEFAULT_WINDOW}")
        first, last = int(m.group(1)), int(m.group(2))
        # Frame 0 of a mode holds its switch; the mode's last frame its rate line.
        if not 1 <= first <= last <= recording.LIKE_WORK_TO - 1:
            raise ValueError(f"--window {text!r}: the frames must lie within a mode, from 1 to "
                             f"{recording.LIKE_WORK_TO - 1}, the first not after the last")
        return Window(first, last)


def valgrind_version() -> str:
    if not shutil.which("valgrind"):
        raise CountUnavailable("valgrind is not installed: install the Debian package valgrind "
                               "(bash scripts/install-deps.sh bench)")
    done = subprocess.run(["valgrind", "--version"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done.stdout.strip() or "unknown"


def callgrind_prefix(out_pattern: Path, cache_sim: bool, controlled_by_vgdb: bool) -> tuple[str, ...]:
    return ("valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out_pattern}",
            f"--cache-sim={'yes' if cache_sim else 'no'}", f"--vgdb={'yes' if controlled_by_vgdb else 'no'}", "-q")


def figures_of(costs: list[int], events: list[str], frames: int) -> dict[str, float]:
    """Per frame: instructions, and from the cache simulation the misses and the
    estimate of cycles (L1 hits + 5 x last-level hits + 35 x memory accesses)."""
    e = dict(zip(events, costs))
    out = {"instructions": e.get("Ir", 0) / frames}
    if all(k in e for k in CACHE_EVENTS):
        accesses = e["Ir"] + e["Dr"] + e["Dw"]
        l1_misses = e["I1mr"] + e["D1mr"] + e["D1mw"]
        ll_misses = e["ILmr"] + e["DLmr"] + e["DLmw"]
        cycles = (accesses - l1_misses) + 5 * (l1_misses - ll_misses) + 35 * ll_misses
        out.update(estimated_cycles=cycles / frames, l1_misses=l1_misses / frames, ll_misses=ll_misses / frames)
    return out


def function_name(function: str, obj: str) -> str:
    if re.fullmatch(r"0x[0-9a-f]+", function) or function == "???":
        return f"(code without a symbol in {Path(obj).name})"
    return function


def mode_figures(program: callgrind.Dump, server: callgrind.Dump | None, frames: int,
                 program_name: str) -> dict[str, Any]:
    """One mode's figures per frame, in total and by library group, and its ten costliest functions."""
    events = program.events
    groups: dict[str, list[int]] = {}
    functions: dict[tuple[str, str], list[int]] = {}

    def add(group: str, library: str, function: str, costs: list[int]) -> None:
        total = groups.setdefault(group, [0] * len(events))
        one = functions.setdefault((function, library), [0] * len(events))
        for k, v in enumerate(costs):
            total[k] += v
            one[k] += v
    for (obj, fn), costs in program.costs.items():
        group = group_of(obj, program_name)
        add(group, Path(obj).name if group != PROGRAM else PROGRAM, function_name(fn, obj), costs)
    if server is not None:
        if server.events != events:
            raise recording.RunFault("the program and the X server were counted with other events")
        for (obj, fn), costs in server.costs.items():
            add(X_SERVER, f"{X_SERVER} ({Path(obj).name})", function_name(fn, obj), costs)
    total = [sum(g[k] for g in groups.values()) for k in range(len(events))]
    top = sorted(functions.items(), key=lambda kv: -kv[1][0])[:10]
    return {"frames": frames, **figures_of(total, events, frames),
            "groups": {g: figures_of(groups[g], events, frames) for g in in_order(groups)},
            "top_functions": [{"function": f, "library": lib, **figures_of(c, events, frames)}
                              for (f, lib), c in top]}


def _dumps(scratch: Path, stem: str, pid: int) -> dict[int, callgrind.Dump]:
    """A process's dumps of its windows, by mode number (1 on)."""
    out = {}
    for path in sorted(scratch.glob(f"{stem}.{pid}.out.*")):
        dump = callgrind.read(path)
        m = _DUMP_NAME.search(dump.trigger)
        if m and not m.group(4):
            out[int(m.group(1))] = dump
    return out


def modes_done(scratch: Path, stem: str) -> int:
    return len(list(scratch.glob(f"{stem}.*.out.*")))


def _progress_text(name: str, started: float, done: int, modes: int) -> str:
    elapsed = time.monotonic() - started
    text = f"{name} {done}/{modes} modes"
    if done:
        left = elapsed / done * (modes - done)
        text += f", about {reporting.seconds_text(left)} left"
    return text


class Stopped(KeyboardInterrupt):
    """The session was interrupted while this configuration was counted."""


def count_config(config: Config, program: Program, window: Window, cache_sim: bool, folder: Path, timeout: float,
                 show: Callable[[str], None] = lambda text: None,
                 stop: threading.Event | None = None) -> dict[str, Any]:
    """One counted run of a configuration: its figures, or the fault that stopped it.
    `show` gets its progress; `stop`, once set, ends the run, its X server and valgrind."""
    binary = program.of(config).binary
    result: dict[str, Any] = {"config": config.name, "settings": config.to_json(), "fault": None,
                              "binary": str(binary), "binary_sha256": "", "server": None, "modes": []}
    reason = why_it_cannot_run(config)
    if reason:
        return {**result, "fault": reason}
    result["binary_sha256"] = file_sha256(binary)
    started = time.monotonic()
    modes = len(recording.MODE_NAMES)
    with tempfile.TemporaryDirectory(prefix="meshbench-count-") as scratch_name:
        scratch = Path(scratch_name)
        shutil.copyfile(program.picture, scratch / "test.png")
        record_path = scratch / "record.json"
        env = environment(config, program, record_path, window.run_frames())
        env["MESHDEMO_COUNT_WINDOW"] = f"{window.first}-{window.last}"
        server: XServer | None = None
        try:
            if config.driver == "x11":
                if needs_own_server(program):
                    server = XServer(None, callgrind_prefix(scratch / "xserver.%p.out", cache_sim, True))
                    env["DISPLAY"] = server.display
                    env["MESHDEMO_COUNT_SERVER"] = str(server.process.pid)
                    result["server"] = "counted (Xvfb, started by meshbench)"
                else:
                    result["server"] = f"not counted: the X server on DISPLAY={env.get('DISPLAY')} was not " \
                                       "started by meshbench"
            process = subprocess.Popen(
                [*callgrind_prefix(scratch / "program.%p.out", cache_sim, False), str(binary)], env=env,
                cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
            try:
                output, errors = _wait(process, timeout, lambda: show(_progress_text(
                    config.name, started, modes_done(scratch, "program"), modes)), stop)
            except BaseException:  # past --timeout, or interrupted: valgrind and the program go with us
                kill_group(process.pid)
                process.communicate()
                raise
            if process.returncode != 0:
                # valgrind's own notes ("--PID-- warning: ...") say nothing of why the run ended.
                said = [line for line in errors.strip().splitlines() if not re.match(r"--\d+-- ", line)]
                last = (said or output.strip().splitlines() or [""])[-1]
                how = f"exit status {process.returncode}" if process.returncode > 0 else \
                    f"signal {-process.returncode}"
                raise recording.RunFault(f"the counted run ended with {how}: {last}")
            recording.check_program_output(recording.parse_program_output(output), window.run_frames())
            record = recording.load_record(record_path)
            recording.check_record(record, window.run_frames())
            if record.get("count_server_failures"):
                raise recording.RunFault("the X server's callgrind could not be switched through vgdb")
            if server is not None:
                server.stop()
                server = None
            program_dumps = _dumps(scratch, "program", process.pid)
            server_dumps = _dumps(scratch, "xserver", int(env["MESHDEMO_COUNT_SERVER"])) \
                if "MESHDEMO_COUNT_SERVER" in env else {}
            calls = [m for m in record.get("modes", []) if m.get("ok")]
            for number, call in enumerate(calls, 1):
                if number not in program_dumps or ("MESHDEMO_COUNT_SERVER" in env and number not in server_dumps):
                    raise recording.RunFault(f"no count of mode {number}'s window (was the recorder preloaded?)")
                figures = mode_figures(program_dumps[number], server_dumps.get(number), window.frames, binary.name)
                name = recording.mode_name(number - 1)
                result["modes"].append({"mode": name, "first_frame": call["frame"],
                                        "granted": recording.granted_of(call), **figures})
            raw = folder / "raw" / config.slug
            raw.mkdir(parents=True, exist_ok=True)
            for path in sorted(scratch.glob("*.out*")):
                shutil.copyfile(path, raw / path.name)
            result["raw"] = str(raw.relative_to(folder))
        except subprocess.TimeoutExpired:
            result["fault"] = f"ran past --timeout {timeout:g} s under valgrind, killed"
        except (recording.RunFault, callgrind.BadCallgrindFile) as fault:
            result["fault"] = str(fault)
        finally:
            if server is not None:
                server.stop()
    result["seconds"] = time.monotonic() - started
    return result


def _wait(process: subprocess.Popen, timeout: float, progress: Callable[[], None],
          stop: threading.Event | None) -> tuple[str, str]:
    """The program's output and errors, once it ends; the progress line meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        progress()
        if stop is not None and stop.is_set():
            raise Stopped()
        try:
            out, err = process.communicate(timeout=min(1.0, max(0.1, deadline - time.monotonic())))
            return out.decode(errors="replace"), err.decode(errors="replace")
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                raise


def count_all(configs: list[Config], program: Program, window: Window, cache_sim: bool, folder: Path,
              timeout: float, jobs: int, show: Callable[[str], None], note: Callable[[str], None],
              done: Callable[[list[dict[str, Any]]], None], every: float = 1.0) -> list[dict[str, Any]]:
    """Every configuration counted, `jobs` at a time (a count does not depend on
    what runs beside it), in the order given; `done` gets the results so far
    after each one; the progress line is shown every `every` seconds. An
    interruption ends every run and raises KeyboardInterrupt once they are
    ended."""
    from concurrent.futures import ThreadPoolExecutor
    stop = threading.Event()
    lines: dict[str, str] = {}
    finished: dict[int, dict[str, Any]] = {}
    lock = threading.Lock()
    started = time.monotonic()

    def one(k: int, config: Config) -> None:
        if stop.is_set():
            return
        result = count_config(config, program, window, cache_sim, folder, timeout,
                              lambda text: lines.__setitem__(config.name, text), stop)
        with lock:
            lines.pop(config.name, None)
            finished[k] = result
            note(f"{config.name}: " + (f"could not count: {result['fault']}" if result["fault"] else
                                       f"counted in {reporting.seconds_text(result['seconds'])}"))
            done([finished[i] for i in sorted(finished)])

    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(one, k, c) for k, c in enumerate(configs)]
        try:
            shown = -every
            while not all(f.done() for f in futures):
                if time.monotonic() - shown >= every:
                    shown = time.monotonic()
                    with lock:
                        running = "; ".join(lines.values())
                    show(f"count: {len(finished)}/{len(configs)} done, "
                         f"{reporting.seconds_text(time.monotonic() - started)}" + (f"; {running}" if running else "")
                         + " (times left are estimates from the modes counted so far)")
                time.sleep(0.2)
        except BaseException:
            stop.set()
            for f in futures:
                f.cancel()
            for f in futures:
                try:
                    f.result()
                except (Stopped, Exception):
                    pass
            raise
        for f in futures:
            f.result()
    return [finished[i] for i in sorted(finished)]


# ------------------------------------------------------------------ the folder


def write(folder: Path, meta: dict[str, Any], results: list[dict[str, Any]]) -> list[Path]:
    """Everything counted so far: count.json, count.csv, count.md and the chart."""
    data = {"format": FORMAT, **meta, "results": results}
    reporting.atomic_write(folder / "meta.json", json.dumps({"format": FORMAT, **meta}, indent=1))
    reporting.atomic_write(folder / "count.json", json.dumps(data, indent=1))
    reporting.atomic_write(folder / "count.csv", csv_text(results))
    reporting.atomic_write(folder / "count.md", markdown(data))
    chart = plot(data, folder / "count-instructions.png")
    report = write_html(folder / "report.html", data, chart)
    return [folder / "meta.json", folder / "count.json", folder / "count.csv", folder / "count.md", report] + \
        ([chart] if chart else [])


def write_html(path: Path, data: dict[str, Any], chart: Path | None) -> Path:
    from . import htmlreport
    m = data["machine"]
    tables = [htmlreport.Table("Work per frame", TABLE_HEADER, rows(data["results"]))]
    for r in data["results"]:
        if r.get("fault") or not r["modes"]:
            continue
        groups = [g for g in GROUP_ORDER if any(g in mode["groups"] for mode in r["modes"])]
        tables.append(htmlreport.Table(f"{r['config']}: instructions a frame by library", ("mode", *groups), [
            (mode["mode"], *(_millions(mode["groups"].get(g, {}).get("instructions")) for g in groups))
            for mode in r["modes"]]))
    return htmlreport.write(path, htmlreport.Report(
        "Work per frame, counted under callgrind",
        [f"{m.get('date', '?')}: {' '.join(data.get('command') or ['?'])}", provenance_words(data.get("provenance")),
         f"{m.get('cpu', '?')} · {data['valgrind']} · {data['window_text']}"
         f"{' · cache simulation' if data['cache_sim'] else ''}"],
        sentences(data), tables, [("Instructions a frame, by library", chart)] if chart else [],
        [f"Counts are not times: {NOT_TIMES}"] + ([UNSTEADY] if data["cache_sim"] else []) +
        [f"{r['config']}: the X server {r['server']}." for r in data["results"] if r.get("server")]))


def write_compare_html(path: Path, result: dict[str, Any], differences: list[str], old: Path, new: Path) -> Path:
    from . import htmlreport
    table = htmlreport.Table("Figure by figure", ("configuration", "mode", "per frame", "old", "new", "change",
                                                  "verdict", "moved most (per frame)"), [
        (r["config"], r["mode"], FIGURE_WORDS[r["figure"]], f"{r['old']:,.0f}", f"{r['new']:,.0f}",
         f"{100 * r['change']:+.3f} %", r["verdict"], _moved_text(r["moved_most"])) for r in result["rows"]])
    return htmlreport.write(path, htmlreport.Report(
        f"Counts compared: {old} against {new}", [f"threshold {100 * result['threshold']:g} %"],
        compare_sentences(result), [table], [],
        ([f"The two sides differ in: {'; '.join(differences)}"] if differences else []) +
        [f"Not compared: {line}" for line in result["not_compared"]]))


COUNT_FIELDS: dict[str, Any] = {"format": str, "command": list, "machine": dict, "provenance": dict, "valgrind": str,
                                "window": list, "window_text": str, "cache_sim": bool, "results": list}
RESULT_FIELDS: dict[str, Any] = {"config": str, "settings": dict, "fault": (str, type(None)), "binary": str,
                                 "binary_sha256": str, "server": (str, type(None)), "modes": list, "raw": str,
                                 "seconds": (int, float)}
MODE_FIELDS: dict[str, Any] = {"mode": str, "first_frame": int, "granted": dict, "frames": int,
                               "instructions": (int, float), "estimated_cycles": (int, float),
                               "l1_misses": (int, float), "ll_misses": (int, float), "groups": dict,
                               "top_functions": list}


def load(folder: Path) -> dict[str, Any]:
    """A count folder's counts, every field checked: a damaged or edited file is named, not half read."""
    path = folder / "count.json"
    try:
        data = json.loads(path.read_text())
    except FileNotFoundError:
        raise BadResults(f"{folder} is not a count folder (no count.json)") from None
    except (OSError, ValueError) as error:
        raise BadResults(f"{path} is unreadable: {error}") from None
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise BadResults(f"{path} is not in the format {FORMAT!r}")
    check_fields(data, COUNT_FIELDS, str(path), required=tuple(k for k in COUNT_FIELDS if k != "provenance"))
    for r in data["results"]:
        check_fields(r, RESULT_FIELDS, str(path), required=("config", "fault", "modes"))
        for m in r["modes"]:
            where = f"{path}: {r['config']}"
            check_fields(m, MODE_FIELDS, where, required=("mode", "instructions", "groups"))
            for group, figures in m["groups"].items():
                check_fields(figures, {f: (int, float) for f in FIGURES}, f"{where} {group}",
                             required=("instructions",))
    return data


def is_count_folder(folder: Path) -> bool:
    return (folder / "count.json").exists()


def _millions(value: float | None) -> str:
    return "-" if value is None else f"{value / 1e6:.3f} M"


def _largest_groups(mode: dict[str, Any], most: int = 3) -> str:
    total = mode["instructions"] or 1
    ranked = sorted(mode["groups"].items(), key=lambda kv: -kv[1]["instructions"])[:most]
    return ", ".join(f"{g} {100 * f['instructions'] / total:.0f} %" for g, f in ranked)


TABLE_HEADER = ("configuration", "mode", "instructions a frame", "estimated cycles a frame", "largest groups")


def rows(results: list[dict[str, Any]]) -> list[tuple[str, ...]]:
    out = []
    for r in results:
        if r.get("fault"):
            out.append((r["config"], "-", "could not count", "-", reporting.shortened(r["fault"])))
            continue
        for m in r["modes"]:
            out.append((r["config"], m["mode"], _millions(m["instructions"]), _millions(m.get("estimated_cycles")),
                        _largest_groups(m)))
    return out


def _span(values: list[float], unit: str, signed: bool = False) -> str:
    low, high = min(values), max(values)
    form = "+.2f" if signed else ".2f"
    a, b = f"{low:{form}}", f"{high:{form}}"
    return f"{a}{unit}" if a == b else f"{a}{unit} to {b}{unit}"


def _pairs(results: list[dict[str, Any]]) -> list[tuple[dict[str, Any], dict[str, Any]]]:
    """Configurations that differ in one setting, the earlier first, as run's ratios pair them."""
    known = []
    for r in results:
        try:
            known.append(Config.from_json(r.get("settings"), r["config"]))
        except BadResults:  # a hand-made record without its settings: no pairs for it
            known.append(None)
    out = []
    for i, a in enumerate(results):
        for j in range(i + 1, len(results)):
            if known[i] is not None and known[j] is not None and \
                    reporting.differs_in_one_axis(known[i], known[j]) is not None:
                out.append((a, results[j]))
    return out


def sentences(data: dict[str, Any]) -> list[str]:
    """Each pair of configurations that differ in one setting, their work in plain words."""
    ok = [r for r in data["results"] if not r.get("fault") and r["modes"]]
    lines = []
    for first, r in _pairs(ok):
        base = {m["mode"]: m for m in first["modes"]}
        said = []
        for figure in VERDICT_FIGURES:
            ratios = [m[figure] / base[m["mode"]][figure] for m in r["modes"]
                      if m["mode"] in base and figure in m and base[m["mode"]].get(figure)]
            if ratios:
                said.append(f"{_span(ratios, '×')} the {FIGURE_WORDS[figure]}")
        if said:
            lines.append(f"{r['config']} did {' and '.join(said)} a frame of {first['config']}, mode by mode.")
    return lines


def table(data: dict[str, Any]) -> str:
    said = sentences(data)
    lines = [*said, *([""] if said else []), f"Work per frame over {data['window_text']}, under {data['valgrind']}:", "",
             reporting.aligned(TABLE_HEADER, rows(data["results"]))]
    lines += [f"{r['config']}: the X server {r['server']}" for r in data["results"]
              if r.get("server") and r["server"].startswith("not counted")]
    lines.append(f"Counts are not times: {NOT_TIMES}")
    if data.get("cache_sim"):
        lines.append(UNSTEADY)
    return "\n".join(lines)


def markdown(data: dict[str, Any]) -> str:
    results = data["results"]
    m = data["machine"]
    lines = ["# Work per frame, counted under callgrind", "",
             f"{m.get('cpu', '?')} · {m.get('date', '')[:10]} · {data['valgrind']} · {data['window_text']}"
             f" · `{' '.join(data.get('command') or ['?'])}`"
             f"{' · cache simulation' if data['cache_sim'] else ''}", "", provenance_words(data.get("provenance")) + ".",
             "", "Instructions executed per frame by the program and the X server it draws through "
             f"(each figure is the window's count divided by its frames). {NOT_TIMES} The estimated cycles are L1 hits + "
             "5 × last-level hits + 35 × memory accesses of valgrind's cache simulation." +
             (f" {UNSTEADY}" if data["cache_sim"] else ""), "",
             *[f"- {line}" for line in sentences(data)], "",
             reporting.markdown_table(TABLE_HEADER, rows(results))]
    for r in results:
        if r.get("fault") or not r["modes"]:
            continue
        groups = [g for g in GROUP_ORDER if any(g in mode["groups"] for mode in r["modes"])]
        lines += ["", f"## {r['config']}: instructions a frame by library", "",
                  f"The X server: {r.get('server') or 'none (no X11)'}.", ""]
        lines.append(reporting.markdown_table(("mode", *groups), [
            (mode["mode"], *(_millions(mode["groups"].get(g, {}).get("instructions")) for g in groups))
            for mode in r["modes"]]))
        first = r["modes"][0]
        lines += ["", f"The ten costliest functions of {first['mode']}:", "",
                  reporting.markdown_table(("instructions a frame", "function", "library"), [
                      (f"{f['instructions']:,.0f}", f"`{f['function']}`", f["library"]) for f in first["top_functions"]])]
    return "\n".join(lines) + "\n"


def csv_text(results: list[dict[str, Any]]) -> str:
    import csv
    import io
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["config", "mode", "group", "figure", "per_frame"])
    for r in results:
        for m in r["modes"]:
            for figure in FIGURES:
                if figure in m:
                    w.writerow([r["config"], m["mode"], "all", figure, repr(m[figure])])
            for g, f in m["groups"].items():
                for figure in FIGURES:
                    if figure in f:
                        w.writerow([r["config"], m["mode"], g, figure, repr(f[figure])])
    return out.getvalue()


def plot(data: dict[str, Any], path: Path) -> Path | None:
    """Instructions per frame by mode and configuration, stacked by library group."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    bars = [(f"{r['config']}\n{m['mode']}", m) for r in data["results"] if not r.get("fault") for m in r["modes"]]
    if not bars:
        return None
    groups = [g for g in GROUP_ORDER if any(g in m["groups"] for _, m in bars)]
    fig, ax = plt.subplots(figsize=(12, 1.6 + 0.42 * len(bars)))
    left = [0.0] * len(bars)
    for g in groups:
        widths = [m["groups"].get(g, {}).get("instructions", 0.0) / 1e6 for _, m in bars]
        ax.barh(range(len(bars)), widths, left=left, label=g, color=COLOURS[g])
        left = [a + b for a, b in zip(left, widths)]
    for k, (_, m) in enumerate(bars):
        ax.text(left[k], k, f" {m['instructions'] / 1e6:.2f} M", va="center", fontsize=8)
    ax.set_yticks(range(len(bars)), [label for label, _ in bars], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, max(left) * 1.18)
    ax.set_xlabel("instructions a frame (millions), counted under callgrind")
    ax.set_title(f"Work per frame, {data['window_text']}\n{data['machine'].get('cpu', '?')} · "
                 f"{data['machine'].get('date', '')[:10]} · {data['valgrind']}", fontsize=9)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), title="library group", title_fontsize=8)
    return reporting.save_figure(fig, path)


# ------------------------------------------------------------------ compare


def check_comparable(old: dict[str, Any], new: dict[str, Any], old_name: Path, new_name: Path) -> list[str]:
    """The configurations both count folders counted, or why they cannot be compared."""
    from .compare import CannotCompare
    old_results = {r["config"]: r for r in old["results"]}
    shared = [r["config"] for r in new["results"] if r["config"] in old_results]
    if not shared:
        raise CannotCompare(f"{old_name} and {new_name} share no configuration "
                            f"({', '.join(old_results)} against {', '.join(r['config'] for r in new['results'])})")
    if old.get("window") != new.get("window"):
        raise CannotCompare(f"{old_name} counts {old.get('window_text')}, {new_name} {new.get('window_text')}: "
                            "their figures cover other frames")
    new_results = {r["config"]: r for r in new["results"]}
    for name in shared:
        a, b = old_results[name].get("server"), new_results[name].get("server")
        if (a or "").startswith("counted") != (b or "").startswith("counted"):
            raise CannotCompare(f"{name}: the X server is {a} in {old_name} and {b} in {new_name}: "
                                "their totals hold other work")
    return shared


def compare(old: dict[str, Any], new: dict[str, Any], old_name: Path, new_name: Path,
            threshold: float) -> dict[str, Any]:
    shared = check_comparable(old, new, old_name, new_name)
    old_results = {r["config"]: r for r in old["results"]}
    rows_out, not_compared = [], []
    for r in new["results"]:
        if r["config"] not in shared:
            continue
        before = old_results[r["config"]]
        if before.get("fault") or r.get("fault"):
            side = old_name if before.get("fault") else new_name
            not_compared.append(f"{r['config']}: could not count in {side}: "
                                f"{before.get('fault') or r.get('fault')}")
            continue
        old_modes = {m["mode"]: m for m in before["modes"]}
        for m in r["modes"]:
            a = old_modes.get(m["mode"])
            if a is None:
                not_compared.append(f"{r['config']} {m['mode']}: not counted in {old_name}")
                continue
            for figure in VERDICT_FIGURES:
                if figure not in a or figure not in m:
                    if figure in a or figure in m:
                        not_compared.append(f"{r['config']} {m['mode']} {FIGURE_WORDS[figure]}: only one side "
                                            "ran the cache simulation")
                    continue
                change = m[figure] / a[figure] - 1 if a[figure] else 0.0
                rows_out.append({"config": r["config"], "mode": m["mode"], "figure": figure, "old": a[figure],
                                 "new": m[figure], "change": change,
                                 "verdict": intervals.count_verdict(change, threshold),
                                 "moved_most": moved_most(a, m, figure)})
    return {"kind": "count", "threshold": threshold, "rows": rows_out, "not_compared": not_compared,
            "slower": [row for row in rows_out if row["verdict"] == intervals.SLOWER],
            "largest": largest_changes(old, new, shared)}


def largest_changes(old: dict[str, Any], new: dict[str, Any], shared: list[str]) -> dict[str, dict[str, Any]]:
    """Figure by figure (misses too), the largest change of any configuration and mode: how
    far two counts of one build are apart."""
    old_results = {r["config"]: r for r in old["results"]}
    out: dict[str, dict[str, Any]] = {}
    for r in new["results"]:
        if r["config"] not in shared or r.get("fault") or old_results[r["config"]].get("fault"):
            continue
        old_modes = {m["mode"]: m for m in old_results[r["config"]]["modes"]}
        for m in r["modes"]:
            a = old_modes.get(m["mode"])
            for figure in FIGURES:
                if a is None or figure not in a or figure not in m or not a[figure]:
                    continue
                change = m[figure] / a[figure] - 1
                if figure not in out or abs(change) > abs(out[figure]["change"]):
                    out[figure] = {"change": change, "config": r["config"], "mode": m["mode"]}
    return out


def moved_most(old: dict[str, Any], new: dict[str, Any], figure: str) -> dict[str, Any] | None:
    """The library group whose count of a figure changed most, per frame."""
    deltas = []
    for g in set(old["groups"]) | set(new["groups"]):
        a = old["groups"].get(g, {}).get(figure, 0.0)
        b = new["groups"].get(g, {}).get(figure, 0.0)
        deltas.append((abs(b - a), g, b - a, (b / a - 1) if a else None))
    if not deltas:
        return None
    _, group, delta, change = max(deltas)
    return {"group": group, "per_frame": delta, "change": change}


def _moved_text(moved: dict[str, Any] | None) -> str:
    if not moved or not moved["per_frame"]:
        return "-"
    change = "" if moved["change"] is None else f" ({100 * moved['change']:+.1f} %)"
    return f"{moved['group']} {moved['per_frame']:+,.0f}{change}"


def compare_sentences(result: dict[str, Any]) -> list[str]:
    """One line per configuration: did its work change beyond the threshold, and where."""
    by_config: dict[str, list[dict[str, Any]]] = {}
    for row in result["rows"]:
        by_config.setdefault(row["config"], []).append(row)
    lines = []
    limit = f"{100 * result['threshold']:g} %"
    for config, rows in by_config.items():
        for figure in VERDICT_FIGURES:
            mine = [r for r in rows if r["figure"] == figure]
            if not mine:
                continue
            changes = [100 * r["change"] for r in mine]
            words = FIGURE_WORDS[figure]
            moved = [r for r in mine if r["verdict"] != intervals.NO_CHANGE]
            if not moved:
                largest = max(changes, key=abs)
                lines.append(f"{config}: the same {words} a frame within {limit} in every mode "
                             f"(largest change {largest:+.3f} %).")
                continue
            modes = "every mode" if len(moved) == len(mine) else ", ".join(r["mode"] for r in moved)
            kinds = {r["verdict"] for r in moved}
            verdict = kinds.pop() if len(kinds) == 1 else "slower in some, faster in others"
            groups = {(r["moved_most"] or {}).get("group") for r in moved} - {None}
            where = f", most of it in {', '.join(sorted(groups))}" if groups else ""
            span = _span([100 * r["change"] for r in moved], " %", signed=True)
            lines.append(f"{config}: {span} {words} a frame in {modes} ({verdict} beyond {limit}){where}.")
    return lines


def compare_text(result: dict[str, Any]) -> str:
    table_rows = [(r["config"], r["mode"], FIGURE_WORDS[r["figure"]], f"{r['old']:,.0f}", f"{r['new']:,.0f}",
                   f"{100 * r['change']:+.3f} %", r["verdict"], _moved_text(r["moved_most"]))
                  for r in result["rows"]]
    said = compare_sentences(result)
    lines = [*said, *([""] if said else []),
             reporting.aligned(("configuration", "mode", "per frame", "old", "new", "change", "verdict",
                                "moved most (per frame)"), table_rows)]
    lines += [f"not compared: {line}" for line in result["not_compared"]]
    if result["largest"]:
        lines.append("\nlargest change, figure by figure: " + "; ".join(
            f"{FIGURE_WORDS[f]} {100 * e['change']:+.4f} % ({e['config']} {e['mode']})"
            for f, e in result["largest"].items()))
    n = len(result["slower"])
    limit = f"the {100 * result['threshold']:g} % threshold"
    lines.append(f"\n{reporting.count_text(n, 'figure')} slower beyond {limit}" if n
                 else f"\nnothing slower beyond {limit}")
    return "\n".join(lines)


def differences(old: dict[str, Any], new: dict[str, Any]) -> list[str]:
    """What differs between two count folders besides the counts: programs, valgrind, libraries, options."""
    out = []
    for name in ("valgrind", "cache_sim"):
        if old.get(name) != new.get(name):
            out.append(f"{name.replace('_', ' ')}: {old.get(name)} against {new.get(name)}")
    digests = [{r["config"]: r.get("binary_sha256", "")[:12] for r in side["results"]} for side in (old, new)]
    for name in digests[1]:
        if name in digests[0] and digests[0][name] != digests[1][name]:
            out.append(f"{name}: program SHA-256 {digests[0][name] or '?'} against {digests[1][name] or '?'}")
    old_pk, new_pk = old["machine"].get("packages", {}), new["machine"].get("packages", {})
    for package in sorted(set(old_pk) | set(new_pk)):
        if old_pk.get(package) != new_pk.get(package):
            out.append(f"{package}: {old_pk.get(package, '?')} against {new_pk.get(package, '?')}")
    for key in ("kernel", "cpu"):
        if old["machine"].get(key) != new["machine"].get(key):
            out.append(f"{key}: {old['machine'].get(key, '?')} against {new['machine'].get(key, '?')}")
    return out
