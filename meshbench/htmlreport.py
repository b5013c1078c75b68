"""A self-contained HTML report: the sentences, the tables and the plots of a
result folder in one file, the plots inline, with no request to anywhere, so
that it reads offline, travels as one attachment and prints."""
from __future__ import annotations

import base64
import html
from dataclasses import dataclass, field
from pathlib import Path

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


@dataclass
class Table:
    caption: str
    header: tuple[str, ...]
    rows: list[tuple[str, ...]]


@dataclass
class Report:
    title: str
    meta: list[str] = field(default_factory=list)  # lines under the title: date, command, version, machine
    sentences: list[str] = field(default_factory=list)
    tables: list[Table] = field(default_factory=list)
    images: list[tuple[str, Path]] = field(default_factory=list)  # (caption, PNG)
    notes: list[str] = field(default_factory=list)


def _cell(text: str) -> str:
    stripped = text.replace(",", "").replace(" %", "").replace("×", "").strip()
    number = stripped[:1] in "+-0123456789" and any(c.isdigit() for c in stripped[:3])
    return f"<td class=\"number\">{html.escape(text)}</td>" if number else f"<td>{html.escape(text)}</td>"


def render(report: Report) -> str:
    e = html.escape
    out = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
           f"<title>{e(report.title)}</title><style>{STYLE}</style></head><body>", f"<h1>{e(report.title)}</h1>"]
    out += [f"<p class=\"meta\">{e(line)}</p>" for line in report.meta]
    if report.sentences:
        out.append("<ul class=\"sentences\">" + "".join(f"<li>{e(s)}</li>" for s in report.sentences) + "</ul>")
    for table in report.tables:
        out.append(f"<h2>{e(table.caption)}</h2><table><thead><tr>"
                   + "".join(f"<th>{e(h)}</th>" for h in table.header) + "</tr></thead><tbody>")
        out += ["<tr>" + "".join(_cell(c) for c in row) + "</tr>" for row in table.rows]
        out.append("</tbody></table>")
    for caption, path in report.images:
        data = base64.b64encode(path.read_bytes()).decode("ascii")
        out.append(f"<h2>{e(caption)}</h2><img alt=\"{e(caption)}\" src=\"data:image/png;base64,{data}\">")
    out += [f"<p>{e(note)}</p>" for note in report.notes]
    out.append(f"<p id=\"rendered\" hidden></p><script>{CHECK}</script></body></html>")
    return "\n".join(out) + "\n"


def write(path: Path, report: Report) -> Path:
    tmp = path.with_name(path.name + ".partial")
    tmp.write_text(render(report))
    tmp.replace(path)
    return path
