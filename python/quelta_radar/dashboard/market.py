"""The market beside the scores: each symbol's raw values for the page.

At every check (in the feed thread, where the monitor is consistent) a
:class:`MarketTracker` reads the events the monitor holds for each symbol
(``Monitor.retained``) and keeps, per symbol, what a screener shows:

* the mark price, open interest and funding rate of its newest derivatives
  event (the funding rate as fed: per hour from the package's sources);
* the relative change of open interest over the spec's lookback, counted in
  derivatives events as the radar counts it (the first ``oi_delta`` signal's
  lookback, else the first ``oi_price_divergence`` one's);
* the relative change of open interest over the hour (event time) before its
  newest derivatives event, from a short history the tracker keeps itself
  (the monitor holds only the spec's windows): samples taken at checks, at
  most one per sixtieth of the hour, so the reference is at most a minute
  older than an hour; None until the history reaches back an hour, and
  without times in ms or s;
* the liquidations of the recent window (the first ``liq_cluster`` signal's
  window, else every one held) in quote currency, qty x price (or qty as it
  stands for a feed whose quantities are in quote currency already), split
  by the side of the liquidated positions: a sell order closes a long;
* the order book's bid volume over its ask volume.

Only the symbols whose held events changed since the previous check are
read again (an unchanged symbol costs a look at three references), and a
check's update carries only the rows that changed.
"""
from __future__ import annotations

import json
import math
from collections import deque
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

from ..monitor.spec import signal_counts, spec_limit, spec_threshold

if TYPE_CHECKING:
    from ..monitor import Monitor
    from ..monitor.retained import RetainedSymbol

__all__ = ["MarketRow", "MarketTracker", "MarketUpdate", "TICKS_PER_HOUR"]

TICKS_PER_HOUR = {"ms": 3_600_000, "s": 3600}
HOUR_SAMPLES = 60

LiquidationQty = Literal["base", "quote"]


@dataclass(frozen=True, slots=True)
class MarketRow:
    """One symbol's raw market values (None where there is nothing to show)."""

    price: float | None = None
    open_interest: float | None = None
    oi_lookback: float | None = None
    oi_hour: float | None = None
    funding: float | None = None
    liq_long: float | None = None
    liq_short: float | None = None
    book_ratio: float | None = None

    def to_json(self) -> dict[str, float | None]:
        return {"price": self.price, "oi": self.open_interest, "oi_lookback": self.oi_lookback,
                "oi_hour": self.oi_hour, "funding": self.funding, "liq_long": self.liq_long,
                "liq_short": self.liq_short, "book_ratio": self.book_ratio}


@dataclass(frozen=True, slots=True)
class MarketUpdate:
    """What one check brings: the rows that changed, the symbols no longer
    held, and what the spec says of the columns."""

    changed: dict[str, MarketRow]
    gone: list[str]
    threshold: float
    limit: int | None
    lookback: int | None
    liq_window: int | None


def _finite(value: Any) -> float | None:
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return number if math.isfinite(number) else None


_FIELDS = {"derivatives": ("open_interest", "funding_rate", "mark_price"),
           "liquidation": ("side", "qty", "price"),
           "orderbook": ("bid_volume", "ask_volume")}


def _values(event: Any, kind: str) -> tuple[Any, ...]:
    """The fields of an event the radar accepted (its text, or a parsed
    object or array), in the order of ``_FIELDS``."""
    value = json.loads(event) if isinstance(event, str) else event
    names = _FIELDS[kind]
    if isinstance(value, dict):
        return tuple(value.get(name) for name in names)
    return tuple(value[2:2 + len(names)])


def _change(now: float | None, then: float | None) -> float | None:
    if now is None or then is None or then == 0:
        return None
    return (now - then) / then


class _Symbol:
    __slots__ = ("derivatives", "liquidation", "book", "row", "hour", "parsed_liquidations")

    def __init__(self) -> None:
        self.derivatives: object = None  # the newest held entries, as last read
        self.liquidation: object = None
        self.book: object = None
        self.row = MarketRow()
        self.hour: deque[tuple[int, float]] = deque()  # (ts, open interest) samples
        self.parsed_liquidations: dict[int, tuple[object, float, float]] = {}


