"""A recognizer of the exact command texts :mod:`quelta_radar.commands`
writes, so the monitor learns a "feed" or "feed_batch" command's symbol and
each event's kind and ts without walking the JSON.

The builders write one fixed layout: the envelope
``{"cmd":"feed","symbol":"…","event":E}`` (or ``"feed_batch"`` with
``"events":[E,…]``) and each event as ``{"kind":K,"ts":T,…}`` with the
members of its kind in their one order. A text in that layout holds each
member once, so its reading is the radar's; numbers other than ts are
matched only as runs of number characters (the radar has already read them
and accepted the command before the recognizer looks). Any other text (other
spacing, another member order, a repeated member, the array form) is not
recognized and takes the general road, which reads it exactly.
"""
from __future__ import annotations

import re
from json.decoder import scanstring  # type: ignore[attr-defined]

__all__ = ["feed", "feed_batch", "feed_match", "unquote"]

_N = r"[-+.eE0-9]+"
# The members after "ts" of each kind, in the builders' order. Which kind's
# members follow need not be tied to the "kind" member: the radar, which has
# accepted the command, refuses an event without every member of its kind,
# and each layout holds the members of one kind only.
_REST = ('(?:"open_interest":' + _N + ',"funding_rate":' + _N + ',"mark_price":' + _N
         + '|"bid_volume":' + _N + ',"ask_volume":' + _N + ',"best_bid":' + _N + ',"best_ask":' + _N
         + '|"side":"(?:buy|sell)","qty":' + _N + ',"price":' + _N + ")")
_EVENT = r'\{"kind":"(?:derivatives|orderbook|liquidation)","ts":-?[0-9]+,' + _REST + r'\}'
_SYMBOL = r'"([^"\\]*(?:\\.[^"\\]*)*)"'
_FEED = re.compile(r'\{"cmd":"feed","symbol":' + _SYMBOL + r',"event":(\{"kind":"(derivatives|orderbook|liquidation)",'
                   r'"ts":(-?[0-9]+),' + _REST + r'\})\}\Z')
_BATCH = re.compile(r'\{"cmd":"feed_batch","symbol":' + _SYMBOL + r',"events":\[((?:' + _EVENT + r'(?:,'
                    + _EVENT + r')*)?)\]\}\Z')
# each event of a list in the layout: its text, kind and ts (an event holds
# no brace but its own two, so a match starts only at an event's start)
_EACH = re.compile(r'(\{"kind":"(derivatives|orderbook|liquidation)","ts":(-?[0-9]+),' + _REST + r'\})')
feed_match = _FEED.match  # groups: quoted symbol, event text, kind, ts


def unquote(quoted: str) -> str:
    """A JSON string's text (without its quotes) as the string it stands for."""
    return str(scanstring('"' + quoted + '"', 1)[0])


def _symbol(quoted: str) -> str:
    return quoted if "\\" not in quoted else unquote(quoted)


def feed(text: str) -> tuple[str, str, str, int] | None:
    """Symbol, event text, kind and ts of a "feed" command in the builders'
    layout; None for any other text."""
    match = _FEED.match(text)
    if match is None:
        return None
    quoted, event, kind, ts = match.groups()
    return _symbol(quoted), event, kind, int(ts)


def feed_batch(text: str) -> tuple[str, list[tuple[str, str, str]]] | None:
    """Symbol and events (text, kind, ts as text) of a "feed_batch" command
    in the builders' layout; None for any other text."""
    match = _BATCH.match(text)
    if match is None:
        return None
    return _symbol(match.group(1)), _EACH.findall(match.group(2))
