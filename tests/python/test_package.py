"""The Debian package: built the standard way, accepted by lintian, and run
unpacked from an unrelated folder (it is never installed on the machine
that runs the tests)."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, unspaced

pytestmark = pytest.mark.skipif(not shutil.which("dpkg-buildpackage") or not shutil.which("lintian"),
                                reason="needs dpkg-dev and lintian (bash scripts/install-deps.sh package)")


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("package")
    built = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), str(out)], capture_output=True, text=True,
                           timeout=900, stdin=subprocess.DEVNULL)
    assert built.returncode == 0, built.stderr
    deb = Path(built.stdout.strip())
    assert deb.parent == out and deb.name.startswith("meshdemo_") and deb.suffix == ".deb"
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return root


def launch(root: Path, where: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    recorder = root / "usr/lib/games/meshdemo/libmeshdemo_recorder.so"
    return subprocess.run([str(root / "usr/games/meshdemo"), *args], cwd=where, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL,
                          env={**os.environ, "SDL_VIDEODRIVER": "dummy", "LD_PRELOAD": unspaced(recorder, where),
                               "MESHDEMO_RECORD_FRAMES": "10", **env})


def test_the_package_holds_the_demo_as_debian_lays_out_games(unpacked):
    for path in ("usr/games/meshdemo", "usr/games/meshbench", "usr/lib/games/meshdemo/meshdemo",
                 "usr/lib/games/meshdemo/libmeshdemo_recorder.so", "usr/share/games/meshdemo/test.png",
                 "usr/share/games/meshdemo/meshbench_lib/cli.py", "usr/share/man/man6/meshdemo.6.gz",
                 "usr/share/man/man1/meshbench.1.gz", "usr/share/applications/meshdemo.desktop",
                 "usr/share/doc/meshdemo/copyright"):
        assert (unpacked / path).exists(), path
    assert subprocess.run(["desktop-file-validate", str(unpacked / "usr/share/applications/meshdemo.desktop")],
                          capture_output=True).returncode == 0


@pytest.mark.parametrize("impl", [[], ["compat"]])
def test_the_unpacked_launcher_runs_from_any_folder_and_the_sprite_loads(unpacked, tmp_path, impl):
    done = launch(unpacked, tmp_path, *impl)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]


def test_the_launcher_passes_the_programs_exit_status_through(unpacked, tmp_path):
    assert launch(unpacked, tmp_path, SDL_VIDEODRIVER="no-such-driver").returncode == 1
    bad = launch(unpacked, tmp_path, "classic")
    assert bad.returncode == 2 and bad.stderr == "usage: meshdemo [compat]\n"


def test_a_missing_picture_gives_the_programs_own_line(unpacked, tmp_path):
    picture = unpacked / "usr/share/games/meshdemo/test.png"
    kept = picture.read_bytes()
    picture.unlink()
    try:
        done = launch(unpacked, tmp_path)
    finally:
        picture.write_bytes(kept)
    assert done.returncode == 0
    assert done.stdout.splitlines()[-1].startswith("Could not load test.png: ")


def test_the_unpacked_meshbench_finds_the_unpacked_program(unpacked, tmp_path):
    done = subprocess.run([sys.executable, str(unpacked / "usr/games/meshbench"), "run", "--impl", "classic",
                           "--driver", "dummy", "--frames", "650", "--no-warmup", "--min-runs", "1", "--max-runs", "1",
                           "--out", str(tmp_path / "r")], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    meta = json.loads((tmp_path / "r" / "meta.json").read_text())
    assert meta["program"]["binary"] == str(unpacked / "usr/lib/games/meshdemo/meshdemo")
