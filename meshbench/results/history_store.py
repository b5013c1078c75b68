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
import re
import sqlite3
import stat
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Iterable

from ..errors import BadResults, Unavailable, UnwritableFolder
from ..figures.credentials import scrubbed, without_password
from ..figures.history_series import Point, Series, Source, checked_points
from .files import user_name
from .folders import own_folder

try:  # only for a PostgreSQL store
    import psycopg
except ImportError:  # pragma: no cover - python3-psycopg is in the bench group
    psycopg = None  # type: ignore[assignment]  # None: the module is not installed, which Store checks first

FILE_NAME = "history.sqlite"
POSTGRESQL = ("postgresql://", "postgres://")
# libpq's keyword form of a connection string starts with one of its keywords: host=... dbname=...
LIBPQ_KEYWORD = re.compile(r"\s*(host|hostaddr|port|dbname|user|password|passfile|service|sslmode|"
                           r"connect_timeout|options|application_name|target_session_attrs)\s*=")
JOURNALS = ("-wal", "-shm", "-journal")  # the files SQLite keeps beside a store, opened by name
STORE_ERRORS: tuple[type[BaseException], ...] = (sqlite3.Error, *((psycopg.Error,) if psycopg else ()))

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
    """A postgresql:// address, or libpq's keyword form (host=... dbname=...), never a file's name."""
    return where.startswith(POSTGRESQL) or bool(LIBPQ_KEYWORD.match(where))


def shown(where: str) -> str:
    """A store's address without its password."""
    return without_password(where)


def _linked_by_stranger(path: Path) -> str | None:
    """The first link on the way to `path` that neither the caller nor root owns: another user could
    point it elsewhere between a check and a write."""
    me = os.geteuid()
    walked = Path(path.anchor)
    for part in path.parts[1:]:
        walked = walked / part
        try:
            info = os.lstat(walked)
        except FileNotFoundError:
            return None
        if stat.S_ISLNK(info.st_mode) and info.st_uid not in (0, me):
            return f"{walked} is a link of {user_name(info.st_uid)}'s"
        if stat.S_ISLNK(info.st_mode):
            walked = walked.resolve()
    return None


def sqlite_path(where: str) -> Path:
    """A SQLite store's file as it is opened: the given path (a folder's history.sqlite) resolved once,
    refused when another user's link leads to it."""
    path = Path(where).expanduser().absolute()
    stranger = _linked_by_stranger(path)
    if stranger:
        raise UnwritableFolder(f"--history {where}: {stranger}: meshbench keeps no history through another "
                               "user's link")
    resolved = path.parent.resolve() / path.name
    return resolved.resolve() / FILE_NAME if resolved.is_dir() else resolved


