"""The history: a store on SQLite and on a real PostgreSQL server (the same
tests for both), change points over commits in series made from recorded
counts and sessions with planted steps, the exports, the dashboard in headless
Chromium, and run and count adding what they measured as they end."""
from __future__ import annotations

import copy
import csv
import dataclasses
import hashlib
import json
import math
import multiprocessing
import os
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService
except ImportError:  # said by the dashboard's test
    webdriver = None

from conftest import BUILD, MESHBENCH, ROOT, meshbench, rendered
from meshbench.results.history_adds import data_folder, folder_points
from meshbench.errors import BadResults, Unavailable, UnwritableFolder
from meshbench.figures import changes
from meshbench.figures import history_series
from meshbench.figures.credentials import without_password
from meshbench.measure.machine import embedded_commit
from meshbench.report import dashboard
from meshbench.results import history_store
from test_counting import count
from test_sessions import NOBODY, as_nobody, needs_root, shared_folder

DATA = ROOT / "tests" / "python" / "data"
GOLDEN_COUNT = json.loads((DATA / "golden" / "fake-count.count.json").read_text())


def commit_of(n: int) -> str:
    return hashlib.sha1(f"commit {n}".encode()).hexdigest()


def count_folder(root: Path, n: int, scale: float = 1.0, date: str | None = None, configs: int = 2,
                 commit: str | None = None) -> Path:
    """A count of the fake program (classic/dummy, compat/dummy) as if of commit n (or `commit`), its
    instructions scaled by `scale`."""
    data = copy.deepcopy(GOLDEN_COUNT)
    data["results"] = data["results"][:configs]
    data.update(command=["meshbench", "count", f"commit-{n}"], valgrind="valgrind-3.19.0",
                machine={"host": "vm", "cpu": "AMD EPYC", "cpus": 15, "packages": {}, "pinning": "not pinned",
                         "date": date or f"2026-12-{1 + n // 24:02d}T{n % 24:02d}:00:00+00:00"},
                provenance={"version": "1.0.0",
                            "source_commits": {"/b/meshdemo": {"commit": commit or commit_of(n), "changes": False,
                                                               "time": 1_700_000_000 + 3600 * n}}})
    for r in data["results"]:
        r.update(binary="/b/meshdemo", raw="", seconds=1.0)
        r["settings"]["program"] = "/b/meshdemo"
        for m in r["modes"]:
            m["instructions"] *= scale
    folder = root / f"count-{n:03d}-{scale}"
    folder.mkdir(mode=0o700)
    (folder / "count.json").write_text(json.dumps(data))
    return folder


def session_folder(root: Path, n: int, factor: float = 1.0, rounds: str | None = None) -> Path:
    """The recorded session as if of commit n, its frames `factor` times as long, its rounds as said
    (None: as recorded, from before round kinds, so sequential)."""
    folder = root / f"session-{n:03d}-{factor}"
    shutil.copytree(DATA / "recorded-session", folder)
    folder.chmod(0o700)
    meta = json.loads((folder / "meta.json").read_text())
    meta["machine"]["date"] = f"2026-12-{1 + n // 24:02d}T{n % 24:02d}:30:00+00:00"
    if rounds is not None:
        meta["options"]["rounds"] = rounds
    (folder / "meta.json").write_text(json.dumps(meta))
    for run in (folder / "runs").glob("*.json"):
        record = json.loads(run.read_text())
        if record.get("record"):
            r = record["record"]
            r["flip_ns"] = [round(t * factor) for t in r["flip_ns"]]
            for key in [k for k in r if k.endswith("_ns") and k != "flip_ns" and isinstance(r[k], list)]:
                r[key] = [round(t * factor) for t in r[key]]
        run.write_text(json.dumps(record))
    return folder


# ------------------------------------------------------------ the stores

