"""Where a frame's time goes: one run per configuration under Linux perf, the
program and its X server sampled over the same window of frames, and each
library's share of the samples.

perf samples the CPU clock at a fixed frequency, so a library's samples over
the window, divided by the window's frames, give its CPU time per frame. The
frame recorder opens the window after the mesh has unfolded (perf starts
disabled and the recorder enables it through perf's control fifo) and closes
it when the program exits.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import recording, reporting
from .configs import Config, why_it_cannot_run
from .libraries import COLOURS, GROUP_ORDER, X_SERVER, group_of
from .running import Program, environment, needs_own_server
from .xservers import XServer, kill_group

FREQUENCY = 997  # samples per second per CPU; not a multiple of common timer rates
WINDOW_FROM = recording.LIKE_WORK_FROM
DEFAULT_FRAMES = 2500

class ProfileUnavailable(Exception):
    """perf cannot sample here; the message says why and what would allow it."""


_REPORT_LINE = re.compile(r"^\s*(\d+)\s+(\S+)\s+\[([.kgu])\]\s+(.*?)\s*$")


@dataclass(frozen=True)
class Sample:
    count: int
    dso: str
    symbol: str


def parse_report(text: str) -> list[Sample]:
    """Lines of `perf report -q --stdio --sort dso,sym -F sample,dso,sym`."""
    out = []
    for line in text.splitlines():
        m = _REPORT_LINE.match(line)
        if m:
            out.append(Sample(int(m.group(1)), m.group(2), m.group(4)))
    return out


def function_name(sample: Sample) -> str:
    """The sampled function; code of a stripped library without a symbol counts as one entry per library."""
    if re.fullmatch(r"0x[0-9a-f]+", sample.symbol):
        return f"(code without a symbol in {os.path.basename(sample.dso)})"
    return sample.symbol


def shares(program: list[Sample], server: list[Sample], frames: int) -> dict[str, Any]:
    """Each group's share of all samples, its CPU time per frame and the ten costliest functions."""
    groups: dict[str, int] = {}
    by_function: dict[tuple[str, str], int] = {}
    for s in program:
        g = group_of(s.dso)
        groups[g] = groups.get(g, 0) + s.count
        key = (function_name(s), g)
        by_function[key] = by_function.get(key, 0) + s.count
    for s in server:
        groups[X_SERVER] = groups.get(X_SERVER, 0) + s.count
        key = (function_name(s), f"{X_SERVER} ({os.path.basename(s.dso)})")
        by_function[key] = by_function.get(key, 0) + s.count
    functions = [(n, f, g) for (f, g), n in by_function.items()]
    total = sum(groups.values())
    per_sample_us = 1e6 / FREQUENCY
    result = {
        "samples": total, "frames": frames,
        "groups": {g: {"samples": n, "share_pct": 100 * n / total if total else 0.0,
                       "us_per_frame": n * per_sample_us / frames if frames else None}
                   for g, n in sorted(groups.items(), key=lambda kv: GROUP_ORDER.index(kv[0]))},
        "top_functions": [{"samples": n, "share_pct": 100 * n / total if total else 0.0, "function": f, "library": g}
                          for n, f, g in sorted(functions, key=lambda t: -t[0])[:10]],
    }
    return result


