"""What the monitor keeps of each symbol's events so that a radar can be
rebuilt exactly by replaying them.

A symbol's state in the radar is its rings (derivatives values, liquidation
quantities; each keeps the newest ``window`` values), its latest order book
and its newest event time. Replaying, in arrival order, the derivatives and
liquidation events still in the rings and the event that set the book
gives the same rings and book. The newest event time needs care when the
event that carried it is no longer held:

* a derivatives or liquidation event pushed out of its ring (so that ring
  is full): one event of that kind with that time is replayed first, and
  the held events push it out again;
* an order book since replaced: an order-book event with that time is
  replayed just before the held book, which replaces its volumes.

Events are held as the JSON texts they were fed as (a line as it was read,
or the event's text inside a command), so a replay reads exactly what the
radar read ("-0" stays a negative zero, every digit stays).
"""
from __future__ import annotations

import json
import re
from collections import deque
from json.decoder import scanstring  # type: ignore[attr-defined]
from typing import Any

from ..jsontext import array_elements, last_member, skip_ws

from ..results import NO_DATA_TS
from .bulk import HeldBatch

__all__ = ["RetainedSymbol", "event_kind_ts", "event_text"]

DERIVATIVES, ORDERBOOK, LIQUIDATION = "derivatives", "orderbook", "liquidation"


# The "kind" and "ts" members of a flat object text without escapes: there
# every quotation mark opens or closes a string, so a string followed by ":"
# is a key, and these find exactly the object's members of those names.
_KIND_MEMBERS = re.compile(r'"kind"[ \t\n\r]*:[ \t\n\r]*("[^"]*"|[^,}\s]+)')
_TS_MEMBERS = re.compile(r'"ts"[ \t\n\r]*:[ \t\n\r]*([^,}\s]+)')
_WHOLE = re.compile(r"-?[0-9]+\Z")


def _flat_kind_ts(event: str) -> tuple[str, int] | None:
    if "\\" in event or event.count("{") != 1 or "[" in event:
        return None
    kinds, stamps = _KIND_MEMBERS.findall(event), _TS_MEMBERS.findall(event)
    if not kinds or not stamps or kinds[-1][:1] != '"' or not _WHOLE.match(stamps[-1]):
        return None
    return kinds[-1][1:-1], int(stamps[-1])  # the last of a name, as the radar reads it


def event_kind_ts(event: Any) -> tuple[str, int]:
    """Kind and ts of an event the radar has accepted (object or array form),
    given as its JSON text (read without converting any other value) or as
    a parsed value."""
    if isinstance(event, str):
        flat = _flat_kind_ts(event)
        if flat is not None:
            return flat
        start = skip_ws(event, 0)
        if event[start] == "{":
            kind = last_member(event, "kind", start)
            ts = last_member(event, "ts", start)
            if kind is None or ts is None:
                raise ValueError(f"not an accepted event: {event[:80]}")
            kind_at, ts_at = (kind.value_start, kind.value_end), (ts.value_start, ts.value_end)
        else:
            kind_at, ts_at = array_elements(event, start)[0][:2]
        return scanstring(event, kind_at[0] + 1)[0], int(event[ts_at[0]:ts_at[1]])
    if isinstance(event, dict):
        return event["kind"], event["ts"]
    return event[0], event[1]


def event_text(event: Any) -> str:
    """An event held as text or as a parsed value, as a JSON text."""
    if isinstance(event, str):
        return event
    return json.dumps(event, separators=(",", ":"))


def _time_restorer(kind: str, ts: int) -> str:
    if kind == DERIVATIVES:
        return f'{{"kind":"derivatives","ts":{ts},"open_interest":0.0,"funding_rate":0.0,"mark_price":0.0}}'
    if kind == LIQUIDATION:
        return f'{{"kind":"liquidation","ts":{ts},"side":"buy","qty":0.0,"price":0.0}}'
    return f'{{"kind":"orderbook","ts":{ts},"bid_volume":0.0,"ask_volume":0.0,"best_bid":0.0,"best_ask":0.0}}'


class RetainedSymbol:
    """The held events of one symbol and its newest event time, updated
    exactly as the radar updates the symbol's state."""

    __slots__ = ("derivatives", "liquidations", "book", "book_ts", "ts", "ts_kind")

    def __init__(self, capacity: int) -> None:
        self.derivatives: deque[tuple[int, Any]] = deque(maxlen=capacity)
        self.liquidations: deque[tuple[int, Any]] = deque(maxlen=capacity)
        self.book: Any = None
        self.book_ts = 0
        self.ts = NO_DATA_TS
        self.ts_kind = ""

    def apply(self, kind: str, ts: int, event: Any) -> None:
        if kind == DERIVATIVES:
            self.derivatives.append((ts, event))
        elif kind == LIQUIDATION:
            self.liquidations.append((ts, event))
        else:
            self.book, self.book_ts = event, ts
        if ts > self.ts or not self.ts_kind:
            self.ts, self.ts_kind = ts, kind

    def apply_held(self, batch: HeldBatch) -> int:
        """Applies a batch of flat events by what it leaves held (see
        :mod:`.bulk`), ending exactly as :meth:`apply` of each of its events
        in turn would, and returns its newest ts."""
        if batch.newest > self.ts or not self.ts_kind:
            self.ts, self.ts_kind = batch.newest, batch.newest_kind
        self.derivatives.extend(batch.derivatives)
        self.liquidations.extend(batch.liquidations)
        if batch.book is not None:
            self.book_ts, self.book = batch.book
        return batch.newest

    def held(self) -> int:
        """How many events a replay of the symbol feeds (about)."""
        return len(self.derivatives) + len(self.liquidations) + 2

    def _held_newest(self) -> int | None:
        times = [ts for ts, _ in self.derivatives] + [ts for ts, _ in self.liquidations]
        if self.book is not None:
            times.append(self.book_ts)
        return max(times) if times else None

    def replay_texts(self, restore_time: bool = True) -> list[str]:
        """The events to replay, in an order that rebuilds the state: with
        ``restore_time`` the newest event time too (see the module's text)."""
        restorer = None
        if restore_time and self._held_newest() != self.ts:
            restorer = _time_restorer(self.ts_kind, self.ts)
        texts: list[str] = []
        if restorer is not None and self.ts_kind == DERIVATIVES:
            texts.append(restorer)
        texts.extend(event_text(event) for _, event in self.derivatives)
        if restorer is not None and self.ts_kind == LIQUIDATION:
            texts.append(restorer)
        texts.extend(event_text(event) for _, event in self.liquidations)
        if restorer is not None and self.ts_kind == ORDERBOOK:
            texts.append(restorer)
        if self.book is not None:
            texts.append(event_text(self.book))
        return texts
