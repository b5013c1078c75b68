"""The history's dashboard: one self-contained HTML page, one interactive plot
per series over its commits (each point with its interval, change points
marked, the commit and values on hover), and selectors for the figure, the
configuration and the mode.

Drawn with Plotly (Debian's python3-plotly, whose plotly.js is written into
the page, so that it opens with no network): hover, zoom and one plot per
series are what a reader of a history wants, and matplotlib's images have no
hover. The page is large (plotly.js is 8 MB) and the same for any history."""
from __future__ import annotations

import html
import json
from typing import Any, Callable

from ..figures.amounts import count_text
from ..figures.history_series import BY_NAME, Found, Point, Series, by_commit, figure_title
from .history_report import direction, short, size_text

try:
    import plotly.graph_objects as go
    import plotly.io as pio
    import plotly.offline as plotly_offline
except ImportError:  # pragma: no cover - python3-plotly is in the bench group
    go = None

AVAILABLE = go is not None
CHANGE_COLOUR, POINT_COLOUR = "#c0392b", "#1f5fa8"
MOST_TICKS = 14  # commit names under a plot; hover names every point's
# A plot whose points and intervals span less than FLAT_SPAN of their value (one point, or a count that
# never moved) is drawn FLAT_DRAWN either side of it: left to itself, plotly spreads a span of nothing
# over ticks that differ in their eighth digit ("59.9247085M, 59.924708M").
FLAT_SPAN, FLAT_DRAWN = 1e-3, 0.01

