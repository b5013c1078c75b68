"""Every file a timed session or a count writes besides its runs, in one place:
the commands hand these writers to the work that needs them (a session after
each run, a count after each configuration), and write their last files
through them too."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from ..figures.count_comparison import gate as count_gate
from ..figures.records import CountResult, Counts, Summary
from ..figures.runs import SessionRecord
from ..results import bencher, session_folder
from ..results import count_files
from . import count_report
from . import plots
from . import session_report


def session_progress(folder: Path, summary: Summary, machine: dict[str, Any], meta: dict[str, Any]) -> None:
    """The figures so far, after every run: summary.json, results.csv and summary.md."""
    session_folder.write_summary(folder, summary, machine, meta)
    session_report.write_markdown(folder, summary, machine, meta)


def session_files(into: Path, session: SessionRecord, summary: Summary) -> list[Path]:
    """A session's every file but its runs, into its folder or another: the files written."""
    session_progress(into, summary, session.machine, session.meta)
    written = [into / name for name in ("summary.md", "summary.json", "results.csv")]
    written.append(bencher.write_session(into, summary))
    drawn = plots.plot_all(into, summary, session.options.configs, session.runs,
                           session_report.caption(session.machine), session.machine)
    return [session_report.write_html(into, summary, session.machine, session.meta, drawn), *written, *drawn]


def count_files_of(folder: Path, meta: dict[str, Any], results: list[CountResult]) -> tuple[Counts, list[Path]]:
    """Everything counted so far: the count's files (with the gate's verdicts, where it has one), its
    reports and bencher.json; the counts as one record, and the files written."""
    if meta.get("gate"):
        meta = {**meta, "gate": count_gate({"results": results}, meta["gate"]["threshold_pct"] / 100,
                                           meta["gate"].get("baseline"))}
    data = count_files.write(folder, meta, results)
    written = [folder / name for name in count_files.FILES] + count_report.write(folder, data)
    return data, written + [bencher.write_counts(folder, data)]


def count_reports(into: Path, data: Counts) -> list[Path]:
    """A count's reports and bencher.json, written elsewhere than its folder."""
    return count_report.write(into, data) + [bencher.write_counts(into, data)]
