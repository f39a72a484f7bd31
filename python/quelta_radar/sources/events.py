"""The three market events a source emits, and their command and line texts.

The texts are built by :mod:`quelta_radar.commands`: numbers are written as
Python's shortest ``repr``, so the radar reads back exactly the value the
source computed, and a value that is not finite is refused with ValueError
before anything reaches a sink.
"""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Literal, Union

from .. import commands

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


def event_json(event: Event) -> str:
    """The event's JSON object form, e.g. {"kind":"derivatives","ts":1,...}."""
    if isinstance(event, Derivatives):
        return commands.derivatives(event.ts, event.open_interest, event.funding_rate, event.mark_price)
    if isinstance(event, Orderbook):
        return commands.orderbook(event.ts, event.bid_volume, event.ask_volume, event.best_bid, event.best_ask)
    if isinstance(event, Liquidation):
        return commands.liquidation(event.ts, event.side, event.qty, event.price)
    raise TypeError(f"not a market event: {event!r}")


def feed_command(symbol: str, event: Event) -> str:
    """The "feed" command text for one event of one symbol."""
    return commands.feed(symbol, commands.Json(event_json(event)))


def record_line(symbol: str, event: Event) -> str:
    """One JSON line as ``quelta-radar replay`` reads it (no line end)."""
    return '{"symbol":' + json.dumps(symbol) + "," + event_json(event)[1:]
