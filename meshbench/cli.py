"""The command line: meshbench run | compare | report | profile | count | bisect | survey | history.

Exit statuses, the same for every command: 0 passed; 1 slower beyond the gate
(run or count --fail-if-slower) or the threshold (compare); 2 a bad option,
folders that cannot be read or compared, or no valgrind or perf; 3 a
configuration could not run (the program failed, crashed or timed out), a
side of a comparison is missing, a Python module meshbench needs is missing,
or a cluster's scheduler does not answer; 4 a verdict cannot tell
(--cannot-tell pass makes it 0); 128 + N on signal N (130 for Ctrl-C), every
finished run kept; 199 a fault of meshbench itself that no check foresaw, its
traceback kept in the file the one line on standard error names (never 1, so
that it never reads as a slowdown, a regression or a step; git bisect run
stops on it)."""
from __future__ import annotations

import argparse
import difflib
import os
import sys
import tempfile
import traceback
from pathlib import Path
from typing import Any, Callable, NoReturn

from . import __version__, errors
from . import options as table
from .commands.bisect import bisect
from .commands.common import signals_end_cleanly
from .commands.compare import compare
from .commands.count import count
from .commands.history import ACTIONS as HISTORY_ACTIONS
from .commands.history import history
from .commands.profile import profile
from .commands.report import report
from .commands.run import run
from .commands.survey import survey
from .layout import LAYOUT
from .results.files import why_unsafe

COMMANDS: dict[str, tuple[Callable[[argparse.Namespace], int], str]] = {
    "run": (run, "run configurations until their figures are precise enough"),
    "profile": (profile, "where a frame's time goes: one run per configuration under perf"),
    "count": (count, "work that does not drift: instructions per frame under valgrind's callgrind, the program "
                     "and its X server, one run per configuration"),
    "compare": (compare, "compare two result folders, of runs or of counts (exit 0 not slower, 1 slower, "
                         "2 cannot compare, 3 a side missing, 4 cannot tell)"),
    "report": (report, "print a result folder's table and draw its plots again"),
    "bisect": (bisect, "the first commit of a git repository (this project's, or an SDL 1.2 library's) whose "
                       "instructions a frame moved beyond a threshold, by counting its commits (exit 0 no step, "
                       "1 a step found, 4 a timed gate cannot tell; 2, 3, 125 with --check-head and the others as "
                       "every command's)"),
    "survey": (survey, "every workload (a real program of Debian's archive) on every implementation asked for: "
                       "does it run and end cleanly, does it look the same (its screens against the first "
                       "implementation's), its instructions a frame and its busy rate; summary.md, report.html and "
                       "survey.json (exit 0 every cell ran cleanly, 3 one did not)"),
    "history": (history, "sessions and counts kept in a store (SQLite or PostgreSQL): add folders, find the change "
                         "points over commits (exit 1 a regression), export the series, draw the dashboard"),
}
POSITIONAL = {"compare": ("old", "new"), "report": ("folder",), "bisect": ("repo",)}


