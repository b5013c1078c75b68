"""The history store: every session and count added, in SQLite (one file) or
PostgreSQL (a server a team shares), with one schema for both.

The schema is versioned: MIGRATIONS holds each version's statements, and a
store is brought up to the newest when it is opened, in one transaction,
each version recorded in schema_version, so that a store made by an older
meshbench is read by a newer one. A source (a session or a count) is
added whole or not at all; adding it again is a no-op, and adding it after it
measured more (a resumed session) replaces its points.

A SQLite store is written only where meshbench writes results: in a folder
that is the caller's alone, never through a link."""
from __future__ import annotations

import os
import sqlite3
import stat
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Iterable

from ..errors import Unavailable, UnwritableFolder
from ..figures.history import Point, Series, Source
from .folders import own_folder

try:  # only for a PostgreSQL store
    import psycopg
except ImportError:  # pragma: no cover - python3-psycopg is in the bench group
    psycopg = None

FILE_NAME = "history.sqlite"
POSTGRESQL = ("postgresql://", "postgres://")

# Each version's statements, in order; a new version is an entry at the end (never an edit of one before it).
MIGRATIONS: tuple[tuple[int, tuple[str, ...]], ...] = (
    (1, (
        "CREATE TABLE sources (id TEXT PRIMARY KEY, digest TEXT NOT NULL, kind TEXT NOT NULL, folder TEXT NOT NULL,"
        " date TEXT NOT NULL, command TEXT NOT NULL, added TEXT NOT NULL)",
        "CREATE TABLE series (id TEXT PRIMARY KEY, kind TEXT NOT NULL, figure TEXT NOT NULL, config TEXT NOT NULL,"
        " mode TEXT NOT NULL, context TEXT NOT NULL)",
        "CREATE TABLE points (source TEXT NOT NULL REFERENCES sources(id), series TEXT NOT NULL REFERENCES"
        " series(id), subject TEXT NOT NULL, build TEXT NOT NULL, commit_id TEXT NOT NULL, commit_time BIGINT NOT"
        " NULL, changes INTEGER NOT NULL, value DOUBLE PRECISION NOT NULL, low DOUBLE PRECISION, high DOUBLE"
        " PRECISION, date TEXT NOT NULL, PRIMARY KEY (source, series, subject))",
        "CREATE INDEX points_by_series ON points (series)",
    )),
)
SCHEMA_VERSION = MIGRATIONS[-1][0]


@dataclass
class Store:
    connection: Any
    postgresql: bool
    where: str  # as the user gave it, without a password

    def execute(self, sql: str, params: Iterable[Any] = ()) -> Any:
        cursor = self.connection.cursor()
        cursor.execute(sql.replace("?", "%s") if self.postgresql else sql, tuple(params))
        return cursor

    def close(self) -> None:
        self.connection.close()


def is_postgresql(where: str) -> bool:
    return where.startswith(POSTGRESQL)


def shown(where: str) -> str:
    """A store's address without its password."""
    if not is_postgresql(where) or "@" not in where:
        return where
    scheme, rest = where.split("://", 1)
    credentials, host = rest.rsplit("@", 1)
    return f"{scheme}://{credentials.split(':', 1)[0]}@{host}"


