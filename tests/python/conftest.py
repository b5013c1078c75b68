"""Shared helpers for meshbench's tests: where things are, and running the command line."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
MESHBENCH = ROOT / "scripts" / "meshbench"
FAKE = Path(__file__).resolve().parent / "fake_meshdemo.py"
BUILD = Path(os.environ.get("MESHDEMO_BUILD", ROOT / "build"))


def meshbench(*args: str, env: dict[str, str] | None = None, timeout: float = 300,
              fake: bool = True) -> subprocess.CompletedProcess:
    command = [sys.executable, str(MESHBENCH), *args]
    if fake and args and args[0] == "run":
        command += ([] if "--program" in args else ["--program", str(FAKE)]) + ["--recorder-library", os.devnull]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL)


def unspaced(path: Path, scratch: Path) -> str:
    """A path for LD_PRELOAD, which splits on spaces: a link in scratch when the path has one."""
    if " " not in str(path):
        return str(path)
    link = scratch / f"link-{path.name}"
    if not link.exists():
        link.symlink_to(path)
    return str(link)


@pytest.fixture(autouse=True, scope="session")
def cpu_locks_of_the_tests(tmp_path_factory):
    """The tests' sessions lock CPUs among themselves: they never wait for the real
    sessions of the machine, nor take CPUs from them (the tests of waiting make their own)."""
    os.environ["MESHBENCH_CPU_LOCKS"] = str(tmp_path_factory.mktemp("cpu-locks"))
    yield


@pytest.fixture(autouse=True, scope="session")
def history_of_the_tests(tmp_path_factory):
    """Sessions and counts the tests make go into a history of their own, never the project's."""
    os.environ["MESHBENCH_HISTORY"] = str(tmp_path_factory.mktemp("history") / "history.sqlite")
    yield


@pytest.fixture(autouse=True, scope="session")
def no_step_summary_of_the_tests():
    """The tests' sessions add nothing to the summary of a GitHub job that runs the tests: a test that wants
    $GITHUB_STEP_SUMMARY sets its own."""
    os.environ.pop("GITHUB_STEP_SUMMARY", None)
    yield


@pytest.fixture
def fake_env(tmp_path: Path) -> dict[str, str]:
    return {"FAKE_SEED_FILE": str(tmp_path / "counter")}


@pytest.fixture
def unopenable_display():
    """A DISPLAY nobody can open, whatever other X servers run on the machine: a
    TCP display whose port this test holds bound but never listens on."""
    import socket
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    for number in range(500, 3000):
        try:
            holder.bind(("127.0.0.1", 6000 + number))
        except OSError:
            continue
        try:
            yield f"127.0.0.1:{number}"
        finally:
            holder.close()
        return
    holder.close()
    pytest.skip("no free TCP port for a display that cannot be opened")


def rendered(page: Path) -> str:
    """The page as headless Chromium leaves it once loaded: its DOM after its scripts ran."""
    import shutil
    chromium = shutil.which("chromium")
    assert chromium, "chromium is missing: bash scripts/install-deps.sh test installs it"
    done = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                           page.resolve().as_uri()], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done.stdout


def gate_session(folder: Path, schedule: dict, options: dict, pairs: list[dict]) -> Path:
    """A gate session's meta.json and summary.json as a session writes them, from the recorded session's meta:
    its schedule fixed, its `options` over the recorded ones, its gate's `pairs` (each pair's spread and rounds
    over one that decided nothing)."""
    folder.mkdir(parents=True, exist_ok=True)
    meta = json.loads((Path(__file__).parent / "data" / "recorded-session" / "meta.json").read_text())
    meta["options"].update(options)
    (folder / "meta.json").write_text(json.dumps({**meta, "gate_schedule": schedule}))
    gate = {"threshold_pct": 5.0, "looks": schedule["looks"], "confirm": False, "verdict": "deciding",
            "pairs": [{"numerator": "b", "denominator": "a", "mode": "SWSURFACE", "verdict": "deciding",
                       "ratio": None, **p} for p in pairs]}
    (folder / "summary.json").write_text(json.dumps({"format": "meshbench-summary 1", "configs": [], "gate": gate}))
    return folder