@pytest.fixture(scope="module")
def postgresql_server():
    """A private PostgreSQL cluster in a temporary folder, on a free port, stopped after."""
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"))
    assert found, "PostgreSQL is missing: bash scripts/install-deps.sh test installs it"
    bin_dir = found[-1].parent
    as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    folder = Path(tempfile.mkdtemp(prefix="meshbench-pg-"))
    if as_user:
        shutil.chown(folder, "postgres")
    data = folder / "data"
    subprocess.run([*as_user, str(bin_dir / "initdb"), "-D", str(data), "-U", "postgres", "--auth=trust", "-E",
                    "UTF8"], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    for attempt in range(5):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        started = subprocess.run([*as_user, str(bin_dir / "pg_ctl"), "-D", str(data), "-w", "-l",
                                  str(folder / "log"), "-o", f"-p {port} -k {folder} -c listen_addresses=127.0.0.1",
                                  "start"], capture_output=True, stdin=subprocess.DEVNULL)
        if started.returncode == 0:
            break
    else:
        pytest.fail(f"PostgreSQL did not start: {(folder / 'log').read_text()}")
    try:
        yield f"postgresql://postgres@127.0.0.1:{port}"
    finally:
        subprocess.run([*as_user, str(bin_dir / "pg_ctl"), "-D", str(data), "-m", "immediate", "stop"],
                       capture_output=True, stdin=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=["sqlite", "postgresql"])
def where(request, tmp_path):
    """A fresh, empty store of each kind."""
    if request.param == "sqlite":
        return str(tmp_path / "history.sqlite")
    server = request.getfixturevalue("postgresql_server")
    name = f"h{time.monotonic_ns()}"
    admin = history_store.psycopg.connect(server + "/postgres", autocommit=True)
    admin.execute(f"CREATE DATABASE {name}")
    admin.close()
    return f"{server}/{name}"


def test_a_source_is_added_once_and_replaced_when_it_measured_more(where, tmp_path):
    folder = count_folder(tmp_path, 1, configs=1)
    s = history_store.open_store(where)
    try:
        source, points = folder_points(folder, None)
        assert history_store.add(s, source, points) == history_store.ADDED
        assert history_store.add(s, source, points) == history_store.ALREADY
        assert history_store.counts(s) == (1, 4, 4)  # one count, four modes of classic/dummy's instructions
        # The same count with a configuration more (a count resumed, say): its points replace the old ones.
        (tmp_path / "whole").mkdir()
        shutil.copy(count_folder(tmp_path / "whole", 1) / "count.json", folder / "count.json")
        source, points = folder_points(folder, None)
        assert history_store.add(s, source, points) == history_store.UPDATED
        assert history_store.counts(s) == (1, 8, 8)
        back = history_store.points(s)
        assert {(p.series.config, p.series.mode, p.commit, p.value) for p in back} == \
            {(p.series.config, p.series.mode, p.commit, p.value) for p in points}
    finally:
        s.close()


def test_a_store_is_brought_up_to_date_and_one_too_new_is_refused(where):
    s = history_store.open_store(where)
    assert s.execute("SELECT MAX(version) FROM schema_version").fetchone()[0] == history_store.SCHEMA_VERSION
    s.execute("INSERT INTO schema_version (version, applied) VALUES (?, ?)", (history_store.SCHEMA_VERSION + 1, "later"))
    s.connection.commit()
    s.close()
    with pytest.raises(Unavailable, match="newer than this meshbench reads"):
        history_store.open_store(where)


# ------------------------------------------------------------ what it refuses

def test_a_store_is_never_opened_through_a_link_or_in_a_folder_others_can_write(tmp_path):
    mine = tmp_path / "mine"
    mine.mkdir(mode=0o700)
    target = mine / "elsewhere.sqlite"
    (mine / "history.sqlite").symlink_to(target)
    with pytest.raises(UnwritableFolder, match="link"):
        history_store.open_store(str(mine / "history.sqlite"))
    assert not target.exists()
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    with pytest.raises(UnwritableFolder, match="can be written by its group or by others"):
        history_store.open_store(str(shared / "history.sqlite"))
    done = meshbench("history", "regressions", "--history", "postgresql://nobody@127.0.0.1:1/none")
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and "cannot connect" in done.stderr


def test_a_store_is_never_reached_through_another_users_link_nor_a_linked_journal(tmp_path):
    mine = tmp_path / "journal"
    mine.mkdir(mode=0o700)
    (mine / "history.sqlite-wal").symlink_to(tmp_path / "elsewhere")
    with pytest.raises(UnwritableFolder, match="its journal .*history.sqlite-wal is not a file of this user's"):
        history_store.open_store(str(mine / "history.sqlite"))
    assert not (tmp_path / "elsewhere").exists()
    # A link of the caller's own is followed once, and the store opened where it leads.
    (tmp_path / "own-link").symlink_to(mine)
    (mine / "history.sqlite-wal").unlink()
    s = history_store.open_store(str(tmp_path / "own-link" / "history.sqlite"))
    assert s.where == str(mine.resolve() / "history.sqlite")
    s.close()


@needs_root
def test_a_store_reached_through_the_other_users_link_is_refused():
    shared = shared_folder()
    try:
        shared.chmod(0o1777)
        private = shared / "private"
        private.mkdir(mode=0o700)
        planted = as_nobody("ln", "-s", str(private), str(shared / "theirs"))
        assert planted.returncode == 0, planted.stderr
        done = meshbench("history", "add", str(count_folder(private, 1)), "--history",
                         str(shared / "theirs" / "history.sqlite"))
        assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
        assert "is a link of nobody's" in done.stderr and not (private / "history.sqlite").exists()
    finally:
        subprocess.run(["rm", "-rf", str(shared)], check=True)


@needs_root
def test_the_default_store_is_the_callers_own_so_another_user_of_the_checkout_keeps_a_history():
    home = shared_folder()
    try:
        os.chown(home, NOBODY, NOBODY)
        done = as_nobody(sys.executable, str(MESHBENCH), "run", "--impl", "classic", "--driver", "dummy",
                         "--frames", "600", "--no-warmup", "--min-runs", "2", "--max-runs", "2", "--program",
                         str(ROOT / "tests" / "python" / "fake_meshdemo.py"), "--recorder-library", os.devnull,
                         "--out", str(home / "mine"), HOME=str(home), MESHBENCH_HISTORY="",
                         XDG_DATA_HOME="", FAKE_SEED_FILE=str(home / "counter"),
                         MESHBENCH_CPU_LOCKS=str(home / "locks"))
        assert done.returncode == 0, done.stderr
        kept = home / ".local" / "share" / "meshbench" / "history.sqlite"
        assert f"history: added (2 points in 2 series) to {kept}" in done.stderr
        assert kept.stat().st_uid == NOBODY
    finally:
        subprocess.run(["rm", "-rf", str(home)], check=True)


@pytest.mark.parametrize("xdg, expected", [
    ("/srv/data", Path("/srv/data/meshbench")),
    ("relative/data", Path.home() / ".local" / "share" / "meshbench"),  # not absolute: ignored
    ("", Path.home() / ".local" / "share" / "meshbench"),
])
def test_the_default_store_is_in_the_callers_data_folder(monkeypatch, xdg, expected):
    monkeypatch.setenv("XDG_DATA_HOME", xdg)
    assert data_folder() == expected


@pytest.mark.parametrize("action", [["regressions"], ["export", "--format", "otava", "--out", "x.csv"],
                                    ["html", "--out", "x.html"]])
def test_reading_a_history_never_makes_one_and_says_when_it_is_empty(tmp_path, action):
    missing = tmp_path / "mistyped" / "history.sqlite"
    done = meshbench("history", *action, "--history", str(missing))
    assert done.returncode == 2 and "no history there" in done.stderr and done.stderr.count("\n") == 1
    assert not missing.parent.exists()
    history_store.open_store(str(tmp_path / "empty.sqlite")).close()
    done = meshbench("history", *action, "--history", str(tmp_path / "empty.sqlite"))
    assert done.returncode == 2 and "is empty" in done.stderr and done.stderr.count("\n") == 1


def _no_such_table(db: sqlite3.Connection) -> None:
    db.execute("DROP TABLE points")


def _text_value(db: sqlite3.Connection) -> None:
    db.execute("UPDATE points SET value = 'lots'")


def _infinite_value(db: sqlite3.Connection) -> None:
    db.execute("UPDATE points SET value = 1e999 WHERE rowid = 2")


def _negative_value(db: sqlite3.Connection) -> None:
    db.execute("UPDATE points SET value = -3")


def _forged_commit(db: sqlite3.Connection) -> None:
    db.execute("UPDATE points SET commit_id = '<!--<script>'")


def _not_a_store(db: sqlite3.Connection) -> None:
    db.execute("DROP TABLE schema_version")


@pytest.mark.parametrize("damage, said", [
    (_no_such_table, "cannot be read (damaged?): no such table: points"),
    (_text_value, "is damaged: a point's value is 'lots'"),
    (_infinite_value, "its value is inf, not a finite positive number"),
    (_negative_value, "its value is -3.0, not a finite positive number"),
    (_forged_commit, "its commit '<!--<script>' is no commit's hash"),
    (_not_a_store, "holds no history (no meshbench tables)"),
])
def test_a_damaged_store_is_refused_in_one_line(tmp_path, damage, said):
    history = tmp_path / "history.sqlite"
    assert meshbench("history", "add", str(count_folder(tmp_path, 1)), "--history", str(history)).returncode == 0
    db = sqlite3.connect(history)
    damage(db)
    db.commit()
    db.close()
    for action in (["regressions"], ["export", "--format", "bencher", "--out", str(tmp_path / "bmf")]):
        done = meshbench("history", *action, "--history", str(history))
        assert done.returncode == 2 and done.stderr.count("\n") == 1 and said in done.stderr, done.stderr


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan"), -1.0])
def test_a_value_that_is_no_finite_positive_figure_is_refused_naming_its_series_and_commit(where, tmp_path, value):
    """A planted 20 % regression at commit 6, and the point of commit 3 not a number (a store another wrote,
    or a session that timed nothing): the step is never hidden, the point refused."""
    if value != value and not history_store.is_postgresql(where):
        pytest.skip("SQLite keeps NaN as NULL, which its NOT NULL column refuses")
    good = [count_folder(tmp_path, n, 1.0 if n < 6 else 1.2, configs=1) for n in range(12)]
    assert meshbench("history", "add", *map(str, good), "--history", where).returncode == 0
    s = history_store.open_store(where)
    source, points = folder_points(good[3], None)
    with pytest.raises(BadResults, match=f"{good[3]}: instructions a frame: classic/dummy, SWSURFACE .* at commit "
                       f"{commit_of(3)}: its value is {value!r}, not a finite positive number"):
        history_store.add(s, dataclasses.replace(source, id="other"), [dataclasses.replace(points[0], value=value)])
    s.execute("UPDATE points SET value = ? WHERE commit_id = ? AND series LIKE ?", (value, commit_of(3), "%|SWSURFACE|%"))
    s.connection.commit()
    s.close()
    done = meshbench("history", "regressions", "--history", where)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert "instructions a frame: classic/dummy, SWSURFACE [" in done.stderr
    assert f"at commit {commit_of(3)}: its value is {value!r}" in done.stderr


@pytest.mark.parametrize("commit", ["<!--<script>", "HEAD", "abc", "a" * 65])
def test_a_commit_read_from_a_result_file_must_be_a_hash(tmp_path, commit):
    folder = count_folder(tmp_path, 1, commit=commit)
    done = meshbench("history", "add", str(folder), "--history", str(tmp_path / "h.sqlite"))
    assert done.returncode == 2 and f"{folder}: its build's commit {commit!r} is no commit's hash" in done.stderr


def test_the_dashboards_data_holds_no_character_the_html_parser_reads():
    series = history_series.Series(history_series.COUNT, "instructions", "</script><!--<script>", "SWSURFACE", "a & b")
    point = history_series.Point(series, "<!--", "<b>build</b>", "a" * 40, 5, False, 3.0, None, None, "2026-12-01")
    page = dashboard.page([point, dataclasses.replace(point, commit="b" * 40, commit_time=6)], [], "here")
    data = page.split("<script>const SERIES = ", 1)[1].split(";\n", 1)[0]
    assert not set("<>&") & set(data)
    assert json.loads(data)[0]["figure"]["data"][0]["hovertext"][0].startswith("commit aaaaaaaaaaaa")


def test_a_failed_write_after_a_passing_session_keeps_its_status(tmp_path, fake_env):
    history = tmp_path / "h.sqlite"
    history_store.open_store(str(history)).close()
    db = sqlite3.connect(history)
    db.execute("CREATE TRIGGER full BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'database or disk is full');"
               " END")
    db.commit()
    db.close()
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "600", "--no-warmup",
                     "--min-runs", "2", "--max-runs", "2", "--out", str(tmp_path / "a"), "--history", str(history),
                     env=fake_env)
    assert done.returncode == 0, done.stderr
    assert "meshbench: not added to the history (the status is the session's own): the history " in done.stderr
    assert "database or disk is full" in done.stderr and "Traceback" not in done.stderr


