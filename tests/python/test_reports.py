"""What a reader sees: the sentences, the tables, the plots and the HTML
report of a recorded session, the HTML rendered by headless Chromium."""
import html
import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

from meshbench.figures.configs import Config
from meshbench.measure import estimates

from conftest import FAKE, meshbench, rendered

RECORDED = Path(__file__).parent / "data" / "recorded-session"
FAST, SLOW = "classic/dummy FAKE_FPS=4275 FAKE_SPREAD=0.05", "classic/dummy FAKE_FPS=321 FAKE_SPREAD=0.05"
HEADLINE = f"{FAST} ran faster than {SLOW}: SWSURFACE ×13.7 [×12.8, ×14.3] (rates paired by round)."


def recorded(tmp_path: Path) -> Path:
    folder = tmp_path / "session"
    shutil.copytree(RECORDED, folder)
    return folder


def text_of(page: str) -> str:
    return html.unescape(re.sub(r"<[^>]+>", " ", page))


def test_the_report_opens_with_the_comparison_in_words(tmp_path):
    folder = recorded(tmp_path)
    done = meshbench("report", str(folder))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == HEADLINE
    # One notation for a change, chosen by its size, the same as the sentence's: beyond ×2, a factor.
    assert f"{SLOW}  {FAST}  SWSURFACE  ÷13.7 [÷14.3, ÷12.8]                slower           - (found slower)" in done.stdout
    summary = (folder / "summary.md").read_text()
    assert f"- {HEADLINE}" in summary and "Started 2026-12-24T10:23:00+00:00: `meshbench run" in summary
    for plot in ("medians.png", "ratios.png", "frame-times.png", "frame-time-distribution.png"):
        assert (folder / plot).stat().st_size > 10_000, plot


def test_the_html_report_holds_every_table_and_picture_and_the_headline(tmp_path):
    folder = recorded(tmp_path)
    assert meshbench("report", str(folder)).returncode == 0
    source = (folder / "report.html").read_text()
    assert "http://" not in source and "https://" not in source, "nothing is fetched"
    page = rendered(folder / "report.html")
    # The figures, CPUs, ratios, and how evenly frames come with its paired verdicts.
    assert page.count("<table>") == 5 and page.count("<img ") == 6
    assert "6 of 6 pictures shown" in page
    words = " ".join(text_of(page).split())
    assert HEADLINE in words
    assert "4353 [4158, 4470]" in words and "317 [309, 325]" in words, "each configuration's rate"


def test_a_compare_page_says_what_changed(tmp_path):
    folder = recorded(tmp_path)
    page = tmp_path / "compare.html"
    done = meshbench("compare", str(folder), str(folder), "--html", str(page), "--threshold", "10", "--drift", "0")
    assert done.returncode == 0, done.stderr
    said = "Nothing slower by 10 % or more: every figure's interval excludes it (2 figures compared)."
    assert done.stdout.splitlines()[0] == said
    words = " ".join(text_of(rendered(page)).split())
    assert said in words and "not slower" in words and rendered(page).count("<table>") == 2
    assert "Stutter, new against old" in words and "not more stutter" in words, "the figures' table, then stutter's"
    # Between sessions the machine's drift leaves the same figures undecided: status 4, said as such.
    drifty = meshbench("compare", str(folder), str(folder))
    assert drifty.returncode == 4 and "2 figures that cannot tell a slowdown of the 2 % threshold" in drifty.stdout


