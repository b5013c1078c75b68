"""pyproject.toml's wheel and sdist: built with Debian's tools, offline, from a
copy of the package; the wheel built from the sdist, installed in a virtual
environment beside Debian's Python packages, runs from an unrelated folder."""
from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD, FAKE, ROOT
from meshbench import __version__



def have(module: str) -> bool:
    """An installed module, not a folder of that name on the path (the source tree's build/, say)."""
    found = importlib.util.find_spec(module)
    return found is not None and found.origin is not None


pytestmark = pytest.mark.skipif(not all(have(m) for m in ("build", "pip", "setuptools")),
                                reason="needs python3-build and python3-pip (bash scripts/install-deps.sh test)")


def run(*command: str | Path, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in command], cwd=cwd, capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def built(tmp_path_factory) -> tuple[Path, Path]:
    """The sdist and the wheel, built in a copy: the build writes its own folders where it runs."""
    source = tmp_path_factory.mktemp("source")
    shutil.copytree(ROOT / "meshbench", source / "meshbench", ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, source / name)
    out = tmp_path_factory.mktemp("dist")
    # No isolation: the build runs with Debian's setuptools, and never reaches for the package index.
    done = run(sys.executable, "-m", "build", "--no-isolation", "--outdir", out, source, cwd=source)
    assert done.returncode == 0, done.stderr
    sdist, wheel = sorted(out.glob("*.tar.gz")), sorted(out.glob("*.whl"))
    assert len(sdist) == len(wheel) == 1, sorted(out.iterdir())
    return sdist[0], wheel[0]


@pytest.fixture(scope="module")
def venv(built, tmp_path_factory) -> Path:
    env = tmp_path_factory.mktemp("venv") / "env"
    made = run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", env, cwd=env.parent)
    assert made.returncode == 0, made.stderr
    # Debian's pip, seen through the system site packages, installs into the environment.
    installed = run(env / "bin" / "python", "-m", "pip", "install", "--no-index", "--no-deps", built[1],
                    cwd=env.parent)
    assert installed.returncode == 0, installed.stderr
    return env


def test_the_sdist_and_the_wheel_hold_every_module_and_the_xorg_configuration(built):
    modules = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "meshbench").rglob("*")
                     if p.is_file() and p.suffix in (".py", ".conf"))
    assert "meshbench/xorg-dummy.conf" in modules and "meshbench/figures/summary.py" in modules
    sdist, wheel = built
    with tarfile.open(sdist) as t:
        in_sdist = {n.split("/", 1)[1] for n in t.getnames() if "/" in n}
    with zipfile.ZipFile(wheel) as z:
        in_wheel = set(z.namelist())
    assert not set(modules) - in_sdist, "missing from the sdist"
    assert not set(modules) - in_wheel, "missing from the wheel"


def test_the_installed_wheels_command_runs_from_an_unrelated_folder(venv, tmp_path):
    meshbench = venv / "bin" / "meshbench"
    version = run(meshbench, "--version", cwd=tmp_path)
    assert (version.returncode, version.stdout) == (0, f"meshbench {__version__}\n"), version.stderr
    where = run(venv / "bin" / "python", "-c", "import meshbench.measure.xservers as x; "
                "print(x.__file__); print(x.XORG_CONFIG.is_file())", cwd=tmp_path)
    assert where.returncode == 0, where.stderr
    module, conf = where.stdout.split()
    assert Path(module).is_relative_to(venv) and conf == "True", where.stdout
    # Out of a source tree and out of share/meshdemo, the program is the Debian package's.
    shown = run(meshbench, "run", "--help", cwd=tmp_path)
    assert "(default /usr/lib/meshdemo/meshdemo)" in " ".join(shown.stdout.split())
    plan = run(meshbench, "run", "--dry-run", "--driver", "dummy", "--program", FAKE, "--recorder-library",
               "/dev/null", "--driver-rule", BUILD / "launcher" / "video-driver", cwd=tmp_path)
    assert plan.returncode == 0, plan.stderr
    assert "nothing was run" in plan.stderr + plan.stdout
    assert not (tmp_path / "meshbench-results").exists(), "a dry run writes nothing"