def _add_at_once(where: str, folders: list[str], start, results) -> None:
    start.wait()
    try:
        s = history_store.open_store(where)
        try:
            results.put([history_store.add(s, *folder_points(Path(f), None)) for f in folders])
        finally:
            s.close()
    except Exception as error:  # said in the test's assertion
        results.put(repr(error))


def test_sessions_adding_to_one_store_at_once_add_each_source_once(where, tmp_path):
    folders = [str(count_folder(tmp_path, n, configs=1)) for n in range(3)]
    context = multiprocessing.get_context("fork")
    start, results = context.Barrier(8), context.Queue()
    workers = [context.Process(target=_add_at_once, args=(where, folders[k % 3:] + folders[:k % 3], start, results))
               for k in range(8)]
    for w in workers:
        w.start()
    said = [results.get(timeout=120) for _ in workers]
    for w in workers:
        w.join()
    assert all(isinstance(s, list) for s in said), said
    assert sorted(o for s in said for o in s).count(history_store.ADDED) == 3
    s = history_store.open_store(where)
    assert history_store.counts(s) == (3, 4, 12)
    s.close()


# ------------------------------------------------------------ credentials

SECRET = "Zq7xHush%21Wv9k"  # percent-encoded in a URL: Zq7xHush!Wv9k to the server


