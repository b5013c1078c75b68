"""Two timed sessions, figure by figure: each change with its interval and a verdict.

Two sessions are not paired: the machine itself moves between them, so a
change counts only when its interval lies beyond the drift allowance as well
as beyond no change and the threshold. Sessions whose figures were not made
alike (other frames, another window, lockstep rounds against others, too
few runs, no configuration in common) are refused rather than compared."""
from __future__ import annotations

from typing import Any

from ..errors import CannotCompare
from . import intervals, pacing, verdicts
from .configs import LOCKSTEP
from .pairing import counted
from .runs import SessionRecord
from .values import BY_NAME, GROWTH, Figure, change, figure_verdict, figures, modes_seen, verdict_words


def _frames_text(frames: int | None) -> str:
    return "full runs" if frames is None else f"{frames}-frame runs"


def check_comparable(old: SessionRecord, new: SessionRecord) -> list[str]:
    """The configurations both sides have, or why they cannot be compared."""
    old_names = [c.name for c in old.options.configs]
    shared = [c.name for c in new.options.configs if c.name in old_names]
    if not shared:
        raise CannotCompare(f"{old.folder} and {new.folder} share no configuration "
                            f"({', '.join(old_names)} against {', '.join(c.name for c in new.options.configs)})"
                            "; a program named otherwise in each can be matched: --match OLD=NEW, or --match sha256")
    if old.options.frames != new.options.frames:
        raise CannotCompare(f"{old.folder} has {_frames_text(old.options.frames)}, {new.folder} "
                            f"{_frames_text(new.options.frames)}: their figures cover other frames")
    locked = [side for side in (old, new) if side.options.rounds == LOCKSTEP]
    if len(locked) == 1:
        other = new if locked[0] is old else old
        raise CannotCompare(f"{locked[0].folder} ran lockstep rounds and {other.folder} {other.options.rounds} rounds: "
                            "a lockstep frame, drawn right after another program's on the same CPU, is no frame of a "
                            "run on CPUs of its own; compare sessions of one kind of rounds")
    if old.meta.get("like_work_window") != new.meta.get("like_work_window"):
        raise CannotCompare(f"{old.folder} and {new.folder} measure like work over other frames "
                            f"({old.meta.get('like_work_window')!r} against {new.meta.get('like_work_window')!r})")
    for side in (old, new):
        for config in side.options.configs:
            if config.name in shared and config.name not in side.failures:  # a failure is said as missing
                runs = side.counted_runs(config)
                if runs < intervals.MIN_RUNS_FOR_INTERVAL:
                    raise CannotCompare(f"{side.folder} has {runs} counted run{'' if runs == 1 else 's'} of "
                                        f"{config.name}; an interval needs {intervals.MIN_RUNS_FOR_INTERVAL}")
    return shared


def differences(old: SessionRecord, new: SessionRecord) -> list[str]:
    """What differs between the two sides besides the figures: binaries, libraries, kernel, pinning, options."""
    out = []
    a, b = old.meta, new.meta
    old_bins, new_bins = a.get("binaries", {}), b.get("binaries", {})
    if sorted(old_bins.values()) != sorted(new_bins.values()):
        out.append("program: " + " against ".join(
            ", ".join(f"{path} (SHA-256 {digest[:12]})" for path, digest in sorted(side.items())) or "?"
            for side in (old_bins, new_bins)))
    out += machine_differences(a["machine"], b["machine"], ("kernel", "kernel_version", "pinning", "cpu", "host"))
    if old.options.rounds != new.options.rounds:  # duet against sequential: both time runs on CPUs of their own
        out.append(f"rounds: {old.options.rounds} against {new.options.rounds}")
    old_args, new_args = a.get("arguments", {}), b.get("arguments", {})
    for key in sorted(set(old_args) | set(new_args)):
        if old_args.get(key) != new_args.get(key):
            out.append(f"--{key.replace('_', '-')}: {old_args.get(key)} against {new_args.get(key)}")
    return out


