"""Two counts set side by side, configuration by configuration and mode by mode,
and the gate of count --fail-if-slower."""
from __future__ import annotations

import math
from pathlib import Path
from typing import Any

from ..errors import CannotCompare
from . import verdicts
from .comparison import machine_differences
from .configs import Config, config_from_record
from .counting_setup import setup_text
from .counts import FIGURE_WORDS, FIGURES, VERDICT_FIGURES
from .pairing import gated_pairs, one_setting_pairs
from .records import CountFigureName, CountMode, CountResult, Counts


def config_of(result: CountResult) -> Config | None:
    """A counted configuration's settings; None for a hand-made record without them."""
    return config_from_record(result.get("settings"))


def pairs(results: list[CountResult]) -> list[tuple[CountResult, CountResult]]:
    """Counted configurations that differ in one setting, the earlier first, as run's ratios pair them."""
    return [(a, b) for a, b, _ in one_setting_pairs(results, config_of)]


def check_comparable(old: Counts, new: Counts, old_name: Path, new_name: Path) -> list[str]:
    """The configurations both count folders counted, or why they cannot be compared."""
    old_results = {r["config"]: r for r in old["results"]}
    shared = [r["config"] for r in new["results"] if r["config"] in old_results]
    if not shared:
        raise CannotCompare(f"{old_name} and {new_name} share no configuration "
                            f"({', '.join(old_results)} against {', '.join(r['config'] for r in new['results'])})"
                            "; a program named otherwise in each can be matched: --match OLD=NEW, or --match sha256")
    if old.get("valgrind") != new.get("valgrind"):
        raise CannotCompare(f"{old_name} was counted under {old.get('valgrind')}, {new_name} under "
                            f"{new.get('valgrind')}: counts of two valgrinds are not comparable")
    if old.get("setup") != new.get("setup"):
        raise CannotCompare(f"{old_name} was counted with {setup_text(old.get('setup'))}; {new_name} with "
                            f"{setup_text(new.get('setup'))}: counts of two setups are not comparable")
    if old.get("window") != new.get("window"):
        raise CannotCompare(f"{old_name} counts {old.get('window_text')}, {new_name} {new.get('window_text')}: "
                            "their figures cover other frames")
    new_results = {r["config"]: r for r in new["results"]}
    for name in shared:
        a, b = old_results[name].get("server"), new_results[name].get("server")
        if (a or "").startswith("counted") != (b or "").startswith("counted"):
            raise CannotCompare(f"{name}: the X server is {a} in {old_name} and {b} in {new_name}: "
                                "their totals hold other work")
    return shared


def compare(old: Counts, new: Counts, old_name: Path, new_name: Path,
            threshold: float) -> dict[str, Any]:
    """Figure by figure, the new count's change against the old. `missing`: what one side lacks (a
    configuration, a mode, or a count that failed), which is never "not slower"."""
    shared = check_comparable(old, new, old_name, new_name)
    old_results = {r["config"]: r for r in old["results"]}
    new_results = {r["config"]: r for r in new["results"]}
    rows_out, not_compared, missing = [], [], []
    for side, other, names in ((old_name, new_name, new_results), (new_name, old_name, old_results)):
        missing += [f"{name}: counted in {other} only, not in {side}" for name in names if name not in shared]
    for r in new["results"]:
        if r["config"] not in shared:
            continue
        before = old_results[r["config"]]
        faults = [(side, x["fault"]) for side, x in ((old_name, before), (new_name, r)) if x.get("fault")]
        missing += [f"{r['config']}: could not count in {side}: {fault}" for side, fault in faults]
        if faults:
            continue
        changes, lacking, uncomparable = mode_changes(before, r, str(old_name), str(new_name))
        missing += lacking
        not_compared += uncomparable
        rows_out += [{"config": r["config"], "mode": c["mode"], "figure": c["figure"], "old": c["old"],
                      "new": c["new"], "change": c["change"], "verdict": verdicts.count_verdict(c["change"], threshold),
                      "moved_most": moved_most(c["before"], c["after"], c["figure"])} for c in changes]
    return {"kind": "count", "threshold": threshold, "rows": rows_out, "not_compared": not_compared,
            "missing": missing, "slower": [row for row in rows_out if row["verdict"] == verdicts.SLOWER],
            "largest": largest_changes(old, new, shared)}