@pytest.mark.parametrize("given, shown", [
    ("postgresql://u:se@cr@et@h:5/db", "postgresql://u@h:5/db"),
    ("postgresql://u@h/db?password=sec&sslmode=require", "postgresql://u@h/db?sslmode=require"),
    ("postgres://h/db?sslmode=require&password=sec", "postgres://h/db?sslmode=require"),
    ("postgresql://h/db?a=1&password=sec&b=2", "postgresql://h/db?a=1&b=2"),
    ("host=h password=sec dbname=d", "host=h dbname=d"),
    ("host=h password = 's e\\'c' dbname=d", "host=h dbname=d"),
    ("--history=postgres://u:p%41@h/db", "--history=postgres://u@h/db"),
    ("postgres://h:5432/db", "postgres://h:5432/db"),
    ("mypassword=3", "mypassword=3"),
])
def test_a_stores_address_is_shown_without_its_password(given, shown):
    assert without_password(given) == shown


def _address_forms(server: str, database: str) -> dict[str, str]:
    host, port = server.removeprefix("postgresql://postgres@").split(":")
    return {"userinfo": f"postgresql://postgres:{SECRET}@{host}:{port}/{database}",
            "parameter": f"{server}/{database}?password={SECRET}&connect_timeout=5",
            "keywords": f"host={host} port={port} user=postgres password={SECRET} dbname={database}"}


@pytest.mark.parametrize("form", ["userinfo", "parameter", "keywords"])
def test_a_stores_password_is_never_written_nor_said(postgresql_server, tmp_path, fake_env, form, monkeypatch):
    """The server trusts every local connection, so any password opens it: where the password goes is the test."""
    name = f"h{time.monotonic_ns()}"
    admin = history_store.psycopg.connect(postgresql_server + "/postgres", autocommit=True)
    admin.execute(f"CREATE DATABASE {name}")
    admin.close()
    address = _address_forms(postgresql_server, name)[form]
    monkeypatch.chdir(tmp_path)  # the keyword form once made a SQLite file named with the password here
    said = []
    done = meshbench("run", "--impl", "classic", "--driver", "dummy", "--frames", "600", "--no-warmup",
                     "--min-runs", "2", "--max-runs", "2", "--out", str(tmp_path / "run"), "--history", address,
                     env=fake_env)
    assert done.returncode == 0 and "history: added (2 points in 2 series)" in done.stderr, done.stderr
    said.append(done.stdout + done.stderr)
    done = count(tmp_path, "--impl", "classic", "--modes", "1", "--out", str(tmp_path / "count"), "--history",
                 address)
    assert done.returncode == 0 and "history: added" in done.stderr, done.stderr
    said.append(done.stdout + done.stderr)
    done = meshbench("history", "html", "--history", address, "--out", str(tmp_path / "page.html"))
    assert done.returncode == 0, done.stderr
    said.append(done.stdout + done.stderr)
    written = [p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()]
    assert {"meta.json", "summary.json", "summary.md", "report.html", "count.json", "page.html"} <= \
        {p.name for p in tmp_path.rglob("*")}
    db = history_store.psycopg.connect(f"{postgresql_server}/{name}")
    commands = [row[0] for row in db.execute("SELECT command FROM sources").fetchall()]
    db.close()
    assert len(commands) == 2 and all("--history" in c for c in commands)
    for secret in ("Zq7xHush", "Wv9k"):
        assert not [w for w in written if secret.encode() in w]
        assert not [s for s in said + commands if secret in s]


