"""Two result folders, figure by figure: each change with its interval and a verdict.

Two sessions are not paired: the machine itself moves between them, so a
change counts only when its interval lies beyond the drift allowance as well
as beyond no change and the threshold. Folders whose figures were not made
alike (other frames, another window, too few runs, no configuration in
common) are refused rather than compared."""
from __future__ import annotations

from pathlib import Path
from typing import Any

from . import intervals, reporting
from .session import Session

# The smallest allowance, rounded up to 5 %, at which no compare of six sessions
# of one binary on the development machine, run within an hour, called a
# change slower (see the README): its sessions' medians were up to 2.4 times
# apart. A quieter machine may pass a smaller --drift.
DEFAULT_DRIFT = 0.55
# A change of a timed figure smaller than this is no real change.
DEFAULT_THRESHOLD = 0.02


class CannotCompare(Exception):
    """Two folders whose figures cannot be set side by side: status 2."""


def _frames_text(frames: int | None) -> str:
    return "full runs" if frames is None else f"{frames}-frame runs"


def check_comparable(old: Session, new: Session) -> list[str]:
    """The configurations both sides have, or why they cannot be compared."""
    old_names = [c.name for c in old.options.configs]
    shared = [c.name for c in new.options.configs if c.name in old_names]
    if not shared:
        raise CannotCompare(f"{old.folder} and {new.folder} share no configuration "
                            f"({', '.join(old_names)} against {', '.join(c.name for c in new.options.configs)})")
    if old.options.frames != new.options.frames:
        raise CannotCompare(f"{old.folder} has {_frames_text(old.options.frames)}, {new.folder} "
                            f"{_frames_text(new.options.frames)}: their figures cover other frames")
    if old.meta.get("like_work_window") != new.meta.get("like_work_window"):
        raise CannotCompare(f"{old.folder} and {new.folder} measure like work over other frames "
                            f"({old.meta.get('like_work_window')!r} against {new.meta.get('like_work_window')!r})")
    for side in (old, new):
        for config in side.options.configs:
            if config.name in shared:
                runs = side.counted_runs(config)
                if runs < intervals.MIN_RUNS_FOR_INTERVAL:
                    raise CannotCompare(f"{side.folder} has {reporting.count_text(runs, 'counted run')} of "
                                        f"{config.name}; an interval needs {intervals.MIN_RUNS_FOR_INTERVAL}")
    return shared


def differences(old: Session, new: Session) -> list[str]:
    """What differs between the two sides besides the figures: binaries, libraries, kernel, pinning, options."""
    out = []
    a, b = old.meta, new.meta
    old_bins, new_bins = a.get("binaries", {}), b.get("binaries", {})
    if sorted(old_bins.values()) != sorted(new_bins.values()):
        out.append("program: " + " against ".join(
            ", ".join(f"{path} (SHA-256 {digest[:12]})" for path, digest in sorted(side.items())) or "?"
            for side in (old_bins, new_bins)))
    old_pk, new_pk = a["machine"].get("packages", {}), b["machine"].get("packages", {})
    for package in sorted(set(old_pk) | set(new_pk)):
        if old_pk.get(package) != new_pk.get(package):
            out.append(f"{package}: {old_pk.get(package, '?')} against {new_pk.get(package, '?')}")
    for key in ("kernel", "pinning", "cpu", "host"):
        if a["machine"].get(key) != b["machine"].get(key):
            out.append(f"{key}: {a['machine'].get(key, '?')} against {b['machine'].get(key, '?')}")
    old_args, new_args = a.get("arguments", {}), b.get("arguments", {})
    for key in sorted(set(old_args) | set(new_args)):
        if old_args.get(key) != new_args.get(key):
            out.append(f"--{key.replace('_', '-')}: {old_args.get(key)} against {new_args.get(key)}")
    return out


