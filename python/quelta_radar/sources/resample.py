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

Bad clocks are contained:

* **Bounded gap filling.** At most ``max_gap_intervals`` quiet intervals in
  a row (default 1,440: a day of one-minute intervals) are filled at one
  closing; a longer gap (the watermark jumped ahead) is not filled: the
  symbol's stream restarts at its next data, its last snapshot forgotten,
  and the restart is counted (``restarted``). A quiet symbol in a live run,
  whose intervals close one by one, is filled as long as it stays quiet.
* **Far-ahead updates set aside.** An update stamped more than
  ``ahead_tolerance_ms`` (default: one hour, or two intervals plus the
  lateness when longer) past the newest time seen is set aside and counted
  (``set_aside``): it neither moves the watermark nor is stored, so one
  symbol's bad clock never makes the others' updates late. When more than
  half of the symbols agree on the new time (each has an update within the
  tolerance of it) the clock has really moved, and the update is taken.
  With a single symbol there is no other clock to hold it to, and its
  updates are taken as they come (the gap bound still applies). When the
  newest time came from such a clock before anything was emitted past the
  others' time (the very first update stamped far ahead), more than half
  of the symbols sending updates more than the tolerance behind it take
  the watermark back to their time, and what lies far ahead is set aside.
* An event with a value that is not finite, a negative amount, a
  liquidation sum that would overflow or an interval end outside the 64-bit
  range raises :class:`~quelta_radar.sources.screen.BadValue` before
  anything is stored.
