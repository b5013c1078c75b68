"""meshbench's types: Debian's mypy over the package and its launcher, with the settings of
pyproject.toml (strict), finds nothing; what it finds is shown whole."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from conftest import ROOT


def test_mypy_finds_nothing_in_the_package_and_the_launcher(tmp_path: Path) -> None:
    # Its cache kept out of the tree, so that checks at once never share one.
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
                           "--cache-dir", str(tmp_path / "cache")], cwd=ROOT, capture_output=True, text=True,
                          timeout=600)
    # (without mypy: "No module named mypy"; bash scripts/install-deps.sh test installs python3-mypy)
    assert done.returncode == 0, done.stdout + done.stderr
    # Every module and the launcher, not a part of them: the settings' files cover the whole package.
    checked = len(list((ROOT / "meshbench").rglob("*.py"))) + 1
    assert done.stdout.strip() == f"Success: no issues found in {checked} source files", done.stdout
