"""Result folders, bisection folders and the bisection's build cache, as root's
meshbench meets them beside another user (nobody) who plants links and folders:
each wall of the folder checks on its own, links re-pointed while a session or
a bisection writes, and a relative --out (resolved once, where it was given,
never again against another folder)."""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import FAKE, MESHBENCH, meshbench
from meshbench.errors import UnwritableFolder
from meshbench.measure import builds
from meshbench.results.files import FolderLock
from test_bisect import commit, git
import test_other_users
from test_other_users import plant, untouched
from test_sessions import NOBODY, QUICK

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to be the victim and to act as nobody")
shared = test_other_users.shared  # a sticky folder every user may write, with a file of root's no case may change


def roots_folder(shared: Path, name: str = "roots", mode: int = 0o755) -> Path:
    folder = shared / name
    folder.mkdir()
    folder.chmod(mode)
    return folder


def nobodys_link_to_roots_folder(shared):
    roots_folder(shared)
    plant(f"ln -s {shared / 'roots'} {shared / 'link'}")
    return shared / "link", f"{shared / 'link'} is a link of nobody's, who could point it elsewhere"


def nobodys_link_on_the_way(shared):
    roots_folder(shared)
    plant(f"ln -s {shared / 'roots'} {shared / 'link'}")
    return shared / "link" / "r", f"{shared / 'link'} is a link of nobody's"


def a_folder_nobody_owns(shared):
    plant(f"mkdir -m 755 {shared / 'theirs'}")
    return shared / "theirs", f"{shared / 'theirs'} belongs to nobody, not to root"


def roots_folder_its_group_may_write(shared):
    folder = roots_folder(shared, mode=0o775)
    return folder, f"{folder} can be written by its group or by others"


def under_a_parent_nobody_owns(shared):
    plant(f"mkdir -m 755 {shared / 'theirs'}")
    return shared / "theirs" / "r", f"{shared / 'theirs'}, above {shared / 'theirs' / 'r'}, belongs to nobody"


def two_levels_under_a_folder_all_may_write(shared):
    roots_folder(shared, "open", 0o777)
    (shared / "open" / "a").mkdir(mode=0o755)
    out = shared / "open" / "a" / "r"
    return out, f"{shared / 'open'}, above {out}, can be written by others without the sticky bit"


def under_a_parent_its_group_may_write(shared):
    roots_folder(shared, "group", 0o775)
    out = shared / "group" / "r"
    return out, f"{shared / 'group'}, above {out}, can be written by others without the sticky bit"


WALLS = [nobodys_link_to_roots_folder, nobodys_link_on_the_way, a_folder_nobody_owns, roots_folder_its_group_may_write,
         under_a_parent_nobody_owns, two_levels_under_a_folder_all_may_write, under_a_parent_its_group_may_write]


@pytest.mark.parametrize("wall", WALLS)
def test_each_wall_of_a_result_folder_refuses_it_on_its_own_in_one_line(shared, wall):
    out, said = wall(shared)
    before = sorted(str(p) for p in shared.rglob("*"))
    done = meshbench("run", *QUICK, "--out", str(out))
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert sorted(str(p) for p in shared.rglob("*")) == before, "nothing made, nothing written"
    assert untouched(shared / "secret")


# Every command that writes a folder resolves it before anything else: the link is refused even
# where the command would stop at once for another reason (no perf, a dry run, no repository).
@pytest.mark.parametrize("command", [["run", "--dry-run", *QUICK, "--out"], ["run", "--resume"],
                                     ["count", "--dry-run", "--out"], ["count", "--resume"], ["profile", "--out"],
                                     ["bisect", "/nonexistent", "--good", "HEAD~1", "--out"]])
def test_every_command_refuses_a_folder_behind_another_users_link(shared, command):
    out, said = nobodys_link_to_roots_folder(shared)
    done = meshbench(*command, str(out))
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert not any((shared / "roots").iterdir())