def _sqlite_file(path: Path, create: bool) -> None:
    """A store's file, made if need be (`create`), in a folder that is the caller's alone (SQLite makes its
    journal beside it), never a link, and its journals none either."""
    if not create and not path.exists():
        raise BadResults(f"--history {path}: no history there (run and count make it as they end; "
                         "history add adds folders)")
    own_folder(path.parent)
    try:
        fd = os.open(path, os.O_RDWR | (os.O_CREAT if create else 0) | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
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
    for journal in (Path(f"{path}{suffix}") for suffix in JOURNALS):
        try:
            found = os.lstat(journal)
        except FileNotFoundError:
            continue
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_nlink != 1:
            raise UnwritableFolder(f"--history {path}: its journal {journal} is not a file of this user's alone "
                                   "(a link?): meshbench writes no history through it")


def _error_text(error: BaseException, where: str) -> str:
    """A library's error in one line, without the password of the address it may quote."""
    return scrubbed((str(error).strip().splitlines() or [type(error).__name__])[0], where)


def open_store(where: str, create: bool = True) -> Store:
    """The store at a path or a PostgreSQL address, brought up to this schema; refused in one line when it
    cannot be opened or is newer than this meshbench. Without `create` (reading), a store that is not
    there is refused rather than made."""
    if is_postgresql(where):
        if psycopg is None:
            raise Unavailable("a PostgreSQL history needs python3-psycopg: bash scripts/install-deps.sh bench")
        try:
            store = Store(psycopg.connect(where, connect_timeout=10), True, shown(where))
        except (psycopg.Error, ValueError) as error:  # ValueError: an address psycopg cannot parse
            raise Unavailable(f"--history {shown(where)}: cannot connect ({_error_text(error, where)})") \
                from None
    else:
        path = sqlite_path(where)
        _sqlite_file(path, create)
        try:
            store = Store(sqlite3.connect(path, timeout=LOCK_WAIT), False, str(path))
        except sqlite3.Error as error:
            raise UnwritableFolder(f"--history {path}: {error}") from None
    try:
        if not create and not _holds_history(store):
            raise BadResults(f"the history {store.where} holds no history (no meshbench tables): check --history")
        migrate(store)
    except BaseException:
        store.close()
        raise
    return store


def _holds_history(store: Store) -> bool:
    sql = ("SELECT to_regclass('schema_version') IS NOT NULL" if store.postgresql else
           "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'")
    try:
        found = bool(store.execute(sql).fetchone()[0])
        store.connection.rollback()
    except STORE_ERRORS as error:
        raise BadResults(f"the history {store.where} cannot be read: {_error_text(error, store.where)}") from None
    return found


MIGRATION_LOCK = 7_362_514  # PostgreSQL's advisory lock: one migration at a time, whoever opens the store


def migrate(store: Store) -> None:
    """The store brought up to this schema in one transaction, which holds the store's write lock (SQLite)
    or an advisory lock (PostgreSQL) from the first look at its version: two sessions that open a new store
    at once make its tables once."""
    try:
        if store.postgresql:
            store.execute("SELECT pg_advisory_xact_lock(?)", (MIGRATION_LOCK,))
        else:
            _write_ahead(store)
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
    except STORE_ERRORS as error:
        raise _store_error(store, error, "cannot be used") from None


def _store_error(store: Store, error: BaseException, doing: str) -> Exception:
    """A database's error as one line: the transaction rolled back, the password left out."""
    try:
        store.connection.rollback()
    except STORE_ERRORS:
        pass  # a connection that failed that far has nothing to roll back
    if "database is locked" in str(error):
        return Unavailable(f"the history {store.where} is locked by another process: try again")
    return UnwritableFolder(f"the history {store.where} {doing}: {_error_text(error, store.where)}")


LOCK_WAIT = 60.0  # seconds a store's lock is waited for, as sqlite3.connect's timeout waits for a writer


def _write_ahead(store: Store) -> None:
    """SQLite's write-ahead log, so that readers (the dashboard) read beside a writer. Changing the journal
    of a new store is refused at once, not waited for, while another process changes it: tried again."""
    deadline = time.monotonic() + LOCK_WAIT
    while True:
        try:
            store.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


ADDED, UPDATED, ALREADY = "added", "updated", "already in the history"


ADD_LOCK = 7_362_515  # PostgreSQL's advisory lock: one add at a time, as SQLite's write lock is


def add(store: Store, source: Source, points: list[Point]) -> str:
    """A source and its points, in one transaction: ADDED, UPDATED (it had measured less) or ALREADY.
    The transaction holds the store's write lock from its first look, so that sessions adding one source
    at once add it once."""
    checked_points(points, source.folder)
    try:
        if store.postgresql:
            store.execute("SELECT pg_advisory_xact_lock(?)", (ADD_LOCK,))
        else:
            store.execute("BEGIN IMMEDIATE")
        found = store.execute("SELECT digest FROM sources WHERE id = ?", (source.id,)).fetchone()
        if found and found[0] == source.digest:
            store.connection.rollback()
            return ALREADY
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
    except STORE_ERRORS as error:
        raise _store_error(store, error, "cannot be written") from None
    except BaseException:
        store.connection.rollback()
        raise
    return UPDATED if found else ADDED


def _read(store: Store, sql: str, params: Iterable[Any] = ()) -> list[Any]:
    try:
        rows: list[Any] = store.execute(sql, params).fetchall()
        store.connection.rollback()  # a reader holds no transaction open
    except STORE_ERRORS as error:
        raise BadResults(f"the history {store.where} cannot be read (damaged?): "
                         f"{_error_text(error, store.where)}") from None
    return rows


# A stored point's columns and the types each must have, as a row read from another's store is checked.
TEXT, NUMBER, WHOLE, OPTIONAL = (str,), (int, float), (int,), (int, float, type(None))
POINT_COLUMNS = (("kind", TEXT), ("figure", TEXT), ("config", TEXT), ("mode", TEXT), ("context", TEXT),
                 ("subject", TEXT), ("build", TEXT), ("commit_id", TEXT), ("commit_time", WHOLE),
                 ("changes", WHOLE), ("value", NUMBER), ("low", OPTIONAL), ("high", OPTIONAL), ("date", TEXT))


def _point(store: Store, row: tuple[Any, ...]) -> Point:
    for (name, types), cell in zip(POINT_COLUMNS, row):
        if isinstance(cell, bool) or not isinstance(cell, types):
            raise BadResults(f"the history {store.where} is damaged: a point's {name} is {str(cell)[:40]!r}")
    return Point(Series(*row[:5]), row[5], row[6], row[7], int(row[8]), bool(row[9]), float(row[10]),
                 None if row[11] is None else float(row[11]), None if row[12] is None else float(row[12]), row[13])


def points(store: Store, series_keys: list[str] | None = None) -> list[Point]:
    """Every point, or those of some series, each checked as a point to be added is."""
    sql = ("SELECT s.kind, s.figure, s.config, s.mode, s.context, p.subject, p.build, p.commit_id, p.commit_time,"
           " p.changes, p.value, p.low, p.high, p.date FROM points p JOIN series s ON s.id = p.series")
    rows = []
    if series_keys is None:
        rows = _read(store, sql)
    else:
        for key in series_keys:
            rows += _read(store, sql + " WHERE p.series = ?", (key,))
    return checked_points([_point(store, r) for r in rows], f"the history {store.where} is damaged")


def counts(store: Store) -> tuple[int, int, int]:
    """Sources, series and points held."""
    sources, series, points = (int(_read(store, f"SELECT COUNT(*) FROM {table}")[0][0])
                               for table in ("sources", "series", "points"))
    return sources, series, points
