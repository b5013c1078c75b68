"""The one progress reporter every long piece of work is handed: its live line
redrawn in place on a terminal and a line each elsewhere, the lines that stay,
and the results told as they come."""
import io

import pytest

from meshbench.measure.progress import Progress, unwatched


class Screen(io.StringIO):
    def __init__(self, tty: bool):
        super().__init__()
        self.tty = tty

    def isatty(self) -> bool:
        return self.tty


@pytest.mark.parametrize("tty, every, written", [
    (True, 1.0, "\r\033[Kround 1\r\033[Kround 2\r\033[Kdone: 2 rounds\n"),
    (False, 30.0, "round 1\nround 2\ndone: 2 rounds\n"),
])
def test_the_live_line_is_redrawn_on_a_terminal_and_a_line_each_in_a_log(tty, every, written):
    screen = Screen(tty)
    progress = Progress(screen)
    progress.show("round 1")
    progress.show("round 2")
    progress.note("done: 2 rounds")
    assert (screen.getvalue(), progress.every) == (written, every)


def test_results_are_told_to_the_reporter_that_asked_for_them_on_the_same_lines():
    screen, told = Screen(False), []
    progress = Progress(screen)
    progress.every = 5.0
    progress.done([1])  # nobody asked: nothing to tell, and nothing written
    counting = progress.with_results(told.append)
    counting.done([1])
    counting.done([1, 2])
    counting.note("counted")
    assert told == [[1], [1, 2]] and counting.every == 5.0 and screen.getvalue() == "counted\n"


def test_work_nobody_watches_writes_its_lines_nowhere():
    progress = unwatched()
    progress.show("round 1")
    progress.note("done")
    assert isinstance(progress.stream, io.StringIO) and progress.stream.getvalue() == ""
