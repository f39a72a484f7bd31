"""Price series: each symbol's price events in input order, and the price
of a symbol at any event time.

A **price event** is an accepted derivatives event with ``mark_price > 0``
(``kind="mark"``), or with ``kind="mid"`` an accepted order book with
``0 < best_bid <= best_ask``, whose price is ``(best_bid + best_ask) / 2``.
``price(t)`` is the price of the symbol's price event with the greatest
``ts <= t`` (ties: the last in input order).

Event lines come in two shapes. Lines that the batched reader proved flat
(one object, no nested value, no backslash: see ``line_feed``) are read in
bulk: their members are found by regular expressions over the joined text
of a symbol's lines, which can only match member keys (no string there can
hold a quotation mark), and the last member of a name wins, as in the
engine. Every other accepted event (a line fed on its own, the events of a
"feed" or "feed_batch" command line) is read exactly with ``json``.
"""
from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

__all__ = ["PriceKind", "PriceSeries", "Prices", "PriceCollector", "event_price"]

PriceKind = Literal["mark", "mid"]
IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]

_WS = rb"[ \t\r]*"
_NUMBER = rb"(-?[0-9][0-9.eE+\-]*)"
_KIND = re.compile(rb'"kind"' + _WS + b":" + _WS + rb'"([a-z]*)"')
_MEMBERS: dict[str, re.Pattern[bytes]] = {
    name: re.compile(b'"' + name.encode() + b'"' + _WS + b":" + _WS + _NUMBER)
    for name in ("mark_price", "best_bid", "best_ask")
}


def _price_of(kind: PriceKind, event_kind: Any, values: dict[str, float | None]) -> float | None:
    if kind == "mark":
        if event_kind != "derivatives":
            return None
        mark = values.get("mark_price")
        return mark if mark is not None and mark > 0 else None
    if event_kind != "orderbook":
        return None
    bid, ask = values.get("best_bid"), values.get("best_ask")
    if bid is None or ask is None or not 0 < bid <= ask:
        return None
    return (bid + ask) / 2


