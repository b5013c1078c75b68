"""Root's meshbench beside another local user who means harm: links planted in
a lock folder or a result folder, folders that user owns, lock files deleted
under a running session, and lock files that lie about their holder. The
other user is nobody (uid 65534), whose planting runs under its own uid; each
case works in folders of the test's own, never the machine's lock folder."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import FAKE, MESHBENCH, ROOT, meshbench
from meshbench.errors import BadResults
from meshbench.measure import pinning
from test_result_files import KINDS
from test_sessions import NOBODY, QUICK, as_nobody, needs_root, shared_folder

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to be the victim and to act as nobody")


@pytest.fixture
def shared():
    """A folder every user may enter, with a file of root's alone that no case may change."""
    folder = shared_folder()
    folder.chmod(0o1777)  # as /tmp is: every user may add files, and remove only their own
    secret = folder / "secret"
    secret.write_text("root's own\n")
    secret.chmod(0o600)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)], check=True)


def untouched(secret: Path) -> bool:
    found = secret.stat()
    return secret.read_text() == "root's own\n" and stat.S_IMODE(found.st_mode) == 0o600 and found.st_uid == 0


def plant(*script: str) -> None:
    """Runs shell lines as nobody."""
    done = as_nobody("sh", "-c", " && ".join(script))
    assert done.returncode == 0, done.stderr


CPUS = sorted(os.sched_getaffinity(0))


def nobodys_lock_folder_of_links(shared: Path) -> tuple[Path, str]:
    locks = shared / "locks"
    plant(f"mkdir -m 1777 {locks}", *(f"ln -s {shared / 'secret'} {locks}/cpu{c}.lock" for c in CPUS + [99]))
    return locks, f"the CPU lock folder {locks} belongs to nobody"


def a_link_to_a_private_folder(shared: Path) -> tuple[Path, str]:
    private = shared / "private"
    private.mkdir(mode=0o700)
    locks = shared / "locks"
    os.symlink(private, locks)
    return locks, f"the CPU lock folder {locks} is a symbolic link"


def a_folder_others_may_change(shared: Path) -> tuple[Path, str]:
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o777)
    return locks, "can be written by others without the sticky bit"


def a_folder_its_group_may_change(shared: Path) -> tuple[Path, str]:
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o775)  # root's, but any member of its group could swap the lock files
    return locks, "can be written by others without the sticky bit"


@pytest.mark.parametrize("folder", [nobodys_lock_folder_of_links, a_link_to_a_private_folder,
                                    a_folder_others_may_change, a_folder_its_group_may_change])
def test_a_lock_folder_another_user_could_bend_is_refused_in_one_line(shared, folder):
    locks, said = folder(shared)
    before = {p.name: os.lstat(p).st_mode for p in [shared / "secret", *shared.rglob("*")]}
    done = meshbench("run", *QUICK, "--out", str(shared / "r"), env={"MESHBENCH_CPU_LOCKS": str(locks)})
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert untouched(shared / "secret")
    assert {p.name: os.lstat(p).st_mode for p in [shared / "secret", *shared.rglob("*")]
            if p.name != "r"} == before, "nothing in the folder changed, nor its mode"


def test_links_planted_in_roots_own_lock_folder_are_never_followed(shared):
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o1777)  # as root's meshbench makes it: every user's
    planted = locks / f"cpu{CPUS[-1]}.lock"
    plant(*(f"ln -s {shared / 'secret'} {locks}/cpu{c}.lock" for c in [CPUS[-1], 99]))
    done = meshbench("run", *QUICK, "--pin", "1", "--out", str(shared / "r"), env={"MESHBENCH_CPU_LOCKS": str(locks)})
    if len(CPUS) > 2:  # the program's CPU and the server's are found among the others
        assert done.returncode == 0, done.stderr
    else:  # the two there are both needed: refused in one line that names the link
        assert done.returncode == 2 and f"cannot open {planted}" in done.stderr, done.stderr
    assert untouched(shared / "secret")
    assert os.path.islink(planted), "the planted link is left as it was, and not used"