def compare(old: Session, new: Session, threshold: float, drift: float) -> dict[str, Any]:
    shared = check_comparable(old, new)
    old_configs = {c.name: c for c in old.options.configs}
    rows = []
    for config in new.options.configs:
        if config.name not in shared:
            continue
        old_runs = reporting.counted(old.runs, old_configs[config.name])
        new_runs = reporting.counted(new.runs, config)
        for mode in reporting.modes_seen(new_runs):
            old_figures, new_figures = reporting.figures(old_runs, mode), reporting.figures(new_runs, mode)
            for figure in new_figures.keys() & old_figures.keys():
                a, b = old_figures[figure], new_figures[figure]
                ratio = intervals.bootstrap_ratio(b, a)
                rows.append({"config": config.name, "mode": mode, "figure": figure,
                             "old": intervals.median(a), "new": intervals.median(b),
                             "ratio": ratio, "verdict": intervals.verdict(ratio, threshold, drift)})
    rows.sort(key=lambda r: (shared.index(r["config"]), r["mode"], r["figure"]))
    return {"threshold": threshold, "drift": drift, "rows": rows,
            "slower": [r for r in rows if r["verdict"] == intervals.SLOWER],
            "within_drift": [r for r in rows if r["verdict"] == intervals.WITHIN_DRIFT]}


def _change_text(e: intervals.Estimate) -> str:
    text = f"{100 * (e.median - 1):+.1f} %"
    if e.has_interval:
        assert e.low is not None and e.high is not None
        text += f" [{100 * (e.low - 1):+.1f}, {100 * (e.high - 1):+.1f}]"
    return text


HEADER = ("configuration", "mode", "figure", "old", "new", "change [95 % CI]", "verdict")


def text(result: dict[str, Any]) -> str:
    rows = [(r["config"], r["mode"], r["figure"], f"{r['old']:.1f}", f"{r['new']:.1f}", _change_text(r["ratio"]),
             r["verdict"]) for r in result["rows"]]
    said = sentences(result)
    lines = [*said, *([""] if said else []), reporting.aligned(HEADER, rows)]
    limits = f"the {100 * result['threshold']:g} % threshold and the {100 * result['drift']:g} % drift allowance"
    n = len(result["slower"])
    lines.append(f"\n{reporting.count_text(n, 'figure')} slower beyond {limits}" if n
                 else f"\nnothing slower beyond {limits}")
    if result["within_drift"]:
        lines.append(f"{reporting.count_text(len(result['within_drift']), 'change')} within the machine's drift: "
                     "to tell, run both in one session (meshbench run --program OLD,NEW --fail-if-slower PCT) "
                     "or compare counts of work, which do not drift")
    return "\n".join(lines)


def sentences(result: dict[str, Any]) -> list[str]:
    """One line per configuration and mode that changed, or one saying nothing did."""
    moved = [r for r in result["rows"] if r["verdict"] != intervals.NO_CHANGE]
    lines = [f"{r['config']} {r['mode']} {r['figure']}: {_change_text(r['ratio'])}, {r['verdict']}." for r in moved]
    if not moved and result["rows"]:
        lines.append(f"No figure changed beyond the {100 * result['threshold']:g} % threshold "
                     f"({reporting.count_text(len(result['rows']), 'figure')} compared).")
    return lines


def write_html(path: Path, result: dict[str, Any], differences: list[str], old: Path, new: Path) -> Path:
    from . import htmlreport
    rows = [(r["config"], r["mode"], r["figure"], f"{r['old']:.1f}", f"{r['new']:.1f}", _change_text(r["ratio"]),
             r["verdict"]) for r in result["rows"]]
    return htmlreport.write(path, htmlreport.Report(
        f"Results compared: {old} against {new}",
        [f"threshold {100 * result['threshold']:g} %, drift allowance {100 * result['drift']:g} %"],
        sentences(result), [htmlreport.Table("Figure by figure", HEADER, rows)], [],
        [f"The two sides differ in: {'; '.join(differences)}"] if differences else []))