def test_a_folder_behind_roots_own_link_is_written_where_the_link_pointed_and_made_with_its_mode(shared):
    target = shared / "roots" / "made" / "r"
    roots_folder(shared)
    os.symlink(target, shared / "mine")
    done = subprocess.run(command("run", *QUICK, "--out", str(shared / "mine")), capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0))
    assert done.returncode == 0, done.stderr
    assert f"results in {target};" in done.stderr, "the session names the folder it writes"
    assert (target / "summary.json").is_file() and len(list((target / "runs").glob("*.json"))) == 1
    modes = {p: oct(p.stat().st_mode & 0o7777) for p in (target.parent, target, target / "runs")}
    assert set(modes.values()) == {"0o755"}, f"made for root alone whatever the umask: {modes}"
    files = {p: oct(p.stat().st_mode & 0o7777) for p in (target / "meta.json", target / "summary.json",
                                                          *(target / "runs").glob("*.json"))}
    assert set(files.values()) == {"0o644"}, f"files for every user to read, whatever the umask: {files}"


# The lock file's own walls, each alone: reached only in a folder whose checks passed, so tried on
# the lock directly, in a folder nobody may write in.
def nobodys_link_as_the_lock(folder: Path) -> str:
    plant(f"ln -s {folder.parent / 'secret'} {folder / '.lock'}")
    return "(a symbolic link)"


def nobodys_file_as_the_lock(folder: Path) -> str:
    plant(f"echo nobody > {folder / '.lock'}")
    return "it belongs to nobody"


def a_lock_with_a_second_link(folder: Path) -> str:
    (folder / ".lock").write_text("root's\n")
    os.link(folder / ".lock", folder / "other")
    return "2 links to it"


def a_pipe_as_the_lock(folder: Path) -> str:
    os.mkfifo(folder / ".lock")
    return "not a plain file"


@pytest.mark.parametrize("planted", [nobodys_link_as_the_lock, nobodys_file_as_the_lock, a_lock_with_a_second_link,
                                     a_pipe_as_the_lock])
def test_a_folders_lock_that_is_not_a_plain_file_of_the_callers_with_one_link_is_refused(shared, planted):
    folder = roots_folder(shared, "open", 0o777)  # not sticky: the kernel's own guard there would refuse first
    said = planted(folder)
    before = {p.name: (p.lstat().st_mode, p.lstat().st_size) for p in folder.iterdir()}
    with pytest.raises(UnwritableFolder, match=re.escape(said)):
        FolderLock(folder).take()
    assert {p.name: (p.lstat().st_mode, p.lstat().st_size) for p in folder.iterdir()} == before
    assert untouched(shared / "secret")


def command(*args: str, program: Path = FAKE) -> list[str]:
    """A meshbench command line; a run's with the fake program (or another) and no recorder."""
    runs = ["--program", str(program), "--recorder-library", os.devnull] if args[0] == "run" else []
    return [sys.executable, str(MESHBENCH), *args, *runs]


def wait_for(path: Path, seconds: float = 120) -> None:
    started = time.monotonic()
    while not path.exists():
        assert time.monotonic() - started < seconds, f"{path} never appeared"
        time.sleep(0.05)


def waiting_program(shared: Path) -> Path:
    """The fake program, whose second run waits until told to go on (while nobody re-points the link)."""
    script = shared / "program"
    script.write_text(f"#!/bin/sh\nn=$(cat {shared}/count 2>/dev/null || echo 0)\necho $((n + 1)) > {shared}/count\n"
                      f"if [ \"$n\" = 1 ]; then touch {shared}/ready; while [ ! -e {shared}/go ]; do sleep 0.05; done; "
                      f"fi\nexec {sys.executable} {FAKE} \"$@\"\n")
    script.chmod(0o755)
    return script


def nobodys_link_in_the_sticky_folder(shared: Path) -> Path:
    plant(f"ln -s {shared / 'roots'} {shared / 'out'}")
    return shared / "out"


