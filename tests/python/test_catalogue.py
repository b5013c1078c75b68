"""The catalogue of real programs (workloads/): every file reads as a workload, names the program its package
really installs (setgid where the file says so), any file it plays lies beside it, and install-deps'
workloads group installs exactly the catalogue's packages."""
import os
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT
from meshbench.results.workload_files import FRAME_ENDS, HERE, catalogue, load
import test_scripts
from test_scripts import script

WORKLOADS = ROOT / "workloads"
FILES = catalogue(WORKLOADS)
package_manager = test_scripts.package_manager  # the fake package manager, a fixture of the scripts' tests


def installed_files(package: str) -> set[str] | None:
    """The files a Debian package installed, or None when it is not installed."""
    done = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
    return set(done.stdout.split("\n")) if done.returncode == 0 else None


def test_the_catalogue_has_ten_programs_reaching_every_frame_end():
    workloads = [load(path) for path in FILES]
    assert len({w.package for w in workloads}) >= 10, [w.name for w in workloads]
    assert {w.frame_end for w in workloads} == set(FRAME_ENDS)
    assert all(w.paths for w in workloads), "each says which of the library's paths it reaches"


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_a_workload_names_its_packages_program_and_the_files_it_plays(path: Path):
    workload = load(path)
    for word in workload.command[1:]:
        assert HERE not in word
        if word.startswith(f"{WORKLOADS}/"):
            assert Path(word).is_file(), f"{path.name} plays {word}, which the catalogue does not hold"
    files = installed_files(workload.package)
    if files is None:
        pytest.skip(f"{workload.package} is not installed (bash scripts/install-deps.sh workloads)")
    program = workload.command[0]
    assert program in files, f"{workload.package} installs no {program}"
    assert bool(os.stat(program).st_mode & stat.S_ISGID) == workload.setgid, \
        "a setgid program must be run through ld.so for the recorder to load, and only such a one"


def test_a_file_beside_the_workloads_is_named_by_its_absolute_path(tmp_path: Path, monkeypatch):
    (tmp_path / "clips").mkdir()
    (tmp_path / "clips" / "player.toml").write_text(
        'name = "player"\npackage = "mpeg2dec"\nframe_end = "SDL_DisplayYUVOverlay"\nskip = 1\nframes = 1\n'
        'command = ["/usr/bin/mpeg2dec", "-o", "sdl", "{workloads}/clip.m1v"]\n')
    monkeypatch.chdir(tmp_path)
    command = load(Path("clips/player.toml")).command
    assert command == ("/usr/bin/mpeg2dec", "-o", "sdl", f"{tmp_path}/clips/clip.m1v")


@pytest.mark.parametrize("all_missing", [False, True])
def test_the_workloads_group_installs_exactly_the_catalogues_packages(package_manager, all_missing: bool):
    packages = sorted({load(path).package for path in FILES})
    env, log = package_manager
    done = script("install-deps.sh", "workloads", env={**env, "FAKE_MISSING": " ".join(packages) * all_missing})
    assert done.returncode == 0, done.stderr
    calls = log.read_text().splitlines() if log.exists() else []
    if all_missing:
        assert calls[-1] == f"-o DPkg::Lock::Timeout=900 install -y --no-install-recommends {' '.join(packages)}"
    else:
        assert calls == [] and done.stderr == "install-deps: nothing missing for workloads\n"
