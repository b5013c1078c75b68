#!/usr/bin/python3
"""Writes the OPTIONS section of meshbench's manual page (packaging/meshbench.1)
from meshbench's one table of options and defaults, as the installed command
has them; the tests hold the page to the table.
  scripts/man-options.py"""
import re
import sys
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root))
from meshbench import options  # noqa: E402
from meshbench.layout import installed  # noqa: E402


def roff(text: str) -> str:
    return text.replace("\\", "\\\\").replace("-", "\\-")


def section() -> str:
    layout = installed(Path("/usr"))
    lines = [".SH OPTIONS", "Each command's options, with their defaults. A setting that is an axis takes a list of "
             "values,", "and every combination of the values given is a configuration of its own."]
    for command, table in options.COMMANDS.items():
        if not table:
            continue
        lines.append(f".SS {command}")
        for option in table:
            default = option.default_text_in(layout)
            text = option.words[0].upper() + option.words[1:] + "." + (f" Default: {default}." if default else "")
            lines += [".TP", f"\\fB{roff(option.flag)}\\fR" + (f" \\fI{roff(option.metavar)}\\fR" if option.metavar
                                                                else ""), roff(text)]
    return "\n".join(lines) + "\n"


def main() -> int:
    if len(sys.argv) != 1:
        print("usage: man-options.py", file=sys.stderr)
        return 2
    page = root / "packaging" / "meshbench.1"
    text = page.read_text()
    page.write_text(re.sub(r"\.SH OPTIONS\n.*?(?=\.SH ENVIRONMENT)", lambda _: section(), text, flags=re.S))
    print(f"man-options: {page}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