def compare(old: SessionRecord, new: SessionRecord, threshold: float, drift: float,
            stutter_threshold: float = pacing.STUTTER_THRESHOLD) -> dict[str, Any]:
    shared = check_comparable(old, new)
    old_configs = {c.name: c for c in old.options.configs}
    rows: list[dict[str, Any]] = []
    paced: list[dict[str, Any]] = []
    for config in new.options.configs:
        if config.name not in shared:
            continue
        old_runs = counted(old.runs, old_configs[config.name])
        new_runs = counted(new.runs, config)
        paced += pacing.compared_pacing(config.name, old_runs, new_runs, stutter_threshold)
        for mode in modes_seen(new_runs):
            old_figures, new_figures = figures(old_runs, mode), figures(new_runs, mode)
            for figure in new_figures.keys() & old_figures.keys():
                a, b = old_figures[figure], new_figures[figure]
                rows.append(row(config.name, mode, BY_NAME[figure], a, b, threshold, drift))
    rows.sort(key=lambda r: (shared.index(r["config"]), r["mode"], r["figure"]))
    gated = [r for r in rows if BY_NAME[r["figure"]].gates]  # memory's rows are told, never gated
    return {"threshold": threshold, "drift": drift, "rows": rows, "missing": missing(old, new, shared),
            "pacing": paced, "stutter_threshold": stutter_threshold,
            "slower": [r for r in gated if r["verdict"] == verdicts.SLOWER],
            "cannot_tell": [r for r in gated if r["verdict"] == verdicts.CANNOT_TELL],
            "within_drift": [r for r in gated if r["verdict"] == verdicts.CANNOT_TELL
                             and r["without_drift"] != verdicts.CANNOT_TELL]}


def row(config: str, mode: str, figure: Figure, old: list[float], new: list[float], threshold: float,
        drift: float) -> dict[str, Any]:
    """One figure of one configuration and mode, the two sessions' runs against each other. The verdicts read
    a ratio where higher is faster (a time's is old over new); growth's change is a difference."""
    found = change(figure, new, old, paired=False)
    said = figure_verdict(figure, found, threshold, drift)
    return {"config": config, "mode": mode, "figure": figure.name, "kind": figure.kind,
            "old": intervals.median(old), "new": intervals.median(new), "ratio": found, "verdict": said,
            "words": verdict_words(figure, said, found),
            "without_drift": figure_verdict(figure, found, threshold),
            "detectable": None if figure.kind == GROWTH else verdicts.detectable(
                found, threshold, drift if figure.gates else 0.0)}


def missing(old: SessionRecord, new: SessionRecord, shared: list[str]) -> list[str]:
    """What one side lacks: a configuration or a mode the other has, or runs that failed. Nothing
    missing, failed or damaged is ever "not slower"."""
    out = []
    old_names, new_names = ([c.name for c in side.options.configs] for side in (old, new))
    for side, names, other, other_names in ((old, old_names, new, new_names), (new, new_names, old, old_names)):
        out += [f"{name}: in {other.folder} only, not in {side.folder}" for name in other_names if name not in names]
    for side in (old, new):
        out += [f"{name}: could not run in {side.folder}: {fault}" for name, fault in side.failures.items()]
    old_configs = {c.name: c for c in old.options.configs}
    for config in new.options.configs:
        if config.name not in shared or config.name in old.failures or config.name in new.failures:
            continue
        old_modes = modes_seen(counted(old.runs, old_configs[config.name]))
        new_modes = modes_seen(counted(new.runs, config))
        out += [f"{config.name} {mode}: measured in {new.folder} only" for mode in new_modes if mode not in old_modes]
        out += [f"{config.name} {mode}: measured in {old.folder} only" for mode in old_modes if mode not in new_modes]
    return out


def machine_differences(old: dict[str, Any], new: dict[str, Any], keys: tuple[str, ...]) -> list[str]:
    """The packages whose versions differ between two machine records, then the other keys that differ."""
    out = []
    old_pk, new_pk = old.get("packages", {}), new.get("packages", {})
    for package in sorted(set(old_pk) | set(new_pk)):
        if old_pk.get(package) != new_pk.get(package):
            out.append(f"{package}: {old_pk.get(package, '?')} against {new_pk.get(package, '?')}")
    for key in keys:
        if old.get(key) != new.get(key):
            out.append(f"{key}: {old.get(key, '?')} against {new.get(key, '?')}")
    return out
