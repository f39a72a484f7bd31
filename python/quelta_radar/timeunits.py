"""The unit of the radar's ``ts``: durations in it, and times shown in UTC.

The radar only compares ``ts`` values; their unit is the caller's. Three
units are known:

* ``ms`` (the default): milliseconds since 1970-01-01 UTC, shown as
  ``2024-06-01T00:28:00.000Z``;
* ``s``: seconds since 1970-01-01 UTC, shown as ``2024-06-01T00:28:00Z``;
* ``raw``: plain numbers, shown as they are.

The ``ts`` of a symbol no event has set (the smallest 64-bit integer)
shows as ``-``, and a time beyond the calendar's years 1 to 9999 as its
plain number.

A duration is a number with a suffix, ``ms``, ``s``, ``m``, ``h`` or ``d``
(``30s``, ``5m``, ``1.5h``), converted to ts units; it must come out a whole
number of them (``500ms`` is not a whole number of seconds). A plain number
is a number of ts units as it stands. With ``raw`` only plain numbers are
durations.

A duration of the clock (how often to save, how long to wait between
polls) has nothing to do with ts: :func:`parse_seconds` reads the same
forms as seconds, a plain number counting seconds, fractions allowed.
"""
from __future__ import annotations

import re
from datetime import datetime, timedelta, timezone
from fractions import Fraction

from .results import NO_DATA_TS

__all__ = ["NO_DATA_TS", "TS_UNITS", "format_duration", "format_ts", "parse_duration", "parse_seconds"]

TS_UNITS = ("ms", "s", "raw")

_DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ms|s|m|h|d)?")
_MILLISECONDS = {"ms": 1, "s": 1000, "m": 60_000, "h": 3_600_000, "d": 86_400_000}
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def parse_duration(text: str, ts_unit: str = "ms") -> int:
    """A duration in ts units; ValueError with a message fit for a user."""
    match = _DURATION.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"not a duration: {text!r} (examples: 30s, 5m, 1.5h, 250ms, or a plain number)")
    number, suffix = Fraction(match[1]), match[2]
    if suffix is None:
        value = number
    elif ts_unit == "raw":
        raise ValueError(f"{text!r}: with --ts-unit raw a duration is a plain number of ts units")
    else:
        value = number * _MILLISECONDS[suffix] / _MILLISECONDS[ts_unit]
    if value.denominator != 1:
        unit = "ts units" if ts_unit == "raw" else {"ms": "milliseconds", "s": "seconds"}[ts_unit]
        raise ValueError(f"{text!r} is not a whole number of {unit}")
    return int(value)


def parse_seconds(text: str) -> float:
    """A duration of the clock in seconds (``10``, ``0.5``, ``30s``, ``5m``,
    ``250ms``); ValueError with a message fit for a user."""
    match = _DURATION.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"not a duration: {text!r} (examples: 10s, 5m, 1.5h, 250ms, or a plain number of seconds)")
    return float(Fraction(match[1]) * _MILLISECONDS[match[2] or "s"] / 1000)


def format_ts(ts: int, ts_unit: str = "ms") -> str:
    """A ts for people: UTC for ``ms`` and ``s``, ``-`` for the no-data ts."""
    if ts == NO_DATA_TS:
        return "-"
    if ts_unit == "raw":
        return str(ts)
    try:
        if ts_unit == "s":
            return (_EPOCH + timedelta(seconds=ts)).strftime("%Y-%m-%dT%H:%M:%SZ")
        moment = _EPOCH + timedelta(milliseconds=ts)
    except OverflowError:
        return str(ts)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def format_duration(value: int, ts_unit: str = "ms") -> str:
    """A duration in ts units as :func:`parse_duration` reads it back: in
    the largest unit that holds it whole (``600000`` ms is ``10m``), a plain
    number with ``raw`` or when it is 0."""
    if ts_unit == "raw" or value == 0:
        return str(value)
    milliseconds = value * _MILLISECONDS[ts_unit]
    for suffix in ("d", "h", "m", "s"):
        if milliseconds % _MILLISECONDS[suffix] == 0:
            return f"{milliseconds // _MILLISECONDS[suffix]}{suffix}"
    return f"{milliseconds}ms"