@pytest.mark.parametrize("address", [
    "postgresql://nobody:Zq7xHush%zzWv9k@127.0.0.1:1/none",  # a bad % escape
    "postgresql://nobody:Zq7xHushWv9k@127.0.0.1:1/none",  # no server there
    "host=127.0.0.1 port=1 password=Zq7xHushWv9k dbname=none",
    "postgresql://127.0.0.1:1/none?password=Zq7xHushWv9k",
])
def test_a_connection_that_fails_is_said_without_its_password(tmp_path, address, monkeypatch):
    monkeypatch.chdir(tmp_path)
    done = meshbench("history", "regressions", "--history", address)
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and "cannot connect" in done.stderr, done.stderr
    assert "Zq7x" not in done.stderr and "Wv9k" not in done.stderr and not list(tmp_path.iterdir())


# ------------------------------------------------------------ change points

def test_counts_of_one_build_make_no_change_and_every_planted_step_is_found_at_its_commit(tmp_path):
    """32 counts of one build (within counting's own 0.001 %), then steps of +0.6 % and -2 % planted."""
    history = tmp_path / "history.sqlite"
    folders = [count_folder(tmp_path, n, 1 + 1e-5 * ((n * 7) % 3 - 1)) for n in range(32)]
    done = meshbench("history", "add", *map(str, folders), "--history", str(history))
    assert done.returncode == 0, done.stderr
    done = meshbench("history", "regressions", "--history", str(history))
    assert done.returncode == 0 and done.stdout.startswith("0 change points in 8 series (256 points)"), done.stdout
    steps = [count_folder(tmp_path, n, 1.006) for n in range(32, 40)] + \
        [count_folder(tmp_path, n, 1.006 * 0.98) for n in range(40, 44)]
    meshbench("history", "add", *map(str, steps), "--history", str(history))
    done = meshbench("history", "regressions", "--history", str(history), "--json", "-")
    assert done.returncode == 1, done.stdout
    found = json.loads(done.stdout[done.stdout.index("{"):])["changes"]
    assert {(c["before"], c["after"], round(c["size_pct"], 1), c["worse"]) for c in found} == {
        (commit_of(31), commit_of(32), 0.6, True), (commit_of(39), commit_of(40), -2.0, False)}
    assert len(found) == 16  # both steps in each of the four modes of both configurations
    # New since a commit after the regression: only the improvement, which fails nothing.
    done = meshbench("history", "regressions", "--history", str(history), "--since", commit_of(35)[:12])
    assert done.returncode == 0 and "0 regressions new since" in done.stdout, done.stdout
    assert "NEW instructions a frame: classic/dummy, SWSURFACE" in done.stdout


def test_a_planted_slowdown_among_recorded_sessions_is_found_at_its_commit(tmp_path):
    history = tmp_path / "history.sqlite"
    folders = [session_folder(tmp_path, n, 1.0 if n < 8 else 1.25) for n in range(14)]
    # The recorded sessions' fake program says no commit: each folder's is given.
    for n, folder in enumerate(folders):
        done = meshbench("history", "add", str(folder), "--history", str(history),
                         "--commit", f"{commit_of(n)}@{1_700_000_000 + 3600 * n}")
        assert done.returncode == 0, done.stderr
    done = meshbench("history", "regressions", "--history", str(history), "--json", "-")
    assert done.returncode == 1, done.stdout
    found = json.loads(done.stdout[done.stdout.index("{"):])["changes"]
    like_work = [c for c in found if c["figure"] == "like_work_fps"]
    assert {(c["config"], c["before"], c["after"]) for c in like_work} == {
        (config, commit_of(7), commit_of(8)) for config in
        ("classic/dummy FAKE_FPS=4275 FAKE_SPREAD=0.05", "classic/dummy FAKE_FPS=321 FAKE_SPREAD=0.05")}
    for c in like_work:
        assert c["low_pct"] < -20 < c["high_pct"] and c["worse"] and c["p"] < 0.01


@pytest.mark.parametrize("later", ["lockstep", "duet"])
def test_sessions_of_another_kind_of_rounds_start_series_of_their_own_never_a_step(tmp_path, later):
    # The same slowdown as above, where the sessions' rounds changed: what moved is how the figure was made.
    history = tmp_path / "history.sqlite"
    folders = [session_folder(tmp_path, n, 1.0 if n < 8 else 1.25, None if n < 8 else later) for n in range(14)]
    for n, folder in enumerate(folders):
        assert meshbench("history", "add", str(folder), "--history", str(history),
                         "--commit", f"{commit_of(n)}@{1_700_000_000 + 3600 * n}").returncode == 0
    done = meshbench("history", "regressions", "--history", str(history), "--series", "like_work_fps", "--json", "-")
    assert done.returncode == 0, done.stdout
    assert json.loads(done.stdout[done.stdout.index("{"):])["changes"] == []
    kept = history_store.open_store(str(history), create=False)
    series = {p.series for p in history_store.points(kept) if p.series.figure == "like_work_fps"}
    kept.close()
    kinds = {s.context.rsplit(", ", 1)[1] for s in series}
    assert kinds == {"sequential rounds", f"{later} rounds"} and len(series) == 2 * len({(s.config, s.mode)
                                                                                          for s in series})


def test_no_commit_is_refused_and_a_bad_commit_too(tmp_path):
    done = meshbench("history", "add", str(session_folder(tmp_path, 1)), "--commit", "not-a-commit",
                     "--history", str(tmp_path / "h.sqlite"))
    assert done.returncode == 2 and "--commit 'not-a-commit'" in done.stderr
    assert not (tmp_path / "h.sqlite").exists()
    meshbench("history", "add", str(count_folder(tmp_path, 1)), "--history", str(tmp_path / "h.sqlite"))
    done = meshbench("history", "regressions", "--since", "abc1234", "--history", str(tmp_path / "h.sqlite"))
    assert done.returncode == 2 and "no point of the history" in done.stderr


