"""Reading just enough of command and response texts to route and merge them.

Every command text that reaches these helpers has already been accepted by a
local ``Radar``, so it is well-formed JSON nested at most 127 levels deep; a
spec text given to a constructor was accepted too, but skipped members in it
may be nested at any depth.  The helpers never re-serialize a value: pieces of
a command are cut out of the original text, so every number reaches a shard
exactly as the caller wrote it, and alerts are cut out of the shards' answers,
so no float is ever formatted again.

Scan results are read in the radar's own compact layout:
``{"alerts":[A,...],"scanned":N}`` with each alert written
``{"symbol":S,"severity":F,"factors":{...},"ts":T}``.  Factor keys are signal
keys or "severity" and never hold a quotation mark or a brace.
"""
from __future__ import annotations

import json
import struct
from collections.abc import Iterable
from json.decoder import scanstring  # type: ignore[attr-defined]
from typing import NamedTuple

from ..jsontext import Member, array_elements, object_members, skip_ws, value_end

_DECODER = json.JSONDecoder()


class ProtocolMismatch(RuntimeError):
    """A text did not have the shape the radar always writes or accepts."""


def _value_end(text: str, i: int) -> int:
    """End of the JSON value at ``i``: at C speed when Python's reader can
    take it, else walked without reading numbers or recursing."""
    try:
        return _DECODER.raw_decode(text, i)[1]
    except (ValueError, RecursionError):
        return value_end(text, i)


def _object_members(text: str, i: int) -> tuple[list[Member], int]:
    return object_members(text, i, _value_end)


def _top_members(command: str) -> list[Member]:
    start = skip_ws(command, 0)
    if command[start] != "{":
        raise ProtocolMismatch("a checked command is not an object")
    return _object_members(command, start)[0]


def command_name(command: str) -> str:
    """The "cmd" of a checked command (the last one, as the radar reads it)."""
    name: str | None = None
    for member in _top_members(command):
        if member.key == "cmd":
            name = str(scanstring(command, member.value_start + 1)[0])
    if name is None:
        raise ProtocolMismatch('a checked command has no "cmd"')
    return name


def scan_entries(command: str) -> dict[str, str]:
    """The batch of a checked "scan": symbol -> the original text of its ``"key": [events]`` member.

    Only the last "events" member counts and, inside it, the last member of a
    repeated symbol, exactly as the radar's reader keeps them.  Symbols that
    are spelt differently but decode to the same text ("A" and "\\u0041") are
    one symbol.
    """
    start = skip_ws(command, 0)
    if command[start] != "{":
        raise ProtocolMismatch("a checked command is not an object")
    batch: dict[str, str] | None = None
    i = skip_ws(command, start + 1)
    if command[i] != "}":
        while True:
            key, after_key = scanstring(command, i + 1)
            value_start = skip_ws(command, skip_ws(command, after_key) + 1)
            if key == "events" and command[value_start] == "{":
                members, end = _object_members(command, value_start)
                batch = {m.key: command[m.key_start:m.value_end] for m in members}
            else:
                if key == "events":
                    batch = None
                end = _value_end(command, value_start)
            i = skip_ws(command, end)
            if command[i] == "}":
                break
            i = skip_ws(command, i + 1)
    if batch is None:
        raise ProtocolMismatch('a checked "scan" has no "events" object')
    return batch


def scan_command(entries: Iterable[str]) -> str:
    """A "scan" command whose batch is the given original member texts."""
    return '{"cmd":"scan","events":{' + ",".join(entries) + "}}"


def _spec_limit_at(text: str, i: int) -> int | None:
    i = skip_ws(text, i)
    if text[i] == "{":
        limit_text = None
        for member in object_members(text, i)[0]:
            if member.key == "limit":
                limit_text = text[member.value_start:member.value_end]
    else:
        elements = array_elements(text, i)[0]
        limit_text = text[elements[4][0]:elements[4][1]] if len(elements) > 4 else None
    if limit_text is None or limit_text == "null":
        return None
    if not limit_text.isdigit():  # an accepted limit is a whole number
        raise ProtocolMismatch(f"an accepted spec has the limit {limit_text}")
    return int(limit_text)


def spec_text_limit(spec_json: str) -> int | None:
    """The "limit" of a spec text that the radar accepted (None when absent or null)."""
    return _spec_limit_at(spec_json, 0)


def set_spec_limit(command: str) -> int | None:
    """The "limit" of the spec of a checked "set_spec" command."""
    spec_start = None
    for member in _top_members(command):
        if member.key == "spec":
            spec_start = member.value_start
    if spec_start is None:
        raise ProtocolMismatch('a checked "set_spec" has no "spec"')
    return _spec_limit_at(command, spec_start)


def only_symbol(scan_result: str) -> str | None:
    """The symbol of a scan result holding exactly one alert, None when it holds none."""
    if scan_result.startswith('{"alerts":[]'):
        return None
    prefix = '{"alerts":[{"symbol":"'
    if not scan_result.startswith(prefix):
        raise ProtocolMismatch("unexpected scan result: " + scan_result[:80])
    return str(scanstring(scan_result, len(prefix))[0])


class RankedAlert(NamedTuple):
    """One alert as a shard wrote it, with the key that ranks it."""

    rank: tuple[int, bytes]
    text: str


def _severity_rank(severity: float) -> int:
    """Sorts ascending where severities sort descending by the IEEE 754 total order."""
    bits: int = struct.unpack("<q", struct.pack("<d", severity))[0]
    if bits < 0:
        bits ^= 0x7FFFFFFFFFFFFFFF
    return -bits


def read_scan_result(text: str) -> tuple[list[RankedAlert], int]:
    """The alerts (each cut out of ``text`` unchanged) and the "scanned" count of a scan result."""
    if not text.startswith('{"alerts":['):
        raise ProtocolMismatch("unexpected scan result: " + text[:80])
    alerts: list[RankedAlert] = []
    i = len('{"alerts":[')
    if text[i] != "]":
        while True:
            if not text.startswith('{"symbol":"', i):
                raise ProtocolMismatch("unexpected alert at " + str(i))
            symbol, j = scanstring(text, i + len('{"symbol":"'))
            if not text.startswith(',"severity":', j):
                raise ProtocolMismatch("unexpected alert at " + str(j))
            severity_start = j + len(',"severity":')
            factors = text.index(',"factors":{', severity_start)
            severity_text = text[severity_start:factors]
            severity = float("nan") if severity_text == "null" else float(severity_text)
            factors_end = text.index("}", factors + len(',"factors":{'))
            end = text.index("}", factors_end + 1) + 1  # after ',"ts":T}'
            rank = (_severity_rank(severity), symbol.encode("utf-8"))
            alerts.append(RankedAlert(rank, text[i:end]))
            if text[end] == "]":
                i = end
                break
            i = end + 1
    tail = '],"scanned":'
    if not text.startswith(tail, i) or not text.endswith("}"):
        raise ProtocolMismatch("unexpected end of scan result")
    return alerts, int(text[i + len(tail):-1])


def merged_scan_result(results: Iterable[str], limit: int | None) -> str:
    """One scan result from the results of disjoint sets of symbols: ranked, cut, counted."""
    alerts: list[RankedAlert] = []
    scanned = 0
    for text in results:
        part, count = read_scan_result(text)
        alerts.extend(part)
        scanned += count
    alerts.sort()
    if limit is not None:
        del alerts[limit:]
    return '{"alerts":[' + ",".join(a.text for a in alerts) + '],"scanned":' + str(scanned) + "}"
