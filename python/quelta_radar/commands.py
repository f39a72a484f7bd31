"""Builders of command texts from Python values.

>>> from quelta_radar import Radar, commands
>>> radar.command(commands.feed("BTC-PERP", commands.derivatives(1, 15234.5, 0.0001, 67012.5)))
'{"ok":true}'
>>> radar.command(commands.feed("BTC-PERP", {"kind": "orderbook", "ts": 2, "bid_volume": 900,
...                                          "ask_volume": 100, "best_bid": 67000, "best_ask": 67001}))
'{"ok":true}'

Every float is written as Python's ``repr`` of it (the shortest text that
reads back to the same float, ``-0.0`` included), every int in decimal, so
the radar reads exactly the values given. NaN and infinities have no JSON
form: they are refused with a ValueError that names where they were found.

An event is given as a mapping (object form, ``{"kind": ..., "ts": ..., ...}``),
as a sequence (array form, ``["derivatives", ts, oi, funding, mark]``), or as
a :class:`Json` text, such as what :func:`derivatives`, :func:`orderbook` and
:func:`liquidation` return or a line of a recording wrapped in ``Json(...)``,
which is written into the command as it stands.
"""
from __future__ import annotations

import json
import math
import numbers
import operator
from collections.abc import Iterable, Mapping, Sequence
from json.encoder import encode_basestring_ascii as _quote
from typing import Any, Union

__all__ = [
    "Event",
    "Json",
    "alerts",
    "derivatives",
    "feed",
    "feed_batch",
    "liquidation",
    "orderbook",
    "reset",
    "scan",
    "set_spec",
    "to_json",
    "version",
]

_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


class Json(str):
    """A text that already is JSON (an event, a spec); builders write it into
    the command unchanged, without checking it (the radar reads it)."""

    __slots__ = ()


Event = Union[Mapping[str, Any], Sequence[Any], Json]


def _coerce(value: Any) -> Any:
    """Numbers of other types (numpy scalars, Decimal, Fraction) as int or float."""
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"{type(value).__name__} has no JSON form: {value!r}")


def _not_finite_at(value: Any, path: str) -> str | None:
    """Where the first NaN or infinity sits inside a value, as a path."""
    if isinstance(value, float | numbers.Real) and not isinstance(value, numbers.Integral):
        return None if math.isfinite(float(value)) else f"{path} = {float(value)!r}"
    if isinstance(value, Mapping):
        for key, item in value.items():
            found = _not_finite_at(item, f"{path}[{key!r}]")
            if found:
                return found
    elif isinstance(value, list | tuple):
        for index, item in enumerate(value):
            found = _not_finite_at(item, f"{path}[{index}]")
            if found:
                return found
    return None


def to_json(value: Any, where: str = "value") -> str:
    """Compact JSON of a Python value: floats as their repr, NaN and
    infinities refused with a ValueError naming the place (``where`` names
    the value in that message), a :class:`Json` text written as it stands
    at the top level."""
    if isinstance(value, Json):
        return str(value)
    try:
        return json.dumps(value, separators=(",", ":"), allow_nan=False, default=_coerce)
    except ValueError:
        found = _not_finite_at(value, where)
        if found is None:
            raise
        raise ValueError(f"{found}: NaN and infinities have no JSON form; "
                         "the radar takes finite numbers only") from None


def _float(value: Any, name: str) -> str:
    if type(value) is float:
        if value - value == 0.0:  # false for NaN and both infinities
            return float.__repr__(value)
    elif isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}: {value!r}")
    elif isinstance(value, numbers.Integral):
        return int.__repr__(int(value))
    elif math.isfinite(value := float(value)):
        return float.__repr__(value)
    raise ValueError(f"{name} = {float(value)!r}: NaN and infinities have no JSON form; "
                     "the radar takes finite numbers only")


def _ts(value: Any) -> str:
    if isinstance(value, bool):
        raise TypeError(f"ts must be a whole number, got bool: {value!r}")
    try:
        ts = operator.index(value)
    except TypeError:
        raise TypeError(f"ts must be a whole number (int), got {type(value).__name__}: {value!r}") from None
    if not _INT64_MIN <= ts <= _INT64_MAX:
        raise ValueError(f"ts = {ts} is outside the 64-bit integer range")
    return int.__repr__(ts)


def _text(value: Any, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, got {type(value).__name__}: {value!r}")
    return _quote(value)


def derivatives(ts: int, open_interest: float, funding_rate: float, mark_price: float) -> Json:
    """A derivatives snapshot event."""
    return Json('{"kind":"derivatives","ts":' + _ts(ts)
                + ',"open_interest":' + _float(open_interest, "open_interest")
                + ',"funding_rate":' + _float(funding_rate, "funding_rate")
                + ',"mark_price":' + _float(mark_price, "mark_price") + "}")


def orderbook(ts: int, bid_volume: float, ask_volume: float, best_bid: float, best_ask: float) -> Json:
    """An order-book snapshot event."""
    return Json('{"kind":"orderbook","ts":' + _ts(ts)
                + ',"bid_volume":' + _float(bid_volume, "bid_volume")
                + ',"ask_volume":' + _float(ask_volume, "ask_volume")
                + ',"best_bid":' + _float(best_bid, "best_bid")
                + ',"best_ask":' + _float(best_ask, "best_ask") + "}")


def liquidation(ts: int, side: str, qty: float, price: float) -> Json:
    """A liquidation event; ``side`` is "buy" or "sell"."""
    if side != "buy" and side != "sell":
        raise ValueError(f'side must be "buy" or "sell", got {side!r}')
    return Json('{"kind":"liquidation","ts":' + _ts(ts) + ',"side":"' + side
                + '","qty":' + _float(qty, "qty") + ',"price":' + _float(price, "price") + "}")


def feed(symbol: str, event: Event) -> str:
    """The "feed" command: one event for a symbol."""
    return ('{"cmd":"feed","symbol":' + _text(symbol, "symbol")
            + ',"event":' + to_json(event, "event") + "}")


def _event_list(events: Iterable[Event], where: str) -> str:
    if isinstance(events, str | bytes | Mapping):
        raise TypeError(f"{where} must be a list of events, got {type(events).__name__}")
    return "[" + ",".join(to_json(event, f"{where}[{index}]") for index, event in enumerate(events)) + "]"


def feed_batch(symbol: str, events: Iterable[Event]) -> str:
    """The "feed_batch" command: events of one symbol, applied all or none."""
    return ('{"cmd":"feed_batch","symbol":' + _text(symbol, "symbol")
            + ',"events":' + _event_list(events, "events") + "}")


def scan(events: Mapping[str, Iterable[Event]]) -> str:
    """The "scan" command: each symbol scored from its own events alone."""
    if not isinstance(events, Mapping):
        raise TypeError(f"events must map each symbol to its events, got {type(events).__name__}")
    members = (_text(symbol, "symbol") + ":" + _event_list(items, f"events[{symbol!r}]")
               for symbol, items in events.items())
    return '{"cmd":"scan","events":{' + ",".join(members) + "}}"


def set_spec(spec: Mapping[str, Any] | Sequence[Any] | Json) -> str:
    """The "set_spec" command (the radar empties its dataset when it takes
    a new spec)."""
    return '{"cmd":"set_spec","spec":' + to_json(spec, "spec") + "}"


def alerts() -> str:
    """The "alerts" command: the ranked alerts of everything fed so far."""
    return '{"cmd":"alerts"}'


def reset() -> str:
    """The "reset" command: empties the dataset, keeps the spec."""
    return '{"cmd":"reset"}'


def version() -> str:
    """The "version" command."""
    return '{"cmd":"version"}'