def check_perf() -> None:
    """Raises ProfileUnavailable when perf is missing or may not sample."""
    if not shutil.which("perf"):
        raise ProfileUnavailable("perf is not installed: bash scripts/install-deps.sh bench installs linux-perf")
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(["perf", "record", "-q", "-F", str(FREQUENCY), "-e", "cpu-clock",
                               "-o", str(Path(scratch) / "probe.data"), "--", "true"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        paranoid = Path("/proc/sys/kernel/perf_event_paranoid")
        level = paranoid.read_text().strip() if paranoid.exists() else "?"
        said = (done.stderr.strip().splitlines() or ["no message"])[0]
        raise ProfileUnavailable(f"perf cannot sample here ({said}; kernel.perf_event_paranoid={level}): "
                                 "allow it with 'sudo sysctl kernel.perf_event_paranoid=1', or run as root "
                                 "outside a container that forbids perf_event_open")


class PerfSession:
    """perf record of one process, started disabled, driven through its control fifo."""

    def __init__(self, scratch: Path, name: str):
        self.data = scratch / f"{name}.data"
        self.control = scratch / f"{name}.ctl"
        os.mkfifo(self.control)

    def prefix(self) -> tuple[str, ...]:
        return ("perf", "record", "-q", "-F", str(FREQUENCY), "-e", "cpu-clock", "-D", "-1",
                f"--control=fifo:{self.control}", "-o", str(self.data), "--")

    def report(self) -> str:
        done = subprocess.run(["perf", "report", "-i", str(self.data), "-q", "--stdio", "--sort", "dso,sym",
                               "-F", "sample,dso,sym"], capture_output=True, text=True)
        return done.stdout


def profile_config(config: Config, program: Program, frames: int, folder: Path, timeout: float) -> dict[str, Any]:
    reason = why_it_cannot_run(config)
    if reason:
        return {"config": config.name, "fault": reason}
    with tempfile.TemporaryDirectory(prefix="meshbench-profile-") as scratch_name:
        scratch = Path(scratch_name)
        shutil.copyfile(program.picture, scratch / "test.png")
        record_path = scratch / "record.json"
        env = environment(config, program, record_path, frames)
        server = None
        server_perf = None
        try:
            if config.driver == "x11" and needs_own_server(program):
                server_perf = PerfSession(scratch, "xserver")
                server = XServer(None, server_perf.prefix())
                env["DISPLAY"] = server.display
            perf = PerfSession(scratch, "program")
            env["MESHDEMO_PROFILE_FROM"] = str(WINDOW_FROM)
            env["MESHDEMO_PROFILE_CONTROL"] = ",".join(
                [str(perf.control)] + ([str(server_perf.control)] if server_perf else []))
            process = subprocess.Popen([*perf.prefix(), str(program.binary)], env=env, cwd=scratch,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True)
            try:
                _, err = process.communicate(timeout=timeout)
            except BaseException:  # hung, or interrupted: perf and the program go with us
                kill_group(process.pid)
                process.communicate()
                raise
            if process.returncode != 0:
                last = (err.decode(errors="replace").strip().splitlines() or [""])[-1]
                return {"config": config.name, "fault": f"the profiled run failed: {last}"}
            record = recording.load_record(record_path)
            if server is not None:
                server.stop()
                server = None
            program_samples = parse_report(perf.report())
            server_samples = parse_report(server_perf.report()) if server_perf else []
        except (recording.RunFault, subprocess.TimeoutExpired) as fault:
            return {"config": config.name, "fault": str(fault)}
        finally:
            if server is not None:
                server.stop()
    window = record["flips"] - WINDOW_FROM
    modes = recording.mode_frames(record)
    kernel_sampled = any(group_of(sample.dso) == "kernel" for sample in program_samples + server_samples)
    result = {"config": config.name, "fault": None, "window": f"frames {WINDOW_FROM}-{record['flips'] - 1}",
              "granted": modes[0].granted if modes else None, "kernel_sampled": kernel_sampled,
              **shares(program_samples, server_samples, window)}
    flips = record["flip_ns"]
    if window > 0:
        result["frame_ms"] = (flips[-1] - flips[WINDOW_FROM - 1]) / 1e6 / window
    return result


FEW_SAMPLES = 100  # a share resting on fewer is marked: its count alone is uncertain by a tenth or more


def share_text(e: dict[str, Any] | None) -> str:
    if not e:
        return "-"
    mark = "*" if e["samples"] < FEW_SAMPLES else ""
    return f"{e['share_pct']:.1f} % ({e['us_per_frame']:.0f} µs, {e['samples']} samples{mark})"


def sentences(results: list[dict[str, Any]]) -> list[str]:
    """Per configuration, in plain words: the frame and the libraries that take most of it."""
    lines = []
    for r in results:
        if r.get("fault"):
            lines.append(f"{r['config']} could not be profiled: {r['fault']}.")
            continue
        ranked = sorted(r["groups"].items(), key=lambda kv: -kv[1]["samples"])[:3]
        parts = [f"{g} {e['share_pct']:.0f} %" for g, e in ranked]
        line = (f"{r['config']}: a frame took {r.get('frame_ms', 0):.2f} ms (wall); most of its CPU time went to "
                + ", ".join(parts) + f" ({r['samples']} samples in all).")
        if not r.get("kernel_sampled", True):
            line += " The kernel was not sampled, so these shares leave out the time spent in it."
        lines.append(line)
    return lines


def table_rows(results: list[dict[str, Any]]) -> tuple[tuple[str, ...], list[tuple[str, ...]]]:
    groups = [g for g in GROUP_ORDER if any(g in r.get("groups", {}) for r in results)]
    rows = []
    for r in results:
        if r.get("fault"):
            rows.append((r["config"], f"could not run: {r['fault']}", *[""] * len(groups)))
            continue
        rows.append((r["config"], f"{r.get('frame_ms', 0):.2f}", *(share_text(r["groups"].get(g)) for g in groups)))
    return ("configuration", "frame (ms, wall)", *groups), rows


def markdown(results: list[dict[str, Any]], caption: str) -> str:
    lines = ["# Where a frame's time goes", "", caption, "", *[f"- {s}" for s in sentences(results)], "",
             f"perf samples of the CPU clock at {FREQUENCY} Hz in the program and its X server, over the "
             "frames after the unfolding; a share is of all samples, and µs per frame is CPU time. * marks a "
             f"share resting on fewer than {FEW_SAMPLES} samples: its count alone is uncertain by a tenth "
             "or more.", ""]
    header, rows = table_rows(results)
    lines.append(reporting.markdown_table(header, rows))
    not_sampled = [r["config"] for r in results if not r.get("fault") and not r.get("kernel_sampled", True)]
    if not_sampled:
        lines += ["", f"The kernel was not sampled in {', '.join(not_sampled)} (perf may not see it here), so "
                      "the other shares there leave out the time spent in it rather than being renormalised."]
    for r in results:
        if r.get("fault"):
            continue
        lines += ["", f"## {r['config']}: the ten costliest functions", "", "| share | samples | function | library |",
                  "|---|---|---|---|"]
        lines += [f"| {f['share_pct']:.1f} % | {f['samples']} | `{f['function']}` | {f['library']} |"
                  for f in r["top_functions"]]
    return "\n".join(lines) + "\n"


def plot(results: list[dict[str, Any]], path: Path, caption: str) -> Path | None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    ok = [r for r in results if not r.get("fault")]
    if not ok:
        return None
    groups = [g for g in GROUP_ORDER if any(g in r["groups"] for r in ok)]
    fig, ax = plt.subplots(figsize=(12, max(2.6, 1.4 + 0.6 * len(ok))))
    left = [0.0] * len(ok)
    for g in groups:
        widths = [r["groups"].get(g, {}).get("share_pct", 0.0) for r in ok]
        ax.barh(range(len(ok)), widths, left=left, label=g, color=COLOURS[g])
        left = [a + b for a, b in zip(left, widths)]
    ax.set_yticks(range(len(ok)), [f"{r['config']} · {r.get('frame_ms', 0):.2f} ms a frame" for r in ok], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, 100)
    ax.set_xlabel("share of the CPU samples in the program and its X server (%)")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), title="library group", title_fontsize=8)
    ax.set_title("Where a frame's time goes\n" + caption, fontsize=9)
    return reporting.save_figure(fig, path)


