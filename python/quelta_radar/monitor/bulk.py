"""Reading a long list of events at C speed: what the monitor keeps of a
large "feed_batch" without a Python step per event.

A symbol's held events are only the newest of each ring (``capacity`` per
kind) and its latest book; of every other event of a batch the monitor
needs its ts alone (for the newest event time, and the kind of the first
event that carried it). So a batch is read with a few regular-expression
scans over its text (each event's text, each "kind" and each "ts"), and
only the events that stay held are looked at one by one, from the end.

This reading applies to an array of flat objects with no escape in them:
there every quotation mark opens or closes a string and a string followed
by ":" is a key, so the scans find exactly each event's members. A batch
in which some event holds a member of either name twice, an array form
event, a nested value or an escape is not read here (None) and takes the
per-event road, which reads it exactly.
"""
from __future__ import annotations

import re

__all__ = ["FlatEvents", "flat_array", "flat_events"]

_WS = r"[ \t\n\r]*"
# A flat object without escapes: strings are matched whole, so a brace
# inside a string does not end it; no bracket outside strings.
_OBJECT = r'\{[^{}\[\]"\\]*(?:"[^"\\]*"[^{}\[\]"\\]*)*\}'
_ARRAY = re.compile(r"\[" + _WS + "(?:" + _OBJECT + "(?:" + _WS + "," + _WS + _OBJECT + ")*)?" + _WS + r"\]")
_EVENTS = re.compile(_OBJECT)
_KINDS = re.compile(r'"kind"' + _WS + ":" + _WS + r'("[^"]*"|[^,}\s]+)')
_STAMPS = re.compile(r'"ts"' + _WS + ":" + _WS + r"([^,}\s]+)")
_NUMBER_CHARACTERS = re.compile(r"[-.eE+0-9]")
_KNOWN_KINDS = frozenset({'"derivatives"', '"orderbook"', '"liquidation"'})


def flat_array(text: str, at: int) -> int | None:
    """The end of the array at ``at`` when it is an array of flat objects
    without escapes (one expression's match), else None."""
    found = _ARRAY.match(text, at)
    return None if found is None else found.end()


class FlatEvents:
    """The events of a batch: each one's text, quoted kind and ts, as lists
    in arrival order."""

    __slots__ = ("texts", "kinds", "stamps")

    def __init__(self, texts: list[str], kinds: list[str], stamps: list[int]) -> None:
        self.texts, self.kinds, self.stamps = texts, kinds, stamps


def flat_events(body: str) -> FlatEvents | None:
    """The events of the text between the brackets of an accepted batch
    whose array :func:`flat_array` took (or in the builders' layout), when
    each holds one "kind" (a known kind) and one whole-number "ts"; None for
    anything else."""
    if "\\" in body:
        return None
    texts = _EVENTS.findall(body)
    kinds = _KINDS.findall(body)
    stamps = _STAMPS.findall(body)
    if not len(texts) == len(kinds) == len(stamps) or not _KNOWN_KINDS.issuperset(kinds):
        return None
    joined = "".join(stamps)
    if "." in joined or "e" in joined or "E" in joined or "+" in joined \
            or _NUMBER_CHARACTERS.sub("", joined):
        return None  # only whole numbers in JSON's spelling are read as a ts
    return FlatEvents(texts, kinds, list(map(int, stamps)))