def test_a_result_folder_another_user_made_or_may_change_is_refused_and_nothing_in_it_followed(shared):
    theirs = shared / "theirs"
    plant(f"mkdir -m 755 {theirs}",
          *(f"ln -s {shared / 'secret'} {theirs}/{name}" for name in (".lock", "meta.json.partial",
                                                                      ".meshbench-write-test")))
    done = meshbench("run", *QUICK, "--out", str(theirs))
    assert done.returncode == 2 and f"{theirs} belongs to nobody, not to root" in done.stderr, done.stderr
    open_to_all = shared / "open"
    open_to_all.mkdir()
    open_to_all.chmod(0o777)
    plant(f"ln -s {shared / 'secret'} {open_to_all}/.lock")
    done = meshbench("run", *QUICK, "--out", str(open_to_all / "deeper"))
    assert done.returncode == 2 and f"{open_to_all}, above {open_to_all / 'deeper'}, can be written by others" \
        in done.stderr, done.stderr
    assert untouched(shared / "secret") and not (open_to_all / "deeper").exists()


@needs_root
def test_a_folder_its_owner_cannot_write_is_refused_before_anything_is_taken(shared):
    read_only = shared / "read-only"
    plant(f"mkdir -m 555 {read_only}")
    done = as_nobody(sys.executable, str(MESHBENCH), "run", *QUICK, "--program", str(FAKE), "--recorder-library",
                     os.devnull, "--out", str(read_only))
    assert done.returncode == 2 and done.stderr == f"meshbench: cannot write the result folder {read_only}: " \
                                                   "Permission denied; choose another with --out DIR\n", done.stderr


@needs_root
def test_a_read_only_session_folder_is_reported_on_the_terminal_and_refused_to_resume_and_export(shared):
    folder = shared / "read-only"
    shutil.copytree(ROOT / "tests" / "python" / "data" / "recorded-session", folder)
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, NOBODY, NOBODY)
        path.chmod(0o555 if path.is_dir() else 0o444)
    printed = as_nobody(sys.executable, str(MESHBENCH), "report", str(folder))
    assert printed.returncode == 0 and "is not this user's to write: the report is printed only" in printed.stderr
    for args, said in ((["run", "--resume", str(folder)], f"cannot open {folder / '.lock'}: Permission denied"),
                       (["report", str(folder), "--export", "mangohud", str(folder / "logs")],
                        f"cannot make {folder / 'logs'}: Permission denied")):
        done = as_nobody(sys.executable, str(MESHBENCH), *args)
        assert done.returncode == 2 and done.stderr.splitlines()[-1] == f"meshbench: {said}", done.stderr
        assert "Traceback" not in done.stderr


def test_a_session_holds_its_cpus_when_another_user_deletes_their_lock_files(shared):
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o1777)
    plant(f"touch {locks}/cpu0.lock {locks}/cpu1.lock", f"chmod 666 {locks}/cpu0.lock {locks}/cpu1.lock")
    first = pinning.CpuLocks(locks, owner="/results/a")
    assert first.take(2, [0, 1]) == [1, 0]
    try:
        plant(f"rm {locks}/cpu0.lock {locks}/cpu1.lock")
        second = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                                 "from meshbench.measure.pinning import CpuLocks; c = CpuLocks(); "
                                 "print(c.take(2, [0, 1]), sorted(c.busy.items()))", str(ROOT)],
                                capture_output=True, text=True, timeout=60,
                                env={**os.environ, "MESHBENCH_CPU_LOCKS": str(locks)})
        assert second.returncode == 0, second.stderr
        assert second.stdout.startswith("[] [(0, 'pid "), "the second session takes none of the first one's CPUs"
        assert f"pid {os.getpid()} (user root)" in second.stdout, "its holder, as the kernel says"
    finally:
        first.release()


def nobodys_own_lock_file(shared: Path, locks: Path) -> tuple[Path, bool]:
    plant(f"printf 'pid 1 (folder /srv/theirs)\\n' > {locks}/cpu0.lock", f"chmod 644 {locks}/cpu0.lock")
    return locks / "cpu0.lock", True


def a_second_link_to_nobodys_file(shared: Path, locks: Path) -> tuple[Path, bool]:
    plant(f"printf 'theirs\\n' > {shared}/theirs", f"ln {shared}/theirs {locks}/cpu0.lock")
    return shared / "theirs", False