# ------------------------------------------------------------ exports and the dashboard

@pytest.fixture(scope="module")
def stepped_history(tmp_path_factory) -> Path:
    """Counts and sessions over commits, with a step in each."""
    root = tmp_path_factory.mktemp("stepped")
    history = root / "history.sqlite"
    for n in range(10):
        meshbench("history", "add", str(count_folder(root, n, 1.0 if n < 6 else 1.01)), "--history", str(history))
        meshbench("history", "add", str(session_folder(root, n, 1.0 if n < 5 else 1.3)), "--history", str(history),
                  "--commit", f"{commit_of(n)}@{1_700_000_000 + 3600 * n}")
    return history


def test_the_series_export_as_otava_csv_and_bencher_reports(stepped_history, tmp_path):
    done = meshbench("history", "export", "--format", "otava", "--out", str(tmp_path / "otava.csv"),
                     "--history", str(stepped_history), "--series", "count|instructions")
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader((tmp_path / "otava.csv").open()))
    assert [r["commit"] for r in rows] == [commit_of(n) for n in range(10)]
    column = "instructions classic/dummy SWSURFACE"
    assert float(rows[6][column]) / float(rows[5][column]) == pytest.approx(1.01)
    assert rows[0]["time"].startswith("2023-11-14T22:13:20")
    done = meshbench("history", "export", "--format", "bencher", "--out", str(tmp_path / "bmf"),
                     "--history", str(stepped_history))
    assert done.returncode == 0, done.stderr
    reports = sorted((tmp_path / "bmf").iterdir())
    assert len(reports) == 10 and reports[0].name.startswith("0001-" + commit_of(0)[:20])
    for report in reports:  # JSON as every reader takes it: no NaN or Infinity
        json.loads(report.read_text(), parse_constant=lambda word: pytest.fail(f"{report.name} holds {word}"))
    first = json.loads(reports[0].read_text())
    timed = next(v for k, v in first.items() if k.startswith("classic/dummy FAKE_FPS=321"))
    assert timed["like_work_fps"]["lower_value"] < timed["like_work_fps"]["value"] < \
        timed["like_work_fps"]["upper_value"]
    done = meshbench("history", "export", "--format", "asv", "--out", str(tmp_path / "x"),
                     "--history", str(stepped_history))
    assert done.returncode == 2 and "--format: choose otava or bencher" in done.stderr


