"""Every plot as a person sees it: drawn from recorded sessions (one with a
gate), no text of it cut off at the figure's edge or lying on another text,
and the ratio plot's colours following its verdicts."""
import json
from pathlib import Path

import pytest

from meshbench.figures.summary import summary_of
from meshbench.report import plots
from meshbench.results import session_folder

DATA = Path(__file__).parent / "data"


def texts_of(fig):
    """Every text drawn: titles, labels, annotations, legends, and the tick labels within each axis's view."""
    import matplotlib.text
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    ticks = set()
    drawn_ticks = []
    for ax in fig.axes:
        for axis in (ax.xaxis, ax.yaxis):
            low, high = sorted(axis.get_view_interval())
            for tick in axis.get_major_ticks() + axis.get_minor_ticks():
                ticks.add(id(tick.label1))
                ticks.add(id(tick.label2))
                if low - 1e-9 <= tick.get_loc() <= high + 1e-9:
                    drawn_ticks += [tick.label1, tick.label2]
    others = [t for t in fig.findobj(matplotlib.text.Text) if id(t) not in ticks]
    return [(t.get_text(), t.get_window_extent(renderer)) for t in others + drawn_ticks
            if t.get_visible() and t.get_text().strip()]


def drawn(monkeypatch, tmp_path, session):
    """Each plot's figure, as save_figure receives it once laid out."""
    figures = {}

    def keep(fig, path):
        fig.tight_layout()
        figures[path.name] = fig
        return path
    monkeypatch.setattr(plots, "save_figure", keep)
    record = session_folder.load_session(DATA / session)
    summary = summary_of(record, True)
    if session == "recorded-session":  # and the same rounds seen by a gate, whose verdicts the ratios then draw
        record.options.fail_if_slower = 0.05
        gated = summary_of(record, True)
        plots.plot_ratios(tmp_path, gated, "gated")
        figures["ratios-gated.png"] = figures.pop("ratios.png")
    plots.plot_all(tmp_path, summary, record.options.configs, record.runs, "a caption", record.machine)
    return figures, summary


@pytest.mark.parametrize("session", ["recorded-session", "recorded-flips"])
def test_no_text_of_a_plot_is_cut_off_or_lies_on_another(monkeypatch, tmp_path, session):
    figures, _ = drawn(monkeypatch, tmp_path, session)
    assert {"medians.png", "ratios.png", "frame-times.png"} <= set(figures)
    for name, fig in figures.items():
        box = fig.bbox
        texts = texts_of(fig)
        for text, extent in texts:
            assert box.x0 - 1 <= extent.x0 and extent.x1 <= box.x1 + 1 and box.y0 - 1 <= extent.y0 and \
                extent.y1 <= box.y1 + 1, f"{name}: {text!r} is cut off at the figure's edge"
        for k, (text, extent) in enumerate(texts):
            for other, other_extent in texts[k + 1:]:
                overlap = extent.intersection(extent, other_extent)
                assert overlap is None or overlap.width * overlap.height < 4, \
                    f"{name}: {text!r} lies on {other!r}"


def test_the_ratio_plot_says_its_interval_and_colours_follow_the_verdicts(monkeypatch, tmp_path):
    figures, summary = drawn(monkeypatch, tmp_path, "recorded-session")
    for name, level in (("ratios.png", "95 % intervals"), ("ratios-gated.png", "the gate's")):
        ax = figures[name].axes[0]
        assert level in ax.get_title()
        assert ax.get_xscale() == "log"
        colours = {tuple(c) for c in ax.collections[-1].get_facecolors().round(3)}
        # The faster configuration against the slower one's first value: every point red, slower.
        assert colours == {(0.839, 0.153, 0.157, 1.0)}
    assert json.dumps(summary["ratios"][0]["verdict"]) == '"slower"'


@pytest.mark.parametrize("dropped, drawn_from", [
    ((), "fps"),
    (("fps",), "like_work_fps"),  # a run too short for the program's own rate: the recorder's
    (("fps", "like_work_fps"), None),
])
def test_the_medians_bars_are_each_modes_first_rate_figure(monkeypatch, tmp_path, dropped, drawn_from):
    figures = {}
    monkeypatch.setattr(plots, "save_figure", lambda fig, path: figures.setdefault(path.name, fig) and path)
    summary = summary_of(session_folder.load_session(DATA / "recorded-session"), True)
    modes = [m for c in summary["configs"] for m in c["modes"].values()]
    for m in modes:  # the program's own rate beside the recorder's, unlike it, so that the bars show which is drawn
        m["fps"] = {**m["like_work_fps"], **{end: 2 * m["like_work_fps"][end] for end in ("median", "low", "high")}}
        m.update(dict.fromkeys(dropped))
    plots.plot_medians(tmp_path, summary, "a caption")
    heights = sorted(bar.get_height() for bar in figures["medians.png"].axes[0].patches)
    plots._pyplot().close(figures["medians.png"])
    assert heights == sorted(m[drawn_from]["median"] for m in modes) if drawn_from else heights == []