def a_second_link_to_a_root_file_others_may_write(shared: Path, locks: Path) -> tuple[Path, bool]:
    log = shared / "log"
    log.write_text("root's, open to all\n")
    log.chmod(0o606)  # nobody may link it (hard links to files one may read and write are allowed)
    plant(f"ln {log} {locks}/cpu0.lock")
    return log, False


@pytest.mark.parametrize("planted", [nobodys_own_lock_file, a_second_link_to_nobodys_file,
                                     a_second_link_to_a_root_file_others_may_write])
def test_a_lock_file_another_user_planted_is_never_changed_and_one_of_two_links_never_used(shared, planted):
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o1777)  # as root's meshbench makes it: every user's
    target, usable = planted(shared, locks)

    def state() -> tuple[bytes, int, int]:
        found = os.stat(target)
        return target.read_bytes(), stat.S_IMODE(found.st_mode), found.st_uid
    before = state()
    with pinning.CpuLocks(locks, owner="/results/a") as held:
        assert held.take(1, [0]) == ([0] if usable else [])  # the kernel lock is what holds the CPU
        assert held.denied == ({} if usable else {0: f"cannot open {locks / 'cpu0.lock'}: not a plain file with "
                                                     "one link"})
        assert state() == before, "neither written nor its mode set"
    assert state() == before


def test_a_holder_that_lies_in_its_lock_files_is_named_by_the_kernel_and_waited_for_a_bounded_time(shared):
    locks = shared / "locks"
    locks.mkdir()
    locks.chmod(0o1777)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys, time\n"
         "files = []\n"
         "for cpu in sys.argv[2:]:\n"
         "    f = open(os.path.join(sys.argv[1], f'cpu{cpu}.lock'), 'w')\n"
         "    f.write('pid 1 (user root, folder /srv/nightly-release-benchmark)\\n'); f.flush()\n"
         "    fcntl.flock(f, fcntl.LOCK_EX); files.append(f)\n"
         "print('held', flush=True); time.sleep(300)\n", str(locks), *map(str, CPUS)],
        stdout=subprocess.PIPE, text=True, preexec_fn=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        done = meshbench("run", *QUICK, "--pin", "1", "--wait-at-most", "3", "--out", str(shared / "r"),
                         env={"MESHBENCH_CPU_LOCKS": str(locks)})
        assert done.returncode == 2, done.stderr
        assert f"held by pid {holder.pid} (user nobody, an older meshbench's lock): gave up after waiting" \
            in done.stderr and "(--wait-at-most)" in done.stderr, done.stderr
        assert "/srv/nightly-release-benchmark" not in done.stderr and time.monotonic() - started < 60
        assert not (shared / "r").exists(), "a session that gave up leaves no folder"
    finally:
        holder.kill()
        holder.wait()


def test_a_signal_while_a_session_waits_for_its_cpus_ends_it_cleanly(shared):
    locks = shared / "locks"
    held = pinning.CpuLocks(locks, owner="/results/a")
    held.take(len(CPUS), CPUS)
    try:
        out = shared / "r"
        waiting = subprocess.Popen([sys.executable, str(MESHBENCH), "run", *QUICK, "--out", str(out), "--program",
                                    str(ROOT / "tests" / "python" / "fake_meshdemo.py"), "--recorder-library",
                                    os.devnull], env={**os.environ, "MESHBENCH_CPU_LOCKS": str(locks)},
                                   stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        assert "waiting for CPUs" in waiting.stderr.readline()
        waiting.send_signal(signal.SIGTERM)
        rest = waiting.stderr.read()
        assert waiting.wait(timeout=60) == 128 + signal.SIGTERM
        assert "meshbench: interrupted before the first run: nothing was measured" in rest
        assert "Traceback" not in rest and not out.exists()
    finally:
        held.release()


def a_session_of(owner: int, shared: Path) -> Path:
    folder = shared / f"session-{owner}"
    shutil.copytree(ROOT / "tests" / "python" / "data" / "recorded-session", folder)
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, owner, owner)
    return folder


@pytest.mark.parametrize("user, given, planted", [(NOBODY, False, ""), (NOBODY, True, ""),
                                                  (0, False, "ln -s {shared}/theirs {shared}/meshbench-0"),
                                                  (0, False, "mkdir -m 777 {shared}/meshbench-0")])