def test_the_dashboard_draws_every_series_and_its_change_points_in_chromium(stepped_history, tmp_path):
    assert webdriver is not None, "python3-selenium is missing: bash scripts/install-deps.sh test installs it"
    page = tmp_path / "history.html"
    done = meshbench("history", "html", "--out", str(page), "--history", str(stepped_history))
    assert done.returncode == 0, done.stderr
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = ChromeService(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    browser = webdriver.Chrome(options=options, service=service)
    try:
        browser.get(page.as_uri())
        sections = browser.execute_script("return document.querySelectorAll('section.series').length")
        drawn = browser.execute_script("return document.querySelectorAll('section.series .main-svg').length")
        s = sqlite3.connect(stepped_history)
        assert sections == s.execute("SELECT COUNT(*) FROM series").fetchone()[0] > 4
        assert drawn >= sections  # plotly draws each plot in SVG
        # Every series with a step shows it as a dashed line of the plot, and its size above it.
        marked = browser.execute_script(
            "return [...document.querySelectorAll('section.series')].filter(s => s.dataset.changes > 0)"
            ".map(s => [s.querySelectorAll('.shapelayer path').length, s.querySelector('.annotation-text')"
            ".textContent])")
        assert marked and all(paths >= 1 for paths, _ in marked)
        assert any("+1.000 % (more work)" == text for _, text in marked)
        assert any("slower" in text for _, text in marked)
        browser.save_screenshot(str(tmp_path / "dashboard.png"))
        # The selectors narrow the page to one mode's series.
        browser.execute_script("const p = document.getElementById('pick-mode'); p.value = 'HWSURFACE';"
                               "p.dispatchEvent(new Event('change'))")
        shown = browser.execute_script("return [...document.querySelectorAll('section.series')]"
                                       ".filter(s => s.style.display !== 'none').map(s => s.dataset.mode)")
        assert shown and set(shown) == {"HWSURFACE"}
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
    finally:
        browser.quit()
    assert (tmp_path / "dashboard.png").stat().st_size > 10_000


@pytest.mark.parametrize("values", [[59924708.5], [2137.0, 2137.0], [0.25]])
def test_a_dashboard_of_a_flat_series_reads_as_its_headings_say(tmp_path, values):
    """One point, or points that never moved: a few ticks of a few digits, "1 point", and the selector
    naming each figure as its heading does."""
    timed = history_series.Series(history_series.RUN, "like_work_fps", "classic/x11", "SWSURFACE", "here")
    counted = history_series.Series(history_series.COUNT, "instructions", "classic/x11", "SWSURFACE", "there")
    points = [history_series.Point(s, f"c{n}", "build", commit_of(n), n, False, v, None, None, "2026-12-01")
              for s in (timed, counted) for n, v in enumerate(values)]
    (tmp_path / "history.html").write_text(dashboard.page(points, [], "here"))
    page = rendered(tmp_path / "history.html")
    for plot in page.split('<section class="series"')[1:]:
        ticks = re.findall(r'class="ytick"><text[^>]*data-unformatted="([^"]*)"', plot)
        assert 2 <= len(ticks) == len(set(ticks)) <= 12, ticks
        assert all(len(re.sub(r"\D", "", t).strip("0")) <= 4 for t in ticks), ticks
        assert f"· {len(values)} point{'s' if len(values) > 1 else ''} ·" in plot
    headings = {h.split(":")[0] for h in re.findall(r"<h2>([^<]*)</h2>", page)}
    picked = re.search(r'<select id="pick-figure">(.*?)</select>', page).group(1)
    assert set(re.findall(r'<option value="[^"]+">([^<]*)</option>', picked)) == headings == \
        {"like-work FPS", "instructions a frame"}
    assert re.findall(r'<option value="([^"]+)">', picked) == ["instructions", "like_work_fps"], "the ids pick"
    body = page.split("<body", 1)[1]  # plotly.js, in the head, has words of its own
    assert f"2 series, {2 * len(values)} points," in body and "1 points" not in body


def sides(n: int, sd: float, step: float) -> list[changes.Commit]:
    """n commits a side, one session each, in logarithms: the sides' sample sd exactly `sd`, the step between
    their means exactly `step`."""
    z = [(-1) ** k for k in range(n)] if n % 2 == 0 else [(-1) ** k for k in range(n - 1)] + [0.0]
    scale = sd / statistics.stdev(z)
    return [changes.Commit(f"c{side}{k}", (math.log(1 + step * side) + scale * z[k],), ())
            for side in (0, 1) for k in range(n)]


# At a threshold of 25 %, whose edges are exact in binary: 4 → 5 and 4 → 3 are at it, not beyond.
@pytest.mark.parametrize("counts, steps", [
    ([(4.0,), (5.01,), (5.01,)], [1]),  # at the series' second commit
    ([(4.0,), (4.0,), (5.0,)], []),
    ([(4.0,), (4.0,), (3.0,)], []),
    ([(4.0,), (4.0,), (2.99,)], [2]),
    ([(4.0, 4.0), (5.2, 5.4)], [1]),  # two counts a commit: the medians' step, the interval of every pair
])
def test_a_counts_step_is_a_move_beyond_the_threshold_either_way_between_neighbouring_commits(counts, steps):
    found = changes.count_steps([changes.Commit(f"c{k}", v) for k, v in enumerate(counts)], 0.25)
    assert [(c.at, c.before, c.after) for c in found] == [(k, f"c{k - 1}", f"c{k}") for k in steps]
    for c, (old, new) in zip(found, ((counts[k - 1], counts[k]) for k in steps)):
        ratios = [b / a - 1 for a in old for b in new]
        assert (c.low, c.high) == (min(ratios), max(ratios)) and c.low <= c.size <= c.high


def timed(levels: list[float], spread: float, sd: float = 0.0) -> list[changes.Commit]:
    """Commits of four sessions each at these levels, the sessions `spread` (in logarithms) either side of
    it, each session's own interval a standard error of `sd`."""
    return [changes.Commit(f"c{k}", tuple(math.log(level) + spread * (-1) ** j for j in range(4)), (sd,) * 4)
            for k, level in enumerate(levels)]


@pytest.mark.parametrize("levels, spread, sd, threshold, points", [
    ([1.0] + [1.2] * 9, 0.01, 0.0, 0.02, [1]),  # at the series' second commit
    ([1.0] * 5 + [1.2] * 5, 0.01, 0.0, 0.02, [5]),
    ([1.0] * 5 + [1.01] * 5, 0.001, 0.0, 0.02, []),  # certain, but within the threshold
    ([1.0] * 5 + [1.01] * 5, 0.001, 0.0, 0.005, [5]),
    # A t-test's p of 0.004, but for the best of nine splits: 0.036 once corrected, beyond 0.01.
    ([1.0] * 5 + [1.01] * 5, 0.01, 0.0, 0.005, []),
    ([1.0] * 5 + [1.05] * 5, 0.001, 0.1, 0.02, []),  # sessions that agree by chance: their own sds forbid it
    ([1.0] * 5 + [1.05] * 5, 0.001, 0.001, 0.02, [5]),
])
def test_a_timed_change_point_is_significant_beyond_the_threshold_and_its_points_own_spread(levels, spread, sd,
                                                                                          threshold, points):
    assert [c.at for c in changes.timed_changes(timed(levels, spread, sd), threshold)] == points


@pytest.mark.parametrize("low, high, sd", [
    (math.exp(-changes.Z95 * 0.1), math.exp(changes.Z95 * 0.1), 0.1),  # a 95 % interval: 1.96 sds either side
    (0.5, 2.0, math.log(4) / (2 * changes.Z95)),
    (None, 2.0, 0.0), (0.0, 2.0, 0.0), (0.5, None, 0.0),  # no interval: no floor
])
def test_a_points_own_sd_is_its_95_percent_intervals_width_in_logarithms(low, high, sd):
    assert changes.log_sd(low, high) == pytest.approx(sd)


def test_a_series_commits_are_in_the_order_of_their_commit_times_then_of_when_first_measured():
    series = history_series.Series(history_series.RUN, "like_work_fps", "classic/x11", "SWSURFACE", "here")
    measured = [("b" * 40, 300, "2026-12-01T10:00:00"), ("a" * 40, 100, "2026-12-03T10:00:00"),
                ("c" * 40, 200, "2026-12-02T10:00:00"), ("", 0, "2026-12-04T10:00:00"),
                ("d" * 40, 200, "2026-12-01T09:00:00"), ("a" * 40, 100, "2026-12-05T10:00:00")]
    points = [history_series.Point(series, "x", "build", commit, time, False, 100.0, None, None, date)
              for commit, time, date in measured]
    grouped = history_series.by_commit(points)
    assert [label for label, _ in grouped] == ["a" * 40, "d" * 40, "c" * 40, "b" * 40,
                                               "(no commit, 2026-12-04T10:00:00)"]
    assert [p.date for p in grouped[0][1]] == ["2026-12-03T10:00:00", "2026-12-05T10:00:00"]


def test_the_sessions_a_timed_change_point_needs_are_what_docs_history_says():
    table = (ROOT / "docs" / "history.md").read_text().split("| spread between sessions |", 1)[1].split("\n\n")[0]
    rows = [line.strip("|").split("|") for line in table.splitlines()[2:]]
    steps = [0.02, 0.05, 0.10, 0.20]
    checked = 0
    for row in rows:
        sd = float(row[0].split("%")[0]) / 100
        for step, cell in zip(steps, row[1:]):
            if cell.strip().startswith("more than"):
                assert not changes.timed_changes(sides(200, sd, step), 0.02), (sd, step)
                continue
            n = int(cell)
            assert changes.timed_changes(sides(n, sd, step), 0.02), (sd, step, n)
            assert n == 2 or not changes.timed_changes(sides(n - 1, sd, step), 0.02), (sd, step, n)
            checked += 1
    assert checked == 13


# ------------------------------------------------------------ added as sessions and counts end

def test_a_run_adds_its_session_when_it_ends_and_refuses_a_bad_store_before_it_starts(tmp_path, fake_env):
    history = tmp_path / "h.sqlite"
    args = ("run", "--impl", "classic", "--driver", "dummy", "--frames", "600", "--no-warmup", "--min-runs", "2",
            "--max-runs", "2")
    done = meshbench(*args, "--out", str(tmp_path / "a"), "--history", str(history), env=fake_env)
    assert done.returncode == 0, done.stderr
    assert f"history: added (2 points in 2 series) to {history}" in done.stderr
    done = meshbench(*args, "--out", str(tmp_path / "b"), "--history", str(history), "--no-history", env=fake_env)
    assert done.returncode == 0 and "history:" not in done.stderr
    assert sqlite3.connect(history).execute("SELECT COUNT(*) FROM sources").fetchone()[0] == 1
    done = meshbench(*args, "--out", str(tmp_path / "c"), "--history", "postgresql://nobody@127.0.0.1:1/none",
                     env=fake_env)
    assert done.returncode == 2 and "cannot connect" in done.stderr and not (tmp_path / "c").exists()


@pytest.mark.skipif(not (BUILD / "meshdemo").exists(), reason="needs the build")
def test_the_build_keeps_its_commit_in_the_program():
    found = embedded_commit(BUILD / "meshdemo")
    if subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True).returncode != 0:
        pytest.skip("the source tree is no git checkout")
    assert found is not None and found["time"] > 1_600_000_000
    # The commit it was built from: HEAD, or one before it when commits came after the build.
    assert subprocess.run(["git", "-C", str(ROOT), "merge-base", "--is-ancestor", found["commit"], "HEAD"]
                          ).returncode == 0
    shown = subprocess.run(["git", "-C", str(ROOT), "show", "-s", "--format=%ct", found["commit"]],
                           capture_output=True, text=True).stdout.strip()
    assert int(shown) == found["time"]
    assert history_series.build_commit(history_series.config_from_record({"impl": "classic", "driver": "x11", "env": [],
                                                            "recorder": True, "pin": 4, "program": "",
                                                            "varied": []}),
                                "/p", {"source_commits": {"/p": found}}, {}, None).commit == found["commit"]