def mode_changes(before: CountResult, after: CountResult, before_name: str,
                 after_name: str) -> tuple[list[dict[str, Any]], list[str], list[str]]:
    """Mode by mode, each verdict figure's change from one count of a configuration to another: the
    changes, the modes one side lacks (never passed), and the figures only one side has."""
    old_modes = {m["mode"]: m for m in before["modes"]}
    new_modes = {m["mode"] for m in after["modes"]}
    missing = [f"{after['config']} {mode}: counted in {before_name} only" for mode in old_modes
               if mode not in new_modes]
    changes, not_compared = [], []
    for m in after["modes"]:
        a = old_modes.get(m["mode"])
        if a is None:
            missing.append(f"{after['config']} {m['mode']}: counted in {after_name} only")
            continue
        for figure in VERDICT_FIGURES:
            if figure not in a or figure not in m:
                if figure in a or figure in m:
                    not_compared.append(f"{after['config']} {m['mode']} {FIGURE_WORDS[figure]}: only one side "
                                        "ran the cache simulation")
                continue
            changes.append({"mode": m["mode"], "figure": figure, "old": a[figure], "new": m[figure],
                            "change": relative_change(a[figure], m[figure]), "before": a, "after": m})
    return changes, missing, not_compared


def relative_change(old: float, new: float) -> float:
    """new / old - 1; work that appears where there was none is an infinite change."""
    if old:
        return new / old - 1
    return math.inf if new else 0.0


def largest_changes(old: Counts, new: Counts, shared: list[str]) -> dict[str, dict[str, Any]]:
    """Figure by figure (misses too), the largest change of any configuration and mode: how
    far two counts of one build are apart."""
    old_results = {r["config"]: r for r in old["results"]}
    out: dict[str, dict[str, Any]] = {}
    for r in new["results"]:
        if r["config"] not in shared or r.get("fault") or old_results[r["config"]].get("fault"):
            continue
        old_modes = {m["mode"]: m for m in old_results[r["config"]]["modes"]}
        for m in r["modes"]:
            a = old_modes.get(m["mode"])
            for figure in FIGURES:
                if a is None or figure not in a or figure not in m or not a[figure]:
                    continue
                change = relative_change(a[figure], m[figure])
                if figure not in out or abs(change) > abs(out[figure]["change"]):
                    out[figure] = {"change": change, "config": r["config"], "mode": m["mode"]}
    return out


def moved_most(old: CountMode, new: CountMode, figure: CountFigureName) -> dict[str, Any] | None:
    """The library group whose count of a figure changed most, per frame."""
    deltas = []
    for g in set(old["groups"]) | set(new["groups"]):
        a = old["groups"].get(g, {}).get(figure, 0.0)
        b = new["groups"].get(g, {}).get(figure, 0.0)
        deltas.append((abs(b - a), g, b - a, (b / a - 1) if a else None))
    if not deltas:
        return None
    _, group, delta, change = max(deltas)
    return {"group": group, "per_frame": delta, "change": change}


def differences(old: Counts, new: Counts) -> list[str]:
    """What differs between two count folders besides the counts: programs, valgrind, libraries, options."""
    out = []
    for name in ("cache_sim",):
        if old.get(name) != new.get(name):
            out.append(f"{name.replace('_', ' ')}: {old.get(name)} against {new.get(name)}")
    digests = [{r["config"]: r.get("binary_sha256", "")[:12] for r in side["results"]} for side in (old, new)]
    for name in digests[1]:
        if name in digests[0] and digests[0][name] != digests[1][name]:
            out.append(f"{name}: program SHA-256 {digests[0][name] or '?'} against {digests[1][name] or '?'}")
    out += machine_differences(old["machine"], new["machine"], ("kernel", "cpu"))
    return out


def gate(data: Counts, threshold: float, baseline: str | None = None) -> dict[str, Any]:
    """count --fail-if-slower: every configuration against the reference value of the setting it
    differs in (--baseline's, or the first value), mode by mode, in instructions (and estimated
    cycles, where counted) a frame."""
    results = data["results"]
    rows, missing = [], []
    for base, other, _, gated in gated_pairs(results, config_of, baseline):
        if not gated:
            continue
        if base.get("fault") or other.get("fault"):
            missing += [f"{r['config']}: could not count: {r['fault']}" for r in (base, other) if r.get("fault")]
            continue
        changes, lacking, _ = mode_changes(base, other, base["config"], other["config"])
        missing += lacking
        rows += [{"numerator": other["config"], "denominator": base["config"], "mode": c["mode"],
                  "figure": c["figure"], "change": c["change"], "verdict": verdicts.count_verdict(c["change"], threshold)}
                 for c in changes]
    verdict = verdicts.SLOWER if any(r["verdict"] == verdicts.SLOWER for r in rows) else \
        verdicts.CANNOT_TELL if missing or not rows else verdicts.NOT_SLOWER
    return {"threshold_pct": 100 * threshold, **({"baseline": baseline} if baseline is not None else {}),
            "verdict": verdict, "rows": rows, "missing": sorted(set(missing))}