def _sqlite_file(path: Path) -> None:
    """A store's file, made if need be, in a folder that is the caller's alone (SQLite makes its journal
    beside it), and never a link."""
    own_folder(path.parent)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise UnwritableFolder(f"--history {path}: {error.strerror}" + (" (a link: meshbench writes no history "
                                                                          "through a link)"
                                                                          if path.is_symlink() else "")) from None
    try:
        info = os.fstat(fd)
    finally:
        os.close(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
        raise UnwritableFolder(f"--history {path}: not a file of this user's: choose another with --history PATH")


def open_store(where: str) -> Store:
    """The store at a path or a postgresql:// address, brought up to this schema; refused in one line when it
    cannot be opened or is newer than this meshbench."""
    if is_postgresql(where):
        if psycopg is None:
            raise Unavailable("a PostgreSQL history needs python3-psycopg: bash scripts/install-deps.sh bench")
        try:
            store = Store(psycopg.connect(where, connect_timeout=10), True, shown(where))
        except psycopg.Error as error:
            raise Unavailable(f"--history {shown(where)}: cannot connect ({str(error).strip().splitlines()[0]})") \
                from None
    else:
        path = Path(where).expanduser()
        if path.is_dir():
            path = path / FILE_NAME
        _sqlite_file(path)
        try:
            store = Store(sqlite3.connect(path, timeout=60), False, str(path))
        except sqlite3.Error as error:
            raise UnwritableFolder(f"--history {path}: {error}") from None
    try:
        migrate(store)
    except BaseException:
        store.close()
        raise
    return store


MIGRATION_LOCK = 7_362_514  # PostgreSQL's advisory lock: one migration at a time, whoever opens the store


def migrate(store: Store) -> None:
    """The store brought up to this schema in one transaction, which holds the store's write lock (SQLite)
    or an advisory lock (PostgreSQL) from the first look at its version: two sessions that open a new store
    at once make its tables once."""
    errors = (sqlite3.Error, *((psycopg.Error,) if psycopg else ()))
    try:
        if store.postgresql:
            store.execute("SELECT pg_advisory_xact_lock(?)", (MIGRATION_LOCK,))
        else:
            store.execute("PRAGMA journal_mode=WAL")  # readers (the dashboard) beside a writer
            store.execute("BEGIN IMMEDIATE")
        store.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied TEXT NOT "
                      "NULL)")
        version = int(store.execute("SELECT MAX(version) FROM schema_version").fetchone()[0] or 0)
        if version > SCHEMA_VERSION:
            store.connection.rollback()
            raise Unavailable(f"the history {store.where} has schema version {version}, newer than this meshbench "
                              f"reads ({SCHEMA_VERSION}): use a newer meshbench")
        for number, statements in MIGRATIONS:
            if number <= version:
                continue
            for sql in statements:
                store.execute(sql)
            store.execute("INSERT INTO schema_version (version, applied) VALUES (?, ?)", (number, _now()))
        store.connection.commit()
    except errors as error:
        store.connection.rollback()
        if "database is locked" in str(error):
            raise Unavailable(f"the history {store.where} is locked by another process: try again") from None
        raise UnwritableFolder(f"the history {store.where} cannot be used: {str(error).splitlines()[0]}") from None


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


ADDED, UPDATED, ALREADY = "added", "updated", "already in the history"


def add(store: Store, source: Source, points: list[Point]) -> str:
    """A source and its points, in one transaction: ADDED, UPDATED (it had measured less) or ALREADY."""
    found = store.execute("SELECT digest FROM sources WHERE id = ?", (source.id,)).fetchone()
    if found and found[0] == source.digest:
        return ALREADY
    try:
        if found:
            store.execute("DELETE FROM points WHERE source = ?", (source.id,))
            store.execute("UPDATE sources SET digest = ?, folder = ?, added = ? WHERE id = ?",
                          (source.digest, source.folder, _now(), source.id))
        else:
            store.execute("INSERT INTO sources (id, digest, kind, folder, date, command, added) VALUES "
                          "(?, ?, ?, ?, ?, ?, ?)", (source.id, source.digest, source.kind, source.folder,
                                                    source.date, source.command, _now()))
        for series in {p.series for p in points}:
            store.execute("INSERT INTO series (id, kind, figure, config, mode, context) VALUES (?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT (id) DO NOTHING", (series.key, series.kind, series.figure, series.config,
                                                          series.mode, series.context))
        rows = [(source.id, p.series.key, p.subject, p.build, p.commit, p.commit_time, int(p.changes), p.value,
                 p.low, p.high, p.date) for p in points]
        store.connection.cursor().executemany(
            ("INSERT INTO points (source, series, subject, build, commit_id, commit_time, changes, value, low, "
             "high, date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").replace("?", "%s" if store.postgresql else "?"),
            rows)
        store.connection.commit()
    except BaseException:
        store.connection.rollback()
        raise
    return UPDATED if found else ADDED


def points(store: Store, series_keys: list[str] | None = None) -> list[Point]:
    """Every point, or those of some series."""
    sql = ("SELECT s.kind, s.figure, s.config, s.mode, s.context, p.subject, p.build, p.commit_id, p.commit_time,"
           " p.changes, p.value, p.low, p.high, p.date FROM points p JOIN series s ON s.id = p.series")
    rows = []
    if series_keys is None:
        rows = store.execute(sql).fetchall()
    else:
        for key in series_keys:
            rows += store.execute(sql + " WHERE p.series = ?", (key,)).fetchall()
    return [Point(Series(*r[:5]), r[5], r[6], r[7], int(r[8]), bool(r[9]), float(r[10]),
                  None if r[11] is None else float(r[11]), None if r[12] is None else float(r[12]), r[13])
            for r in rows]


def counts(store: Store) -> tuple[int, int, int]:
    """Sources, series and points held."""
    return tuple(int(store.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0])  # type: ignore[return-value]
                 for table in ("sources", "series", "points"))
