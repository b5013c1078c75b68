"""What full screen did to the X screen, from the frame recorder's looks at it.

The recorder looks before each mode is asked for, once it is open, before
SDL_Quit and after it. Each look holds the root window's size, the mode of
RandR's first CRTC and XVidMode's current mode line: SDL 1.2 can switch a
screen through either extension, and a switch shows in the one it went
through. It also times each SDL_SetVideoMode and SDL_Quit call.
"""
from __future__ import annotations

from collections import Counter
from typing import Any, TypeGuard

from . import intervals, recording
from .records import Screen, ScreenMode

EXIT = "exit (SDL_Quit)"

VIEWS = (("vidmode", "XVidMode"), ("randr", "RandR"), ("root", "the root window"))


def _size(view: Any) -> tuple[int, int] | None:
    return (int(view[0]), int(view[1])) if isinstance(view, list) and len(view) >= 2 else None


def size_text(size: tuple[int, int] | None) -> str:
    return "?" if size is None else f"{size[0]}×{size[1]}"


def shown_size(look: dict[str, Any]) -> tuple[int, int] | None:
    """The size the screen shows: XVidMode's mode where the server has it, which
    a switch through XVidMode changes while RandR and the root window stay."""
    for key, _ in VIEWS:
        size = _size(look.get(key))
        if size is not None:
            return size
    return None


def change(before: dict[str, Any] | None, after: dict[str, Any] | None) -> str:
    """One look against the next, in words."""
    if not before or not after:
        return "not seen (no X screen to look at)"
    through = [name for key, name in VIEWS if _size(before.get(key)) != _size(after.get(key))]
    if not through:
        return f"stayed {size_text(shown_size(after))}"
    return f"{size_text(shown_size(before))} → {size_text(shown_size(after))} (through {', '.join(through)})"


def run_changes(record: dict[str, Any]) -> list[tuple[str, str]]:
    """Each mode's change as it opened, and the change at SDL_Quit: (mode, words)."""
    out = []
    calls = [m for m in record.get("modes", []) if m.get("ok")]
    for index, call in enumerate(calls):
        out.append((recording.mode_name(index), change(call.get("screen_before"), call.get("screen_opened"))))
    quit_call = record.get("quit")
    if isinstance(quit_call, dict):
        out.append((EXIT, change(quit_call.get("screen_before"), quit_call.get("screen_after"))))
    elif calls:
        out.append((EXIT, "not seen (the program did not call SDL_Quit)"))
    return out


def run_costs(record: dict[str, Any]) -> dict[str, dict[str, float]]:
    """Per mode: how long SDL_SetVideoMode took, and the whole switch frame (from the
    last flip of the mode before to the first of this one) without the recorder's
    own looks; for the exit, how long SDL_Quit took."""
    flips = record.get("flip_ns", [])
    out: dict[str, dict[str, float]] = {}
    calls = [m for m in record.get("modes", []) if m.get("ok")]
    for index, call in enumerate(calls):
        cost: dict[str, float] = {}
        if isinstance(call.get("call_ns"), int):
            cost["call_ms"] = call["call_ns"] / 1e6
        first = int(call["frame"])
        if 0 < first < len(flips):
            looks = sum((call.get(k) or {}).get("took_ns", 0) for k in ("screen_before", "screen_opened"))
            cost["switch_frame_ms"] = (flips[first] - flips[first - 1] - looks) / 1e6
        out[recording.mode_name(index)] = cost
    quit_call = record.get("quit")
    if isinstance(quit_call, dict) and isinstance(quit_call.get("call_ns"), int):
        out[EXIT] = {"call_ms": quit_call["call_ns"] / 1e6}
    return out


def summarize(records: list[dict[str, Any]]) -> Screen | None:
    """A configuration's screen over its runs: per mode, what it did in how many
    runs (one line when every run agrees), and the medians of its costs."""
    records = [r for r in records if r]
    if not records:
        return None
    seen: dict[str, Counter[str]] = {}
    costs: dict[str, dict[str, list[float]]] = {}
    for record in records:
        for mode, words in run_changes(record):
            seen.setdefault(mode, Counter())[words] += 1
        for mode, cost in run_costs(record).items():
            for figure, value in cost.items():
                costs.setdefault(mode, {}).setdefault(figure, []).append(value)
    out: Screen = {"runs": len(records), "modes": {}, "server": server_text(records[0].get("x_server"))}
    for mode, counter in seen.items():
        said: ScreenMode = {
            "screen": "; ".join(f"{w} in {n} of {len(records)} runs" for w, n in counter.most_common())
            if len(counter) > 1 else next(iter(counter))}
        mode_costs = costs.get(mode, {})
        if "call_ms" in mode_costs:
            said["call_ms_median"] = intervals.median(mode_costs["call_ms"])
        if "switch_frame_ms" in mode_costs:
            said["switch_frame_ms_median"] = intervals.median(mode_costs["switch_frame_ms"])
        out["modes"][mode] = said
    return out


def server_text(server: Any) -> str:
    """The X server as it names itself: vendor and release (X.Org's release
    12101007 is version 1.21.1.7)."""
    if not isinstance(server, dict) or not isinstance(server.get("release"), int):
        return ""
    r = server["release"]
    version = f"{r // 10000000}.{r // 100000 % 100}.{r // 1000 % 100}" + (f".{r % 1000}" if r % 1000 else "")
    return f"{server.get('vendor', '?')} {version}"


def looked(screen: Screen | None) -> TypeGuard[Screen]:
    """The screen was seen in a mode at least."""
    if not screen:
        return False
    return any(not m["screen"].startswith("not seen") for m in screen["modes"].values())
