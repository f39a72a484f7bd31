"""Time-based windows: each symbol's stream becomes exactly one group of
events per interval, so a lookback of N means N intervals whatever the feed's
rate.

Per closed interval and symbol, in this order:

* one derivatives event: the interval's last snapshot (the one with the
  latest time; on a tie the later arrival), or in a quiet interval the
  previous snapshot repeated, once the symbol has one;
* one liquidation event with the interval's summed quantity (side: the side
  with the larger sum, "sell" on a tie; price: the last liquidation's),
  and a zero quantity in a quiet interval once the symbol has any data, so
  old liquidations leave the radar's window on time;
* the interval's last order book, if one arrived.

Every emitted event's ts is the interval's end (start + interval, in ms).

Intervals close by a watermark, never by the wall clock: the newest event
time seen minus ``lateness_ms`` (default: one interval). An event for an
interval that has already closed is dropped and counted, never reordered.
``flush()`` closes everything at the end of a replay. Emission depends on
event times and arrival order alone, so replaying a recording gives exactly
the events of the live run.
"""
from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field, replace

from .events import Derivatives, Event, Liquidation, Orderbook, Side

__all__ = ["Resampler"]


@dataclass(slots=True)
class _Bucket:
    derivatives: Derivatives | None = None
    book: Orderbook | None = None
    sell_qty: float = 0.0
    buy_qty: float = 0.0
    liquidations: int = 0
    liquidation_price: float = 0.0


@dataclass(slots=True)
class _Symbol:
    next_start: int  # the first interval not emitted yet
    buckets: dict[int, _Bucket] = field(default_factory=dict)
    derivatives: Derivatives | None = None  # the last emitted snapshot
    price: float = 0.0  # the last liquidation price, else mark price, for quiet intervals


class Resampler:
    def __init__(self, emit: Callable[[str, Event], None], interval_ms: int,
                 lateness_ms: int | None = None) -> None:
        if isinstance(interval_ms, bool) or not isinstance(interval_ms, int) or interval_ms < 1:
            raise ValueError(f"interval_ms must be a whole number of at least 1, got {interval_ms!r}")
        if lateness_ms is None:
            lateness_ms = interval_ms
        if isinstance(lateness_ms, bool) or not isinstance(lateness_ms, int) or lateness_ms < 0:
            raise ValueError(f"lateness_ms must be a whole number of at least 0, got {lateness_ms!r}")
        self._emit = emit
        self.interval_ms = interval_ms
        self.lateness_ms = lateness_ms
        self._symbols: dict[str, _Symbol] = {}
        self._newest: int | None = None
        self._closed_end: int | None = None  # every interval ending at or before it is closed
        self.dropped_late = 0

    def _start(self, ts: int) -> int:
        return ts - ts % self.interval_ms  # floor, also for negative times

    def add(self, name: str, event: Event) -> None:
        start = self._start(event.ts)
        if self._closed_end is not None and start + self.interval_ms <= self._closed_end:
            self.dropped_late += 1
            return
        state = self._symbols.get(name)
        if state is None:
            state = self._symbols[name] = _Symbol(next_start=start)
        bucket = state.buckets.get(start)
        if bucket is None:
            bucket = state.buckets[start] = _Bucket()
            if start < state.next_start:
                state.next_start = start
        if isinstance(event, Derivatives):
            if bucket.derivatives is None or event.ts >= bucket.derivatives.ts:
                bucket.derivatives = event
        elif isinstance(event, Orderbook):
            if bucket.book is None or event.ts >= bucket.book.ts:
                bucket.book = event
        else:
            if event.side == "sell":
                bucket.sell_qty += event.qty
            else:
                bucket.buy_qty += event.qty
            bucket.liquidations += 1
            bucket.liquidation_price = event.price
        if self._newest is None or event.ts > self._newest:
            self._newest = event.ts
            self._close(self._start(self._newest - self.lateness_ms))

    def flush(self) -> None:
        """Close every interval that holds data (end of a replay)."""
        if self._newest is not None:
            self._close(self._start(self._newest) + self.interval_ms)

    def _close(self, closed_end: int) -> None:
        if self._closed_end is not None and closed_end <= self._closed_end:
            return
        self._closed_end = closed_end
        starts = [s.next_start for s in self._symbols.values() if s.next_start + self.interval_ms <= closed_end]
        if not starts:
            return
        start = min(starts)
        while start + self.interval_ms <= closed_end:
            for name, state in self._symbols.items():
                if state.next_start == start:
                    self._emit_interval(name, state, start)
            start += self.interval_ms

    def _emit_interval(self, name: str, state: _Symbol, start: int) -> None:
        end = start + self.interval_ms
        bucket = state.buckets.pop(start, None)
        state.next_start = end
        if bucket is not None and bucket.derivatives is not None:
            state.derivatives = bucket.derivatives
            state.price = state.price or bucket.derivatives.mark_price
        if state.derivatives is not None:
            self._emit(name, replace(state.derivatives, ts=end))
        if bucket is not None and bucket.liquidations:
            state.price = bucket.liquidation_price
            side: Side = "buy" if bucket.buy_qty > bucket.sell_qty else "sell"
            self._emit(name, Liquidation(end, side, bucket.sell_qty + bucket.buy_qty, bucket.liquidation_price))
        else:
            self._emit(name, Liquidation(end, "sell", 0.0, state.price))
        if bucket is not None and bucket.book is not None:
            self._emit(name, replace(bucket.book, ts=end))
