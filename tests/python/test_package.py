"""The Debian package: built the standard way, accepted by lintian, and run
unpacked from an unrelated folder; and its own tests (debian/tests) run by
autopkgtest on the machine itself, which installs the package for them: the
test purges it again, so that the machine ends as it began."""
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
def deb(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("package")
    built = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), str(out)], capture_output=True, text=True,
                           timeout=900, stdin=subprocess.DEVNULL)
    assert built.returncode == 0, built.stderr
    deb = Path(built.stdout.strip())
    assert deb.parent == out and deb.name.startswith("meshdemo_") and deb.suffix == ".deb"
    return deb


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return root


# Debian's default PATH for root, which has no /usr/games.
ROOTS_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def launch(root: Path, where: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    recorder = root / "usr/lib/meshdemo/libmeshdemo_recorder.so"
    settings = {**os.environ, "SDL_VIDEODRIVER": "dummy", "LD_PRELOAD": unspaced(recorder, where),
                "MESHDEMO_RECORD_FRAMES": "10", **env}
    return subprocess.run([str(root / "usr/bin/meshdemo"), *args], cwd=where, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL, env={k: v for k, v in settings.items() if v is not None})


def test_the_package_holds_commands_on_every_users_path(unpacked):
    for path in ("usr/bin/meshdemo", "usr/bin/meshbench", "usr/lib/meshdemo/meshdemo",
                 "usr/lib/meshdemo/libmeshdemo_recorder.so", "usr/lib/meshdemo/video-driver",
                 "usr/share/meshdemo/test.png", "usr/share/meshdemo/meshbench/cli.py",
                 "usr/share/meshdemo/meshbench/__main__.py", "usr/share/meshdemo/meshbench/figures/summary.py",
                 "usr/share/meshdemo/meshbench/xorg-dummy.conf", "usr/share/man/man1/meshdemo.1.gz",
                 "usr/share/man/man1/meshbench.1.gz", "usr/share/applications/meshdemo.desktop",
                 "usr/share/doc/meshdemo/copyright"):
        assert (unpacked / path).exists(), path
    assert not (unpacked / "usr/games").exists()
    assert subprocess.run(["desktop-file-validate", str(unpacked / "usr/share/applications/meshdemo.desktop")],
                          capture_output=True).returncode == 0


@pytest.mark.parametrize("impl", [[], ["compat"]])
def test_the_unpacked_launcher_runs_from_any_folder_and_the_sprite_loads(unpacked, tmp_path, impl):
    done = launch(unpacked, tmp_path, *impl)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]


def test_without_a_display_the_launcher_says_so_in_one_line_before_sdl_starts(unpacked, tmp_path):
    done = launch(unpacked, tmp_path, DISPLAY=None, SDL_VIDEODRIVER=None)
    assert done.returncode == 1
    assert done.stdout == "", "SDL never started: no line of the program's"
    assert done.stderr == ("meshdemo: no X display (DISPLAY is not set); run it under a virtual one with "
                           "\"xvfb-run -a meshdemo\", or on no screen at all with \"SDL_VIDEODRIVER=dummy meshdemo\"\n")
    assert not (tmp_path / "record.json").exists()


@pytest.mark.parametrize("how", [["env", "SDL_VIDEODRIVER=dummy", "meshdemo"],
                                 [str(ROOT / "scripts" / "with-xvfb.sh"), "meshdemo"]])
