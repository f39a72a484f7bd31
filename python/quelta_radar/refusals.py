"""Refused input lines as a person reads them: what is wrong in plain words
first, then the radar's own answer, exactly as it came; and a log that
shows the first refusals and counts the rest, so a wrong file gives a
screen of reasons and one total instead of a million lines.

The radar's messages are exact and stable, so they are matched here by
their form; a message without a known form is shown as it is.
"""
from __future__ import annotations

import json
import re
from collections.abc import Callable

__all__ = ["SHOWN_REFUSALS", "RefusalLog", "in_users_words"]

SHOWN_REFUSALS = 100  # refused lines shown in full; the others are counted

_FIELD_OF = {
    "open_interest": "derivatives", "funding_rate": "derivatives", "mark_price": "derivatives",
    "bid_volume": "orderbook", "ask_volume": "orderbook", "best_bid": "orderbook", "best_ask": "orderbook",
    "side": "liquidation", "qty": "liquidation", "price": "liquidation",
}
_KINDS = "derivatives, orderbook or liquidation"
_COMMANDS = "feed, feed_batch, scan, alerts, reset, set_spec, version"


def _missing(field: str) -> str:
    if field == "kind":
        return f'the event has no "kind" ({_KINDS})'
    if field == "ts":
        return 'the event has no "ts"'
    kind = _FIELD_OF.get(field)
    if kind is None:
        return f'"{field}" is missing'
    return f'{"an" if kind[0] in "aeiou" else "a"} {kind} event needs "{field}"'


# (form of the radar's message, the words before it); the first match counts.
_WORDS: list[tuple[re.Pattern[str], Callable[[re.Match[str]], str]]] = [
    (re.compile(r"parse: invalid type: (.*), expected i64"), lambda m: "ts must be an integer"),
    (re.compile(r"parse: invalid type: (.*), expected f64"),
     lambda m: "open interest, funding, prices, volumes and quantities must be numbers"),
    (re.compile(r"parse: missing field `(\w+)`"), lambda m: _missing(m[1])),
    (re.compile(r"parse: unknown variant `(.*)`, expected one of `derivatives`.*"),
     lambda m: f"kind must be {_KINDS}"),
    (re.compile(r"parse: unknown variant `(.*)`, expected `buy` or `sell`"), lambda m: "side must be buy or sell"),
    (re.compile(r"parse: number out of range at line \d+ column \d+"), lambda m: "a number is out of range"),
    (re.compile(r"parse: .* at line \d+ column \d+"), lambda m: "the line is not valid JSON"),
    (re.compile(r"bad spec: unknown cmd: .*"), lambda m: f'"cmd" names no command (commands: {_COMMANDS})'),
    (re.compile(r'bad spec: missing string "symbol"'), lambda m: "symbol must be a string"),
    (re.compile(r'bad spec: missing "cmd"'),
     lambda m: 'neither a command (no "cmd" member) nor an event (no "symbol" member)'),
]


def in_users_words(answer: str) -> str:
    """A refusal with plain words before the radar's answer when its
    message has a known form: ``ts must be an integer; the radar says
    {"error":...}``; any other text as it is."""
    if not answer.startswith('{"error":'):
        return answer  # already in words (or not the radar's)
    try:
        message = json.loads(answer)["error"]
    except (ValueError, KeyError, TypeError):
        return answer
    for form, words in _WORDS:
        match = form.fullmatch(message)
        if match is not None:
            return f"{words(match)}; the radar says {answer}"
    return answer


class RefusalLog:
    """Shows refused lines through ``write`` (one text per call, without
    its line end): the first ``limit`` in full, in the user's words, then
    once ``more`` (a line saying the rest are only counted)."""

    def __init__(self, write: Callable[[str], None], *, limit: int = SHOWN_REFUSALS,
                 more: str | None = None) -> None:
        self._write = write
        self._limit = limit
        self._more = more or (f"more than {limit} lines refused: the others are counted, not shown "
                              "(the total comes at the end)")
        self.count = 0

    def __call__(self, line: int, answer: str) -> None:
        self.count += 1
        if self.count <= self._limit:
            self._write(f"line {line}: {in_users_words(answer)}")
        elif self.count == self._limit + 1:
            self._write(self._more)
