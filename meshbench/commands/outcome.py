"""How a session or a count ends, for every command that ends one (run and
report; count and report): its files written through the one writer, its table
on the terminal, its verdicts on standard error, and the status they make."""
from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from ..errors import CANNOT_TELL, COULD_NOT_RUN, PASSED, SLOWER, verdict_status
from ..figures import pacing
from ..figures.records import Counts, Summary
from ..figures.runs import SessionRecord
from ..figures.summary import summary_of
from ..figures.verdicts import gate_status
from ..report import count_report
from ..report import outputs
from ..report import session_report
from ..report import step_summary as step_summaries


def finish(session: SessionRecord, cannot_tell_passes: bool = False, into: Path | None = None,
           files: bool = True, step_summary: step_summaries.Target | None = None) -> tuple[int, Summary]:
    """A session's files and report, written again from its runs into its folder (or `into`; nothing
    with `files` False): the table on the terminal, the gate's verdicts on standard error, the short
    summary for a review (`step_summary`); the status they make, and the summary."""
    summary = summary_of(session, finished=True)
    print(session_report.text(summary, session.meta))
    if files:
        into = into or session.folder
        names = [p.name for p in outputs.session_files(into, session, summary)]
        if into == session.folder:
            names.insert(names.index("bencher.json") + 1, "runs/")
        print(f"\nresults: {into} ({', '.join(names)})", file=sys.stderr)
    for c in summary["configs"]:
        if c["fault"]:
            print(f"meshbench: {c['name']} could not run: {c['fault']}", file=sys.stderr)
    gate = summary.get("gate")
    for said in session_report.gate_lines(summary):
        print(f"meshbench: {said}", file=sys.stderr)
    status = gate_status(bool(session.failures), gate["verdict"] if gate else None, cannot_tell_passes)
    line = None
    if session.options.fail_if_stutters is not None:
        line, stutter = stutter_gate(summary.get("pacing_pairs", []), session.options.fail_if_stutters,
                                     bool(session.failures), cannot_tell_passes)
        print(f"meshbench: {line}", file=sys.stderr)
        status = worst(status, stutter)
    if step_summary:
        written = step_summaries.write(step_summary, step_summaries.of_session(summary, session.machine,
                                                                               session.meta, status, line))
        print(f"summary for review: {written}", file=sys.stderr)
    return status, summary


def stutter_gate(pairs: list[dict[str, Any]], points: float, failed: bool, cannot_tell_passes: bool) -> tuple[str, int]:
    """The stutter gate's line and status, for a session's pairs and for two sessions compared alike: more
    stutter fails as a slower rate does, and cannot tell ends as the rates' gate is told to."""
    verdict = pacing.gate_verdict(pairs)
    status = verdict_status(failed, verdict == pacing.MORE, verdict != pacing.NOT_MORE, cannot_tell_passes)
    return f"the stutter gate (--fail-if-stutters {points:g} points): {verdict}", status


def worst(*statuses: int) -> int:
    """Of several verdicts' statuses, the one that says most: could not run, then slower, then cannot tell."""
    return max(statuses, key=[PASSED, CANNOT_TELL, SLOWER, COULD_NOT_RUN].index)


def show_counts(written: tuple[Counts, list[Path]]) -> int:
    """A count's table on the terminal, its files and gate on standard error, and the status they make."""
    data, paths = written
    print(count_report.text(data))
    print(f"results: {', '.join(str(p) for p in paths)}", file=sys.stderr)
    gate = data.get("gate")
    for line in count_report.gate_lines(data):
        print(f"meshbench: {line}", file=sys.stderr)
    return gate_status(any(bool(r.get("fault")) for r in data["results"]), gate["verdict"] if gate else None)
