"""The progress of long work, as one reporter the commands hand down: the live
line, the lines that stay, and what to do with the results as each arrives."""
from __future__ import annotations

import io
import sys
from typing import Any, Callable, TextIO


class Progress:
    """The live line (redrawn in place on a terminal, one line per update otherwise, at most every
    `every` seconds from work that updates it continually), lines that stay, and `done`: what the
    caller does with the results so far each time one more is finished (writes them, as they come)."""

    def __init__(self, stream: TextIO = sys.stderr, done: Callable[[list[Any]], None] | None = None):
        self.stream = stream
        self.tty = stream.isatty()
        self.every = 1.0 if self.tty else 30.0
        self._done = done

    def show(self, text: str) -> None:
        self.stream.write(("\r\033[K" + text) if self.tty else text + "\n")
        self.stream.flush()

    def note(self, text: str) -> None:
        self.stream.write(("\r\033[K" if self.tty else "") + text + "\n")
        self.stream.flush()

    def done(self, so_far: list[Any]) -> None:
        if self._done is not None:
            self._done(so_far)

    def with_results(self, done: Callable[[list[Any]], None]) -> Progress:
        """The same lines, with `done` told of the results as they come."""
        reporter = Progress(self.stream, done)
        reporter.every = self.every
        return reporter


class _Nowhere(io.StringIO):
    """A stream that keeps nothing of what it is told."""

    def write(self, text: str) -> int:
        return len(text)


def unwatched() -> Progress:
    """The reporter of work nobody watches: its lines go nowhere."""
    return Progress(_Nowhere())