SCRIPT = """
const choices = ["figure", "config", "mode"];
function show() {
  const wanted = Object.fromEntries(choices.map(c => [c, document.getElementById("pick-" + c).value]));
  let shown = 0;
  for (const plot of document.querySelectorAll(".series")) {
    const on = choices.every(c => wanted[c] === "" || plot.dataset[c] === wanted[c]);
    plot.style.display = on ? "" : "none";
    if (on) { shown += 1; Plotly.Plots.resize(plot.querySelector(".plot")); }
  }
  document.getElementById("shown").textContent = shown + " of " + SERIES.length + " series shown";
}
for (const s of SERIES) {
  Plotly.newPlot(s.id, s.figure.data, s.figure.layout, {responsive: true, displaylogo: false});
}
for (const c of choices) { document.getElementById("pick-" + c).addEventListener("change", show); }
show();
"""

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
header p { margin: 0.3em 0; }
.pickers { margin: 1em 0; display: flex; gap: 1.5em; flex-wrap: wrap; }
.series { margin: 1.5em 0; border-top: 1px solid #ddd; padding-top: 0.5em; }
.series h2 { font-size: 1.05em; margin: 0.2em 0; }
.series p { margin: 0.2em 0; font-size: 0.9em; color: #555; }
.plot { height: 360px; }
"""


def _figure(series: Series, points: list[Point], found: list[Found]) -> Any:
    groups = by_commit(points)
    labels = [short(label) for label, _ in groups]
    x, y, up, down, hover = [], [], [], [], []
    unit = BY_NAME[series.figure].unit if series.figure in BY_NAME else ""
    for index, (label, group) in enumerate(zip(labels, (g for _, g in groups))):
        for p in group:
            x.append(index)  # by position: two commits may share a short name
            y.append(p.value)
            up.append(p.high - p.value if p.high is not None else 0)
            down.append(p.value - p.low if p.low is not None else 0)
            interval = (f"<br>95 % interval {p.low:.6g} to {p.high:.6g}" if p.low is not None and p.high is not None
                        else "")
            hover.append(f"commit {html.escape(label)}<br>{p.value:.6g} {html.escape(unit)}{interval}"
                         f"<br>measured {html.escape(p.date)}<br>{html.escape(p.build)}")
    figure = go.Figure(go.Scatter(x=x, y=y, mode="markers", name=series.figure, hovertext=hover, hoverinfo="text",
                                  marker={"color": POINT_COLOUR, "size": 8},
                                  error_y={"type": "data", "symmetric": False, "array": up, "arrayminus": down,
                                           "color": POINT_COLOUR, "thickness": 1.2}))
    for k, f in enumerate(found):
        where = f.change.at - 0.5  # between the two commits
        figure.add_shape(type="line", x0=where, x1=where, yref="paper", y0=0, y1=1,
                         line={"color": CHANGE_COLOUR, "dash": "dash", "width": 2})
        figure.add_annotation(x=where, yref="paper", y=1.02 + 0.09 * (k % 2), text=f"{size_text(f)} ({direction(f)})",
                              showarrow=False, font={"color": CHANGE_COLOUR}, yanchor="bottom")  # neighbours apart
    every = max(1, -(-len(labels) // MOST_TICKS))
    ticks = list(range(0, len(labels), every))
    figure.update_layout(margin={"l": 60, "r": 20, "t": 60, "b": 90}, showlegend=False, hovermode="closest",
                         xaxis={"tickmode": "array", "tickvals": ticks, "ticktext": [labels[i] for i in ticks],
                                "tickangle": -40, "title": "commit, in order", "range": [-0.7, len(labels) - 0.3]},
                         yaxis={"title": unit, **y_range(y, [v + u for v, u in zip(y, up)],
                                                           [v - d for v, d in zip(y, down)])})
    return figure


def y_range(values: list[float], highs: list[float], lows: list[float]) -> dict[str, Any]:
    """The y axis's range where plotly's own would be a span of nothing; none (plotly's) otherwise."""
    top, bottom = max(values + highs), min(values + lows)
    middle = (top + bottom) / 2
    if top - bottom > FLAT_SPAN * abs(middle):
        return {}
    half = FLAT_DRAWN * abs(middle) or 1.0
    return {"range": [middle - half, middle + half]}


def page(points: list[Point], found: list[Found], where: str) -> str:
    """The dashboard of every series of `points`, with the change points `found`."""
    if not AVAILABLE:
        raise RuntimeError("the dashboard needs python3-plotly")
    by_series: dict[Series, list[Point]] = {}
    for p in points:
        by_series.setdefault(p.series, []).append(p)
    ordered = sorted(by_series, key=lambda s: (s.kind, s.figure, s.config, s.mode, s.context))
    blocks, entries = [], []
    for i, series in enumerate(ordered):
        mine = [f for f in found if f.series == series]
        plot_id = f"plot-{i}"
        figure = json.loads(pio.to_json(_figure(series, by_series[series], mine), validate=True))
        entries.append({"id": plot_id, "figure": figure})
        changes = "; ".join(f"{short(f.change.before)} -> {short(f.change.after)} {size_text(f)}" for f in mine)
        blocks.append(
            f'<section class="series" data-figure="{html.escape(series.figure)}" '
            f'data-config="{html.escape(series.config)}" data-mode="{html.escape(series.mode)}" '
            f'data-changes="{len(mine)}">'
            f"<h2>{html.escape(series.title)}</h2><p>{html.escape(series.context)} · "
            f"{count_text(len(by_series[series]), 'point')} · "
            f"{html.escape(changes) if changes else 'no change point'}</p>"
            f'<div class="plot" id="{plot_id}"></div></section>')
    shown_as: dict[str, Callable[[str], str]] = {"figure": figure_title, "config": str, "mode": str}
    pickers = "".join(_picker(name, title, [(v, shown_as[name](v)) for v in sorted({getattr(s, name) for s in ordered})])
                      for name, title in (("figure", "figure"), ("config", "configuration"), ("mode", "mode")))
    data = embedded_json(entries)
    return (f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>meshbench history</title>"
            f"<style>{STYLE}</style><script>{plotly_offline.get_plotlyjs()}</script></head><body>"
            f"<header><h1>meshbench history</h1><p>{html.escape(where)}: {len(ordered)} series, "
            f"{count_text(len(points), 'point')}, {count_text(len(found), 'change point')} (dashed).</p></header>"
            f'<div class="pickers">{pickers}<span id="shown"></span></div>{"".join(blocks)}'
            f"<script>const SERIES = {data};{SCRIPT}</script></body></html>")


def embedded_json(value: Any) -> str:
    """JSON to stand inside a <script>: no <, > or & that the HTML parser could read as a tag, a comment
    (<!-- in a commit's name once stopped every plot) or an entity; JavaScript reads the escapes back."""
    return (json.dumps(value, allow_nan=False).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))


def _picker(name: str, title: str, values: list[tuple[str, str]]) -> str:
    """A selector of series by `name`: each option's value the series' own, its words the headings'."""
    options = "".join(f'<option value="{html.escape(v)}">{html.escape(label)}</option>' for v, label in values)
    return (f'<label>{html.escape(title)} <select id="pick-{name}"><option value="">every {html.escape(title)}'
            f"</option>{options}</select></label>")
