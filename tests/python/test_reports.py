"""What a reader sees: the sentences, the tables, the plots and the HTML
report of a recorded session, the HTML rendered by headless Chromium."""
import html
import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from meshbench.figures import rounds as round_rule
from meshbench.figures.configs import Config
from meshbench.figures.gate import reach_line
from meshbench.figures.intervals import T_INTERVAL
from meshbench.figures.summary import summary_of
from meshbench.measure import estimates
from meshbench.measure.session import time_left_text
from meshbench.report import session_report
from meshbench.report.document import to_markdown
from meshbench.report.words import cpu_words
from meshbench.results.session_folder import load_session

from conftest import BUILD, FAKE, gate_session, meshbench, rendered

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
    assert f"{SLOW}  {FAST}  SWSURFACE  ÷13.7 [÷14.3, ÷12.8]{' ' * 46}slower           - (found slower)" in done.stdout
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
    # The figures, CPUs, ratios, how evenly frames come with its paired verdicts, and what the tails rest on.
    assert page.count("<table>") == 6 and page.count("<img ") == 6
    assert "What the frame times' tails rest on" in page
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
    assert "Stutter, new against old" in words and "no verdict: no --fail-if-stutters gate" in words, \
        "the figures' table, then stutter's, without a verdict of its own when no stutter gate was asked for"
    gated = tmp_path / "gated.html"
    assert meshbench("compare", str(folder), str(folder), "--html", str(gated), "--threshold", "10", "--drift", "0",
                     "--fail-if-stutters", "1").returncode == 0
    assert "not more stutter" in " ".join(text_of(rendered(gated)).split()), "the stutter gate's verdict"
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
    assert re.search(r"^rounds: (duet|sequential) ", done.stdout, re.M), "which rounds the session would run"
    # Two implementations: never lockstep by default, and the plan says why.
    said = r"lockstep does not suit them \(they run two SDL 1\.2 implementations, classic and sdl12-compat, " \
        if round_rule.LOCKSTEP_BY_DEFAULT else "lockstep is not the default"
    assert re.search(rf"^why (duet|sequential) rounds: the default here: {said}", done.stdout, re.M), done.stdout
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
    # The one that cannot run makes no run, and the budget decides how many the other makes, not --max-runs:
    # a warm-up run and 5 rounds of a little under 3 s, the last begun before the 15 s are up.
    assert "runs: 6 at least, about 6 at most (what the --time-budget holds)" in done.stdout, done.stdout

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
    lines = estimates.run_plan(configs, 600, 6, 6, False, 3600, [results])
    assert lines[1] == f"  {FAST}: a run's time unknown (its runs there took under a second)", \
        "600 frames of the fake take well under a second: never about 0s"
    assert lines[2] == "  compat/x11: about 2s a run"
    assert lines[-1] == (f"estimate from the last session on this machine ({recorded}) and "
                         f"{estimates.STATED}; nothing was run")
    beside = tmp_path / "elsewhere"
    shutil.copytree(RECORDED, beside / "ci-old")
    lines = estimates.run_plan(configs, 600, 6, 6, False, 3600, [beside, tmp_path / "none"])
    assert lines[-1].startswith(f"estimate from the last session on this machine ({beside / 'ci-old'})"), \
        "a session beside --out's folder counts too"


