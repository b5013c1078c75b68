"""Inside a frame, in words and tables: each configuration's drawing and flip
per mode, where one configuration's extra time goes against another's, and
each part's time ratios with their verdicts."""
from __future__ import annotations

from ..figures.frame_parts import PART_WORDS, extra_time
from ..figures.records import FrameParts, Interval, PartRatio, Summary
from ..figures.verdicts import FASTER, SLOWER
from .document import Table
from .words import change_text

PARTS_HEADER = ("configuration", "mode", "drawing ms [95 % CI]", "flip ms [95 % CI]", "flip's share",
                "frame ms (like work)")
PART_RATIO_HEADER = ("configuration", "against", "mode", "part", "change of its time [95 % CI]", "verdict")


def ms_form(ms: float) -> tuple[float, int, str]:
    """How a part's time is written, the same in every table and sentence: three places below 1 ms, two
    above; below 10 µs (a flip that does nothing) in µs."""
    return (1000, 2, " µs") if ms < 0.01 else (1, 3 if ms < 1 else 2, "")


def ms_text(ms: float) -> str:
    scale, digits, unit = ms_form(ms)
    return f"{scale * ms:.{digits}f}{unit}"


def ms_interval(e: Interval) -> str:
    """Milliseconds with their interval, written as their median is."""
    scale, digits, unit = ms_form(e["median"])
    text = f"{scale * e['median']:.{digits}f}{unit}"
    low, high = e.get("low"), e.get("high")
    if low is not None and high is not None:  # both or neither
        text += f" [{scale * low:.{digits}f}, {scale * high:.{digits}f}]"
    return text


def parts_rows(summary: Summary) -> list[tuple[str, ...]]:
    rows: list[tuple[str, ...]] = []
    for c in summary["configs"]:
        for mode, m in c["modes"].items():
            parts = m.get("parts")
            if not parts:
                continue
            drawing, flip = parts["drawing_ms"]["median"], parts["flip_ms"]["median"]
            rows.append((c["name"], mode, ms_interval(parts["drawing_ms"]), ms_interval(parts["flip_ms"]),
                         f"{100 * flip / (drawing + flip):.0f} %", ms_text(drawing + flip)))
    return rows


def part_ratio_rows(summary: Summary) -> list[tuple[str, ...]]:
    def against(r: PartRatio) -> str:
        return r["denominator"] if r["axis"] != "mode" else f"its {r['against_mode']}"
    return [(r["numerator"], against(r), r["mode"], PART_WORDS[r["part"]], change_text(r["time_ratio"]),
             r["verdict"]) for r in summary.get("part_ratios", [])]


def config_sentences(summary: Summary) -> list[str]:
    """One line per configuration: how much of its frame is the flip, mode by mode."""
    out = []
    for c in summary["configs"]:
        said = []
        for mode, m in c["modes"].items():
            parts = m.get("parts")
            if parts:
                flip, drawing = parts["flip_ms"]["median"], parts["drawing_ms"]["median"]
                said.append(f"{ms_text(flip)} of its {ms_text(flip + drawing)} ms in {mode} "
                            f"({100 * flip / (flip + drawing):.0f} %)")
        if said:
            out.append(f"{c['name']}: the flip takes " + ", ".join(said) + ".")
    return out


def extra_sentences(summary: Summary) -> list[str]:
    """For each pair of configurations that differ in one setting: where the slower one's
    extra time is, the flip or the drawing, in the modes whose rates the session tells apart."""
    out = []
    by_name = {c["name"]: c for c in summary["configs"]}
    told_apart = {(r["numerator"], r["denominator"], r["mode"]) for r in summary["ratios"]
                  if r.get("difference") in (FASTER, SLOWER)}
    pairs = dict.fromkeys((r["denominator"], r["numerator"]) for r in summary.get("part_ratios", [])
                          if r["axis"] != "mode")
    for base_name, other_name in pairs:
        base, other = by_name[base_name], by_name[other_name]
        said: dict[tuple[str, str, str], list[str]] = {}
        for mode in other["modes"]:
            a, b = other["modes"][mode].get("parts"), base["modes"].get(mode, {}).get("parts")
            if not a or not b or (other_name, base_name, mode) not in told_apart:
                continue
            slow, fast, slow_parts, fast_parts = (other, base, a, b) if _frame(a) >= _frame(b) else (base, other, b, a)
            extra = extra_time(slow_parts, fast_parts)
            if sum(extra.values()) <= 0:
                continue
            most, rest = sorted(extra, key=extra.__getitem__, reverse=True)
            where, other_part = PART_WORDS[most], PART_WORDS[rest]
            said.setdefault((slow["name"], fast["name"], where), []).append(
                f"{ms_text(extra[most])} of its {ms_text(sum(extra.values()))} ms in {mode}" if extra[rest] >= 0 else
                f"{ms_text(extra[most])} ms more {where} and a {ms_text(-extra[rest])} ms shorter {other_part} in "
                f"{mode}")
        for (slower, faster, where), texts in said.items():
            out.append(f"{slower}'s extra time against {faster} is in the {where}: " + ", ".join(texts) + ".")
    return out


def _frame(parts: FrameParts) -> float:
    return parts["drawing_ms"]["median"] + parts["flip_ms"]["median"]


def tables(summary: Summary) -> list[Table]:
    out = []
    if parts_rows(summary):
        out.append(Table("Inside a frame: the drawing (outside SDL_Flip) and the flip (SDL_Flip, entry to "
                         "return), mean ms a frame over the like-work window, medians of the runs",
                         PARTS_HEADER, parts_rows(summary)))
    if part_ratio_rows(summary):
        out.append(Table("Each part's time against another configuration's (paired by round) or its first "
                         "mode's (paired run by run); the verdict is the rates' rule on the part's speed",
                         PART_RATIO_HEADER, part_ratio_rows(summary), terminal=False))
    return out
