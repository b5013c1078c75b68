"""A report as one document, and its three renderings: terminal text, Markdown
and a self-contained HTML page (the plots inline, with no request to anywhere,
so that it reads offline, travels as one attachment and prints)."""
from __future__ import annotations

import base64
import html
import re
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator


@dataclass
class Table:
    caption: str  # "": the report's main table, shown without a heading
    header: tuple[str, ...]
    rows: list[tuple[str, ...]]
    code: tuple[int, ...] = ()  # columns shown as code in Markdown (function names)
    terminal: bool = True  # False: a detail for the files, left out of the terminal's report


@dataclass
class Document:
    title: str
    meta: list[str] = field(default_factory=list)  # lines under the title: date, command, version, machine
    sentences: list[str] = field(default_factory=list)  # what the figures say, in plain words
    tables: list[Table] = field(default_factory=list)
    images: list[tuple[str, Path]] = field(default_factory=list)  # (caption, PNG)
    notes: list[str] = field(default_factory=list)  # how to read the figures, and what is missing
    lists: list[tuple[str, list[str]]] = field(default_factory=list)  # (heading, items) after the tables


def aligned(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> str:
    """Columns padded to their widest cell, for the terminal."""
    table_rows = [header, *rows]
    widths = [max(len(r[k]) for r in table_rows) for k in range(len(header))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in table_rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


BACKTICKS = re.compile("`+")


def code(text: str) -> str:
    """Text as a Markdown code span whatever backticks it holds: fenced by a longer run of them than
    any inside, and spaced off them when it begins or ends with one (a renderer drops those spaces)."""
    fence = "`" * (max((len(run) for run in BACKTICKS.findall(text)), default=0) + 1)
    pad = " " if text[:1] == "`" or text[-1:] == "`" else ""
    return f"{fence}{pad}{text}{pad}{fence}"


def _pieces(text: str) -> Iterator[tuple[str, bool]]:
    """The text's pieces as a Markdown renderer reads them, each with whether it is a code span:
    a run of backticks opens one that the next run of the same length closes; without one, it is text."""
    start = at = 0
    while (opening := BACKTICKS.search(text, at)) is not None:
        closing = next((m for m in BACKTICKS.finditer(text, opening.end()) if len(m.group()) == len(opening.group())),
                       None)
        if closing is None:
            at = opening.end()
            continue
        yield text[start:opening.start()], False
        yield text[opening.start():closing.end()], True
        start = at = closing.end()
    yield text[start:], False


def _literal(text: str) -> str:
    """Text a Markdown renderer shows as it is: no tag, entity, link, code span or backslash escape of its own."""
    return (text.replace("\\", "\\\\").replace("&", "&amp;").replace("<", "&lt;").replace("](", "]\\(")
            .replace("`", "\\`"))


def markdown_text(text: str, spans: bool = False, cell: bool = False) -> str:
    """Text shown as itself in Markdown, whatever names it holds, on one line; with `spans`, its code
    spans kept (nothing in one is taken as HTML); in a table's cell, no pipe that would end the cell
    (a table's pipes are read before its code spans)."""
    one_line = "".join(" " if unicodedata.category(c) in ("Cc", "Zl", "Zp") else c for c in text)
    pieces = _pieces(one_line) if spans else iter([(one_line, False)])
    out = "".join(piece if is_code else _literal(piece) for piece, is_code in pieces)
    return out.replace("|", "\\|") if cell else out


def markdown_table(header: tuple[str, ...], rows: list[tuple[str, ...]], code_columns: tuple[int, ...] = ()) -> str:
    def cell(k: int, text: str) -> str:
        return markdown_text(code(text), spans=True, cell=True) if k in code_columns else markdown_text(text, cell=True)
    lines = ["| " + " | ".join(cell(-1, h) for h in header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cell(k, c) for k, c in enumerate(r)) + " |" for r in rows]
    return "\n".join(lines)


def to_text(doc: Document) -> str:
    """For the terminal: the sentences, each table under its caption, the lists and the notes."""
    parts = []
    if doc.sentences:
        parts.append("\n".join(doc.sentences))
    for table in (t for t in doc.tables if t.terminal):
        parts.append((f"{table.caption}:\n" if table.caption else "") + aligned(table.header, table.rows))
    for heading, items in doc.lists:
        parts.append(f"{heading}:\n" + "\n".join(f"  {item}" for item in items))
    if doc.notes:
        parts.append("\n".join(doc.notes))
    return "\n\n".join(parts)


def to_markdown(doc: Document) -> str:
    e = markdown_text
    out = [f"# {e(doc.title)}", ""]
    for line in doc.meta:  # the command as code
        out += [e(line, spans=True), ""]
    if doc.sentences:
        out += [*(f"- {e(s)}" for s in doc.sentences), ""]
    for note in doc.notes:  # code, such as an instruction's name
        out += [e(note, spans=True), ""]
    for table in doc.tables:
        if table.caption:
            out += [f"## {e(table.caption)}", ""]
        out += [markdown_table(table.header, table.rows, table.code), ""]
    for heading, items in doc.lists:
        out += [e(f"{heading}: " + "; ".join(items) + "."), ""]
    for caption, path in doc.images:
        out += [f"![{e(caption)}]({path.name})", ""]
    return "\n".join(out).rstrip("\n") + "\n"


STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 78em; padding: 0 1em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.8em; }
p.meta { color: #555; }
ul.sentences li { margin: .3em 0; font-size: 1.05em; }
table { border-collapse: collapse; margin: .6em 0 1.2em; font-size: .9em; }
th, td { border: 1px solid #ccc; padding: .25em .55em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; height: auto; display: block; margin: .5em 0 1.5em; }
@media print { body { margin: 0; max-width: none; } img { page-break-inside: avoid; } }
"""

# Counts the pictures the browser could decode, for whoever checks the page.
CHECK = """
window.addEventListener("load", function () {
  var images = document.images, shown = 0;
  for (var k = 0; k < images.length; ++k) if (images[k].complete && images[k].naturalWidth > 0) ++shown;
  document.getElementById("rendered").textContent = shown + " of " + images.length + " pictures shown";
});
"""


def _cell(text: str) -> str:
    stripped = text.replace(",", "").replace(" %", "").replace("×", "").strip()
    number = stripped[:1] in "+-0123456789" and any(c.isdigit() for c in stripped[:3])
    return f"<td class=\"number\">{html.escape(text)}</td>" if number else f"<td>{html.escape(text)}</td>"


def to_html(doc: Document, main_caption: str = "Figures") -> str:
    e = html.escape
    out = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
           f"<title>{e(doc.title)}</title><style>{STYLE}</style></head><body>", f"<h1>{e(doc.title)}</h1>"]
    out += [f"<p class=\"meta\">{e(line)}</p>" for line in doc.meta]
    if doc.sentences:
        out.append("<ul class=\"sentences\">" + "".join(f"<li>{e(s)}</li>" for s in doc.sentences) + "</ul>")
    for table in doc.tables:
        out.append(f"<h2>{e(table.caption or main_caption)}</h2><table><thead><tr>"
                   + "".join(f"<th>{e(h)}</th>" for h in table.header) + "</tr></thead><tbody>")
        out += ["<tr>" + "".join(_cell(c) for c in row) + "</tr>" for row in table.rows]
        out.append("</tbody></table>")
    for caption, path in doc.images:
        data = base64.b64encode(path.read_bytes()).decode("ascii")
        out.append(f"<h2>{e(caption)}</h2><img alt=\"{e(caption)}\" src=\"data:image/png;base64,{data}\">")
    for heading, items in doc.lists:
        out.append(f"<p>{e(heading)}: {e('; '.join(items))}.</p>")
    out += [f"<p>{e(note)}</p>" for note in doc.notes]
    out.append(f"<p id=\"rendered\" hidden></p><script>{CHECK}</script></body></html>")
    return "\n".join(out) + "\n"
