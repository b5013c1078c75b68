"""The short summary for where changes are reviewed: its verdict first, a line a
configuration, the rest folded and cut to fit a comment, names never taken as
markup; written to --step-summary FILE or appended to $GITHUB_STEP_SUMMARY; and
the CI recipes of docs/guarding.md, their meshbench lines run in their order."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from conftest import FAKE, MESHBENCH, ROOT, meshbench
from meshbench.figures.configs import Config
from meshbench.figures.runs import RunResult
from meshbench.figures.summary import summarize
from meshbench.report import step_summary
from meshbench.report.document import _pieces
from test_counting import fake_bin
from test_pacing import record

HOSTILE = "<b>bold</b> | `tick` [link](http://x)"


def outside_code(markdown: str) -> str:
    """The text a renderer would read as Markdown: every code span taken out."""
    return "".join(piece for piece, is_code in _pieces(markdown) if not is_code)


def test_a_sessions_summary_gives_its_verdict_first_a_line_a_configuration_and_folds_the_rest():
    base, other = Config("classic", "x11", (("V", "a"),)), Config("classic", "x11", (("V", HOSTILE),))
    runs = [RunResult(c.name, k, False, True, None, 1.0, record=record(5001, **stall), binary="/b/meshdemo")
            for c, stall in ((base, {}), (other, {"stall_every": 1000, "stall_ms": 4.0})) for k in range(1, 7)]
    text = step_summary.of_session(summarize([base, other], runs, {}, 0.03), {}, {"command": ["meshbench"]}, 0)
    lines = text.splitlines()
    assert lines[0] == "### meshbench run: measured, no gate (status 0)"
    configs = [line for line in lines[:lines.index("<details><summary>Every figure</summary>")] if line.startswith("- ")]
    assert len(configs) == 2 and configs[0].startswith("- `classic/x11 V=a`: 6 runs, like-work FPS SWSURFACE ")
    assert "against `classic/x11 V=a`: **" in configs[1]
    assert text.count("<details>") == 1 and text.rstrip().endswith("</details>")
    assert "## How evenly frames come" in text, "the report's tables are folded in"
    # The name is a code span in the lines and escaped text in the tables: never a tag, a link or a cell's end.
    assert HOSTILE in configs[1] and all("<b>" not in outside_code(line) and "](" not in outside_code(line)
                                         for line in configs)
    details = text.split("<details><summary>Every figure</summary>", 1)[1].removesuffix("</details>\n")
    assert "<b>" not in details and "](http" not in details and "&lt;b>bold&lt;/b> \\| \\`tick\\`" in details


def test_the_folded_part_is_cut_at_a_line_to_fit_a_comment():
    details = "\n".join(f"| row {k} | {'x' * 80} |" for k in range(2000))
    text = step_summary.folded("meshbench compare: slower (status 1)", ["- one"], details, "summary.md")
    assert len(text) <= step_summary.MAX_CHARACTERS
    assert "*Cut here to fit a comment: the whole report is summary.md.*" in text and text.endswith("</details>\n")
    assert all(line.endswith("|") for line in text.splitlines() if line.startswith("| row"))
    assert step_summary.folded("v", [], "short", "x").count("short") == 1


@pytest.fixture(scope="module")
def sessions(tmp_path_factory):
    """Two sessions of the fake program, the second stalled every 1000th frame."""
    top = tmp_path_factory.mktemp("sessions")
    for name, stall in (("old", "0x0"), ("new", "4x1000")):
        done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "2500", "--no-warmup",
                         "--min-runs", "6", "--max-runs", "6", "--no-history", "--out", str(top / name),
                         env={"FAKE_SEED_FILE": str(top / "counter"), "FAKE_STALL": stall, "FAKE_SPREAD": "0.02"})
        assert done.returncode == 0, done.stderr
    return top


def test_compare_writes_its_summary_to_a_file_or_appends_it_to_githubs(sessions, tmp_path):
    given = tmp_path / "summary.md"
    done = meshbench("compare", str(sessions / "old"), str(sessions / "new"), "--fail-if-stutters", "0.3",
                     "--step-summary", str(given), env={step_summary.GITHUB: ""})
    assert done.returncode == 1, done.stdout + done.stderr
    text = given.read_text()
    assert re.match(r"### meshbench compare: \S.* \(threshold 2 %, status 1\)\n\n\*\*the stutter gate "
                    r"\(--fail-if-stutters 0\.3 points\): more stutter\*\*\n", text), text
    assert "- `classic/dummy`: " in text and "Stutter, new against old" in text
    assert f"summary for review: {given}" in done.stderr
    github = tmp_path / "github-summary"
    github.write_text("an earlier step's summary\n")
    again = meshbench("compare", str(sessions / "old"), str(sessions / "new"), env={step_summary.GITHUB: str(github)})
    assert again.returncode in (0, 4), again.stderr
    appended = github.read_text()
    assert appended.startswith("an earlier step's summary\n\n### meshbench compare: ") and "</details>" in appended
    assert given.read_text() == text, "without --step-summary only GitHub's file is written"


@pytest.mark.parametrize("plant, said", [
    ("link", "(a symbolic link)"),
    ("second link", "2 links to it"),
    ("folder", "Is a directory"),
])
def test_githubs_summary_file_is_never_written_through_a_link_nor_into_what_is_no_plain_file(sessions, tmp_path,
                                                                                                plant, said):
    target, github = tmp_path / "elsewhere", tmp_path / "github-summary"
    target.write_text("kept\n")
    if plant == "link":
        github.symlink_to(target)
    elif plant == "second link":
        os.link(target, github)
    else:
        github.mkdir()
    done = meshbench("compare", str(sessions / "old"), str(sessions / "new"), env={step_summary.GITHUB: str(github)})
    assert done.returncode == 2 and said in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert target.read_text() == "kept\n"


def test_a_step_summary_in_a_missing_folder_is_refused_in_one_line(sessions, tmp_path):
    done = meshbench("compare", str(sessions / "old"), str(sessions / "new"), "--step-summary",
                     str(tmp_path / "missing" / "summary.md"))
    assert done.returncode == 2 and "no folder" in done.stderr and done.stderr.count("\n") == 1, done.stderr


# ------------------------------------------------------------ the CI recipes of docs/guarding.md


def recipe(heading: str) -> dict:
    """The YAML block under a heading of docs/guarding.md."""
    text = (ROOT / "docs" / "guarding.md").read_text()
    section = text.split(f"### {heading}\n", 1)[1]
    return yaml.safe_load(re.search(r"```yaml\n(.*?)```", section, re.S).group(1))


def gitlab_lines(ci: dict) -> list[str]:
    return [line for job in ci.values() if isinstance(job, dict) for line in job.get("script", [])]


def github_lines(workflow: dict) -> list[str]:
    return [line for job in workflow["jobs"].values() for step in job["steps"]
            for line in str(step.get("run", "")).splitlines()]


def stand_ins(where: Path) -> dict[str, str]:
    """The recipes' working folder: the two builds the fake program, and scripts/meshbench the tests' own,
    with the recorder the fake needs none of; the environment with a fake valgrind."""
    for build in ("old/build", "build"):
        (where / build).mkdir(parents=True)
        shutil.copy(FAKE, where / build / "meshdemo")
    (where / "scripts").mkdir()
    (where / "scripts" / "meshbench").write_text(
        f'#!/bin/sh\ncase "$1" in run|count) exec "{sys.executable}" "{MESHBENCH}" "$@" --recorder-library '
        f'/dev/null ;; esac\nexec "{sys.executable}" "{MESHBENCH}" "$@"\n')
    (where / "scripts" / "meshbench").chmod(0o755)
    return {"PATH": f"{fake_bin(where)}:{os.environ['PATH']}", "FAKE_SEED_FILE": str(where / "counter")}


@pytest.mark.parametrize("heading, lines_of, summary", [
    ("Debian's GitLab CI (salsa.debian.org)", gitlab_lines, "results/summary.md"),
    ("GitHub Actions", github_lines, "github-step-summary"),
])
def test_each_ci_recipe_runs_the_count_gate_then_the_timed_gate_and_leaves_its_summary(tmp_path, heading, lines_of,
                                                                                       summary):
    commands = [line for line in lines_of(recipe(heading)) if line.startswith("scripts/meshbench ")]
    assert [c.split()[1] for c in commands] == ["count", "run"], "the count gate first, then the timed gate"
    env = {**stand_ins(tmp_path), step_summary.GITHUB: str(tmp_path / "github-step-summary")
           if summary == "github-step-summary" else ""}
    for command in commands:
        done = subprocess.run(["sh", "-c", command], cwd=tmp_path, capture_output=True, text=True, timeout=600,
                              env={**os.environ, **env}, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
        assert "the gate (--fail-if-slower" in done.stderr, done.stderr
    text = (tmp_path / summary).read_text()
    assert text.startswith("### meshbench run: not slower (--fail-if-slower 5 %, status 0)\n"), text
    # The gate decided at its first look, after round 10, or after the step of lockstep pairs at once that
    # passed it (steps of up to five pairs: 10 or 12 rounds).
    runs = re.search(r"- `classic/dummy program=old`: (\d+) runs", text)
    assert runs and int(runs.group(1)) in (10, 12), text
    assert f"- `classic/dummy program=new`: {runs.group(1)} runs, like-work FPS SWSURFACE 1000; against " \
           "`classic/dummy program=old`: **not slower** in every mode" in text


def test_a_comparison_of_counts_gives_its_summary_too(tmp_path):
    env = stand_ins(tmp_path)
    for name in ("old", "new"):
        done = meshbench("count", "--impl", "classic", "--driver", "dummy", "--program", str(FAKE),
                         "--recorder-library", os.devnull, "--no-history", "--out", str(tmp_path / name), env=env)
        assert done.returncode == 0, done.stderr
    done = meshbench("compare", str(tmp_path / "old"), str(tmp_path / "new"), "--step-summary",
                     str(tmp_path / "summary.md"))
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "summary.md").read_text()
    assert text.startswith("### meshbench compare: not slower (threshold 0.5 %, status 0)\n"), text
    assert re.search(r"^- `classic/dummy`: not slower in \d+ figures$", text, re.M) and "Counts compared" not in text