def test_the_plots_cache_is_a_folder_of_the_callers_alone_or_the_one_they_gave(shared, user, given, planted):
    plant(f"mkdir -m 777 {shared}/theirs", *([planted.format(shared=shared)] if planted else []))
    mine = shared / f"mine-{user}"
    mine.mkdir()
    os.chown(mine, user, user)
    folder = a_session_of(user, shared)
    home = "/nonexistent" if user == NOBODY else str(shared / "no-home")  # nobody's, as the password file has it
    env = {"TMPDIR": str(shared), "HOME": home, "MPLCONFIGDIR": str(mine) if given else ""}
    done = (as_nobody(sys.executable, str(MESHBENCH), "report", str(folder), **env) if user == NOBODY else
            meshbench("report", str(folder), env=env))
    assert done.returncode == 0 and "Matplotlib" not in done.stderr and "matplotlib" not in done.stderr, done.stderr
    assert (folder / "medians.png").stat().st_uid == user, "the plots were drawn"
    own = shared / f"meshbench-{user}" / "matplotlib"
    if given:
        assert any(mine.glob("fontlist*.json")) and not own.parent.exists()
    elif planted:
        assert list((shared / "theirs").iterdir()) == [], "nothing written where another user pointed"
        assert not list(shared.glob("meshbench-matplotlib-*")), "the fresh folder goes at exit"
    else:
        found = os.lstat(own)
        assert stat.S_ISDIR(found.st_mode) and found.st_uid == user and stat.S_IMODE(found.st_mode) == 0o700
        assert any(own.glob("fontlist*.json")), "matplotlib keeps its font cache there"
    assert not (shared / "no-home").exists() and untouched(shared / "secret")


@pytest.mark.parametrize("planted, said", [
    # The kernel refuses root a link of another user's in a sticky folder before meshbench's O_NOFOLLOW does.
    ("ln -s {secret} {target}", "cannot open"),
    ("echo nobodys own > {target}", "it belongs to nobody"),
])
def test_a_github_step_summary_another_user_planted_is_never_written(shared, tmp_path, planted, said):
    """Root's compare appends to $GITHUB_STEP_SUMMARY only in a plain file of root's with one link."""
    for name in ("old", "new"):
        done = meshbench("run", *QUICK, "--min-runs", "6", "--max-runs", "6", "--frames", "600", "--no-history",
                         "--out", str(tmp_path / name))
        assert done.returncode == 0, done.stderr
    target = shared / "step-summary"
    plant(planted.format(secret=shared / "secret", target=target))
    before = target.read_text() if not target.is_symlink() else None
    done = meshbench("compare", str(tmp_path / "old"), str(tmp_path / "new"),
                     env={"GITHUB_STEP_SUMMARY": str(target)})
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert untouched(shared / "secret")
    assert target.is_symlink() or target.read_text() == before


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_link_another_user_planted_in_a_result_folder_others_may_write_is_never_followed(shared, kind):
    """Each kind's reader, of a folder whose files another user could swap: their link is refused by name
    before it is followed, here to root's own file, which the kernel lets root follow outside a sticky folder."""
    path, read = KINDS[kind](shared)
    read()
    for folder in [p for p in shared.rglob("*") if p.is_dir()]:
        folder.chmod(0o777)
    plant(f"ln -sf {shared / 'secret'} {path}")
    with pytest.raises(BadResults) as refused:
        read()
    assert f"{path}: a link of nobody's, who could point it anywhere" in str(refused.value), refused.value
    assert untouched(shared / "secret")


def test_a_pipe_another_user_planted_for_a_result_file_is_refused_not_waited_on(shared):
    """A FIFO where meta.json was would hold a reader that opened it for good: report says it is no file."""
    path, _ = KINDS["meta"](shared)
    for folder in [p for p in shared.rglob("*") if p.is_dir()]:
        folder.chmod(0o777)
    plant(f"rm -f {path}", f"mkfifo {path}")
    done = meshbench("report", str(path.parent), timeout=60, fake=False)
    assert done.returncode == 2 and done.stderr.splitlines()[-1] == f"meshbench: {path}: not a plain file (a pipe, " \
                                                                   "a device or a folder): not a meshbench file", done.stderr
