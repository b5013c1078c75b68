"""Builds of the commits of a git repository, for a bisection: each commit
checked out in a git worktree of its own, built there, and what the build
made (this project's program, or an SDL 1.2 library) kept in a cache keyed
by the commit's tree, so that a resumed bisection, or two commits with one
tree, build once. A commit that does not build is kept as such, with the
end of its log, and skipped as git bisect run's status 125 skips."""
from __future__ import annotations

import os
import shutil
import stat
import subprocess
from dataclasses import dataclass
from pathlib import Path

from ..errors import OptionError, UnwritableFolder
from ..results.files import atomic_write, user_name

# What a repository's tree is, by a file only it has, and how it is built by
# default: the command (run by sh in the commit's worktree) and what it makes.
PROJECT, LIBRARY = "this project", "an SDL 1.2 library"
TREES: dict[str, tuple[str, str, str]] = {
    PROJECT: ("src/main.cpp", "cmake -S . -B build -DMESHDEMO_TESTS=OFF -DMESHDEMO_BENCH=OFF && "
                              "cmake --build build --target meshdemo -j {jobs}", "build/meshdemo"),
    LIBRARY: ("src/SDL12_compat.c", "cmake -S . -B build -DSDL12TESTS=OFF -DCMAKE_BUILD_TYPE=Release && "
                                    "cmake --build build -j {jobs}", "build/libSDL-1.2.so.0"),
}
BUILD_SECONDS = 1800  # a build that takes longer is taken as one that does not build


@dataclass(frozen=True)
class Commit:
    sha: str
    subject: str

    @property
    def short(self) -> str:
        return self.sha[:10]


@dataclass(frozen=True)
class Built:
    """What building a commit gave: the file it made, or why it did not build."""
    commit: Commit
    artifact: Path | None
    failure: str | None = None


def git(repo: Path, *args: str) -> str:
    done = subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True)
    if done.returncode != 0:
        said = (done.stderr.strip().splitlines() or ["git failed"])[-1]
        raise OptionError(f"{repo}: git {' '.join(args)}: {said}")
    return done.stdout


def tree_kind(repo: Path, commit: str) -> str | None:
    """Which tree a commit holds, by the file only it has; None for another."""
    for kind, (marker, _, _) in TREES.items():
        if subprocess.run(["git", "-C", str(repo), "cat-file", "-e", f"{commit}:{marker}"],
                          capture_output=True).returncode == 0:
            return kind
    return None


def commits_between(repo: Path, good: str, bad: str) -> list[Commit]:
    """The good commit, then every commit after it up to the bad one, oldest first (first parents)."""
    good_sha = git(repo, "rev-parse", "--verify", f"{good}^{{commit}}").strip()
    bad_sha = git(repo, "rev-parse", "--verify", f"{bad}^{{commit}}").strip()
    if subprocess.run(["git", "-C", str(repo), "merge-base", "--is-ancestor", good_sha, bad_sha]).returncode != 0:
        raise OptionError(f"--good {good} is not an ancestor of --bad {bad}")
    listed = git(repo, "log", "--reverse", "--first-parent", "--format=%H %s", f"{good_sha}..{bad_sha}")
    after = [Commit(*line.split(" ", 1)) if " " in line else Commit(line, "") for line in listed.splitlines()]
    subject = git(repo, "log", "-1", "--format=%s", good_sha).strip()
    return [Commit(good_sha, subject), *after]


def with_jobs(command: str, jobs: int) -> str:
    """The build command with {jobs} replaced, and every other brace left to the shell (${HOME}, awk's {...})."""
    return command.replace("{jobs}", str(jobs))


def kept(path: Path, folder: bool) -> bool:
    """Whether the cache holds this entry, which must be this user's own: a folder or a file, not a link,
    that no one else may change (what the cache holds is run as this user). Anything else is refused."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return False
    kind = (stat.S_ISDIR if folder else stat.S_ISREG)(found.st_mode)
    problem = ("is a link" if stat.S_ISLNK(found.st_mode) else
               f"is not a {'folder' if folder else 'file'}" if not kind else
               f"belongs to {user_name(found.st_uid)}" if found.st_uid != os.geteuid() else
               "can be written by its group or by others" if found.st_mode & 0o022 else None)
    if problem:
        raise UnwritableFolder(f"the build cache's {path} {problem}: meshbench runs only the builds it made "
                               "itself; remove it, or give another --out")
    return True


def cache_folder(path: Path) -> Path:
    """A folder of the build cache, made if missing, checked as `kept` checks."""
    if not kept(path, folder=True):
        try:
            os.mkdir(path, 0o755)
        except OSError as error:
            raise UnwritableFolder(f"cannot make the build cache's {path}: {error.strerror}") from None
        kept(path, folder=True)
    return path


def build(repo: Path, commit: Commit, cache: Path, command: str, artifact: str, jobs: int) -> Built:
    """The commit built (or found built in the cache, by its tree) into cache/<tree>/. The cache's parent
    is the bisection's folder, resolved and checked: nothing in the cache is followed through a link."""
    tree = git(repo, "rev-parse", f"{commit.sha}^{{tree}}").strip()
    home = cache_folder(cache_folder(cache) / tree)
    made = home / Path(artifact).name
    if kept(made, folder=False):
        return Built(commit, made)
    if kept(home / "failed", folder=False):
        return Built(commit, None, (home / "failed").read_text().strip())
    work = cache_folder(cache / "worktrees") / commit.sha
    shutil.rmtree(work, ignore_errors=True)
    git(repo, "worktree", "add", "--force", "--detach", str(work), commit.sha)
    try:
        done = subprocess.run(["sh", "-c", with_jobs(command, jobs)], cwd=work, capture_output=True, text=True,
                              timeout=BUILD_SECONDS)
        found = work / artifact
        if done.returncode != 0 or not found.is_file():  # a folder of its name is no artifact either
            output = (done.stderr.strip() + "\n" + done.stdout.strip()).strip().splitlines()
            errors = [line.strip().replace(f"{work}/", "") for line in output if "error" in line.lower()]
            said = errors[:2] or output[-2:]  # the compiler's own words first
            why = (f"the build ended with status {done.returncode}" if done.returncode else
                   f"the build made no {artifact}") + (": " + " / ".join(said) if said else "")
            atomic_write(home / "failed", why + "\n")
            return Built(commit, None, why)
        shutil.copy2(found.resolve(), made)  # a library's link resolved: the file itself
        os.chmod(made, 0o755)
        return Built(commit, made)
    except subprocess.TimeoutExpired:
        why = f"the build took longer than {BUILD_SECONDS} s"
        atomic_write(home / "failed", why + "\n")
        return Built(commit, None, why)
    finally:
        subprocess.run(["git", "-C", str(repo), "worktree", "remove", "--force", str(work)], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
