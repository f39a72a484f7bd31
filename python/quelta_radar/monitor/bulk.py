"""Reading a long list of events at C speed: what the monitor keeps of a
large "feed_batch" without a Python step per event.

A symbol's held events are only the newest of each ring (``capacity`` per
kind) and its latest book; of every other event of a batch the monitor
needs its kind and ts alone (how many of each kind, the newest event time
and the kind of the first event that carried it). So a batch is read with
a few scans over its text (string searches and counts, and two regular
expressions that list every event's kind and ts), and only the events
that stay held are cut out one by one, from the end.

This reading applies to an array of flat objects with no escape and no
bracket in them and no brace inside a string, which the scans establish:
there every quotation mark opens or closes a string, a string followed by
":" is a key, and each "{" starts an event. Any other batch (an array form
event, a nested value, an escape, a member "kind" or "ts" held twice) is
not read here (None) and takes the per-event road, which reads it exactly.

Two readers give the same :class:`HeldBatch`: :func:`held_by_native_scan`,
one pass of the package's native batch scanner (``_batch_scan``) over the
text's UTF-8 form, the monitor's road; and :func:`held_by_scans`, the
scans of :func:`flat_events` in Python, the reference the tests hold the
native one to.
"""
from __future__ import annotations

import re
from typing import NamedTuple

from .._batch_scan import scan_flat_batch

__all__ = ["FlatEvents", "HeldBatch", "flat_array_end", "flat_events", "held_by_native_scan", "held_by_scans"]

_WS = r"[ \t\n\r]*"
# Every "kind" and "ts" member's value (a string followed by ":" is a key).
_KINDS = re.compile(r'"kind"' + _WS + ":" + _WS + r'("[^"]*"|[^,}\s]*)')
_STAMPS = re.compile(r'"ts"' + _WS + ":" + _WS + r'("[^"]*"|[^,}\s]*)')
_KNOWN_KINDS = frozenset({'"derivatives"', '"orderbook"', '"liquidation"'})
# Bytes other than quotation marks and braces, deleted to see the strings
# and objects alone.
_NOT_STRUCTURE = bytes(byte for byte in range(256) if byte not in b'"{}')


def flat_array_end(text: str, at: int) -> int | None:
    """The end of the array that starts at ``at`` in an accepted text when
    the array holds no bracket, no escape and an even number of quotation
    marks (so its first "]" is its end), else None."""
    end = text.find("]", at)
    if end < 0 or text.find("[", at + 1, end) >= 0 or text.find("\\", at, end) >= 0 \
            or text.count('"', at, end) % 2:
        return None
    return end + 1


class HeldBatch(NamedTuple):
    """What a batch of one or more flat events leaves of itself in a symbol
    whose rings hold ``capacity`` events: how many events of each kind it
    has, its newest ts and the kind of the first event that carries it, and
    the (ts, text) of the events that stay held: the last ``capacity``
    derivatives and liquidation events (oldest first) and the last order
    book (None without one)."""

    derivatives_count: int
    orderbook_count: int
    liquidation_count: int
    newest: int
    newest_kind: str
    derivatives: list[tuple[int, str]]
    liquidations: list[tuple[int, str]]
    book: tuple[int, str] | None