"""
from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field, replace

import math

from .events import Derivatives, Event, Liquidation, Orderbook, Side
from .screen import BadValue, check_event

__all__ = ["DEFAULT_AHEAD_TOLERANCE_MS", "DEFAULT_MAX_GAP_INTERVALS", "Resampler"]

DEFAULT_MAX_GAP_INTERVALS = 1440
DEFAULT_AHEAD_TOLERANCE_MS = 3_600_000
_INT64_MAX = 2 ** 63 - 1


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
    next_start: int | None  # the first interval not emitted yet; None: restarted, waiting for data
    latest: int  # the latest event time taken
    buckets: dict[int, _Bucket] = field(default_factory=dict)
    derivatives: Derivatives | None = None  # the last emitted snapshot
    price: float = 0.0  # the last liquidation price, else mark price, for quiet intervals


class Resampler:
    def __init__(self, emit: Callable[[str, Event], None], interval_ms: int,
                 lateness_ms: int | None = None, *, max_gap_intervals: int = DEFAULT_MAX_GAP_INTERVALS,
                 ahead_tolerance_ms: int | None = None) -> None:
        if isinstance(interval_ms, bool) or not isinstance(interval_ms, int) or interval_ms < 1:
            raise ValueError(f"interval_ms must be a whole number of at least 1, got {interval_ms!r}")
        if lateness_ms is None:
            lateness_ms = interval_ms
        if isinstance(lateness_ms, bool) or not isinstance(lateness_ms, int) or lateness_ms < 0:
            raise ValueError(f"lateness_ms must be a whole number of at least 0, got {lateness_ms!r}")
        if isinstance(max_gap_intervals, bool) or not isinstance(max_gap_intervals, int) or max_gap_intervals < 0:
            raise ValueError(f"max_gap_intervals must be a whole number of at least 0, got {max_gap_intervals!r}")
        if ahead_tolerance_ms is None:
            ahead_tolerance_ms = max(DEFAULT_AHEAD_TOLERANCE_MS, 2 * interval_ms + lateness_ms)
        if (isinstance(ahead_tolerance_ms, bool) or not isinstance(ahead_tolerance_ms, int)
                or ahead_tolerance_ms < interval_ms + lateness_ms):
            raise ValueError("ahead_tolerance_ms must be a whole number of at least interval_ms + lateness_ms, "
                             f"got {ahead_tolerance_ms!r}")
        self._emit = emit
        self.interval_ms = interval_ms
        self.lateness_ms = lateness_ms
        self.max_gap_intervals = max_gap_intervals
        self.ahead_tolerance_ms = ahead_tolerance_ms
        self._symbols: dict[str, _Symbol] = {}
        self._claims: dict[str, int] = {}  # the latest far-ahead time each symbol's updates claimed
        self._behind: dict[str, int] = {}  # the latest far-behind time of symbols whose updates came late
        self._emitted_end: int | None = None  # the end of the latest interval emitted
        self._newest: int | None = None
        self._closed_end: int | None = None  # every interval ending at or before it is closed
        self.dropped_late = 0
        self.set_aside = 0
        self.restarted = 0

    def _start(self, ts: int) -> int:
        return ts - ts % self.interval_ms  # floor, also for negative times

    def add(self, name: str, event: Event) -> None:
        check_event(event)
        start = self._start(event.ts)
        if start + self.interval_ms > _INT64_MAX:
            raise BadValue("ts", event.ts)  # its interval's end has no 64-bit time
        if self._closed_end is not None and start + self.interval_ms <= self._closed_end:
            if not self._rewound_for(name, event.ts):
                self.dropped_late += 1
                return
        if self._newest is not None and event.ts > self._newest + self.ahead_tolerance_ms:
            self._claims[name] = event.ts
            if not self._agreed(event.ts):
                self.set_aside += 1
                return
            self._claims.clear()
        state = self._symbols.get(name)
        bucket = state.buckets.get(start) if state is not None else None
        if isinstance(event, Liquidation):
            held = 0.0 if bucket is None else (bucket.sell_qty if event.side == "sell" else bucket.buy_qty)
            if not math.isfinite(held + event.qty):
                raise BadValue("qty", event.qty)  # the interval's sum would overflow
        if state is None:
            state = self._symbols[name] = _Symbol(next_start=start, latest=event.ts)
        if bucket is None:
            bucket = state.buckets[start] = _Bucket()
            if state.next_start is None or start < state.next_start:
                state.next_start = start
        state.latest = max(state.latest, event.ts)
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

    def _rewound_for(self, name: str, ts: int) -> bool:
        """Whether the watermark went back to take an update far behind it:
        when the newest time seen came from a clock far ahead of most
        symbols before anything was emitted past the time they agree on
        (the very first update stamped far ahead, say), more than half of
        the symbols sending updates more than the tolerance behind it
        rewind it to their time, and what lies far ahead is set aside."""
        newest = self._newest
        if newest is None or ts >= newest - self.ahead_tolerance_ms:
            return False
        self._behind[name] = max(ts, self._behind.get(name, ts))
        floor = newest - self.ahead_tolerance_ms
        names = set(self._symbols) | set(self._behind)
        behind = []
        for other in names:
            state = self._symbols.get(other)
            clock = max(self._behind.get(other, ts), state.latest) if state is not None else self._behind[other]
            if clock < floor:
                behind.append(clock)
        if 2 * len(behind) <= len(names):
            return False
        present = max(behind)
        closed_end = self._start(present - self.lateness_ms)
        if self._emitted_end is not None and self._emitted_end > closed_end:
            return False  # intervals past that time are out already: they cannot be taken back
        far = present + self.ahead_tolerance_ms
        for symbol, state in self._symbols.items():
            for start in [start for start in state.buckets if start > far]:
                del state.buckets[start]
                self.set_aside += 1
            if state.latest > far:
                self._claims[symbol] = state.latest
                state.latest = present
            if state.next_start is not None and state.next_start > far:
                state.next_start = min(state.buckets) if state.buckets else None
        self._newest, self._closed_end = present, closed_end
        self._behind.clear()
        return True

    def _agreed(self, ts: int) -> bool:
        """Whether more than half of the symbols have a clock (their latest
        update, taken or claimed) within the tolerance of ``ts``."""
        floor = ts - self.ahead_tolerance_ms
        names = set(self._symbols) | set(self._claims)
        agreeing = sum(1 for name in names
                       if max(self._claims.get(name, floor - 1),
                              self._symbols[name].latest if name in self._symbols else floor - 1) >= floor)
        return 2 * agreeing > len(names)

    def flush(self) -> None:
        """Close every interval that holds data (end of a replay)."""
        if self._newest is not None:
            self._close(self._start(self._newest) + self.interval_ms)

    def _close(self, closed_end: int) -> None:
        if self._closed_end is not None and closed_end <= self._closed_end:
            return
        self._closed_end = closed_end
        interval = self.interval_ms
        limit = self.max_gap_intervals * interval
        for state in self._symbols.values():
            self._bound_gap(state, closed_end, limit)
        while True:
            starts = [s.next_start for s in self._symbols.values()
                      if s.next_start is not None and s.next_start + interval <= closed_end]
            if not starts:
                return
            start = min(starts)
            for name, state in self._symbols.items():
                if state.next_start == start:
                    self._emit_interval(name, state, start)
                    self._bound_gap(state, closed_end, limit)

    def _bound_gap(self, state: _Symbol, closed_end: int, limit: int) -> None:
        """Restart the symbol's stream when the quiet intervals from its next
        one up to its next data (or up to ``closed_end``) are more than the
        gap limit."""
        start = state.next_start
        if start is None or start in state.buckets:
            return
        later = [s for s in state.buckets if s > start]
        resume = min(later) if later else None
        gap_end = closed_end if resume is None or resume > closed_end else resume
        if gap_end - start <= limit:
            return
        self.restarted += 1
        state.next_start = resume
        state.derivatives = None
        state.price = 0.0

    def _emit_interval(self, name: str, state: _Symbol, start: int) -> None:
        end = start + self.interval_ms
        if self._emitted_end is None or end > self._emitted_end:
            self._emitted_end = end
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
