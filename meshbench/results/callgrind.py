"""Reading callgrind's output files: each function's own (exclusive) cost.

A file names its events once ("events: Ir Dr ..."), then lists cost lines
under "ob=" (object), "fl=" (source file) and "fn=" (function) headers.
Names may be compressed: "(7) name" the first time, "(7)" after. A cost
line that follows a "calls=" line is the inclusive cost of that call, which
belongs to the callee and is skipped here, so that every instruction is
counted once, in the function that ran it; the sum of all functions then
equals the file's "totals:" line, which `read` checks.

Every reader of callgrind's files reads them here: the counts' own scratch
files, a worker's, and those a count folder kept (`kept_windows`), which may
be another user's and are read as any result file is (files.read_text).
"""
from __future__ import annotations

import re
from pathlib import Path

from ..errors import BadResults
from ..figures.counts import Dump, window_of
from .files import read_text

_NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


class BadCallgrindFile(Exception):
    """A file that is not callgrind's output, or whose costs do not add up."""


def _name(text: str, table: dict[str, str], where: str) -> str:
    m = _NAMED.match(text)
    if not m:
        return text
    number, name = m.groups()
    if name is not None:
        table[number] = name
        return name
    if number not in table:
        raise BadCallgrindFile(f"{where}: name ({number}) used before it is defined")
    return table[number]


def _values(fields: list[str], width: int, where: str) -> list[int]:
    try:
        numbers = [int(f, 0) for f in fields]
    except ValueError:
        raise BadCallgrindFile(f"{where}: a cost line that is not numbers") from None
    if len(numbers) > width:
        raise BadCallgrindFile(f"{where}: more costs than events")
    return numbers + [0] * (width - len(numbers))


def read(path: Path) -> Dump:
    try:
        lines = read_text(path, errors="replace").splitlines()
    except BadResults as error:
        raise BadCallgrindFile(str(error)) from None
    if not lines or not lines[0].startswith("# callgrind format"):
        raise BadCallgrindFile(f"{path}: not a callgrind output file")
    trigger, totals = "", None
    events: list[str] = []
    objects: dict[str, str] = {}
    functions: dict[str, str] = {}
    costs: dict[tuple[str, str], list[int]] = {}
    obj, fn = "???", "???"
    skip_next_cost = False
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        if not line or line.startswith("#"):
            continue
        first = line[0]
        if first.isdigit() or first in "+-*":
            if not events:
                raise BadCallgrindFile(f"{where}: a cost line before the events are named")
            values = _values(line.split()[1:], len(events), where)
            if skip_next_cost:
                skip_next_cost = False
                continue
            total = costs.setdefault((obj, fn), [0] * len(events))
            for k, v in enumerate(values):
                total[k] += v
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            obj = _name(value, objects, where)
        elif key == "fn":
            fn = _name(value, functions, where)
        elif key == "cob":
            _name(value, objects, where)
        elif key == "cfn":
            _name(value, functions, where)
        elif key == "calls":
            skip_next_cost = True
        elif line.startswith("events:"):
            events = line.split(":", 1)[1].split()
        elif line.startswith("desc: Trigger:"):
            trigger = line.split(":", 2)[2].strip()
        elif line.startswith("totals:"):
            totals = _values(line.split(":", 1)[1].split(), len(events), where)
    if totals is None:
        raise BadCallgrindFile(f"{path}: no totals line (cut short?)")
    summed = [sum(c[k] for c in costs.values()) for k in range(len(events))]
    if summed != totals:
        raise BadCallgrindFile(f"{path}: its functions add up to {summed}, its totals say {totals}")
    return Dump(path, trigger, events, totals, costs)


def windows(paths: list[Path]) -> dict[int, Dump]:
    """A process's dumps of its whole windows, by mode number (1 on)."""
    out = {}
    for path in paths:
        dump = read(path)
        mode = window_of(dump)
        if mode is not None:
            out[mode] = dump
    return out


def raw_windows(folder: Path) -> tuple[dict[int, Dump], dict[int, Dump]]:
    """A count's raw files kept for one configuration: the program's windows and its X server's."""
    return windows(sorted(folder.glob("program.*.out.*"))), windows(sorted(folder.glob("xserver.*.out.*")))


def kept_windows(folder: Path, raw: str) -> tuple[dict[int, Dump], dict[int, Dump]]:
    """The raw files a count folder says it kept (`raw`, as its count.json or bisect.json names them): a folder
    inside it, or refused by name, as a damaged file is."""
    where = (folder / raw).resolve()
    if not where.is_relative_to(folder.resolve()) or not where.is_dir():
        raise BadResults(f"{folder / raw}: callgrind's raw files, which the count says it kept, are not there")
    try:
        return raw_windows(where)
    except (BadCallgrindFile, OSError) as error:
        raise BadResults(f"{error}: a raw file of the count is damaged") from None
