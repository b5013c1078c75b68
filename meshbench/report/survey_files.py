"""A survey's files: survey.json (every cell's figures), summary.md and report.html (the matrix of workloads by
implementations, and at the first frame that differs between two implementations the pictures of both and of
their difference, beside the page and inline in it), written again as each cell's results come."""
from __future__ import annotations

import json
import tempfile
from pathlib import Path
from typing import Any

from ..figures import survey_verdicts
from ..figures.amounts import seconds_text
from ..figures.configs import file_name_part
from ..results.files import atomic_write
from .document import Document, Table, to_html, to_markdown

FORMAT = "meshbench-survey 1"
HEADER = ("workload", "implementation", "runs", "looks the same", "instructions a frame", "busy rate")


def difference_pictures(folder: Path, workload: str, config: str, frame: int, baseline: str,
                        this: str) -> dict[str, Any]:
    """Beside the page: both screens of the first frame that differs, and their difference (the baseline's
    screen dimmed, every pixel that differs in red); how many pixels differ."""
    from PIL import Image, ImageChops  # only for the pictures: the other commands need no PIL
    stem = file_name_part(f"difference-{workload}-{config}-frame-{frame:06d}")
    with Image.open(folder / baseline) as a_file, Image.open(folder / this) as b_file:
        a, b = a_file.convert("RGB"), b_file.convert("RGB")
    names = {"baseline": f"{stem}-baseline.png", "this": f"{stem}-this.png"}
    for key, image in (("baseline", a), ("this", b)):
        save_png(image, folder / names[key])
    if a.size != b.size:
        return {**names, "difference": None, "pixels_differing": None,
                "why": f"the screens' sizes differ ({a.width}×{a.height} and {b.width}×{b.height})"}
    mask = ImageChops.difference(a, b).convert("L").point(lambda v: 255 if v else 0)
    shown = Image.composite(Image.new("RGB", a.size, (255, 0, 0)), a.point(lambda v: v // 3), mask)
    names["difference"] = f"{stem}-difference.png"
    save_png(shown, folder / names["difference"])
    return {**names, "pixels_differing": sum(1 for v in mask.getdata() if v)}


def save_png(image: Any, path: Path) -> None:
    with tempfile.SpooledTemporaryFile() as buffer:
        image.save(buffer, format="PNG")
        buffer.seek(0)
        atomic_write(path, buffer.read())


def runs_text(run: dict[str, Any]) -> str:
    verdict = run["runs"]
    if verdict == survey_verdicts.RUNS:
        return f"runs ({run['frames_seen']} frames, exit 0)"
    if verdict == survey_verdicts.UNCLEAN:
        return f"unclean end ({survey_verdicts.end_words(run['exit_status'], run['signal'], run['ended_by'])})"
    return f"could not run: {run['fault']}"


def looks_text(looks: dict[str, Any] | None) -> str:
    if looks is None:
        return "-"
    if looks["verdict"] == survey_verdicts.BASELINE:
        return "baseline"
    if looks["verdict"] == survey_verdicts.SAME:
        return f"same ({len(looks['frames_compared'])} frames)"
    if looks["verdict"] == survey_verdicts.DIFFERS:
        pictures = looks.get("pictures") or {}
        pixels, why = pictures.get("pixels_differing"), pictures.get("why")
        said = f" ({pixels} pixels)" if pixels is not None else f" ({why})" if why else ""
        return f"differs at frame {looks['frame']}{said}"
    return f"cannot tell: {looks['why']}"


def instructions_text(count: dict[str, Any] | None) -> str:
    if count is None:
        return "not counted"
    if count.get("fault"):
        return f"could not count: {count['fault']}"
    return f"{count['instructions']:,.0f}"


def rate_text(run: dict[str, Any]) -> str:
    rate = run.get("rate")
    if not rate:
        return "-"
    if not rate["delays_recorded"]:
        return f"{rate['frame_fps']:.1f} FPS by the clock (no SDL_Delay times in the record)"
    if rate["delay_share"] >= 1.0:
        # The drawing thread's own sleeps, read with the clock's grain, can fill its frames' time whole,
        # which leaves no busy time to divide by.
        return f"{rate['frame_fps']:.1f} FPS by the clock (its SDL_Delay sleeps fill the frames' time: no busy rate)"
    return (f"{rate['busy_fps']:.1f} FPS busy ({rate['frame_fps']:.1f} FPS by the clock, "
            f"{100 * rate['delay_share']:.0f} % in SDL_Delay)")


def document(data: dict[str, Any]) -> Document:
    cells = data["cells"]
    doc = Document("meshbench survey", [" ".join(data["command"])])
    done = sum(1 for c in cells if c.get("done"))
    total = len(data["workloads"]) * len(data["implementations"])
    if data.get("status") is None:
        doc.sentences.append(f"In progress: {done} of {total} cells done.")
    else:
        doc.sentences.append(f"{done} of {total} cells done in {seconds_text(data.get('seconds', 0.0))}; "
                             f"exit status {data['status']}.")
    bad = [c for c in cells if c.get("done") and c["runs"] != survey_verdicts.RUNS]
    if bad:
        doc.sentences.append("Did not run cleanly: " + "; ".join(f"{c['workload']} on {c['config']}" for c in bad)
                             + ".")
    differs = [c for c in cells if (c.get("looks") or {}).get("verdict") == survey_verdicts.DIFFERS]
    if differs:
        doc.sentences.append("Looks different from the first implementation: " + "; ".join(
            f"{c['workload']} on {c['config']} (frame {c['looks']['frame']})" for c in differs) + ".")
    elif len(data["implementations"]) > 1:
        doc.sentences.append("No difference found between implementations at the frames compared.")
    rows: list[tuple[str, ...]] = [(c["workload"], c["config"], runs_text(c["run"]), looks_text(c.get("looks")),
                                    instructions_text(c.get("count")), rate_text(c["run"]))
                                   for c in cells if c.get("done")]
    doc.tables.append(Table("", HEADER, rows))
    errors: list[tuple[str, ...]] = [(c["workload"], c["config"], line) for c in cells if c.get("done") for line in c["run"]["sdl_errors"]]
    if errors:
        doc.tables.append(Table("What the programs printed of SDL and errors", ("workload", "implementation", "line"),
                                errors, terminal=False))
    for c in differs:
        pictures = c["looks"].get("pictures") or {}
        for key, words in (("baseline", c["looks"]["baseline"]), ("this", c["config"]),
                           ("difference", "their difference, in red")):
            if pictures.get(key):
                doc.images.append((f"{c['workload']}, frame {c['looks']['frame']}: {words}", data["folder"] / pictures[key]))
        if pictures.get("why"):
            doc.notes.append(f"{c['workload']} on {c['config']}: no difference picture: {pictures['why']}.")
    doc.notes.append("runs: every frame up to the last measured one drawn, and the program ended by itself with "
                     "status 0 once the quit was pushed. looks the same: the screens' pixels at the workload's "
                     "frames and its last measured one, against the first implementation's. instructions a frame: "
                     "the program's and its X server's, under callgrind, over the measured frames. busy rate: the "
                     "measured frames over their time less the program's own SDL_Delay sleeps (frames whose screen "
                     "was kept left out).")
    return doc


def write(folder: Path, data: dict[str, Any]) -> None:
    """survey.json, summary.md and report.html, each whole or not at all."""
    atomic_write(folder / "survey.json", json.dumps({**data, "format": FORMAT}, indent=1, default=str) + "\n")
    doc = document({**data, "folder": folder})
    atomic_write(folder / "summary.md", to_markdown(doc))
    atomic_write(folder / "report.html", to_html(doc, "Matrix"))