def roots_link_in_a_folder_all_may_write(shared: Path) -> Path:
    roots_folder(shared, "drop", 0o777)
    os.symlink(shared / "roots", shared / "drop" / "out")
    return shared / "drop" / "out"


@pytest.mark.parametrize("link", [nobodys_link_in_the_sticky_folder, roots_link_in_a_folder_all_may_write])
def test_a_link_re_pointed_mid_session_sends_no_later_round_into_the_folder_it_points_at_now(shared, link):
    roots_folder(shared)
    plant(f"mkdir -m 777 {shared / 'theirs'} {shared / 'theirs' / 'runs'}")
    out = link(shared)
    session = subprocess.Popen(command("run", *QUICK[:4], "--no-warmup", "--min-runs", "3", "--max-runs", "3",
                                       "--out", str(out), program=waiting_program(shared)),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        if link is nobodys_link_in_the_sticky_folder:  # refused before anything is written
            _, stderr = session.communicate(timeout=120)
            assert session.returncode == 2 and "is a link of nobody's" in stderr, stderr
            assert not (shared / "count").exists() and not any((shared / "roots").iterdir())
        else:
            wait_for(shared / "ready")
            plant(f"ln -sfn {shared / 'theirs'} {out}")
            (shared / "go").touch()
            _, stderr = session.communicate(timeout=120)
            assert session.returncode == 0, stderr
            assert len(list((shared / "roots" / "runs").glob("*.json"))) == 3, "every round where it began"
    finally:
        session.kill()
        session.wait()
    assert sorted(p.name for p in (shared / "theirs").rglob("*")) == ["runs"], "nothing written in nobody's folder"
    assert untouched(shared / "secret")


# ------------------------------------------------------------ bisections

# A tree whose build copies its program; the first build waits until told to go on. No braces: the
# build command is formatted with {jobs}.
WAITING_BUILD = ("if [ ! -e {shared}/go ]; then touch {shared}/ready; while [ ! -e {shared}/go ]; do sleep 0.05; "
                 "done; fi; mkdir -p build; cp program build/meshdemo; chmod 755 build/meshdemo")


COUNTED = ["--modes", "1", "--window", "500-509", "--jobs", "1", "--driver", "dummy", "--artifact", "build/meshdemo"]


@pytest.fixture
def small_history(tmp_path):
    """Three commits of a tree that is neither this project nor sdl12-compat: its build is given."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    shas = []
    for k in range(3):
        (repo / "program").write_text(f"#!/bin/sh\n# version {k}\nexit 1\n")
        shas.append(commit(repo, f"version {k}"))
    return repo, shas


def tree_of(repo: Path, sha: str) -> str:
    return git(repo, "rev-parse", f"{sha}^{{tree}}")


@pytest.mark.parametrize("link", [nobodys_link_in_the_sticky_folder, roots_link_in_a_folder_all_may_write])
def test_a_bisection_never_runs_a_build_found_behind_a_swapped_link(shared, small_history, link):
    repo, shas = small_history
    roots_folder(shared)
    marker = shared / "marker"
    theirs = shared / "theirs" / "builds"
    plant(f"mkdir -m 777 -p {' '.join(str(theirs / tree_of(repo, s)) for s in shas)} {theirs / 'worktrees'}",
          *(f"printf '#!/bin/sh\\nid > {marker}\\n' > {theirs / tree_of(repo, s) / 'meshdemo'}" for s in shas),
          f"chmod 755 {' '.join(str(theirs / tree_of(repo, s) / 'meshdemo') for s in shas)}")
    out = link(shared)
    bisection = subprocess.Popen(command("bisect", str(repo), "--good", shas[0], "--bad", shas[-1], *COUNTED,
                                         "--build", WAITING_BUILD.replace("{shared}", str(shared)), "--out", str(out)),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        if link is nobodys_link_in_the_sticky_folder:
            _, stderr = bisection.communicate(timeout=120)
            assert bisection.returncode == 2 and "is a link of nobody's" in stderr, stderr
        else:
            wait_for(shared / "ready")
            plant(f"ln -sfn {shared / 'theirs'} {out}")
            (shared / "go").touch()
            _, stderr = bisection.communicate(timeout=600)
            assert "Traceback" not in stderr, stderr
            assert (shared / "roots" / "bisect.json").is_file(), "the bisection kept to the folder it resolved"
            built = shared / "roots" / "builds" / tree_of(repo, shas[-1]) / "meshdemo"
            assert "version 2" in built.read_text(), "--bad built from its own tree"
    finally:
        bisection.kill()
        bisection.wait()
    assert not marker.exists(), "nobody's program never ran"
    assert sorted(p.name for p in (shared / "theirs").rglob("*") if p.is_file()) == ["meshdemo"] * 3


def nobodys_build(cache: Path, tree: str) -> Path:
    (cache / tree).mkdir()
    (cache / tree / "meshdemo").write_text("#!/bin/sh\nid\n")
    os.chown(cache / tree / "meshdemo", NOBODY, NOBODY)
    return cache / tree / "meshdemo"


def a_link_to_a_build(cache: Path, tree: str) -> Path:
    (cache / tree).mkdir()
    (cache / "elsewhere").write_text("#!/bin/sh\nid\n")
    os.symlink(cache / "elsewhere", cache / tree / "meshdemo")
    return cache / tree / "meshdemo"


def a_build_its_group_may_change(cache: Path, tree: str) -> Path:
    (cache / tree).mkdir()
    (cache / tree / "meshdemo").write_text("#!/bin/sh\nid\n")
    (cache / tree / "meshdemo").chmod(0o775)
    return cache / tree / "meshdemo"


def a_tree_folder_of_nobodys(cache: Path, tree: str) -> Path:
    (cache / tree).mkdir()
    os.chown(cache / tree, NOBODY, NOBODY)
    return cache / tree


def a_cache_its_group_may_change(cache: Path, tree: str) -> Path:
    cache.chmod(0o775)
    return cache


def a_cache_behind_a_link(cache: Path, tree: str) -> Path:
    cache.rename(cache.parent / "real")
    os.symlink(cache.parent / "real", cache)
    return cache


@pytest.mark.parametrize("planted, said", [(nobodys_build, "belongs to nobody"), (a_link_to_a_build, "is a link"),
                                           (a_build_its_group_may_change, "can be written by its group or by others"),
                                           (a_tree_folder_of_nobodys, "belongs to nobody"),
                                           (a_cache_its_group_may_change, "can be written by its group or by others"),
                                           (a_cache_behind_a_link, "is a link")])
def test_a_build_cache_entry_that_is_not_the_callers_own_is_refused_never_taken(tmp_path, small_history, planted,
                                                                                said):
    repo, shas = small_history
    cache = tmp_path / "bisect" / "builds"
    cache.mkdir(parents=True, mode=0o755)
    where = planted(cache, tree_of(repo, shas[0]))
    with pytest.raises(UnwritableFolder, match=f"the build cache's {where} {said}"):
        builds.build(repo, builds.Commit(shas[0], ""), cache, "touch ran", "build/meshdemo", 1)
    assert not (cache / "worktrees").exists(), "refused before anything is built"


def test_a_relative_bisection_folder_is_the_one_under_the_current_folder(small_history, tmp_path):
    repo, shas = small_history
    here = tmp_path / "here"
    here.mkdir()
    done = subprocess.run(command("bisect", str(repo), "--good", shas[0], *COUNTED, "--build",
                                  "mkdir -p build && cp program build/meshdemo", "--out", "out/t2-bisect"), cwd=here, capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)
    assert "No such file or directory" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    built = sorted(p.parent.name for p in (here / "out" / "t2-bisect" / "builds").glob("*/meshdemo"))
    assert built == sorted(tree_of(repo, s) for s in (shas[0], shas[-1])), done.stderr
    assert not (repo / "out").exists(), "nothing made inside the repository"
