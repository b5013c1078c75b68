"""Every way a command can fail, and the exit status each one ends with.

A command raises one of these; the command line turns it into one line on
standard error and its status, so that no failure ends in a traceback and
each status means one thing in every command."""
from __future__ import annotations

# Exit statuses, each with one meaning, the same for every command.
PASSED = 0
SLOWER = 1  # a figure got slower beyond the gate or the threshold
USAGE = 2  # a bad option, or folders that cannot be read or compared
COULD_NOT_RUN = 3  # a configuration could not run, be profiled or be counted, or a side of a comparison is missing
CANNOT_TELL = 4  # a gate or a threshold whose verdict cannot tell (--cannot-tell pass makes it 0)
SIGNALLED = 128  # plus the signal's number (130 on Ctrl-C), every finished run kept
# A fault of meshbench itself, which no check foresaw: its traceback is kept in a file the line on standard
# error names. No verdict may read it as one: not 1 (slower, a regression, a step, and git bisect run's "bad",
# as is every status up to 127 but 125, its "skip"); at 128 or more git bisect run stops rather than judge the
# commit, which is what a fault of the tool asks for. 129 to 192 are 128 + a signal's number (SIGRTMAX is 64),
# and systemd reports 200 to 245 as its own failures to start a service, so it is 199.
UNFORESEEN = 199


def verdict_status(could_not_run: bool, slower: bool, cannot_tell: bool, cannot_tell_passes: bool = False) -> int:
    """One status for a command's outcome: a configuration that could not run first (a broken build is never
    read as a regression), then a slowdown, then a verdict that cannot tell."""
    if could_not_run:
        return COULD_NOT_RUN
    if slower:
        return SLOWER
    if cannot_tell and not cannot_tell_passes:
        return CANNOT_TELL
    return PASSED


class OptionError(Exception):
    """A bad option: reported with the command's usage line, status 2."""


class BadResults(Exception):
    """A result folder or one of its files that cannot be used: status 2."""


class BadWorkload(Exception):
    """A workload file that cannot be used (an unknown key, a bad value): status 2."""


class CannotCompare(Exception):
    """Two folders whose figures cannot be set side by side: status 2."""


class UnwritableFolder(Exception):
    """A result folder that cannot be created or written: status 2."""


class Unavailable(Exception):
    """A tool this command needs cannot work here (valgrind, perf); the message
    says what to install or allow: status 2."""


class RunFault(Exception):
    """A run that did not give what a good run gives; the message says what."""


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, ended as Ctrl-C is: every finished run kept."""

    def __init__(self, number: int):
        super().__init__(number)
        self.number = number


def interrupted_status(stop: KeyboardInterrupt) -> int:
    return SIGNALLED + (stop.number if isinstance(stop, Interrupted) else 2)


# The Python modules meshbench imports beyond the standard library, with the Debian package of each. Every
# command that makes figures needs the first two (imported only then, so that --help needs neither); each other
# one a feature of its own (the dashboard, a PostgreSQL history, a cluster).
MODULES = {"numpy": "python3-numpy", "matplotlib": "python3-matplotlib", "plotly": "python3-plotly",
           "psycopg": "python3-psycopg", "distributed": "python3-distributed", "PIL": "python3-pil"}
NEEDED = ("numpy", "matplotlib")


def missing_module(name: str, error: ImportError) -> str:
    """What to say of a module that cannot be imported, and what to install."""
    said = str(error).splitlines()[0] if str(error) else type(error).__name__
    return (f"the Python module {name} cannot be imported ({said}): install the Debian package "
            f"{MODULES.get(name, 'that provides it')} (from the source tree: bash scripts/install-deps.sh bench)")


class NotBuilt(Exception):
    """The program or one of its companions is missing: status 3, with how to get it."""


class Unreachable(Exception):
    """A server the command counts on (a cluster's scheduler) does not answer, or went away: status 3."""