class FlatEvents:
    """The events of a batch: each one's quoted kind and ts in arrival
    order, and their texts read from the end."""

    __slots__ = ("kinds", "stamps", "_text", "_start", "_end")

    def __init__(self, text: str, start: int, end: int, kinds: list[str], stamps: list[int]) -> None:
        self.kinds, self.stamps = kinds, stamps
        self._text, self._start, self._end = text, start, end

    def texts_from_end(self) -> "_FromEnd":
        return _FromEnd(self._text, self._start, self._end)

    def held(self, capacity: int) -> HeldBatch | None:
        """The batch's :class:`HeldBatch` for rings of ``capacity`` events
        (None without events): only the events that stay held are cut out,
        from the end; of the others, scans over the lists are enough."""
        kinds, stamps = self.kinds, self.stamps
        if not kinds:
            return None
        newest = max(stamps)
        counts = {quoted: kinds.count(quoted) for quoted in ('"derivatives"', '"orderbook"', '"liquidation"')}
        wanted = {'"derivatives"': min(counts['"derivatives"'], capacity),
                  '"liquidation"': min(counts['"liquidation"'], capacity)}
        taken: dict[str, list[tuple[int, str]]] = {quoted: [] for quoted in wanted}
        book: tuple[int, str] | None = None
        missing = sum(wanted.values()) + (counts['"orderbook"'] > 0)
        at = len(kinds)
        for text in self.texts_from_end():
            if not missing:
                break
            at -= 1
            kind = kinds[at]
            if kind == '"orderbook"':
                if book is None:  # the newest book replaced every earlier one
                    book = stamps[at], text
                    missing -= 1
            elif len(taken[kind]) < wanted[kind]:
                taken[kind].append((stamps[at], text))
                missing -= 1
        if missing:
            raise ValueError("fewer event texts than events")
        return HeldBatch(counts['"derivatives"'], counts['"orderbook"'], counts['"liquidation"'], newest,
                         kinds[stamps.index(newest)][1:-1], taken['"derivatives"'][::-1],
                         taken['"liquidation"'][::-1], book)


class _FromEnd:
    """The events' texts, newest first (each "{" starts one, each "}" ends one)."""

    __slots__ = ("_text", "_start", "_at")

    def __init__(self, text: str, start: int, end: int) -> None:
        self._text, self._start, self._at = text, start, end

    def __iter__(self) -> "_FromEnd":
        return self

    def __next__(self) -> str:
        close = self._text.rfind("}", self._start, self._at)
        if close < 0:
            raise StopIteration
        self._at = self._text.rfind("{", self._start, close)
        return self._text[self._at:close + 1]


def flat_events(text: str, start: int, end: int) -> FlatEvents | None:
    """The events of ``text[start:end]``, the inside of an accepted batch's
    array that :func:`flat_array_end` took, when each is a flat object with
    no brace inside a string and one "kind" (a known kind) and one
    whole-number "ts"; None for anything else."""
    if text.find("\\", start, end) >= 0 or text.find("[", start, end) >= 0 or text.find("]", start, end) >= 0:
        return None
    structure = text[start:end].encode("utf-8", "surrogatepass").translate(None, _NOT_STRUCTURE).replace(b'""', b"")
    count = len(structure) // 2
    if structure != b"{}" * count:
        return None  # a brace in a string, a nested object: not one "{" per event
    kinds = _KINDS.findall(text, start, end)
    stamps = _STAMPS.findall(text, start, end)
    if len(kinds) != count or len(stamps) != count or not _KNOWN_KINDS.issuperset(kinds):
        return None  # some member held twice
    try:
        # a JSON number that int() takes is a whole number as written
        return FlatEvents(text, start, end, kinds, list(map(int, stamps)))
    except ValueError:
        return None


def held_by_scans(text: str, start: int, end: int, capacity: int) -> HeldBatch | None:
    """The :class:`HeldBatch` of ``text[start:end]`` (as :func:`flat_events`
    takes it) read by the scans in Python; None where those refuse it or
    it holds no event."""
    events = flat_events(text, start, end)
    return None if events is None else events.held(capacity)


def held_by_native_scan(text: str, start: int, end: int, capacity: int) -> HeldBatch | None:
    """The same as :func:`held_by_scans`, read in one native pass. It reads
    exactly the batches of the radar's accepted texts that the scans in
    Python read (the tests hold the two together); it is stricter only on
    texts the radar refuses, which never reach it."""
    found = scan_flat_batch(text, start, end, capacity)
    return None if found is None else HeldBatch._make(found)
