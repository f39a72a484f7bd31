"""The outbox: an SQLite file (WAL, ``synchronous=FULL``, mode 0600) that
holds every notification from the moment its transition is found until
each of its receivers has answered 2xx.

Tables:

* ``notifications``: one row per transition (its ``dedup_key``, symbol,
  kind and JSON document), numbered in transition order (``seq``); a key
  is stored once, so a transition found again after a restart is not
  queued twice;
* ``deliveries``: what is still to send, per (key, receiver): attempts,
  when the next may go, the last error, since when it is tried;
* ``delivered``: what each receiver took (its 2xx);
* ``dead_letters``: what was given up on after the maximum age, and the
  later messages of the same symbols that had to wait behind it;
* ``episodes``: the event time each open symbol's episode opened;
* ``silences``: symbol patterns muted until a time.

Receivers are named, never described: no address or token is stored.
Each thread opens its own :class:`Outbox` on the same file.
"""
from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .routing import Silence

__all__ = ["DeadLetter", "Outbox", "OutboxError", "Pending"]

_SCHEMA = """
CREATE TABLE IF NOT EXISTS notifications (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE, symbol TEXT NOT NULL,
    kind TEXT NOT NULL, ts INTEGER NOT NULL, document TEXT NOT NULL, added REAL NOT NULL,
    silenced_by TEXT);
CREATE TABLE IF NOT EXISTS deliveries (
    key TEXT NOT NULL, receiver TEXT NOT NULL, seq INTEGER NOT NULL, symbol TEXT NOT NULL,
    since REAL NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_at REAL NOT NULL DEFAULT 0,
    last_error TEXT, PRIMARY KEY (key, receiver));
CREATE INDEX IF NOT EXISTS deliveries_order ON deliveries (receiver, seq);
CREATE TABLE IF NOT EXISTS delivered (
    key TEXT NOT NULL, receiver TEXT NOT NULL, at REAL NOT NULL, attempts INTEGER NOT NULL,
    PRIMARY KEY (key, receiver));
CREATE TABLE IF NOT EXISTS dead_letters (
    key TEXT NOT NULL, receiver TEXT NOT NULL, seq INTEGER NOT NULL, symbol TEXT NOT NULL,
    attempts INTEGER NOT NULL, last_error TEXT, died_at REAL NOT NULL, PRIMARY KEY (key, receiver));
CREATE INDEX IF NOT EXISTS dead_by_symbol ON dead_letters (receiver, symbol);
CREATE TABLE IF NOT EXISTS episodes (symbol TEXT PRIMARY KEY, opened_ts INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS silences (
    id INTEGER PRIMARY KEY AUTOINCREMENT, pattern TEXT NOT NULL, until INTEGER NOT NULL,
    comment TEXT NOT NULL DEFAULT '', added REAL NOT NULL);
"""
BEHIND_DEAD = "behind an earlier dead letter of its symbol"


class OutboxError(Exception):
    """The outbox file cannot be opened or written; the message says why."""


@dataclass(frozen=True, slots=True)
class Pending:
    """A delivery that is due: its notification (JSON text, read when it is
    sent) and how it has gone."""

    seq: int
    key: str
    symbol: str
    text: str
    attempts: int
    since: float
    added: float

    def document(self) -> dict[str, Any]:
        value: dict[str, Any] = json.loads(self.text)
        return value


@dataclass(frozen=True, slots=True)
class DeadLetter:
    seq: int
    key: str
    receiver: str
    symbol: str
    kind: str
    ts: int
    attempts: int
    last_error: str | None
    died_at: float


def _create_private(path: Path) -> None:
    """Creates the file with mode 0600 (before SQLite opens it, so it is never
    readable by others, nor are its -wal and -shm files, which take its mode)."""
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return
    os.close(descriptor)


