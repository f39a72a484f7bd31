"""What the page shows, kept from the monitor's checks.

A :class:`Board` follows the checks of a monitor (``Monitor(...,
on_check=...)``) and keeps what the page needs: the ranked alerts of the
latest check, each symbol's severity and factor scores over the recent
checks (for the sparklines and the detail panel), when each alerting symbol
opened, and the log of transitions. From that it writes the JSON messages
the page reads:

``snapshot``
    everything a page that has just connected needs: the latest alerts,
    every symbol's row (scores and market values, see :mod:`.market`) in
    the view's order, the sparklines, the transitions log, the status and
    the feed's health;
``check``
    one check: its alerts, the transitions it yielded, the recent
    severities of the symbols that were not alerting at the previous check
    (the page appends one point per check to the others' sparklines; their
    points are rounded to four decimals, the table's numbers are exact),
    how many symbols are at or above the threshold, and of the rows only
    those that changed, with the view's order when it changed;
``status``
    how far the input has been read and whether it has ended;
``health``
    how long ago (wall time) the last input line came, whether that is
    longer than the quiet time allowed, the newest event time and the
    server's clock (so the page can tell how far event time lags it).

A symbol's points keep the factor names they were scored under: after a
new spec, the detail panel shows a factor's older points only when the
factor is the same signal.

Times are event times (the ``ts`` of the feed) and go out as numbers with
the unit they are in (``ms``, ``s`` or ``raw``); the no-data ts (the
smallest 64-bit integer) goes out as ``null``. Messages are built once per
check and shared by every connected page; so is the snapshot, until the
next check or status.
"""
from __future__ import annotations

import json
from collections import deque
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, Protocol

if TYPE_CHECKING:
    from ..monitor import Transition
    from ..results import Alert
    from .market import MarketRow, MarketUpdate

__all__ = ["Board", "CheckLike", "HISTORY", "LOG_SIZE"]

HISTORY = 120  # checks kept per symbol for sparklines and the detail panel
LOG_SIZE = 500  # transitions kept for the log
SPARK_DIGITS = 4
NO_DATA_TS = -(2**63)  # the ts of a symbol without events

TsUnit = Literal["ms", "s", "raw"]


class CheckLike(Protocol):
    """What a board reads from a monitor's check (a ``quelta_radar.monitor.Check``)."""

    @property
    def ts(self) -> int: ...
    @property
    def alerts(self) -> Sequence[Alert]: ...
    @property
    def view(self) -> Sequence[Alert]: ...
    @property
    def transitions(self) -> Sequence[Transition]: ...


def _ts(value: int) -> int | None:
    return None if value == NO_DATA_TS else value


def _dumps(message: dict[str, Any]) -> str:
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


# One point of a symbol's history: (check ts, severity, factor scores, and
# the factor names they go with: the board's names at that check).
_Point = tuple[int | None, float, tuple[float, ...], tuple[str, ...]]
_NO_MARKET: dict[str, float | None] = {"price": None, "oi": None, "oi_lookback": None, "oi_hour": None,
                                       "funding": None, "liq_long": None, "liq_short": None,
                                       "book_ratio": None}