def test_roots_path_finds_the_launcher_by_name(unpacked, tmp_path, how):
    # The README's command for root after apt-get install, with the unpacked
    # tree standing in for /: root's PATH, each folder of it under the tree.
    path = ":".join(str(unpacked) + d for d in ROOTS_PATH.split(":")) + ":" + ROOTS_PATH
    done = subprocess.run(how, cwd=tmp_path, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                          env={**{k: v for k, v in os.environ.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER")},
                               "PATH": path, "MESHDEMO_RECORD_FRAMES": "10",
                               "LD_PRELOAD": unspaced(unpacked / "usr/lib/meshdemo/libmeshdemo_recorder.so", tmp_path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]
    assert ("draws to no real screen" in done.stderr) == (how[0] == "env")


def test_the_launcher_passes_the_programs_exit_status_through(unpacked, tmp_path):
    assert launch(unpacked, tmp_path, SDL_VIDEODRIVER="no-such-driver").returncode == 1
    bad = launch(unpacked, tmp_path, "classic")
    assert bad.returncode == 2 and bad.stderr == "usage: meshdemo [compat]\n"
    asked = launch(unpacked, tmp_path, "--help")
    assert asked.returncode == 0 and asked.stdout.startswith("usage: meshdemo [compat]\n") and asked.stderr == ""


def test_the_installed_meshbench_says_its_version_and_plans_a_session(unpacked, tmp_path):
    meshbench = [sys.executable, str(unpacked / "usr/bin/meshbench")]
    version = subprocess.run([*meshbench, "--version"], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert version.returncode == 0 and version.stdout.startswith("meshbench ")
    plan = subprocess.run([*meshbench, "run", "--impl", "classic", "--dry-run"], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert plan.returncode == 0, plan.stderr
    assert plan.stdout.startswith("1 configuration, 20001 frames a run")


def test_a_missing_picture_gives_the_programs_own_line(unpacked, tmp_path):
    picture = unpacked / "usr/share/meshdemo/test.png"
    kept = picture.read_bytes()
    picture.unlink()
    try:
        done = launch(unpacked, tmp_path)
    finally:
        picture.write_bytes(kept)
    assert done.returncode == 0
    assert done.stdout.splitlines()[-1].startswith("Could not load test.png: ")


def test_the_unpacked_meshbench_finds_the_unpacked_program_and_its_xorg_configuration(unpacked, tmp_path):
    done = subprocess.run([sys.executable, str(unpacked / "usr/bin/meshbench"), "run", "--impl", "classic",
                           "--driver", "dummy,x11", "--xserver", "xorg", "--frames", "650", "--no-warmup",
                           "--min-runs", "1", "--max-runs", "1", "--out", str(tmp_path / "r")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    meta = json.loads((tmp_path / "r" / "meta.json").read_text())
    assert meta["program"]["binary"] == str(unpacked / "usr/lib/meshdemo/meshdemo")
    summary = json.loads((tmp_path / "r" / "summary.json").read_text())
    assert [(c["name"], c["runs"]) for c in summary["configs"]] == [("classic/dummy", 1), ("classic/x11@xorg", 1)]


def test_the_installed_meshbench_names_its_real_default_folder_and_refuses_one_it_cannot_write(unpacked, tmp_path):
    command = [sys.executable, str(unpacked / "usr/bin/meshbench"), "run", "--driver", "dummy", "--impl", "classic"]
    shown = subprocess.run([*command, "--help"], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                           env={**os.environ, "COLUMNS": "300"})
    assert "(default ./meshbench-results/<date-time>)" in " ".join(shown.stdout.split())
    manual = subprocess.run(["zcat", str(unpacked / "usr/share/man/man1/meshbench.1.gz")], capture_output=True,
                            text=True).stdout
    assert r"meshbench\-results/<date\-time>" in manual
    (tmp_path / "meshbench-results").write_text("")  # in the way, whoever runs it
    refused = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2
    assert refused.stderr.startswith(f"meshbench: cannot write the result folder {tmp_path}/meshbench-results/")
    assert refused.stderr.endswith("choose another with --out DIR\n") and refused.stderr.count("\n") == 1


def test_the_readmes_headless_command_runs_the_installed_launcher_under_xvfb_run(unpacked, tmp_path):
    # xvfb-run -a looks for a free display by its lock files before starting Xvfb; another server may take
    # that one in between (it says so), and on a two-CPU machine with other servers starting beside, the
    # program was once refused the display xvfb-run gave it (Xvfb's log, kept, says why): only then is it
    # tried again. A fault of the package fails every try.
    path, log = f"{unpacked}/usr/bin:{os.environ['PATH']}", tmp_path / "xvfb.log"
    for _ in range(3):
        done = subprocess.run(["xvfb-run", "-a", "-e", str(log), "meshdemo"], cwd=tmp_path, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL,
                              env={**{k: v for k, v in os.environ.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER")},
                                   "PATH": path, "MESHDEMO_RECORD_FRAMES": "10",
                                   "LD_PRELOAD": unspaced(unpacked / "usr/lib/meshdemo/libmeshdemo_recorder.so",
                                                          tmp_path)})
        if "Xvfb failed to start" not in done.stderr and "Couldn't open X11 display" not in done.stdout:
            break
    assert done.returncode == 0, done.stdout + done.stderr + log.read_text()
    assert done.stdout.splitlines() == ["Initializing SDL.", "Init Grid...", "Done!", "SWITCHING TO SWSURFACE"]
    assert "draws to no real screen" not in done.stderr


# ------------------------------------------------------------ the package's own tests (debian/tests)

TESTS = ROOT / "debian" / "tests"
TEST_NAMES = ["headless-demo", "meshbench-session", "count-gate"]


def depends_of_tests() -> set[str]:
    """Every package the package's tests depend on, from their control file."""
    found = set()
    for line in (TESTS / "control").read_text().splitlines():
        if line.startswith("Depends:"):
            found |= {p.strip() for p in line.removeprefix("Depends:").split(",")}
    return found


def documented_gates() -> list[tuple[str, set[str]]]:
    """The Test-Command stanzas docs/package.md gives a library's maintainer: each command, and its Depends."""
    page = (ROOT / "docs" / "package.md").read_text()
    block = page.split("```text\n", 1)[1].split("```", 1)[0]
    found = []
    for stanza in block.strip().split("\n\n"):
        fields = dict(line.split(": ", 1) for line in stanza.splitlines())
        found.append((fields["Test-Command"], {p.strip() for p in fields["Depends"].split(",")}))
    return found


def documented_gate(command: str, scratch: Path, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    """A documented gate's command, run as autopkgtest runs it; tried again, as headless-demo tries, only
    when xvfb-run's Xvfb lost its display to another server starting beside it, or the demo was refused
    the display it was given (the demo's own output, in the gate's file, says so)."""
    for _ in range(3):
        done = subprocess.run(["bash", "-ec", command], capture_output=True, text=True, timeout=600,
                              stdin=subprocess.DEVNULL, env={**env, "AUTOPKGTEST_TMP": str(scratch)})
        shown = "".join(f.read_text(errors="replace") for f in scratch.iterdir() if f.is_file())
        if done.returncode == 0 or not ("Xvfb failed to start" in done.stderr
                                        or "Couldn't open X11 display" in shown):
            break
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout + shown[-2000:], done.stderr)


def installed_version(package: str) -> str | None:
    shown = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", package], capture_output=True,
                           text=True)
    state, _, version = shown.stdout.partition(" ")
    return version if shown.returncode == 0 and state.startswith("ii") else None


def test_the_control_file_names_each_test_and_what_it_needs():
    text = (TESTS / "control").read_text()
    assert [line.removeprefix("Tests: ") for line in text.splitlines() if line.startswith("Tests:")] == TEST_NAMES
    needed = {"meshdemo", "xvfb", "libsdl1.2-compat", "valgrind", "python3-numpy", "python3-matplotlib"}
    assert needed <= depends_of_tests()
    for name in TEST_NAMES:
        assert os.access(TESTS / name, os.X_OK), name


FAKE_XVFB_RUN = """#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -e) shift 2 ;; -*) shift ;; *) break ;; esac; done
exec "$@"
"""
DEMO_LINES = ["Initializing SDL.", "Init Grid...", "Done!"] + [
    line for mode in ("SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN", "HWSURFACE-FULLSCREEN")
    for line in (f"SWITCHING TO {mode}", "4999 frames in 4.613468 seconds: 1083.56665 FPS")]


@pytest.mark.parametrize("lines, status, passes", [
    (DEMO_LINES, 0, True),
    (DEMO_LINES[:-2], 0, False),  # a mode short
    (DEMO_LINES[:-1] + ["4999 frames in 4.6 seconds: inf FPS"], 0, False),
    (DEMO_LINES[:4] + DEMO_LINES[6:8] + DEMO_LINES[4:6] + DEMO_LINES[8:], 0, False),  # modes out of order
    (DEMO_LINES + ["Could not load test.png: no file"], 0, False),
    (DEMO_LINES, 1, False),
])
def test_the_headless_demo_test_passes_the_demos_own_lines_only(tmp_path, lines, status, passes):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xvfb-run").write_text(FAKE_XVFB_RUN)
    (bin_dir / "meshdemo").write_text(f"#!/bin/sh\nprintf '%s\\n' {' '.join(repr(x) for x in lines)}\nexit {status}\n")
    for fake in bin_dir.iterdir():
        fake.chmod(0o755)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    done = subprocess.run([str(TESTS / "headless-demo")], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}",
                               "AUTOPKGTEST_TMP": str(scratch)})
    assert (done.returncode == 0) == passes, done.stdout + done.stderr
    if passes:
        assert done.stdout.count("four modes, four frame rates") == 2, "classic and compat"


@pytest.mark.skipif(not shutil.which("autopkgtest"), reason="needs autopkgtest (bash scripts/install-deps.sh test)")
def test_autopkgtest_runs_the_packages_tests_on_the_built_package_and_the_machine_ends_as_it_began(deb, tmp_path):
    # autopkgtest's null virtualisation is this machine: it installs the package (and any Depends missing) with
    # apt, as root, and leaves them installed. So it runs only where it would install the package alone, which
    # the test purges again, and never over an installed meshdemo, whose own files it would replace.
    if os.geteuid() != 0:
        pytest.skip("autopkgtest's null virtualisation installs the package on this machine: run the tests as root")
    if installed_version("meshdemo"):
        pytest.skip("meshdemo is installed on this machine: autopkgtest would install the built one over it")
    depends = depends_of_tests() - {"meshdemo"}
    before = {p: installed_version(p) for p in depends}
    missing = sorted(p for p, v in before.items() if v is None)
    if missing:
        pytest.skip(f"autopkgtest would install {', '.join(missing)} and leave them installed "
                    "(bash scripts/install-deps.sh test)")
    source = tmp_path / "source"
    shutil.copytree(TESTS.parent, source / "debian")  # what autopkgtest reads of the source: debian/tests
    out = tmp_path / "autopkgtest"
    headless = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER")}
    try:
        done = subprocess.run(["autopkgtest", "-o", str(out), str(deb), str(source), "--", "null"], capture_output=True,
                              text=True, timeout=1800, stdin=subprocess.DEVNULL, env=headless)
        # The package.md's tests for a library's own control file, on the package autopkgtest installed.
        gates = []
        for command, needs in documented_gates():
            assert needs <= depends | {"@", "meshdemo", "xauth"}, needs
            scratch = tmp_path / f"gate-{len(gates)}"
            scratch.mkdir()
            gates.append(documented_gate(command, scratch, headless))
    finally:
        if installed_version("meshdemo"):
            subprocess.run(["dpkg", "--purge", "meshdemo"], capture_output=True, timeout=300)
    assert installed_version("meshdemo") is None and installed_version("autopkgtest-satdep") is None
    assert {p: installed_version(p) for p in depends} == before
    assert done.returncode == 0, done.stderr[-2000:] + "".join(
        f"\n{path.name}:\n{path.read_text()[-3000:]}" for path in sorted(out.glob("*-stderr")))
    assert [line.split() for line in (out / "summary").read_text().splitlines()] == [[n, "PASS"] for n in TEST_NAMES]
    demo = (out / "headless-demo-stdout").read_text()
    assert "meshdemo classic: four modes, four frame rates" in demo and "meshdemo compat: four modes" in demo
    assert len([line for line in demo.splitlines() if line.endswith(" FPS")]) == 8
    assert "meshbench: classic and compat, two runs each, on /usr/lib/meshdemo/meshdemo" in \
        (out / "meshbench-session-stdout").read_text()
    assert (out / "count-gate-stderr").read_text().count("the gate (--fail-if-slower 0.5 %): not slower\n") == 2
    assert len(gates) == 2 and all(g.returncode == 0 for g in gates), [g.stdout + g.stderr for g in gates]
    assert "the gate (--fail-if-slower 0.5 %): not slower" in gates[1].stderr
