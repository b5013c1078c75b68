"""The progress line of long work, and the lines that stay."""
from __future__ import annotations

import sys
from typing import Callable, TextIO


def progress_printers(stream: TextIO = sys.stderr) -> tuple[Callable[[str], None], Callable[[str], None]]:
    """The live line (redrawn in place on a terminal, one line per update otherwise) and lines that stay."""
    tty = stream.isatty()

    def show(text: str) -> None:
        stream.write(("\r\033[K" + text) if tty else text + "\n")
        stream.flush()

    def note(text: str) -> None:
        stream.write(("\r\033[K" if tty else "") + text + "\n")
        stream.flush()
    return show, note
