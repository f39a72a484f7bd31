"""The body of a state file checked field by field before anything of it is
used: each field's type and range, so that a state that loads is a state
that works (a checksum only proves the body is the one written).

:func:`check_body` raises ``ValueError`` naming the first field that is
wrong, as ``options.cooldown_ms must be a whole number from 0 to
9223372036854775807, got '300000'``.
"""
from __future__ import annotations

import math
import re
from typing import Any

from .overlap import DIGEST_SIZE, LAST_LINES

__all__ = ["INT64_MAX", "INT64_MIN", "check_body"]

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1
_SHA256 = re.compile(r"[0-9a-f]{64}")
_DIGEST = re.compile(r"[0-9a-f]{%d}" % (2 * DIGEST_SIZE))
_KINDS = ("opened", "escalated", "cleared")


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _whole(where: str, value: Any, low: int, high: int = INT64_MAX, *, optional: bool = False) -> None:
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{where} must be a whole number from {low} to {high}"
                         f"{' or null' if optional else ''}, got {_shown(value)}")


def _number(where: str, value: Any, *, low: float | None = None, above: float | None = None,
            optional: bool = False) -> None:
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value) \
            or (low is not None and value < low) or (above is not None and value <= above):
        bound = "" if low is None and above is None else \
            f" {'of at least' if low is not None else 'above'} {low if low is not None else above}"
        raise ValueError(f"{where} must be a finite number{bound}{' or null' if optional else ''}, "
                         f"got {_shown(value)}")


def _kind(where: str, value: Any, expected: type, name: str) -> None:
    if not isinstance(value, expected):
        raise ValueError(f"{where} must be {name}, got {_shown(value)}")


def _options(options: Any) -> None:
    _kind("options", options, dict, "an object")
    for name in ("check_every_ms", "cooldown_ms", "hysteresis", "escalate_by", "stale_after_ms"):
        if name not in options:
            raise ValueError(f"options.{name} is missing")
    _whole("options.check_every_ms", options["check_every_ms"], 1, optional=True)
    _whole("options.cooldown_ms", options["cooldown_ms"], 0)
    _number("options.hysteresis", options["hysteresis"], low=0)
    _number("options.escalate_by", options["escalate_by"], above=0)
    _whole("options.stale_after_ms", options["stale_after_ms"], 1, optional=True)


def _symbols(symbols: Any) -> None:
    _kind("symbols", symbols, dict, "an object")
    for symbol, texts in symbols.items():
        _kind(f"symbols[{symbol!r}]", texts, list, "a list of event texts")
        for text in texts:
            _kind(f"symbols[{symbol!r}] event", text, str, "an event text")


def _memory(memory: Any) -> None:
    _kind("memory", memory, dict, "an object")
    for name in ("reported", "quiet_until"):
        if name not in memory:
            raise ValueError(f"memory.{name} is missing")
        _kind(f"memory.{name}", memory[name], dict, "an object")
    for symbol, severity in memory["reported"].items():
        _number(f"memory.reported[{symbol!r}]", severity, low=0)
    for symbol, until in memory["quiet_until"].items():
        _whole(f"memory.quiet_until[{symbol!r}]", until, INT64_MIN)


def _transition(where: str, value: Any) -> None:
    _kind(where, value, dict, "an object")
    for name in ("kind", "symbol", "severity", "previous_severity", "factors", "ts"):
        if name not in value:
            raise ValueError(f"{where}.{name} is missing")
    if value["kind"] not in _KINDS:
        raise ValueError(f"{where}.kind must be one of {', '.join(_KINDS)}, got {_shown(value['kind'])}")
    _kind(f"{where}.symbol", value["symbol"], str, "a text")
    _number(f"{where}.severity", value["severity"], low=0)
    _number(f"{where}.previous_severity", value["previous_severity"], low=0, optional=True)
    _kind(f"{where}.factors", value["factors"], dict, "an object")
    for name, score in value["factors"].items():
        _number(f"{where}.factors[{name!r}]", score)
    _whole(f"{where}.ts", value["ts"], INT64_MIN)


def _input(mark: Any) -> None:
    if mark is None:
        return
    _kind("input", mark, dict, "an object or null")
    for name in ("line", "offset", "fingerprint"):
        if name not in mark:
            raise ValueError(f"input.{name} is missing")
    _whole("input.offset", mark["offset"], 0)
    _whole("input.line", mark["line"], 0, mark["offset"])  # every line covered holds its line end
    fingerprint = mark["fingerprint"]
    if not (isinstance(fingerprint, str) and _SHA256.fullmatch(fingerprint)):
        raise ValueError(f"input.fingerprint must be a SHA-256 in hex, got {_shown(fingerprint)}")
    if ("fingerprint_line" in mark) != ("fingerprint_offset" in mark):
        raise ValueError("input.fingerprint_line and input.fingerprint_offset go together")
    if "fingerprint_line" in mark:
        _whole("input.fingerprint_offset", mark["fingerprint_offset"], 0, mark["offset"])
        _whole("input.fingerprint_line", mark["fingerprint_line"], 0,
               min(mark["line"], mark["fingerprint_offset"]))
    first = mark.get("first")
    if not (first is None or isinstance(first, str) and _DIGEST.fullmatch(first)):
        raise ValueError(f"input.first must be a line digest in hex or null, got {_shown(first)}")
    last = mark.get("last", [])
    _kind("input.last", last, list, "a list of line digests")
    if len(last) > min(LAST_LINES, mark["line"]):
        raise ValueError(f"input.last must hold at most {LAST_LINES} digests and no more than input.line, "
                         f"got {len(last)}")
    for digest in last:
        if not (isinstance(digest, str) and _DIGEST.fullmatch(digest)):
            raise ValueError(f"input.last must hold line digests in hex, got {_shown(digest)}")


def check_body(body: dict[str, Any]) -> None:
    """Raises ValueError naming the first field of ``body`` that is missing,
    of the wrong type or out of range."""
    for name in ("spec", "options", "event_time", "boundary", "symbols", "memory", "pending", "input"):
        if name not in body:
            raise ValueError(f"{name} is missing")
    _kind("spec", body["spec"], str, "a spec text")
    _options(body["options"])
    _whole("event_time", body["event_time"], INT64_MIN, optional=True)
    _whole("boundary", body["boundary"], INT64_MIN, optional=True)
    every = body["options"]["check_every_ms"]
    if every is not None and body["boundary"] != (None if body["event_time"] is None
                                                  else body["event_time"] // every):
        raise ValueError(f"boundary must be event_time // options.check_every_ms, got {_shown(body['boundary'])}")
    _whole("check_ordinal", body.get("check_ordinal", 0), 0)
    _symbols(body["symbols"])
    _memory(body["memory"])
    _kind("pending", body["pending"], list, "a list")
    for index, transition in enumerate(body["pending"]):
        _transition(f"pending[{index}]", transition)
    _input(body["input"])
