"""Profiling under Linux perf: one run per configuration, the program and its X
server sampled over the same window of frames. The frame recorder opens the
window after the mesh has unfolded (perf starts disabled and the recorder
enables it through perf's control fifo) and closes it when the program exits."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from ..errors import RunFault, Unavailable
from ..figures.configs import SERVER_KINDS, Config
from ..figures.profiles import FREQUENCY, WINDOW_FROM, parse_report, profile_result
from ..figures.records import Profile
from ..results.json_records import load_record
from .launch import Program, check_loaded, ended, killed_unless_done, scaffold, start, why_it_cannot_run


def check_perf() -> None:
    """Raises Unavailable when perf is missing or may not sample."""
    if not shutil.which("perf"):
        raise Unavailable("perf is not installed: bash scripts/install-deps.sh bench installs linux-perf")
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(["perf", "record", "-q", "-F", str(FREQUENCY), "-e", "cpu-clock",
                               "-o", str(Path(scratch) / "probe.data"), "--", "true"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        paranoid = Path("/proc/sys/kernel/perf_event_paranoid")
        level = paranoid.read_text().strip() if paranoid.exists() else "?"
        said = (done.stderr.strip().splitlines() or ["no message"])[0]
        raise Unavailable(f"perf cannot sample here ({said}; kernel.perf_event_paranoid={level}): "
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


def profile_config(config: Config, program: Program, frames: int, folder: Path, timeout: float) -> Profile:
    reason = why_it_cannot_run(config)
    if reason:
        return {"config": config.name, "fault": reason}
    with scaffold(config, program, frames, "profile") as run:
        server_perf = None
        try:
            if run.kind:
                # On the wayland driver the compositor, not an X server, presents; and Xwayland tells
                # its parent when it is ready, which behind perf record would be perf, not weston:
                # neither is sampled.
                server_perf = PerfSession(run.scratch, "xserver") if SERVER_KINDS[run.kind].profiled else None
                run.start_server(config.driver, None, server_perf.prefix() if server_perf else ())
            perf = PerfSession(run.scratch, "program")
            run.env["MESHDEMO_PROFILE_FROM"] = str(WINDOW_FROM)
            run.env["MESHDEMO_PROFILE_CONTROL"] = ",".join(
                [str(perf.control)] + ([str(server_perf.control)] if server_perf else []))
            process = start([*perf.prefix(), str(program.of(config).binary)], run.env, run.scratch)
            with killed_unless_done(process):  # hung, or interrupted: perf and the program go with us
                _, err = process.communicate(timeout=timeout)
            if process.returncode != 0:
                return {"config": config.name,
                        "fault": str(ended("the profiled run", process.returncode, err.decode(errors="replace")))}
            record = load_record(run.record_path)
            check_loaded(config, record)
            run.stop_server()
            program_samples = parse_report(perf.report())
            server_samples = parse_report(server_perf.report()) if server_perf else []
        except (RunFault, subprocess.TimeoutExpired) as fault:
            return {"config": config.name, "fault": str(fault)}
    return profile_result(config.name, record, program_samples, server_samples)