def write(folder: Path, results: list[dict[str, Any]], machine: dict[str, Any], caption: str,
          command: list[str] | None = None, provenance: dict[str, Any] | None = None) -> list[Path]:
    from . import htmlreport
    from .session import provenance_words
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "profile.json").write_text(json.dumps({"machine": machine, "command": command, "provenance": provenance,
                                                     "frequency_hz": FREQUENCY, "results": results}, indent=1))
    (folder / "profile.md").write_text(markdown(results, caption))
    chart = plot(results, folder / "profile-shares.png", caption)
    header, rows = table_rows(results)
    tables = [htmlreport.Table("Each library's share of the CPU samples", header, rows)]
    for r in results:
        if not r.get("fault"):
            tables.append(htmlreport.Table(f"{r['config']}: the ten costliest functions",
                                           ("share", "samples", "function", "library"),
                                           [(f"{f['share_pct']:.1f} %", str(f["samples"]), f["function"], f["library"])
                                            for f in r["top_functions"]]))
    report = htmlreport.write(folder / "report.html", htmlreport.Report(
        "Where a frame's time goes", [caption, "Command: " + " ".join(command or ["?"]), provenance_words(provenance)],
        sentences(results), tables,
        [("Each library's share of a frame", chart)] if chart else []))
    return [folder / "profile.json", folder / "profile.md", report] + ([chart] if chart else [])
