"""The words and numbers of every report, in one place: figures with their
intervals, ratios, what SDL granted, the program's provenance and where runs
ran (how many and how long are figures/amounts.py's, which a run's live lines
say too)."""
from __future__ import annotations

from typing import Any

from ..figures.amounts import count_text
from ..figures.configs import Pinning, program_names
from ..figures.intervals import Estimate
from ..figures.records import CpuUse, GateRecord, Granted, Interval


def against_words(gate: GateRecord | None) -> str:
    """What a gate sets each configuration against: --baseline's value, or the first value of its setting."""
    return f"{gate['baseline']} (--baseline)" if gate and gate.get("baseline") else "the first value of its setting"




def rounds_words(rounds: str, why: str) -> str:
    """Which rounds a session runs, and why: asked for, or the default and what chose it (older folders
    do not say)."""
    return f"{rounds} rounds" + (f", {why}" if why else "")




def shortened(text: str, most: int = 60) -> str:
    return text if len(text) <= most else text[:most - 1] + "…"


def estimate_text(e: Interval | None, digits: int = 0) -> str:
    if not e:
        return "-"
    text = f"{e['median']:.{digits}f}"
    if e.get("low") is not None:
        text += f" [{e['low']:.{digits}f}, {e['high']:.{digits}f}]"
    return text


def granted_words(g: Granted | None) -> str:
    if not g:
        return "-"
    surface = "HW" if g["hardware_surface"] else "SW"
    words = [f"{surface} surface", "double buffer" if g["double_buffer"] else "no double buffer"]
    if g["full_screen"]:
        words.append("full screen")
    return f"{g['driver']} {g['bpp']} bpp, " + ", ".join(words)


def granted_change_words(old: Granted, new: Granted) -> str:
    """How what SDL granted a mode differs from one count to another: its driver, its depth and the flags gained
    or lost ("24 → 32 bpp, +DOUBLEBUF"); empty when it granted the same."""
    def depth(g: Granted) -> str:
        return "?" if g.get("bpp") is None else str(g["bpp"])
    words = []
    if old.get("driver") != new.get("driver"):
        words.append(f"driver {old.get('driver') or '?'} → {new.get('driver') or '?'}")
    if old.get("bpp") != new.get("bpp"):
        words.append(f"{depth(old)} → {depth(new)} bpp")
    before, after = set(old.get("granted") or []), set(new.get("granted") or [])
    words += [f"+{flag}" for flag in sorted(after - before)] + [f"-{flag}" for flag in sorted(before - after)]
    return ", ".join(words)


# A ratio this far from 1 either way reads at once as a factor ("×18.0",
# "÷7.18"); nearer, as the change in per cent ("-4.2 %"). One rule, for every
# sentence, table and plot.
FACTOR_FROM = 2.0


def change_text(e: Estimate | Interval | None) -> str:
    """A ratio (new / old, of rates or of times) in the one notation of a change, its
    interval's ends read as its point is: "-12.0 % [-22.0 %, -3.0 %]" for a change
    within ×2 either way, "×18.0 [×16.2, ×19.9]" or "÷7.18 [÷7.94, ÷5.16]" beyond."""
    if e is None:
        return "-"
    m, low, high = (e.median, e.low, e.high) if isinstance(e, Estimate) else (e["median"], e.get("low"), e.get("high"))
    if m >= FACTOR_FROM or m <= 1 / FACTOR_FROM:
        def factor(v: float) -> str:
            return f"×{v:.3g}" if v >= 1 else f"÷{1 / v:.3g}"
        text = factor(m)
        if low is not None and high is not None:
            text += f" [{factor(low)}, {factor(high)}]"
        return text
    text = f"{100 * (m - 1):+.1f} %"
    if low is not None and high is not None:
        text += f" [{100 * (low - 1):+.1f} %, {100 * (high - 1):+.1f} %]"
    return text


def slowdown_text(share: float | None) -> str:
    """The smallest slowdown a figure could have shown, as a share of the rate."""
    return "no interval" if share is None else f"{100 * share:.1f} %" if share < 1 else "none"


