"""A short Markdown summary of a session or a comparison, for where changes
are reviewed: a merge request's comment and a CI job's summary page. The
verdict comes first, then one line a configuration, and everything else
folded in a <details> block, so that the comment reads at a glance and holds
the figures for whoever opens it. Names are shown as summary.md shows them
(document.markdown_text): a configuration's name is never taken as markup.

It fits a comment: GitHub takes 65536 characters in one, GitLab a million,
and a job summary up to 1 MiB; the folded part is cut at a line to keep the
whole under MAX_CHARACTERS, saying so and where the rest is."""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping

from ..errors import CANNOT_TELL, COULD_NOT_RUN, PASSED, SLOWER, UnwritableFolder
from ..figures.records import ConfigFigures, GatedPairRecord, Ratio, Summary
from ..figures.values import QUIET
from ..figures.verdicts import NOT_SLOWER
from ..results.files import atomic_write, open_own
from . import comparison_report, count_report, session_report
from .document import code, markdown_text, to_markdown
from .words import change_text, shortened

MAX_CHARACTERS = 60_000
GITHUB = "GITHUB_STEP_SUMMARY"
STATUS_WORDS = {PASSED: "passed", SLOWER: "slower", COULD_NOT_RUN: "could not run", CANNOT_TELL: "cannot tell"}


@dataclass(frozen=True)
class Target:
    path: Path
    append: bool  # GitHub's step summary: every step of a job appends to the one file


def target_of(given: Path | None, environ: Mapping[str, str]) -> Target | None:
    """--step-summary FILE, written whole; else $GITHUB_STEP_SUMMARY, appended to; else none."""
    if given is not None:
        return Target(given, False)
    found = environ.get(GITHUB, "")
    return Target(Path(found), True) if found else None