def _float(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def event_price(kind: PriceKind, event: Any) -> tuple[int, float] | None:
    """``(ts, price)`` of one accepted event given parsed (object or array
    form), or None when it is not a price event of ``kind``."""
    if isinstance(event, dict):
        event_kind, ts = event.get("kind"), event.get("ts")
        values = {name: _float(event.get(name)) for name in _MEMBERS}
    elif isinstance(event, list) and event:
        event_kind = event[0]
        ts = event[1] if len(event) > 1 else None
        if event_kind == "derivatives" and len(event) == 5:
            values = {"mark_price": _float(event[4])}
        elif event_kind == "orderbook" and len(event) == 6:
            values = {"best_bid": _float(event[4]), "best_ask": _float(event[5])}
        else:
            return None
    else:
        return None
    if isinstance(ts, bool) or not isinstance(ts, int):
        return None
    price = _price_of(kind, event_kind, values)
    return None if price is None else (ts, price)


def _last_per_line(pattern: re.Pattern[bytes], text: bytes, ends: IntArray,
                   lines: int) -> tuple[IntArray, list[bytes]]:
    """For each line holding ``pattern``: the line's index and the group of
    its last match."""
    starts: list[int] = []
    values: list[bytes] = []
    for match in pattern.finditer(text):
        starts.append(match.start())
        values.append(match.group(1))
    if not starts:
        return np.zeros(0, dtype=np.int64), []
    at = np.searchsorted(ends, np.asarray(starts, dtype=np.int64)).astype(np.int64)
    last = np.flatnonzero(np.append(at[1:] != at[:-1], True))
    return at[last], [values[i] for i in last.tolist()]


def _flat_prices(kind: PriceKind, raws: list[bytes]) -> tuple[IntArray, FloatArray]:
    """Indices (into ``raws``) and prices of the flat event lines that are
    price events."""
    text = b"\n".join(raws)
    ends = np.flatnonzero(np.frombuffer(text, dtype=np.uint8) == 10).astype(np.int64)
    count = len(raws)
    kind_at, kinds = _last_per_line(_KIND, text, ends, count)
    wanted = b"derivatives" if kind == "mark" else b"orderbook"
    of_kind = np.zeros(count, dtype=bool)
    of_kind[kind_at[np.asarray([k == wanted for k in kinds], dtype=bool)]] = True
    if kind == "mark":
        at, values = _last_per_line(_MEMBERS["mark_price"], text, ends, count)
        price = np.full(count, np.nan)
        price[at] = [float(v) for v in values]
        keep = of_kind & (price > 0)
        index = np.flatnonzero(keep).astype(np.int64)
        return index, price[index]
    bid = np.full(count, np.nan)
    ask = np.full(count, np.nan)
    for name, target in (("best_bid", bid), ("best_ask", ask)):
        at, values = _last_per_line(_MEMBERS[name], text, ends, count)
        target[at] = [float(v) for v in values]
    with np.errstate(invalid="ignore"):
        keep = of_kind & (bid > 0) & (bid <= ask)
    index = np.flatnonzero(keep).astype(np.int64)
    return index, (bid[index] + ask[index]) / 2


@dataclass(slots=True)
class PriceSeries:
    """One symbol's price events in input order: their input ``line``
    numbers, ``ts`` and ``price``."""

    line: IntArray
    ts: IntArray
    price: FloatArray
    monotone: bool = field(init=False)
    _sorted_ts: IntArray = field(init=False, repr=False)
    _sorted_price: FloatArray = field(init=False, repr=False)

    def __post_init__(self) -> None:
        self.monotone = bool(np.all(self.ts[1:] >= self.ts[:-1]))
        if self.monotone:
            self._sorted_ts, self._sorted_price = self.ts, self.price
        else:
            order = np.argsort(self.ts, kind="stable")
            self._sorted_ts, self._sorted_price = self.ts[order], self.price[order]

    def __len__(self) -> int:
        return len(self.ts)

    @property
    def last_ts(self) -> int:
        """The greatest ts of the series (a horizon is complete up to it)."""
        return int(self._sorted_ts[-1])

    def price_at(self, t: IntArray) -> FloatArray:
        """price(t) for each t: NaN where no price event has ts <= t."""
        at = np.searchsorted(self._sorted_ts, t, side="right") - 1
        out = self._sorted_price[np.maximum(at, 0)].copy()
        out[at < 0] = np.nan
        return out

    def entries(self, after_line: IntArray, at_ts: IntArray) -> IntArray:
        """For each query, the index of the first price event in input
        order whose line is after ``after_line`` and whose ts is at least
        ``at_ts`` (-1 when there is none)."""
        count = len(self.ts)
        first = np.searchsorted(self.line, after_line, side="right")
        if self.monotone:
            index = np.maximum(first, np.searchsorted(self.ts, at_ts, side="left"))
        else:  # events out of ts order: look each query up (rare in practice)
            index = np.empty(len(first), dtype=np.int64)
            for q, (start, ts) in enumerate(zip(first.tolist(), at_ts.tolist())):
                hits = np.flatnonzero(self.ts[start:] >= ts)
                index[q] = start + int(hits[0]) if len(hits) else count
        index = index.astype(np.int64)
        index[index >= count] = -1
        return index


class Prices:
    """The price series of every symbol of one recording (``kind`` says
    which price). Spec-independent: one recording's prices serve the
    evaluation of any number of specs (see ``record(..., prices=)``)."""

    def __init__(self, kind: PriceKind, series: dict[str, PriceSeries], symbols_without: list[str]) -> None:
        self.kind = kind
        self.series = series
        self.symbols_without = symbols_without  # symbols with accepted events but no price event
        self._cache: dict[tuple[Any, ...], Any] = {}

    def get(self, symbol: str) -> PriceSeries | None:
        return self.series.get(symbol)

    def cached(self, key: tuple[Any, ...], make: Any) -> Any:
        """A figure derived from the prices alone, computed once per key."""
        value = self._cache.get(key)
        if value is None:
            value = self._cache[key] = make()
        return value


class PriceCollector:
    """Gathers the accepted events of one pass (the batched reader's hook
    hands them over) and builds the :class:`Prices` at the end."""

    def __init__(self, kind: PriceKind) -> None:
        if kind not in ("mark", "mid"):
            raise ValueError(f'price must be "mark" or "mid", got {kind!r}')
        self.kind: PriceKind = kind
        self._flat: dict[str, tuple[list[int], list[bytes], list[int]]] = {}
        self._exact: dict[str, list[tuple[int, int, float]]] = {}
        self._seen: set[str] = set()

    def events(self, symbol: str, lines: list[tuple[int, bytes, int | None]]) -> None:
        """Event lines the monitor accepted: ``(line, bytes, ts)``; a ts of
        None marks a line fed on its own (read exactly)."""
        if lines and lines[0][2] is not None:
            flat = self._flat.get(symbol)
            if flat is None:
                flat = self._flat[symbol] = ([], [], [])
            numbers, raws, stamps = flat
            numbers.extend([item[0] for item in lines])
            raws.extend([item[1] for item in lines])
            stamps.extend([item[2] for item in lines])  # type: ignore[misc]
            return
        for number, raw, _ in lines:
            self._seen.add(symbol)
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            self._exact_event(symbol, number, event)

    def command(self, line: int, text: str) -> None:
        """A command line the monitor accepted: the events of "feed" and
        "feed_batch" count."""
        if '"feed' not in text:
            return
        try:
            command = json.loads(text)
        except ValueError:
            return
        if not isinstance(command, dict) or not isinstance(command.get("symbol"), str):
            return
        symbol = command["symbol"]
        if command.get("cmd") == "feed":
            events = [command.get("event")]
        elif command.get("cmd") == "feed_batch" and isinstance(command.get("events"), list):
            events = command["events"]
        else:
            return
        for event in events:
            self._seen.add(symbol)
            self._exact_event(symbol, line, event)

    def _exact_event(self, symbol: str, line: int, event: Any) -> None:
        found = event_price(self.kind, event)
        if found is not None:
            self._exact.setdefault(symbol, []).append((line, found[0], found[1]))

    def prices(self) -> Prices:
        series: dict[str, PriceSeries] = {}
        for symbol in sorted(self._seen | set(self._flat)):
            parts_line: list[IntArray] = []
            parts_ts: list[IntArray] = []
            parts_price: list[FloatArray] = []
            flat = self._flat.get(symbol)
            if flat is not None:
                numbers, raws, stamps = flat
                index, price = _flat_prices(self.kind, raws)
                parts_line.append(np.asarray(numbers, dtype=np.int64)[index])
                parts_ts.append(np.asarray(stamps, dtype=np.int64)[index])
                parts_price.append(price)
            exact = self._exact.get(symbol)
            if exact:
                parts_line.append(np.asarray([e[0] for e in exact], dtype=np.int64))
                parts_ts.append(np.asarray([e[1] for e in exact], dtype=np.int64))
                parts_price.append(np.asarray([e[2] for e in exact], dtype=np.float64))
            if not parts_line or sum(map(len, parts_line)) == 0:
                continue
            line = np.concatenate(parts_line)
            order = np.argsort(line, kind="stable")
            series[symbol] = PriceSeries(line[order], np.concatenate(parts_ts)[order],
                                         np.concatenate(parts_price)[order])
        without = sorted((self._seen | set(self._flat)) - set(series))
        return Prices(self.kind, series, without)
