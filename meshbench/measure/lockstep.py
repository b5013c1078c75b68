"""Lockstep rounds: the round's turn file, which the frame recorders of its two
runs map to take turns frame by frame (recorder/turns.c holds the other side of
its layout), and the rule that says whether a round ran in lockstep whole."""
from __future__ import annotations

import os
import struct
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

# The file's layout: magic, whose turn, each side's end, each side's flips (native 32-bit words).
MAGIC = 0x4D42534C
LAYOUT = struct.Struct("=6I")
ENDED_AT = (8, 12)  # offsets of the two sides' ended words
# No wait for a turn lasts longer: the first while the other run starts (its X server, SDL, the
# mesh), the others a frame's, a mode switch's at most.
FIRST_WAIT_S = 60.0
WAIT_S = 5.0


@dataclass
class TurnFile:
    path: Path

    def env(self, side: int) -> dict[str, str]:
        """A run's settings for the recorder: the file, its side (side 0 goes first), the deadlines."""
        return {"MESHDEMO_TURNS": str(self.path), "MESHDEMO_TURN_SIDE": str(side),
                "MESHDEMO_TURN_WAIT_MS": str(int(WAIT_S * 1000)),
                "MESHDEMO_TURN_FIRST_WAIT_MS": str(int(FIRST_WAIT_S * 1000))}

    def end(self, side: int) -> None:
        """Says for a run that is gone (it died, or was killed) that it takes no more turns: the
        other stops waiting for it at its next look, long before its deadline."""
        fd = os.open(self.path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.pwrite(fd, struct.pack("=I", 1), ENDED_AT[side])
        finally:
            os.close(fd)


@contextmanager
def turn_file() -> Iterator[TurnFile]:
    """A round's turn file, in a folder of this process's own (0700), side 0's turn first; removed
    with the folder when the round ends."""
    with tempfile.TemporaryDirectory(prefix="meshbench-turns-") as folder:
        path = Path(folder) / "turns"
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, LAYOUT.pack(MAGIC, 0, 0, 0, 0, 0).ljust(64, b"\0"))
        finally:
            os.close(fd)
        yield TurnFile(path)


def why_not_lockstep(record: dict[str, Any] | None, side: int) -> str | None:
    """Why a run's record shows it did not take its turns to the end (None: it did): the recorder
    refused the file, a wait ran out, or it went on alone while the other still had frames to draw."""
    if not isinstance(record, dict):
        return "no record of its turns"
    turns = record.get("lockstep")
    if not isinstance(turns, dict) or turns.get("side") != side:
        return "the recorder took no turns (a recorder without lockstep?)"
    if turns.get("deadlines_hit"):
        return f"the recorder went on alone after flip {turns.get('alone_from')}: {turns.get('why')}"
    alone_from = turns.get("alone_from")
    flips = record.get("flips")
    # Going on alone for the last frame is the end of a good round: the other has drawn all of its own.
    if alone_from is not None and (not isinstance(flips, int) or not isinstance(alone_from, int)
                                   or alone_from < flips - 1):
        return f"the recorder went on alone after flip {alone_from} of {flips}: {turns.get('why')}"
    turn_ns = record.get("turn_ns")
    if not isinstance(turn_ns, list) or len(turn_ns) != len(record.get("flip_ns", [])):
        return "the record has no turn for every flip"
    return None
