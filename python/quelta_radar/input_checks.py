"""Sanity checks on the events a radar took in: what it accepts, but what
is most likely a mistake in the data, noted per symbol and said once at
the end.

* **ts going backwards**: an event older than its symbol's newest (the
  radar keeps the order of feeding, so a window then mixes old and new);
* **ts in the wrong unit**: every ts looks like seconds since 1970 while
  they are read as milliseconds (the dates come out in January 1970), or
  like milliseconds while read as seconds;
* **negative open interest** in a derivatives event;
* **crossed order books**: a best bid above the best ask.

The checks cost next to nothing beside feeding: they look at every event
line up to line 1000 and then at every 128th line (by line number, so the
batched and the line-by-line roads look at the very same events and say
the very same thing), once the radar has accepted it. A fault that lasts
(a feed that goes back in time, a source that swaps bid and ask, ts in
seconds) shows at once; one stray event in a long file may pass unseen.
Each warning counts the symbols it found and names the first line. Events
are read in their object form (``"ts":``, ``"open_interest":``,
``"best_bid":`` members).
"""
from __future__ import annotations

import re
from collections.abc import Iterator

from .timeunits import format_ts

__all__ = ["EVERY_LINE_UP_TO", "LOOK_EVERY", "InputChecks", "looked_at", "looked_at_in"]

_TS_SPACED = re.compile(rb'"ts":\s*(-?[0-9]+)\s*[,}]')
_BID = re.compile(rb'"best_bid":\s*(-?[0-9][0-9.eE+-]*)')
_ASK = re.compile(rb'"best_ask":\s*(-?[0-9][0-9.eE+-]*)')
_NEGATIVE_OI = re.compile(rb'"open_interest":\s*-')

# ts that read as milliseconds fall in 1970 (up to 1973-03-03) but as
# seconds after 1973-03-03; and ts that read as seconds fall after the year 5000.
_SECONDS_LIKE = (10**8, 10**11)
_MILLISECONDS_LIKE = 10**11


def _ts_of(line: bytes) -> int | None:
    found = _TS_SPACED.search(line)
    return int(found[1]) if found else None


def _crossed(line: bytes) -> bool:
    bid, ask = _BID.search(line), _ASK.search(line)
    try:
        return bid is not None and ask is not None and float(bid[1]) > float(ask[1])
    except ValueError:
        return False


EVERY_LINE_UP_TO = 1000  # every event line is looked at up to this line,
LOOK_EVERY = 128         # then every 128th line


def looked_at(number: int) -> bool:
    """Whether the checks look at input line ``number`` (from 1)."""
    return number <= EVERY_LINE_UP_TO or number % LOOK_EVERY == 0


def looked_at_in(first: int, count: int) -> Iterator[int]:
    """The indices of the lines looked at among ``count`` lines numbered
    from ``first``, in order."""
    upto = max(0, min(count, EVERY_LINE_UP_TO - first + 1))
    yield from range(upto)
    yield from range(upto + -(first + upto) % LOOK_EVERY, count, LOOK_EVERY)


class InputChecks:
    """Notes what looks wrong in the events fed, per symbol, for
    ``ts_unit`` ("ms", "s" or "raw"); :meth:`warnings` says it in words.
    The readers hand it the event lines that :func:`looked_at` chooses, in
    line order, once the radar has accepted them."""

    def __init__(self, ts_unit: str = "ms") -> None:
        self._ts_unit = ts_unit
        self._newest: dict[bytes, int] = {}
        self._largest: int | None = None
        self.backwards: set[bytes] = set()
        self.negative_open_interest: set[bytes] = set()
        self.crossed_books: set[bytes] = set()
        self.looked = 0
        self._first: dict[str, str] = {}

    def event(self, symbol: bytes, line: bytes, number: int) -> None:
        """Looks at one accepted event line (it may carry text around the
        event, such as a command's), input line ``number``. ``symbol`` is
        the symbol's member as written after its key (``:"BTC-PERP"``, as
        :class:`~quelta_radar.line_feed.EventRun` holds it)."""
        self.looked += 1
        ts = _ts_of(line)
        if ts is not None:
            if self._largest is None or ts > self._largest:
                self._largest = ts
            newest = self._newest.get(symbol)
            if newest is None or ts >= newest:
                self._newest[symbol] = ts
            elif symbol not in self.backwards:
                self.backwards.add(symbol)
                self._note("backwards", f"line {number}, {_name(symbol)} at {format_ts(ts, self._ts_unit)} "
                                        f"after {format_ts(newest, self._ts_unit)}")
        if b'"open_interest"' in line and symbol not in self.negative_open_interest \
                and _NEGATIVE_OI.search(line) is not None:
            self.negative_open_interest.add(symbol)
            self._note("open_interest", f"line {number}, {_name(symbol)}")
        if b'"best_bid"' in line and symbol not in self.crossed_books and _crossed(line):
            self.crossed_books.add(symbol)
            self._note("crossed", f"line {number}, {_name(symbol)}")

    def _note(self, kind: str, where: str) -> None:
        self._first.setdefault(kind, where)

    def warnings(self) -> list[str]:
        """What looked wrong, one sentence each (empty when nothing did)."""
        said = []
        if self.backwards:
            said.append(f"ts going backwards for {_count(len(self.backwards), 'symbol')}: events older "
                        f"than the symbol's newest (first: {self._first['backwards']})")
        largest = self._largest
        if largest is not None and self._ts_unit == "ms" and _SECONDS_LIKE[0] <= largest < _SECONDS_LIKE[1]:
            said.append(f"the ts look like seconds, not milliseconds: the newest, {largest}, is "
                        f"{format_ts(largest, 'ms')} read as milliseconds and {format_ts(largest, 's')} "
                        "as seconds (--ts-unit s)")
        elif largest is not None and self._ts_unit == "s" and largest >= _MILLISECONDS_LIKE:
            said.append(f"the ts look like milliseconds, not seconds: the newest, {largest}, is "
                        f"{format_ts(largest, 'ms')} read as milliseconds (--ts-unit ms)")
        if self.negative_open_interest:
            said.append(f"negative open interest for {_count(len(self.negative_open_interest), 'symbol')} "
                        f"(first: {self._first['open_interest']})")
        if self.crossed_books:
            said.append(f"crossed order books, best bid above best ask, for "
                        f"{_count(len(self.crossed_books), 'symbol')} (first: {self._first['crossed']})")
        return said


def _name(symbol: bytes) -> str:
    return (symbol[2:-1] if symbol.startswith(b':"') else symbol).decode("utf-8", "backslashreplace")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"
