"""The three market events a source emits, and their command and line texts.

Numbers are written as Python's shortest ``repr`` of the float, so the radar
reads back exactly the value the source computed; a value that is not finite
is refused with ValueError before anything reaches a sink.
"""
from __future__ import annotations

import json
import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Literal, Union

__all__ = ["Derivatives", "Event", "Liquidation", "Orderbook", "Side", "event_json", "feed_command", "record_line"]

Side = Literal["buy", "sell"]


@dataclass(frozen=True, slots=True)
class Derivatives:
    ts: int
    open_interest: float
    funding_rate: float
    mark_price: float


@dataclass(frozen=True, slots=True)
class Orderbook:
    ts: int
    bid_volume: float
    ask_volume: float
    best_bid: float
    best_ask: float


@dataclass(frozen=True, slots=True)
class Liquidation:
    ts: int
    side: Side
    qty: float
    price: float


Event = Union[Derivatives, Orderbook, Liquidation]


def _number(name: str, value: float) -> str:
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return repr(value)


def _ts(value: int) -> str:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"ts must be an integer, got {value!r}")
    return str(value)


def _members(event: Event) -> str:
    """The members of the event's object form, after "kind"."""
    if isinstance(event, Derivatives):
        return ('"kind":"derivatives","ts":' + _ts(event.ts)
                + ',"open_interest":' + _number("open_interest", event.open_interest)
                + ',"funding_rate":' + _number("funding_rate", event.funding_rate)
                + ',"mark_price":' + _number("mark_price", event.mark_price))
    if isinstance(event, Orderbook):
        return ('"kind":"orderbook","ts":' + _ts(event.ts)
                + ',"bid_volume":' + _number("bid_volume", event.bid_volume)
                + ',"ask_volume":' + _number("ask_volume", event.ask_volume)
                + ',"best_bid":' + _number("best_bid", event.best_bid)
                + ',"best_ask":' + _number("best_ask", event.best_ask))
    if isinstance(event, Liquidation):
        if event.side not in ("buy", "sell"):
            raise ValueError(f'side must be "buy" or "sell", got {event.side!r}')
        return ('"kind":"liquidation","ts":' + _ts(event.ts) + ',"side":"' + event.side + '"'
                + ',"qty":' + _number("qty", event.qty)
                + ',"price":' + _number("price", event.price))
    raise TypeError(f"not a market event: {event!r}")


def event_json(event: Event) -> str:
    """The event's JSON object form, e.g. {"kind":"derivatives","ts":1,...}."""
    return "{" + _members(event) + "}"


@lru_cache(maxsize=65536)
def _feed_prefix(symbol: str) -> str:
    return '{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":{'


def feed_command(symbol: str, event: Event) -> str:
    """The "feed" command text for one event of one symbol."""
    return _feed_prefix(symbol) + _members(event) + "}}"


def record_line(symbol: str, event: Event) -> str:
    """One JSON line as ``quelta-radar replay`` reads it (no line end)."""
    return '{"symbol":' + json.dumps(symbol) + "," + _members(event) + "}"
