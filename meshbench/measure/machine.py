"""What a result is of: the machine (its CPU, kernel and package versions) and
the program (the project's version, its commit, each binary's SHA-256)."""
from __future__ import annotations

import hashlib
import os
import platform
import re
import subprocess
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from .. import __version__
from ..figures.configs import XSERVERS
from ..figures.environments import MESA_PACKAGES, SDL_PACKAGES
from . import xservers

PACKAGES = (*SDL_PACKAGES, *(p for kind in XSERVERS for p in xservers.PACKAGES[kind]), *MESA_PACKAGES)


def file_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    try:
        with path.open("rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return ""
    return digest.hexdigest()


def package_versions(names: tuple[str, ...]) -> dict[str, str]:
    """Each Debian package's installed version, or "not installed"."""
    packages = {}
    for p in names:
        try:
            v = subprocess.run(["dpkg-query", "-W", "-f=${Version}", p], capture_output=True, text=True).stdout
        except OSError:
            v = ""
        packages[p] = v or "not installed"
    return packages


def cpu_field(name: str) -> str:
    """A field of the first CPU in /proc/cpuinfo ("model name", "flags"), or "" where there is none."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.split(":", 1)[0].strip() == name:
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


def machine_record(pinning: str) -> dict[str, Any]:
    cpu = cpu_field("model name") or "?"
    packages = package_versions(PACKAGES)
    governor = Path("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")
    return {
        "host": platform.node(), "cpu": cpu, "cpus": os.cpu_count(), "kernel": platform.release(),
        "kernel_version": platform.version(),  # the release's build: Debian builds one release again
        "governor": governor.read_text().strip() if governor.exists() else "unknown",
        "load_average": list(os.getloadavg()), "packages": packages, "pinning": pinning,
        "date": datetime.now(timezone.utc).isoformat(timespec="seconds"), "python": platform.python_version(),
    }


# The build writes this marker into the program (cmake/source-commit.cmake):
# COMMIT[+changes]@TIME, the commit's time in seconds since the epoch.
SOURCE_MARK = re.compile(rb"meshdemo-source-commit:([0-9a-f]{7,64}|unknown)(\+changes)?@([0-9]+);")


def embedded_commit(binary: Path) -> dict[str, Any] | None:
    """The commit a program says it was built from, or None: a build from before the marker, or no program of
    this project's."""
    try:
        found = SOURCE_MARK.search(binary.read_bytes())
    except OSError:
        return None
    if not found or found.group(1) == b"unknown":
        return None
    return {"commit": found.group(1).decode(), "changes": bool(found.group(2)), "time": int(found.group(3))}


def checkout_commit(folder: Path) -> dict[str, Any] | None:
    """The commit of the git checkout a folder is in (whether it has changes, and the commit's time), or None."""
    try:
        head = subprocess.run(["git", "-C", str(folder), "show", "-s", "--format=%H %ct", "HEAD"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=10)
        if head.returncode != 0:
            return None
        changes = subprocess.run(["git", "-C", str(folder), "status", "--porcelain", "--untracked-files=no"],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    commit, _, time = head.stdout.strip().partition(" ")
    return {"commit": commit, "changes": bool(changes.stdout.strip()), "time": int(time or 0)}


def provenance(binaries: list[Path]) -> dict[str, Any]:
    """What was measured: the project's version and, for a program built in a git
    checkout, its commit (and whether the checkout had changes), with each
    binary's SHA-256 and the commit each program says it was built from."""
    out: dict[str, Any] = {"version": __version__, "git_commit": None, "git_changes": None,
                           "binaries": {str(b): file_sha256(b) for b in binaries if b.exists()},
                           "source_commits": {str(b): found for b in binaries if (found := embedded_commit(b))}}
    for b in binaries:
        found = checkout_commit(b.parent)
        if found:
            out["git_commit"], out["git_changes"] = found["commit"], found["changes"]
            break
    return out