class MarketTracker:
    def __init__(self, *, ts_unit: str = "ms", liquidation_qty: LiquidationQty = "base") -> None:
        if liquidation_qty not in ("base", "quote"):
            raise ValueError('liquidation_qty must be "base" or "quote"')
        self._hour = TICKS_PER_HOUR.get(ts_unit)
        self._quote = liquidation_qty == "quote"
        self._symbols: dict[str, _Symbol] = {}
        self._spec: str | None = None
        self._threshold = 0.0
        self._limit: int | None = None
        self._lookback: int | None = None
        self._liq_window: int | None = None

    def _read_spec(self, spec: str) -> None:
        if spec is self._spec or spec == self._spec:
            return
        self._spec = spec
        self._threshold = spec_threshold(spec)
        self._limit = spec_limit(spec)
        counts = signal_counts(spec)
        first = {kind: count for kind, count in reversed(counts)}
        self._lookback = first.get("oi_delta", first.get("oi_price_divergence"))
        self._liq_window = first.get("liq_cluster")
        for state in self._symbols.values():  # the columns mean something else now
            state.derivatives = state.liquidation = state.book = None

    def observe(self, monitor: Monitor, symbols: Iterable[str]) -> MarketUpdate:
        """Reads the held events of ``symbols`` (a check's view) that changed."""
        self._read_spec(monitor.spec_json)
        changed: dict[str, MarketRow] = {}
        seen = set()
        for symbol in symbols:
            seen.add(symbol)
            held = monitor.retained(symbol)
            if held is None:
                continue
            state = self._symbols.get(symbol)
            if state is None:
                state = self._symbols[symbol] = _Symbol()
            row = self._update(state, held)
            if row is not None:
                changed[symbol] = row
        gone = [symbol for symbol in self._symbols if symbol not in seen]
        for symbol in gone:
            del self._symbols[symbol]
        return MarketUpdate(changed, gone, self._threshold, self._limit, self._lookback, self._liq_window)

    def _update(self, state: _Symbol, held: RetainedSymbol) -> MarketRow | None:
        derivatives = held.derivatives[-1] if held.derivatives else None
        liquidation = held.liquidations[-1] if held.liquidations else None
        book = held.book
        if derivatives is state.derivatives and liquidation is state.liquidation and book is state.book:
            return None
        row = state.row
        price, open_interest, funding = row.price, row.open_interest, row.funding
        oi_lookback, oi_hour = row.oi_lookback, row.oi_hour
        liq_long, liq_short, book_ratio = row.liq_long, row.liq_short, row.book_ratio
        if derivatives is not state.derivatives:
            state.derivatives = derivatives
            if derivatives is None:
                price = open_interest = funding = oi_lookback = oi_hour = None
            else:
                ts, event = derivatives
                oi_value, funding_value, price_value = _values(event, "derivatives")
                open_interest, funding, price = _finite(oi_value), _finite(funding_value), _finite(price_value)
                oi_lookback = self._lookback_change(held, open_interest)
                oi_hour = self._hour_change(state, ts, open_interest)
        if liquidation is not state.liquidation:
            state.liquidation = liquidation
            liq_long, liq_short = self._liquidations(state, held)
        if book is not state.book:
            state.book = book
            book_ratio = None
            if book is not None:
                bid, ask = (_finite(v) for v in _values(book, "orderbook"))
                if bid is not None and ask:
                    book_ratio = _finite(bid / ask)
        new = MarketRow(price, open_interest, oi_lookback, oi_hour, funding, liq_long, liq_short, book_ratio)
        if new == row:
            return None
        state.row = new
        return new

    def _lookback_change(self, held: RetainedSymbol, now: float | None) -> float | None:
        lookback = self._lookback
        count = len(held.derivatives)
        if lookback is None or count <= lookback:
            return None
        then = _finite(_values(held.derivatives[count - 1 - lookback][1], "derivatives")[0])
        return _change(now, then)

    def _hour_change(self, state: _Symbol, ts: int, now: float | None) -> float | None:
        hour = self._hour
        if hour is None or now is None:
            return None
        samples = state.hour
        step = hour // HOUR_SAMPLES
        if samples and samples[-1][0] // step == ts // step:
            samples[-1] = (ts, now)
        elif not samples or ts > samples[-1][0]:
            samples.append((ts, now))
        reference = ts - hour
        while len(samples) > 1 and samples[1][0] <= reference:
            samples.popleft()
        if samples[0][0] > reference:
            return None
        return _change(now, samples[0][1])

    def _liquidations(self, state: _Symbol, held: RetainedSymbol) -> tuple[float | None, float | None]:
        ring = held.liquidations
        if not ring:
            state.parsed_liquidations = {}
            return None, None
        window = len(ring) if self._liq_window is None else min(self._liq_window, len(ring))
        parsed = state.parsed_liquidations
        kept: dict[int, tuple[object, float, float]] = {}
        long_total = short_total = 0.0
        for index in range(len(ring) - window, len(ring)):
            entry = ring[index]
            known = parsed.get(id(entry))
            if known is None or known[0] is not entry:
                side, qty, price = _values(entry[1], "liquidation")
                quantity, at = _finite(qty) or 0.0, _finite(price) or 0.0
                amount = quantity if self._quote else quantity * at
                known = (entry, amount, 0.0) if side == "sell" else (entry, 0.0, amount)
            kept[id(entry)] = known
            long_total += known[1]
            short_total += known[2]
        state.parsed_liquidations = kept
        return _finite(long_total), _finite(short_total)
