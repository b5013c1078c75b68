"""meshbench compare: two result folders, of timed runs or of counts, figure by figure."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any

from ..errors import BadResults, CannotCompare, OptionError, UnwritableFolder, verdict_status
from ..figures import comparison
from ..figures import count_comparison, environments, matching
from ..figures import counts as count_figures
from ..figures import recording
from ..figures.records import Counts
from ..figures.pacing import STUTTER_THRESHOLD
from ..figures.verdicts import COUNT_THRESHOLD, DEFAULT_THRESHOLD
from ..report import comparison_report
from ..report import count_report
from ..report import step_summary
from ..results import callgrind
from ..results import count_files
from ..results.session_folder import load_session
from .common import settings
from .outcome import stutter_gate, worst


def compare(args: argparse.Namespace) -> int:
    a = settings(args, "compare")
    kinds = [count_files.is_count_folder(f) for f in (args.old, args.new)]
    if kinds[0] != kinds[1]:
        counts, runs = (args.old, args.new) if kinds[0] else (args.new, args.old)
        raise CannotCompare(f"{counts} holds counts of work and {runs} timed runs: compare counts with counts and "
                            "runs with runs")
    if kinds[0] and a["fail_if_stutters"] is not None:
        raise OptionError("--fail-if-stutters reads frame times, which counts of work do not have: compare "
                          "timed sessions (meshbench run)")
    threshold = a["threshold"] if a["threshold"] is not None else COUNT_THRESHOLD if kinds[0] else DEFAULT_THRESHOLD
    matches = matching.parse_matches(a["match"])
    if kinds[0]:
        old_counts, new_counts = count_files.load(args.old), count_files.load(args.new)
        new_counts = matching.match_counts(old_counts, new_counts, matches)
        result = count_comparison.compare(old_counts, new_counts, args.old, args.new, threshold)
        result["functions"] = function_moves(result, old_counts, new_counts, args.old, args.new)
        differences = count_comparison.differences(old_counts, new_counts)
        text, write_html = count_report.compare_text(result, differences, args.old, args.new), \
            count_report.write_compare_html
    else:
        old, new = load_session(args.old, measured=True), load_session(args.new, measured=True)
        new = matching.match_sessions(old, new, matches)
        comparison.check_comparable(old, new)  # sessions that cannot be compared are refused as such first
        elsewhere = environments.differences(old, new)
        if elsewhere and not a["across_machines"]:
            return no_verdict(comparison.differences(old, new), environments.refusal(elsewhere),
                              a["cannot_tell"] == "pass")
        stutter = a["fail_if_stutters"]
        result = comparison.compare(old, new, threshold, a["drift"],
                                    STUTTER_THRESHOLD if stutter is None else stutter)
        result["stutter_gated"] = stutter is not None  # its table gives a verdict only then
        differences = comparison.differences(old, new)
        text, write_html = comparison_report.text(result), comparison_report.write_html
    if differences:
        print("The two sides differ in:\n" + "\n".join(f"  {d}" for d in differences) + "\n")
    print(text)
    if args.html:
        if not args.html.parent.is_dir():
            raise UnwritableFolder(f"--html {args.html}: no folder {args.html.parent} to write it in")
        write_html(args.html, result, differences, args.old, args.new)
    status = verdict_status(bool(result["missing"]), bool(result["slower"]), bool(result.get("cannot_tell")),
                            a["cannot_tell"] == "pass")
    line = None
    if a["fail_if_stutters"] is not None:
        line, stutter = stutter_gate(result["pacing"], a["fail_if_stutters"], False, a["cannot_tell"] == "pass")
        print(f"\n{line}")
        status = worst(status, stutter)
    target = step_summary.target_of(a["step_summary"], os.environ)
    if target:
        written = step_summary.write(target, step_summary.of_comparison(result, differences, args.old, args.new,
                                                                        status, line))
        print(f"summary for review: {written}", file=sys.stderr)
    return status


def no_verdict(differences: list[str], line: str, cannot_tell_passes: bool) -> int:
    """Two sessions from other environments: what differs, and no verdict, which cannot tell."""
    print("The two sides differ in:\n" + "\n".join(f"  {d}" for d in differences) + "\n")
    print(line)
    return verdict_status(False, False, True, cannot_tell_passes)


def function_moves(result: dict[str, Any], old: Counts, new: Counts, old_folder: Path,
                   new_folder: Path) -> list[dict[str, Any]]:
    """For each configuration and mode whose work moved beyond the threshold, the functions that moved
    most, from callgrind's own files that both count folders kept."""
    moved = {(r["config"], r["mode"]) for r in result["rows"]
             if r["figure"] == "instructions" and abs(r["change"]) > result["threshold"]}
    sides = [({r["config"]: r for r in side["results"]}, folder) for side, folder in ((old, old_folder),
                                                                                      (new, new_folder))]
    out, windows = [], {}
    for config, mode in sorted(moved):
        costs = []
        for results, folder in sides:
            r = results[config]
            if not r.get("raw"):
                break
            key = (folder, config)
            if key not in windows:
                windows[key] = callgrind.kept_windows(folder, r["raw"])
            program, server = windows[key]
            number = recording.MODE_NAMES.index(mode) + 1
            if number not in program:
                raise BadResults(f"{folder / r['raw']}: callgrind's file of {config} in {mode} is missing; "
                                 "compare needs it to say which functions moved")
            frames = next(m["frames"] for m in r["modes"] if m["mode"] == mode)
            costs.append(count_figures.function_instructions(program[number], server.get(number), frames,
                                                             Path(r.get("binary", "meshdemo")).name))
        if len(costs) == 2:
            before, after = costs
            out += [{"config": config, "mode": mode, **move} for move in count_figures.moved_functions(before, after)]
    return out
