"""The options of every command: one table, which --help and the manual page
say alike; the same settings of what to run in every command that runs the
program; usage errors that name the command and the option meant."""
from __future__ import annotations

import importlib.util
import re
from pathlib import Path

import pytest

from conftest import ROOT, meshbench
from meshbench import __version__
from meshbench import options as table
from meshbench.layout import installed


def man_sections() -> dict[str, str]:
    """The manual page's OPTIONS, command by command, with roff's escapes undone."""
    text = (ROOT / "packaging" / "meshbench.1").read_text().replace("\\-", "-")
    options = text.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    return {m.group(1): m.group(2) for m in re.finditer(r"^\.SS (\S+)\n(.*?)(?=^\.SS |\Z)", options, re.S | re.M)}


def entries(section: str) -> dict[str, str]:
    return {m.group(1): " ".join(m.group(2).split()) for m in
            re.finditer(r"^\.TP\n\\fB(--[a-z-]+)\\fR[^\n]*\n(.*?)(?=^\.TP|\Z)", section, re.S | re.M)}


@pytest.mark.parametrize("command", [c for c, options in table.COMMANDS.items() if options])
def test_the_manual_page_names_every_option_of_every_command_with_its_default(command):
    given = entries(man_sections()[command])
    for option in table.COMMANDS[command]:
        assert option.flag in given, f"meshbench.1 has no {option.flag} under {command}"
        default = option.default_text_in(installed(Path("/usr")))
        if default:
            assert f"Default: {default}." in given[option.flag], f"{command} {option.flag}: {given[option.flag]}"
    assert set(given) == {o.flag for o in table.COMMANDS[command]}, "the manual page has an option the table lacks"


@pytest.mark.parametrize("command", table.COMMANDS)
def test_help_shows_every_option_and_default_and_exits_0(command):
    done = meshbench(command, "--help", fake=False, env={"COLUMNS": "1000"})
    assert done.returncode == 0, done.stderr
    words = " ".join(done.stdout.split())
    for option in table.COMMANDS[command]:
        assert option.flag in words
        if option.default_text:
            assert f"(default {option.default_text})" in words, f"{command} {option.flag}"


def test_version_and_usage_errors():
    version = meshbench("--version", fake=False)
    assert (version.returncode, version.stdout) == (0, f"meshbench {__version__}\n")
    misspelt = meshbench("count", "--windw", "500-599", fake=False)
    assert misspelt.returncode == 2
    assert misspelt.stderr.startswith("usage: meshbench count ")
    assert "unrecognized arguments: --windw 500-599 (did you mean --window?)" in misspelt.stderr
    bad_value = meshbench("run", "--precision", "250", "--dry-run", fake=False)
    assert bad_value.returncode == 2 and bad_value.stderr.startswith("usage: meshbench run ")
    assert "'250' is not a percentage between 0 and 100" in bad_value.stderr


@pytest.mark.parametrize("args, said", [
    (("count", "--pin", "4", "--dry-run"), "meshbench: --pin: counts do not depend on the CPUs they run on, so "
                                           "count runs are not pinned; drop --pin"),
    (("profile", "--pin", "2"), "meshbench: --pin: profile runs are not pinned (perf samples the program wherever "
                                "it runs); drop --pin"),
    (("count", "--driver", "dummy", "--xserver", "xorg", "--dry-run"),
     "meshbench: --xserver: the X servers are for the x11 driver; add --driver x11"),
])
def test_a_setting_that_means_nothing_for_a_command_is_refused_in_one_line(args, said):
    done = meshbench(*args, fake=False)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == said


# Each command's positional arguments, as placeholders: a bad option value is refused before they are read.
PLACEHOLDERS = {"compare": ("old", "new"), "report": ("folder",), "bisect": ("repo",), "history": ("export",)}
CHOOSING = [(command, option) for command, options in table.COMMANDS.items() for option in options if option.choices]


@pytest.mark.parametrize("command, option", CHOOSING, ids=[f"{c} {o.flag}" for c, o in CHOOSING])
def test_every_option_with_choices_refuses_another_value_in_one_line_and_the_manual_page_names_them(command,
                                                                                                   option):
    # A list takes its values one by one: a good value first does not let a bad one through.
    value = {table.LIST: f"{option.choices[0]},maybe"}.get(option.kind, "maybe")
    given = (option.flag, value, "out.csv") if option.kind == "export" else (option.flag, value)
    done = meshbench(command, *PLACEHOLDERS.get(command, ()), *given, "--dry-run", fake=False)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"usage: meshbench {command} ")
    said = done.stderr.splitlines()[-1]
    assert said.startswith(f"meshbench {command}: error: argument {option.flag}: ") and "'maybe'" in said, said
    assert all(choice in said for choice in option.choices), said
    page = entries(man_sections()[command])[option.flag]
    assert all(choice in page for choice in option.choices), f"meshbench.1 {command} {option.flag}: {page}"


def test_an_option_whose_value_is_one_of_a_few_words_takes_them_as_choices():
    # fail|pass, duet|sequential: alternatives in lower case are words to choose from, not a kind of value.
    listed = [f"{c} {o.flag}" for c, options in table.COMMANDS.items() for o in options
              if o.metavar and "|" in o.metavar.split()[0] and o.metavar.split()[0].islower() and not o.choices]
    assert listed == []
    assert {("run", "--cannot-tell"), ("compare", "--cannot-tell"), ("count", "--cpu-features"),
            ("bisect", "--figure"), ("history", "--format"), ("run", "--rounds")} <= {(c, o.flag) for c, o in CHOOSING}


def test_count_takes_the_same_settings_of_what_to_run_as_run():
    done = meshbench("count", "--impl", "classic", "--driver", "x11,dummy", "--xserver", "xvfb,xorg", "--no-pin",
                     "--env", "LP_NUM_THREADS=1", "--dry-run", fake=False)
    assert done.returncode == 0, done.stderr
    assert [line.split(":")[0].strip() for line in done.stdout.splitlines()[1:4]] == [
        "classic/x11@xvfb LP_NUM_THREADS=1", "classic/x11@xorg LP_NUM_THREADS=1", "classic/dummy LP_NUM_THREADS=1"]


def test_the_manual_pages_options_are_the_ones_the_script_writes_from_the_table():
    found = importlib.util.spec_from_file_location("man_options", ROOT / "scripts" / "man-options.py")
    script = importlib.util.module_from_spec(found)
    found.loader.exec_module(script)
    assert script.section() in (ROOT / "packaging" / "meshbench.1").read_text(), "run scripts/man-options.py"