class Board:
    def __init__(self, *, ts_unit: TsUnit = "ms", history: int = HISTORY, log_size: int = LOG_SIZE,
                 source: str = "") -> None:
        if history < 2 or log_size < 1:
            raise ValueError("history must be at least 2 checks and the log at least 1 entry")
        self._unit = ts_unit
        self._history_size = history
        self._source = source
        self.checks = 0
        self._ts: int | None = None
        self._scanned = 0
        self._names: tuple[str, ...] = ()
        self._history: dict[str, deque[_Point]] = {}
        self._sparks: dict[str, deque[float]] = {}  # the same checks' severities, rounded
        self._last_seen: dict[str, int] = {}  # symbol -> number of the last check that listed it
        self._rows: list[dict[str, Any]] = []
        self._alerting: set[str] = set()
        self._open_since: dict[str, int] = {}  # symbol -> ts of its "opened" transition
        self._run_start: dict[str, int | None] = {}  # alerting symbol -> ts of its first alerting check
        self._log: deque[dict[str, Any]] = deque(maxlen=log_size)
        self._status: dict[str, Any] = {"lines": 0, "refused": 0, "ended": False}
        self._health: dict[str, Any] = {"quiet": 0.0, "stalled": False, "stalled_after": None,
                                        "event_ts": None, "wall": None}
        self._snapshot: str | None = None
        self._threshold: float | None = None
        self._limit: int | None = None
        self._lookback: int | None = None
        self._liq_window: int | None = None
        self._alerting_count = 0
        self._market: dict[str, MarketRow] = {}
        self._view_rows: dict[str, tuple[Alert, int | None, MarketRow | None]] = {}  # as last sent
        self._order: list[str] = []

    # -- following the monitor ------------------------------------------------

    def apply(self, check: CheckLike, market: MarketUpdate | None = None) -> str:
        """Takes one check (and what it brought of the market) and returns
        its ``check`` message."""
        self._snapshot = None
        self.checks += 1
        ts = _ts(check.ts)
        self._ts = ts
        self._scanned = len(check.view)
        if check.view:
            names = tuple(check.view[0].factors)
            if names != self._names:
                self._names = names
        for alert in check.view:
            self._remember(alert, ts)
        self._forget_unseen()
        transitions = [self._log_transition(t) for t in check.transitions]
        previous = self._alerting
        self._alerting = {alert.symbol for alert in check.alerts}
        for symbol in list(self._run_start):
            if symbol not in self._alerting:
                del self._run_start[symbol]
        for symbol in self._alerting:
            self._run_start.setdefault(symbol, ts)
        self._rows = [self._row(alert) for alert in check.alerts]
        fresh = {symbol: self._spark(symbol) for symbol in self._alerting - previous}
        if market is not None:
            self._threshold, self._limit = market.threshold, market.limit
            self._lookback, self._liq_window = market.lookback, market.liq_window
            for symbol in market.gone:
                self._market.pop(symbol, None)
            self._market.update(market.changed)
        threshold = self._threshold
        self._alerting_count = len(check.alerts) if threshold is None else \
            sum(1 for alert in check.view if alert.severity >= threshold)
        rows, order, gone = self._view_changes(check.view)
        message: dict[str, Any] = {
            "type": "check", "seq": self.checks, "ts": ts, "scanned": self._scanned, "factors": self._names,
            "alerts": self._rows, "spark_new": fresh, "transitions": transitions,
            "alerting": self._alerting_count, "threshold": threshold, "limit": self._limit,
            "lookback": self._lookback, "liq_window": self._liq_window, "rows": rows, "gone": gone}
        if order is not None:
            message["order"] = order
        return _dumps(message)

    def _view_changes(self, view: Sequence[Alert]) -> tuple[list[dict[str, Any]], list[str] | None, list[str]]:
        """The rows of the view that changed since the last check, the
        view's order when it changed, and the symbols no longer in it."""
        before = self._view_rows
        now: dict[str, tuple[Alert, int | None, MarketRow | None]] = {}
        changed = []
        market = self._market
        for alert in view:
            symbol = alert.symbol
            entry = (alert, self._since(symbol), market.get(symbol))
            now[symbol] = entry
            old = before.get(symbol)
            if old is None or old[1] != entry[1] or old[2] is not entry[2] or old[0] != alert:
                changed.append(self._full_row(*entry))
        gone = [symbol for symbol in before if symbol not in now]
        self._view_rows = now
        order = [alert.symbol for alert in view]
        if order == self._order:
            return changed, None, gone
        self._order = order
        return changed, order, gone

    def _since(self, symbol: str) -> int | None:
        return self._open_since.get(symbol, self._run_start.get(symbol))

    def _full_row(self, alert: Alert, since: int | None, market: MarketRow | None) -> dict[str, Any]:
        row: dict[str, Any] = {"symbol": alert.symbol, "severity": alert.severity,
                               "factors": list(alert.factors.values()), "ts": _ts(alert.ts), "since": since}
        row.update(_NO_MARKET if market is None else market.to_json())
        return row

    def status(self, *, lines: int, refused: int, ended: bool) -> str:
        """Records how far the input has been read; returns the ``status`` message."""
        self._snapshot = None
        self._status = {"lines": lines, "refused": refused, "ended": ended}
        return _dumps({"type": "status", **self._status})

    def health(self, *, quiet: float, stalled_after: float, event_ts: int | None, wall_ms: int) -> str:
        """Records the feed's health: ``quiet`` seconds (wall time) since the
        last input line, the quiet time that makes it stalled, the newest
        event time and the server's clock (ms since 1970); returns the
        ``health`` message."""
        self._snapshot = None
        self._health = {"quiet": round(quiet, 3), "stalled": quiet >= stalled_after,
                        "stalled_after": stalled_after, "event_ts": event_ts, "wall": wall_ms}
        return _dumps({"type": "health", **self._health})

    def _remember(self, alert: Alert, ts: int | None) -> None:
        points = self._history.get(alert.symbol)
        if points is None:
            points = self._history[alert.symbol] = deque(maxlen=self._history_size)
            self._sparks[alert.symbol] = deque(maxlen=self._history_size)
        points.append((ts, alert.severity, tuple(alert.factors.values()), self._names))
        self._sparks[alert.symbol].append(round(alert.severity, SPARK_DIGITS))
        self._last_seen[alert.symbol] = self.checks

    def _forget_unseen(self) -> None:
        """Drops the symbols no check has listed for a whole history (after
        a reset, for example), looking once every history's length."""
        if self.checks % self._history_size:
            return
        oldest = self.checks - self._history_size
        for symbol in [s for s, seen in self._last_seen.items() if seen <= oldest]:
            del self._last_seen[symbol], self._history[symbol], self._sparks[symbol]

    def _log_transition(self, transition: Transition) -> dict[str, Any]:
        ts = _ts(transition.ts)
        if transition.kind == "opened" and ts is not None:
            self._open_since[transition.symbol] = ts
        elif transition.kind == "cleared":
            self._open_since.pop(transition.symbol, None)
        entry = {"kind": transition.kind, "symbol": transition.symbol, "severity": transition.severity,
                 "previous": transition.previous_severity, "ts": ts,
                 "factors": dict(transition.factors)}
        self._log.append(entry)
        return entry

    def _row(self, alert: Alert) -> dict[str, Any]:
        return {"symbol": alert.symbol, "severity": alert.severity, "factors": list(alert.factors.values()),
                "ts": _ts(alert.ts), "since": self._since(alert.symbol)}

    def _spark(self, symbol: str) -> list[float]:
        """The severities of the recent checks, to four decimals (a picture
        a few pixels high needs no more, and 1,000 of them stay small)."""
        return list(self._sparks.get(symbol, ()))

    # -- what a page asks for -------------------------------------------------

    def snapshot(self) -> str:
        """The ``snapshot`` message: the page's whole state."""
        if self._snapshot is None:
            self._snapshot = self._dump_snapshot()
        return self._snapshot

    def _dump_snapshot(self) -> str:
        return _dumps({"type": "snapshot", "seq": self.checks, "unit": self._unit,
                       "history": self._history_size, "source": self._source, "ts": self._ts,
                       "scanned": self._scanned, "factors": self._names, "alerts": self._rows,
                       "spark": {symbol: self._spark(symbol) for symbol in self._view_rows or self._alerting},
                       "log": list(self._log), "status": self._status, "health": self._health,
                       "alerting": self._alerting_count, "threshold": self._threshold, "limit": self._limit,
                       "lookback": self._lookback, "liq_window": self._liq_window,
                       "rows": [self._full_row(*entry) for entry in self._view_rows.values()]})

    def symbol(self, symbol: str) -> str | None:
        """One symbol's factor scores over the recent checks and its logged
        transitions; None for a symbol no recent check has listed. Each
        point holds the scores of the current factor names, null for a
        factor its check did not score (a point from before a new spec)."""
        points = self._history.get(symbol)
        if points is None:
            return None
        names = self._names
        shown = []
        for ts, severity, scores, scored in points:
            if scored is not names and scored != names:
                by_name = dict(zip(scored, scores))
                shown.append((ts, severity, [by_name.get(name) for name in names]))
            else:
                shown.append((ts, severity, list(scores)))
        return _dumps({"symbol": symbol, "unit": self._unit, "factors": names, "points": shown,
                       "transitions": [entry for entry in self._log if entry["symbol"] == symbol]})