def test_a_gates_dry_run_says_what_its_budget_can_decide_from_the_last_gate_session(tmp_path):
    results = tmp_path / "results"
    assert estimates.gate_plan([tmp_path / "ci", results], 0.05, 900, 2500, 6, 100_000)[0].endswith(
        f"says after its first 10 rounds what its budget can decide; no estimate now: no gate session in "
        f"{tmp_path / 'ci'} or {results} got to its first look")
    session = gate_session(results / "gate", {"looks": [10, 13], "round_seconds": 2.0}, {"frames": 2500},
                           [{"log_sd": 0.15, "rounds": 40}])
    [five] = estimates.gate_plan([results], 0.05, 900, 2500, 6, 100_000)
    assert f"the gate, from {session} (2.0 s a round at these frames, its rounds' spread 15 %" in five
    assert "so the 5 % gate should decide" in five
    [three] = estimates.gate_plan([tmp_path / "ci", results], 0.03, 600, 5000, 6, 100_000)  # twice the frames: half the rounds
    assert "(4.0 s a round at these frames" in three and "not 3 %: a 3 % gate would need about" in three
    # Lockstep's noise is its own: a lockstep gate plans from lockstep sessions alone.
    assert f"no gate session of lockstep rounds in {results} got to its first look" in \
        estimates.gate_plan([results], 0.05, 900, 2500, 6, 100_000, "lockstep")[0]
    gate_session(session, {"looks": [10, 13], "round_seconds": 2.0}, {"frames": 2500, "rounds": "lockstep"},
                 [{"log_sd": 0.15, "rounds": 40}])
    assert f"the gate, from {session} (2.0 s" in estimates.gate_plan([results], 0.05, 900, 2500, 6, 100_000,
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


def seconds_of(text: str) -> int:
    minutes, _, rest = text.rpartition("m")
    return 60 * int(minutes or 0) + int(rest.rstrip("s"))


@pytest.mark.parametrize("rounds_left, a_round, budget_left, rounds_said", [
    (10, 2.0, 900.0, 10),  # the rounds end first
    (192, 2.0, 101.0, 50),  # the budget ends first: the rounds it holds, never 192 in 1m41s
    (192, 0.5, 96.0, 192),  # exactly what the budget holds
    (3, 0.0, 50.0, 3),  # a pace too quick to show
])
def test_the_live_lines_time_left_and_rounds_agree_on_one_clock(rounds_left, a_round, budget_left, rounds_said):
    text = time_left_text(rounds_left, a_round, budget_left, "the gate's last look", False)
    left, rounds, pace = re.search(r"up to (\S+) left \(.*?(\d+) rounds? at (\S+) s a round", text).groups()
    assert int(rounds) == rounds_said, text
    assert abs(seconds_of(left) - int(rounds) * float(pace)) <= float(pace) + 0.5, text
    assert seconds_of(left) <= budget_left + 0.5, text


def test_the_reach_line_never_says_should_decide_of_a_pair_it_can_no_longer_decide():
    reach = {"pair": "b against a, SWSURFACE", "can_decide_pct": 4.9, "can_decide_at_worst_pct": 6.0,
             "seconds_left": 300.0, "seconds_needed": 200.0, "last_look": 192, "rounds_needed": 100}
    assert "so the 5 % gate should decide" in reach_line({**reach, "reachable": True}, 5.0)
    out = reach_line({**reach, "reachable": False}, 5.0)
    assert "should decide" not in out and "b against a, SWSURFACE lies so near the 5 % threshold" in out


def markdown_of(folder: Path, gate: dict | None = None, stutters: float | None = None) -> str:
    """The recorded session's summary.md, with a gate's record and a stutter gate put in where asked."""
    session = load_session(folder)
    summary = summary_of(session)
    summary["missed"] = [{"config": FAST, "mode": "SWSURFACE", "figure": "fps", "half_width_pct": 4.0, "runs": 6,
                          "involves": [FAST]}]
    if gate:
        summary["gate"] = {"threshold_pct": 5.0, "looks": [10], "look_confidence": 0.95, "confirm": True,
                           "reach": None, "pairs": [], **gate}
    meta = {**session.meta, "options": {**session.meta["options"], "fail_if_stutters": stutters}}
    return to_markdown(session_report.document(summary, session.machine, meta))


@pytest.mark.parametrize("gate, stutters, missed, verdicts", [
    (None, None, True, False),  # no gate: the precision target is the stop rule; no stutter gate, no verdict
    ({"verdict": "not slower"}, 0.3, False, True),  # a gate that decided: its verdict is the rule
    ({"verdict": "slower"}, None, False, False),
    ({"verdict": "cannot tell"}, None, True, False),
])
def test_summary_md_names_only_the_rules_the_session_ran_by(tmp_path, gate, stutters, missed, verdicts):
    text = markdown_of(recorded(tmp_path), gate, stutters)
    assert ("Missed the precision target" in text) == missed
    [title] = [line for line in text.splitlines() if "Stutter against another configuration" in line]
    table = text[text.index(title):].split("\n\n")[1]
    assert ("| verdict |" in table.splitlines()[0]) == verdicts, table
    assert ("cannot tell" in table or "stutter |" in table) == verdicts
    assert ("no --fail-if-stutters gate" in title) != verdicts


@pytest.mark.parametrize("args, first, least, most", [
    # The budget decides a gate's runs, as --help says, never "6 to 100000" nor "200002 at most"; its least is
    # its first look.
    (["--fail-if-slower", "5", "--time-budget", "15m"], "a warm-up run each, then 10 counted runs each at least (the "
     "gate's first look) and as many more as the --time-budget holds:", 22, None),
    (["--fail-if-slower", "5", "--time-budget", "15m", "--max-runs", "20", "--no-warmup"], "10 counted runs each "
     "at least (the gate's first look) and as many more as the --time-budget holds, --max-runs 20 at most:", 20, 40),
    (["--min-runs", "12", "--fail-if-slower", "5"], "12 counted runs each at least", 26, None),
    (["--max-runs", "8"], "6 to 8 counted runs each after a warm-up run:", 14, 18),
])
def test_a_dry_run_says_what_help_says_of_its_runs_and_the_gates_first_look(tmp_path, args, first, least, most):
    copy = tmp_path / "old" / "meshdemo"
    copy.parent.mkdir()
    shutil.copy(BUILD / "meshdemo", copy)
    done = meshbench("run", "--impl", "classic", "--driver", "x11", "--frames", "2500", "--program",
                     f"{copy},{BUILD / 'meshdemo'}", "--dry-run", "--out", str(tmp_path / "ci-run"), *args, fake=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert first in lines[0], lines[0]
    # Two builds of one program: lockstep rounds, the rule's default (while figures/rounds.py makes it the
    # default), and the plan says why.
    said = r"lockstep rounds: the default for two builds of one program \(they differ in --program alone\); on " \
        r"--pin 1, lockstep's own where --pin is not given \(the two programs on one CPU, both X servers on another\)" \
        if round_rule.LOCKSTEP_BY_DEFAULT else r"(duet|sequential) rounds: the default here: lockstep is not the default"
    assert re.search(rf"^why {said}$", done.stdout, re.M), done.stdout
    said = re.search(r"runs: (\d+) at least, (?:about )?(\d+) at most.*; time: (about \S+|under a second) if .*, up to (\S+) \(",
                     done.stdout)
    assert said and int(said[1]) == least and (most is None or int(said[2]) == most), done.stdout
    assert int(said[2]) < 2 * (1 + 100_000) and "100000" not in done.stdout and "about 0s" not in done.stdout
    if "--fail-if-slower" in args:
        assert "if the gate decides at its first look, after" in done.stdout


def placed(cpus: list[int], server: int, runs: int) -> dict:
    return {"program_cpus": cpus, "server_cpu": server, "runs": runs}


@pytest.mark.parametrize("placements, seen, said", [
    ([placed([1], 2, 6)], [1], "4 threads seen on 1 CPU (crowded: more threads than CPUs)"),
    # A duet's two CPU sets: the threads of a run against the 4 CPUs it had, never against the 8 of both.
    ([placed([10, 11, 12, 13], 14, 6), placed([5, 6, 7, 8], 9, 6)], [5, 6, 7, 8, 10, 11, 12, 13],
     "up to 4 threads a run, seen on 8 CPUs of the 2 sets in all"),
])
def test_the_threads_line_counts_a_runs_cpus_not_every_sets_added_up(placements, seen, said):
    threads = 4
    use = {"program_cpus": placements[-1]["program_cpus"], "server_cpu": placements[-1]["server_cpu"],
           "threads": threads, "thread_cpus": seen, "crowded": threads > len(placements[-1]["program_cpus"]),
           "placements": placements}
    assert cpu_words(use).endswith(said), cpu_words(use)
    crowded = {**use, "threads": 10, "crowded": True}
    assert cpu_words(crowded).endswith("(crowded: more threads than CPUs)" if len(placements) == 1 else
                                       "up to 10 threads a run, seen on 8 CPUs of the 2 sets in all (crowded: more "
                                       "threads than a run's 4 CPUs)"), cpu_words(crowded)


def test_summary_md_gives_a_verdict_one_figure_and_names_every_other_by_estimator_and_level(tmp_path):
    pair = {"numerator": SLOW, "denominator": FAST, "mode": "SWSURFACE", "verdict": "slower", "rounds": 10,
            "ratio": {"median": 0.08, "low": 0.07, "high": 0.09}, "decided_after": 10, "confirmed_after": None,
            "detectable_pct": None, "method": T_INTERVAL, "log_sd": 0.1}
    text = markdown_of(recorded(tmp_path), {"verdict": "slower", "look_confidence": 0.9971, "pairs": [pair]})
    said = "\n".join(line for line in text.splitlines() if line.startswith("- "))
    assert "÷12.5 [÷14.3, ÷11.1] (the gate's geometric mean of the rounds' ratios, 99.71 % interval over its looks; " \
           "rates paired by round)" in said
    assert "÷13.7" not in said and "×13.7" not in said, "the verdict's one figure is the gate's"
    assert "| change of the rate: median of the rounds' ratios [95 % interval] |" in text
    assert "| change of the rate: geometric mean of the rounds' ratios [99.71 % interval, the gate's, over its looks] |" \
        in text
    assert "Ratios of rates, paired by round: the median of the rounds' ratios at 95 % (not the gate's figure" in text
    assert "Two configurations' medians are not set against each other" in text, "nor a third size of the change"