LIBRARY_CONFIG = {"impl": "mine", "driver": "x11", "env": [], "recorder": True, "pin": 4, "program": "/p",
                  "varied": [], "library": "/l/libSDL-1.2.so.0", "library_kind": "sdl12-compat"}
PROGRAM_COMMIT = {"source_commits": {"/p": {"commit": "a" * 40, "changes": False, "time": 5}}}


@pytest.mark.parametrize("config, builds, provenance, given, expected", [
    (LIBRARY_CONFIG, {"mine": {"commit": "b" * 40 + "+changes", "commit_time": 7}}, PROGRAM_COMMIT, None,
     history_series.Commit("b" * 40, 7, True)),  # a library build's own commit, from its checkout
    (LIBRARY_CONFIG, {"mine": {"name": "mine"}}, PROGRAM_COMMIT, None, history_series.Commit("a" * 40, 5, False)),
    ({**LIBRARY_CONFIG, "impl": "classic", "library": "", "library_kind": ""}, {}, PROGRAM_COMMIT, None,
     history_series.Commit("a" * 40, 5, False)),  # the program's, from the binary
    ({**LIBRARY_CONFIG, "impl": "classic", "library": "", "library_kind": ""}, {}, {}, None, history_series.NO_COMMIT),
    (LIBRARY_CONFIG, {}, {}, history_series.Commit("c" * 40, 9, False), history_series.Commit("c" * 40, 9, False)),  # --commit
])
def test_a_point_is_of_its_builds_commit(config, builds, provenance, given, expected):
    assert history_series.build_commit(history_series.config_from_record(config), "/p", provenance, builds, given) == expected