def write(target: Target, text: str) -> Path:
    """The summary into its file: replaced whole (never written through a link), or appended to a plain
    file of this user's with one link, as results.files opens a file it keeps."""
    if not target.append:
        if not target.path.parent.is_dir():
            raise UnwritableFolder(f"--step-summary {target.path}: no folder {target.path.parent} to write it in")
        return atomic_write(target.path, text)
    fd = open_own(target.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    try:
        with os.fdopen(fd, "ab") as out:  # closes the descriptor, whatever happens
            out.write((("\n" if os.fstat(fd).st_size else "") + text).encode())  # a blank line after a step's
    except OSError as error:
        raise UnwritableFolder(f"cannot write ${GITHUB} {target.path}: {error.strerror or error}") from None
    return target.path


def name(text: str) -> str:
    """A configuration's name as a code span, whatever it holds."""
    return markdown_text(code(text), spans=True)


def folded(headline: str, lines: list[str], details: str, what: str) -> str:
    """The verdict, the lines, and the rest in a <details> block, cut to fit a comment."""
    head = "\n".join([f"### {headline}", "", *lines, ""])
    room = MAX_CHARACTERS - len(head) - 200
    if len(details) > room:
        cut = details[:room].rsplit("\n", 1)[0]
        details = cut + f"\n\n*Cut here to fit a comment: the whole report is {markdown_text(what)}.*\n"
    return head + f"\n<details><summary>Every figure</summary>\n\n{details.rstrip()}\n\n</details>\n"


def without_title(markdown: str) -> str:
    """A report's Markdown without its first heading: the summary's own heading says what it is."""
    first, _, rest = markdown.partition("\n")
    return rest.lstrip("\n") if first.startswith("# ") else markdown


# ------------------------------------------------------------ a session


def session_verdict(summary: Summary, status: int) -> str:
    gate = summary.get("gate")
    if gate:
        return f"meshbench run: {gate['verdict']} (--fail-if-slower {gate['threshold_pct']:g} %, status {status})"
    if status == COULD_NOT_RUN:
        return f"meshbench run: could not run (status {status})"
    if status != PASSED:
        return f"meshbench run: {STATUS_WORDS.get(status, 'ended')} (status {status})"
    return f"meshbench run: measured, no gate (status {status})"


def config_line(c: ConfigFigures, pairs: list[GatedPairRecord] | list[Ratio]) -> str:
    """One configuration: its runs and like-work rates, and how it fares against the one it is set
    against (the gate's pairs, or the ratios')."""
    if c["fault"]:
        return f"- {name(c['name'])}: could not run: {markdown_text(shortened(c['fault']))}"
    rates = ", ".join(f"{mode} {rate['median']:.0f}" for mode, m in c["modes"].items()
                      if (rate := m.get("like_work_fps")))
    mine = [p for p in pairs if p["numerator"] == c["name"]]
    against = ""
    if mine:
        worst = next((p for verdict in ("slower", "cannot tell") for p in mine if p["verdict"] == verdict), mine[0])
        against = (f"; against {name(mine[0]['denominator'])}: **{markdown_text(worst['verdict'])}**"
                   + (f" in {markdown_text(worst['mode'])} ({markdown_text(change_text(worst['ratio']))})"
                      if worst["verdict"] != NOT_SLOWER else " in every mode"))
    return f"- {name(c['name'])}: {c['runs']} runs, like-work FPS {markdown_text(rates) or '-'}{against}"


def of_session(summary: Summary, machine: dict[str, Any], meta: dict[str, Any], status: int,
               stutter_line: str | None = None) -> str:
    gate = summary.get("gate")
    pairs: list[GatedPairRecord] | list[Ratio] = summary["ratios"]
    if gate:
        pairs = gate["pairs"]
    lines = [config_line(c, pairs) for c in summary["configs"]]
    if stutter_line:
        lines.insert(0, f"**{markdown_text(stutter_line)}**")
        lines.insert(1, "")
    details = without_title(to_markdown(session_report.document(summary, machine, meta)))
    return folded(markdown_text(session_verdict(summary, status)), lines, details, "summary.md in the result folder")


# ------------------------------------------------------------ two sessions or two counts compared


def compare_verdict(result: dict[str, Any], status: int) -> str:
    words = ("slower" if result["slower"] else "missing, not passed" if result.get("missing") else
             "cannot tell" if result.get("cannot_tell") else "not slower")
    return f"meshbench compare: {words} (threshold {100 * result['threshold']:g} %, status {status})"


def row_change(r: dict[str, Any]) -> str:
    return comparison_report.figure_change(r) if "ratio" in r else f"{100 * r['change']:+.3f} %"


def compared_line(config: str, rows: list[dict[str, Any]]) -> str:
    told = [r for r in rows if r["verdict"] not in QUIET]
    if not told:
        return f"- {name(config)}: not slower in {len(rows)} figures"
    return f"- {name(config)}: " + "; ".join(
        f"**{markdown_text(r.get('words', r['verdict']))}**: {markdown_text(r['mode'])} {markdown_text(str(r['figure']))} "
        f"{markdown_text(row_change(r))}" for r in told)


def of_comparison(result: dict[str, Any], differences: list[str], old: Path, new: Path, status: int,
                  stutter_line: str | None = None) -> str:
    by_config: dict[str, list[dict[str, Any]]] = {}
    for r in result["rows"]:
        by_config.setdefault(r["config"], []).append(r)
    lines = [f"Old {name(str(old))}, new {name(str(new))}.", ""]
    lines += [f"- missing: {markdown_text(line)}" for line in result.get("missing", [])]
    lines += [compared_line(config, rows) for config, rows in by_config.items()]
    if stutter_line:
        lines = [f"**{markdown_text(stutter_line)}**", "", *lines]
    doc = (count_report.compare_document(result, differences, old, new) if result.get("kind") == "count"
           else comparison_report.document(result, old, new))
    if differences:
        doc.notes.insert(0, f"The two sides differ in: {'; '.join(differences)}")
    return folded(markdown_text(compare_verdict(result, status)), lines, without_title(to_markdown(doc)),
                  "meshbench compare's output, or its --html page")