def test_a_dry_run_says_what_a_session_costs_and_runs_nothing(tmp_path):
    out = tmp_path / "never"
    done = meshbench("run", "--impl", "classic,compat", "--driver", "x11", "--max-runs", "10", "--dry-run",
                     "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "2 configurations, 20001 frames a run, 6 to 10 counted runs each after a " \
                                          "warm-up run:"
    assert "runs: 14 at least, 22 at most" in done.stdout and "nothing was run" in done.stdout
    assert not out.exists()
    counted = meshbench("count", "--impl", "classic", "--driver", "x11,dummy", "--dry-run", "--jobs", "1")
    assert counted.returncode == 0 and "time: about 13m47s in all" in counted.stdout


def test_a_dry_run_says_what_cannot_run_which_modes_short_runs_cover_and_never_more_than_its_budget():
    done = meshbench("run", "--impl", "classic,compat", "--driver", "wayland", "--frames", "1000", "--max-runs", "30",
                     "--time-budget", "15", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith("2 configurations, 1000 frames a run (covering SWSURFACE only: a "
                                                  "mode is 5000 frames)")
    assert "  classic/wayland: cannot run here: the classic SDL 1.2 has no Wayland video driver" in done.stdout
    assert "runs: 7 at least, 31 at most" in done.stdout, "the one that cannot run makes no run"

    def seconds(text: str) -> int:
        minutes, _, rest = text.rpartition("m")
        return 60 * int(minutes or 0) + int(rest.rstrip("s"))
    about, up_to = re.search(r"time: about (\S+) if .*, up to (\S+) \(", done.stdout).groups()
    assert seconds(about) <= seconds(up_to), done.stdout


def test_the_estimate_rests_on_the_last_session_found(tmp_path):
    # A results folder of its own: data/ holds other recorded sessions, whose order by time a checkout sets.
    results = tmp_path / "results"
    recorded = results / RECORDED.name
    shutil.copytree(RECORDED, recorded)
    configs = [Config("classic", "dummy", (("FAKE_FPS", "4275"), ("FAKE_SPREAD", "0.05"))),
               Config("compat", "x11")]
    lines = estimates.run_plan(configs, 600, 6, 6, False, 3600, results)
    assert lines[1] == f"  {FAST}: about 0s a run", "600 frames of the fake take well under a second"
    assert lines[2] == "  compat/x11: about 2s a run"
    assert lines[-1] == (f"estimate from the last session on this machine ({recorded}) and "
                         f"{estimates.STATED}; nothing was run")


def test_a_gates_dry_run_says_what_its_budget_can_decide_from_the_last_gate_session(tmp_path):
    results = tmp_path / "results"
    assert "says after its first 10 rounds what its budget can decide" in \
        estimates.gate_plan(results, 0.05, 900, 2500, 6, 100_000)[0]
    session = results / "gate"
    session.mkdir(parents=True)
    (session / "meta.json").write_text(json.dumps({"gate_schedule": {"looks": [10, 13], "round_seconds": 2.0},
                                                   "options": {"frames": 2500}}))
    (session / "summary.json").write_text(json.dumps({"gate": {"pairs": [{"log_sd": 0.15, "rounds": 40}]}}))
    [five] = estimates.gate_plan(results, 0.05, 900, 2500, 6, 100_000)
    assert f"the gate, from {session} (2.0 s a round at these frames, its rounds' spread 15 %" in five
    assert "so the 5 % gate should decide" in five
    [three] = estimates.gate_plan(results, 0.03, 600, 5000, 6, 100_000)  # twice the frames: half the rounds
    assert "(4.0 s a round at these frames" in three and "not 3 %: a 3 % gate would need about" in three
    # Lockstep's noise is its own: a lockstep gate plans from lockstep sessions alone.
    assert "no gate session of lockstep rounds under the results folder" in \
        estimates.gate_plan(results, 0.05, 900, 2500, 6, 100_000, "lockstep")[0]
    (session / "meta.json").write_text(json.dumps({"gate_schedule": {"looks": [10, 13], "round_seconds": 2.0},
                                                   "options": {"frames": 2500, "rounds": "lockstep"}}))
    assert f"the gate, from {session} (2.0 s" in estimates.gate_plan(results, 0.05, 900, 2500, 6, 100_000,
                                                                         "lockstep")[0]


def test_names_in_summary_md_stay_text_under_a_markdown_renderer(tmp_path):
    cmark = shutil.which("cmark-gfm")
    assert cmark, "cmark-gfm is missing: bash scripts/install-deps.sh test installs it"
    other = tmp_path / "new" / "meshdemo"
    other.parent.mkdir()
    shutil.copy(FAKE, other)
    old, new, env = "<img src=x onerror=alert(1)>|a", "[b](http://example.invalid)`b\\`", "<script>s</script>&amp;"
    out = tmp_path / "r"
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--no-warmup", "--min-runs", "2", "--max-runs",
                     "2", "--program", f"{FAKE},{other}", "--name", f"{old},{new}", "--env", f"FAKE_Q={env}", "--out",
                     str(out), "--recorder-library", "/dev/null")
    assert done.returncode == 0, done.stderr
    page = subprocess.run([cmark, "-e", "table", "--unsafe", str(out / "summary.md")], capture_output=True, text=True,
                          check=True).stdout
    assert not re.search(r"<(img|script|a)\b", page), "a name became HTML"
    words = html.unescape(re.sub(r"<[^>]+>", "", page))
    for name in (old, new):
        assert f"classic/dummy FAKE_Q={env} program={name}: the flip takes" in words, name
    header, *rows = re.findall(r"<tr>(.*?)</tr>", page, re.S)[:9]
    assert rows and all(row.count("<td") == header.count("<th") for row in rows), "a name's pipe split a cell"
    assert f"<td>classic/dummy FAKE_Q={html.escape(env, quote=False)} program={html.escape(old, quote=False)}</td>" in page
    command = json.loads((out / "summary.json").read_text())["command"]
    shown = re.search(r"<p>Started [^ ]+: <code>(.*?)</code>; ", page)
    assert shown and html.unescape(shown.group(1)) == shlex.join(command), "the command, backticks and all, is code"