def as_fast(faster: str, slower: str, e: Interval, mode: str) -> tuple[str, str, str]:
    """A pair's ratio from the faster one's side (1 or more), in the one notation, with its mode."""
    m, low, high = e["median"], e.get("low"), e.get("high")
    if m < 1:
        faster, slower = slower, faster
        m, low, high = 1 / m, (None if high is None else 1 / high), (None if low is None else 1 / low)
    return f"{mode} {change_text({'median': m, 'low': low, 'high': high})}", faster, slower


def cpu_words(use: CpuUse | None) -> str:
    if not use:
        return "no counted run"
    def where(cpus: list[int] | None, server: int | None) -> str:
        return Pinning(None if cpus is None else tuple(cpus), server).describe()
    mark = " (crowded: more threads than CPUs)" if use["crowded"] else ""
    placements = use.get("placements") or []
    if len(placements) <= 1:
        return (f"{where(use['program_cpus'], use['server_cpu'])}; {count_text(use['threads'], 'thread')} seen on "
                f"{count_text(len(use['thread_cpus']), 'CPU')}{mark}")
    # Runs on several CPU sets (a duet's two, a resumed session's): the CPUs seen are of every set, so the
    # threads are said against the set of a run, never against them all.
    ran = "runs " + "; ".join(f"{where(p['program_cpus'], p['server_cpu'])} ({count_text(p['runs'], 'run')})"
                              for p in placements)
    sizes = sorted({len(p["program_cpus"]) for p in placements if p["program_cpus"] is not None})
    mark = f" (crowded: more threads than a run's {' or '.join(map(str, sizes))} CPUs)" if use["crowded"] else ""
    return (f"{ran}; up to {count_text(use['threads'], 'thread')} a run, seen on "
            f"{count_text(len(use['thread_cpus']), 'CPU')} of the {len(placements)} sets in all{mark}")


def provenance_words(p: dict[str, Any] | None) -> str:
    """What was measured: the version, then each program by the name the reports give it, with the commit it
    says it was built from and its SHA-256 ("old/meshdemo: commit c3a21c75a38e, SHA-256 c71d..."). Programs
    that say no commit (a build from before they did, or not this project's) have the commit of the checkout
    the first of them is in, where there is one."""
    if not p:
        return "version not recorded"
    text = f"meshdemo {p['version']}"
    built = p.get("source_commits") or {}
    if p.get("git_commit") and not built:
        text += f", commit {p['git_commit'][:12]}" + (" with changes" if p.get("git_changes") else "")
    digests = p.get("binaries", {})
    paths = sorted(digests)
    names = dict(zip(paths, program_names(paths)))

    def commit(binary: str) -> str:
        said = built.get(binary)
        if said:
            return f"commit {said['commit'][:12]}" + (" with changes" if said["changes"] else "") + ", "
        return "commit not recorded, " if built else ""
    if paths:
        text += "; " + "; ".join(f"{names[b]}: {commit(b)}SHA-256 {digests[b][:12]}" for b in paths)
    return text


def servers_text(used: dict[str, dict[str, Any]]) -> str:
    return "; ".join(s["name"] + (" (" + ", ".join(f"{p} {v}" for p, v in s["packages"].items()) + ")"
                                  if s.get("packages") else "") for s in used.values())


def millions(value: float | None) -> str:
    return "-" if value is None else f"{value / 1e6:.3f} M"


def span(values: list[float], unit: str, signed: bool = False, places: int = 2) -> str:
    low, high = min(values), max(values)
    form = f"+.{places}f" if signed else f".{places}f"
    a, b = f"{low:{form}}", f"{high:{form}}"
    return f"{a}{unit}" if a == b else f"{a}{unit} to {b}{unit}"








def builds_words(builds: dict[str, dict[str, str | int]]) -> str:
    """Library builds in one line: name, kind, version, file and SHA-256 of each."""
    return "; ".join(f"{b['name']} = {b['kind']} {b['version']}, {b['path']} (SHA-256 {str(b['sha256'])[:12]})"
                     for b in builds.values())