class Outbox:
    """One connection to the outbox file."""

    def __init__(self, path: str | os.PathLike[str], *, create: bool = True) -> None:
        self.path = Path(path)
        try:
            if create:
                _create_private(self.path)
            elif not self.path.exists():
                raise OutboxError(f"no outbox at {self.path} (it is made by the first run with this config)")
            self._db = sqlite3.connect(self.path, timeout=60.0, isolation_level=None, check_same_thread=False)
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=FULL")
            self._db.execute("PRAGMA busy_timeout=60000")
            self._db.executescript(_SCHEMA)
        except OSError as err:
            raise OutboxError(f"cannot open outbox {self.path}: {err.strerror or err}") from None
        except sqlite3.Error as err:
            raise OutboxError(f"cannot open outbox {self.path}: {err}") from None

    def close(self) -> None:
        self._db.close()

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        """One durable transaction: committed when the block ends, rolled
        back when it raises; a database error becomes an OutboxError."""
        db = self._db
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        except sqlite3.Error as err:
            raise OutboxError(f"cannot write outbox {self.path}: {err}") from None

    def _write(self, statements: Iterable[tuple[str, Sequence[Any]]]) -> None:
        with self._transaction() as db:
            for sql, values in statements:
                db.execute(sql, values)

    # -- adding -----------------------------------------------------------------

    def opened_ts(self, symbol: str) -> int | None:
        row = self._db.execute("SELECT opened_ts FROM episodes WHERE symbol = ?", (symbol,)).fetchone()
        return None if row is None else int(row[0])

    def has(self, key: str) -> bool:
        return self._db.execute("SELECT 1 FROM notifications WHERE key = ?", (key,)).fetchone() is not None

    def add(self, document: dict[str, Any], receivers: Sequence[str], *, silenced_by: str | None = None,
            now: float | None = None) -> bool:
        """Commits one notification and its deliveries (durably: the call
        returns after the disk has it); False when its key is stored already.
        A delivery behind a dead letter of its symbol joins the dead letters."""
        return self.add_all([(document, receivers, silenced_by)], now=now)[0]

    def add_all(self, items: Sequence[tuple[dict[str, Any], Sequence[str], str | None]],
                now: float | None = None) -> list[bool]:
        """Commits notifications (document, receivers, silence pattern or
        None), in order, in one transaction: one durable write for all of
        them; per item, False when its key is stored already."""
        now = time.time() if now is None else now
        with self._transaction():
            return [self._insert(document, receivers, silenced_by, now)
                    for document, receivers, silenced_by in items]

    def _insert(self, document: dict[str, Any], receivers: Sequence[str], silenced_by: str | None,
                now: float) -> bool:
        key, symbol, kind = str(document["dedup_key"]), str(document["symbol"]), str(document["kind"])
        db = self._db
        if self.has(key):
            return False
        cursor = db.execute(
            "INSERT INTO notifications (key, symbol, kind, ts, document, added, silenced_by) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            (key, symbol, kind, int(document["ts"]),
             json.dumps(document, separators=(",", ":"), ensure_ascii=False), now, silenced_by))
        seq = cursor.lastrowid
        if kind == "opened":
            db.execute("INSERT OR REPLACE INTO episodes (symbol, opened_ts) VALUES (?, ?)",
                       (symbol, int(document["ts"])))
        elif kind == "cleared":
            db.execute("DELETE FROM episodes WHERE symbol = ?", (symbol,))
        for receiver in receivers:
            behind = db.execute("SELECT 1 FROM dead_letters WHERE receiver = ? AND symbol = ? LIMIT 1",
                                (receiver, symbol)).fetchone()
            if behind is None:
                db.execute("INSERT INTO deliveries (key, receiver, seq, symbol, since) "
                           "VALUES (?, ?, ?, ?, ?)", (key, receiver, seq, symbol, now))
            else:
                db.execute("INSERT INTO dead_letters (key, receiver, seq, symbol, attempts, last_error, "
                           "died_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
                           (key, receiver, seq, symbol, BEHIND_DEAD, now))
        return True

    # -- sending ------------------------------------------------------------------

    def due(self, receiver: str, now: float, limit: int) -> tuple[list[Pending], float | None]:
        """The deliveries of ``receiver`` that may go now, in transition
        order, none behind an earlier undelivered one of its symbol; and when
        the next waiting one falls due (None when nothing waits)."""
        rows = self._db.execute(
            "SELECT d.seq, d.key, d.symbol, n.document, d.attempts, d.since, d.next_at, n.added "
            "FROM deliveries d JOIN notifications n ON n.key = d.key "
            "WHERE d.receiver = ? ORDER BY d.seq LIMIT ?", (receiver, limit)).fetchall()
        blocked: set[str] = set()
        due: list[Pending] = []
        next_at: float | None = None
        for seq, key, symbol, text, attempts, since, at, added in rows:
            if symbol in blocked:
                continue
            if at > now:
                blocked.add(symbol)
                next_at = at if next_at is None else min(next_at, at)
                continue
            due.append(Pending(seq, key, symbol, text, attempts, since, added))
        return due, next_at

    def delivered(self, receiver: str, keys: Sequence[str], now: float | None = None) -> None:
        now = time.time() if now is None else now
        statements: list[tuple[str, Sequence[Any]]] = []
        for key in keys:
            statements.append(("INSERT OR IGNORE INTO delivered (key, receiver, at, attempts) SELECT key, receiver, "
                               "?, attempts + 1 FROM deliveries WHERE key = ? AND receiver = ?",
                               (now, key, receiver)))
            statements.append(("DELETE FROM deliveries WHERE key = ? AND receiver = ?", (key, receiver)))
        self._write(statements)

    def failed(self, receiver: str, keys: Sequence[str], error: str, next_at: float) -> None:
        self._write([("UPDATE deliveries SET attempts = attempts + 1, next_at = ?, last_error = ? "
                      "WHERE key = ? AND receiver = ?", (next_at, error, key, receiver)) for key in keys])

    def bury(self, receiver: str, keys: Sequence[str], symbols: Iterable[str], error: str,
             now: float | None = None) -> int:
        """Moves ``keys`` and every later delivery of their symbols for
        ``receiver`` to the dead letters; how many moved."""
        now = time.time() if now is None else now
        statements: list[tuple[str, Sequence[Any]]] = []
        for key in keys:
            statements.append(("UPDATE deliveries SET attempts = attempts + 1, last_error = ? "
                               "WHERE key = ? AND receiver = ?", (error, key, receiver)))
        symbols = sorted(set(symbols))
        for symbol in symbols:
            statements.append((
                "INSERT OR REPLACE INTO dead_letters (key, receiver, seq, symbol, attempts, last_error, died_at) "
                "SELECT key, receiver, seq, symbol, attempts, COALESCE(last_error, ?), ? FROM deliveries "
                "WHERE receiver = ? AND symbol = ?", (BEHIND_DEAD, now, receiver, symbol)))
            statements.append(("DELETE FROM deliveries WHERE receiver = ? AND symbol = ?", (receiver, symbol)))
        before = self.dead_count(receiver)
        self._write(statements)
        return self.dead_count(receiver) - before

    # -- pruning ------------------------------------------------------------------

    def prune(self, retention: int) -> int:
        """Drops the notifications ``retention`` (in ts units) older than the
        newest one that every receiver has taken (nothing waits, nothing is
        dead), with their delivered rows; how many. Their keys go with them:
        a transition found again after that would be queued again (under the
        same key)."""
        row = self._db.execute("SELECT MIN(ts), MAX(ts) FROM notifications").fetchone()
        if row[0] is None or row[0] >= row[1] - retention:
            return 0
        done = ("SELECT n.key FROM notifications n WHERE n.ts < ? "
                "AND NOT EXISTS (SELECT 1 FROM deliveries d WHERE d.key = n.key) "
                "AND NOT EXISTS (SELECT 1 FROM dead_letters x WHERE x.key = n.key)")
        before = row[1] - retention
        count = int(self._db.execute(f"SELECT COUNT(*) FROM ({done})", (before,)).fetchone()[0])
        if count:
            self._write([(f"DELETE FROM delivered WHERE key IN ({done})", (before,)),
                         (f"DELETE FROM notifications WHERE key IN ({done})", (before,))])
        return count

    # -- looking and retrying -------------------------------------------------------

    def pending_count(self, receiver: str | None = None) -> int:
        if receiver is None:
            row = self._db.execute("SELECT COUNT(*) FROM deliveries").fetchone()
        else:
            row = self._db.execute("SELECT COUNT(*) FROM deliveries WHERE receiver = ?", (receiver,)).fetchone()
        return int(row[0])

    def dead_count(self, receiver: str | None = None) -> int:
        if receiver is None:
            row = self._db.execute("SELECT COUNT(*) FROM dead_letters").fetchone()
        else:
            row = self._db.execute("SELECT COUNT(*) FROM dead_letters WHERE receiver = ?", (receiver,)).fetchone()
        return int(row[0])

    def delivered_count(self) -> int:
        return int(self._db.execute("SELECT COUNT(*) FROM delivered").fetchone()[0])

    def notification_count(self) -> int:
        return int(self._db.execute("SELECT COUNT(*) FROM notifications").fetchone()[0])

    def dead_letters(self) -> list[DeadLetter]:
        rows = self._db.execute(
            "SELECT d.seq, d.key, d.receiver, d.symbol, n.kind, n.ts, d.attempts, d.last_error, d.died_at "
            "FROM dead_letters d JOIN notifications n ON n.key = d.key ORDER BY d.receiver, d.seq").fetchall()
        return [DeadLetter(*row) for row in rows]

    def pending(self) -> list[tuple[str, str, str, int, str | None]]:
        """(receiver, symbol, kind, attempts, last error) of what waits, in order."""
        rows = self._db.execute(
            "SELECT d.receiver, d.symbol, n.kind, d.attempts, d.last_error FROM deliveries d "
            "JOIN notifications n ON n.key = d.key ORDER BY d.receiver, d.seq").fetchall()
        return [(str(a), str(b), str(c), int(e), f) for a, b, c, e, f in rows]

    def revive(self, receivers: Sequence[str], now: float | None = None) -> int:
        """Puts the dead letters of ``receivers`` back to be sent, in order,
        tried afresh (their maximum age counts from now); how many."""
        now = time.time() if now is None else now
        count = 0
        statements: list[tuple[str, Sequence[Any]]] = []
        for receiver in receivers:
            count += self.dead_count(receiver)
            statements.append(("INSERT OR IGNORE INTO deliveries (key, receiver, seq, symbol, since, attempts, next_at) "
                               "SELECT key, receiver, seq, symbol, ?, 0, 0 FROM dead_letters WHERE receiver = ?",
                               (now, receiver)))
            statements.append(("DELETE FROM dead_letters WHERE receiver = ?", (receiver,)))
        self._write(statements)
        return count

    # -- silences -------------------------------------------------------------------

    def add_silence(self, silence: Silence, now: float | None = None) -> int:
        now = time.time() if now is None else now
        db = self._db
        try:
            cursor = db.execute("INSERT INTO silences (pattern, until, comment, added) VALUES (?, ?, ?, ?)",
                                (silence.pattern, silence.until, silence.comment, now))
        except sqlite3.Error as err:
            raise OutboxError(f"cannot write outbox {self.path}: {err}") from None
        return int(cursor.lastrowid or 0)

    def silences(self) -> list[Silence]:
        rows = self._db.execute("SELECT pattern, until, comment FROM silences ORDER BY id").fetchall()
        return [Silence(str(p), int(u), str(c)) for p, u, c in rows]

    def remove_silences(self, pattern: str) -> int:
        try:
            return self._db.execute("DELETE FROM silences WHERE pattern = ?", (pattern,)).rowcount
        except sqlite3.Error as err:
            raise OutboxError(f"cannot write outbox {self.path}: {err}") from None

    def delivered_keys(self, receiver: str) -> list[str]:
        rows = self._db.execute("SELECT d.key FROM delivered d JOIN notifications n ON n.key = d.key "
                                "WHERE d.receiver = ? ORDER BY n.seq", (receiver,)).fetchall()
        return [str(row[0]) for row in rows]