class Parser(argparse.ArgumentParser):
    """A usage error prints this command's usage, the error and, for a near miss, the option meant."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(errors.USAGE, f"{self.prog}: error: {message}{self.near_miss(message)}\n")

    def near_miss(self, message: str) -> str:
        if not message.startswith("unrecognized arguments: "):
            return ""
        flags = [f for action in self._actions for f in action.option_strings
                 if action.help != argparse.SUPPRESS and f.startswith("--")]
        for word in message.removeprefix("unrecognized arguments: ").split():
            close = difflib.get_close_matches(word.split("=")[0], flags, n=1, cutoff=0.6)
            if close:
                return f" (did you mean {close[0]}?)"
        return ""


def _value_type(option: table.Option) -> Callable[[str], object]:
    def read(text: str) -> object:
        try:
            return option.value(text)
        except table.BadValue as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    read.__name__ = option.kind
    if option.kind == "path":
        return Path
    return read


class Export(argparse.Action):
    """--export FORMAT PATH: the format one of the table's choices."""

    def __init__(self, *args: Any, option: table.Option, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.option = option

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        try:
            self.option.value(values[0])
        except table.BadValue as error:
            raise argparse.ArgumentError(self, str(error)) from None
        setattr(namespace, self.dest, values)


def add_option(p: argparse.ArgumentParser, option: table.Option) -> None:
    shown = f" (default {option.default_text})" if option.default_text else ""
    text = (option.words + shown).replace("%", "%%")
    if option.kind == "switch":
        p.add_argument(option.flag, action="store_true", default=None, help=text)
    elif option.kind == "repeat":
        p.add_argument(option.flag, action="append", default=None, metavar=option.metavar, help=text)
    elif option.kind == "export":
        p.add_argument(option.flag, nargs=2, default=None, metavar=tuple((option.metavar or "").split()), help=text,
                       action=Export, option=option)
    else:
        p.add_argument(option.flag, type=_value_type(option), default=None, metavar=option.metavar, help=text)


def add_layout_options(p: argparse.ArgumentParser) -> None:
    """Where the recorder, the picture and the driver rule are: for the tests, not shown."""
    p.add_argument("--recorder-library", type=Path, default=LAYOUT.recorder, help=argparse.SUPPRESS)
    p.add_argument("--picture", type=Path, default=LAYOUT.picture, help=argparse.SUPPRESS)
    p.add_argument("--driver-rule", type=Path, default=LAYOUT.driver_rule, help=argparse.SUPPRESS)


def parser() -> tuple[Parser, dict[str, Parser]]:
    p = Parser(prog="meshbench", description="Repeated, interleaved runs of the mesh demo, with figures that carry "
               "their uncertainty.", epilog=(__doc__ or "").split("\n\n", 1)[1],
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"meshbench {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)
    commands = {}
    for name, (_, help_text) in COMMANDS.items():
        c = sub.add_parser(name, help=help_text, description=help_text)
        for positional in POSITIONAL.get(name, ()):
            c.add_argument(positional, type=Path)
        if name == "history":
            c.add_argument("action", choices=HISTORY_ACTIONS)
            c.add_argument("folders", nargs="*", type=Path, metavar="DIR")
        for option in table.COMMANDS[name]:
            add_option(c, option)
        if name in ("run", "profile", "count", "bisect", "survey"):
            add_layout_options(c)
        commands[name] = c
    return p, commands


def main(argv: list[str] | None = None) -> int:
    p, commands = parser()
    args, extra = p.parse_known_args(argv)
    if extra:
        commands[args.command].error(f"unrecognized arguments: {' '.join(extra)}")
    try:
        with signals_end_cleanly():  # SIGTERM and SIGHUP end every moment of a command as Ctrl-C does
            return COMMANDS[args.command][0](args)
    except errors.OptionError as error:
        commands[args.command].print_usage(sys.stderr)
        print(f"meshbench: {error}", file=sys.stderr)
        return errors.USAGE
    except (errors.UnwritableFolder, errors.BadResults, errors.BadWorkload, errors.CannotCompare,
            errors.Unavailable) as error:
        print(f"meshbench: {error}", file=sys.stderr)
        return errors.USAGE
    except (errors.NotBuilt, errors.Unreachable) as error:
        print(f"meshbench: {error}", file=sys.stderr)
        return errors.COULD_NOT_RUN
    except OSError as error:
        print(f"meshbench: {error.filename or ''}{': ' if error.filename else ''}{error.strerror or error}",
              file=sys.stderr)
        return errors.COULD_NOT_RUN
    except KeyboardInterrupt as stop:  # a profile: its runs, X server and perf are ended already
        print("\nmeshbench: interrupted", file=sys.stderr)
        return errors.interrupted_status(stop)
    except ImportError as missing:  # a module imported only when figures are made, or for one feature
        name = (missing.name or "").split(".")[0]
        if name not in errors.MODULES:
            return unforeseen(missing, args)
        print(f"meshbench: {errors.missing_module(name, missing)}", file=sys.stderr)
        return errors.COULD_NOT_RUN
    except Exception as fault:  # last: nothing unforeseen may end as a verdict's status
        return unforeseen(fault, args)


def unforeseen(fault: Exception, args: argparse.Namespace) -> int:
    """A fault of meshbench's own: its traceback kept in a file, and one line that names it."""
    said = (str(fault).splitlines() or [""])[0][:200]
    what = f"{type(fault).__name__}{': ' if said else ''}{said}"
    try:
        kept = keep_traceback("".join(traceback.format_exception(fault)), result_folder(args))
    except OSError as error:
        print(f"meshbench: a fault of meshbench ({what}); its traceback could not be kept "
              f"({error.strerror or error})", file=sys.stderr)
    else:
        print(f"meshbench: a fault of meshbench ({what}); its traceback is in {kept}", file=sys.stderr)
    return errors.UNFORESEEN


def result_folder(args: argparse.Namespace) -> Path | None:
    """The folder a command was given to write in or read, when it is the caller's alone."""
    for given in (getattr(args, key, None) for key in ("out", "resume", "folder")):
        try:
            if isinstance(given, Path) and why_unsafe(given) is None:
                return given.resolve()
        except OSError:  # a parent that went away meanwhile: the temporary folder will do
            continue
    return None


def keep_traceback(text: str, folder: Path | None) -> Path:
    """A new file of the caller's alone (mkstemp: made exclusively, mode 0600, never through a link): in the
    command's folder when it is the caller's, else in the temporary folder."""
    fd, path = tempfile.mkstemp(prefix="meshbench-traceback-", suffix=".txt", dir=folder)
    with os.fdopen(fd, "w") as out:
        out.write(text)
    return Path(path)
