"""Typed results: the radar's "alerts" and "scan" answers as Python values.

>>> text = radar.command('{"cmd":"alerts"}')
>>> for alert in parse_alerts(text):
...     print(alert.symbol, alert.severity, alert.factors)

An alert's ``factors`` hold the signal scores keyed by signal key, in the
radar's order, without the "severity" entry (that value is ``severity``).
A severity or score the radar wrote as null (not a finite number) reads as
NaN. An error answer raises ValueError carrying the radar's error text.
"""
from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any

__all__ = ["NO_DATA_TS", "Alert", "ScanResult", "parse_alerts", "parse_scan_result"]

NO_DATA_TS = -(2 ** 63)
"""The ``ts`` of a symbol no event has set: the smallest 64-bit integer."""


@dataclass(frozen=True, slots=True)
class Alert:
    """One ranked row of a scan: a symbol, its severity, its signal scores
    (without the "severity" entry) and the newest event time applied to it."""

    symbol: str
    severity: float
    factors: dict[str, float]
    ts: int


@dataclass(frozen=True, slots=True)
class ScanResult:
    """A whole "alerts" or "scan" answer: the ranked alerts and how many
    symbols were evaluated."""

    alerts: list[Alert]
    scanned: int


def _number(value: Any) -> float:
    return math.nan if value is None else float(value)


def alert_from_value(value: dict[str, Any]) -> Alert:
    """An Alert from one parsed alert object of an answer (whose factors
    dict it takes over)."""
    factors = value["factors"]
    factors.pop("severity", None)
    if None in factors.values():
        factors = {key: _number(score) for key, score in factors.items()}
    return Alert(value["symbol"], _number(value["severity"]), factors, value["ts"])


def _document(text: str) -> dict[str, Any]:
    try:
        document = json.loads(text)
    except ValueError:
        raise ValueError(f"not a radar answer: {text[:80]!r}") from None
    if not isinstance(document, dict):
        raise ValueError(f"not a radar answer: {text[:80]!r}")
    if "error" in document:
        raise ValueError(str(document["error"]))
    if not isinstance(document.get("alerts"), list) or not isinstance(document.get("scanned"), int):
        raise ValueError(f"not an alerts or scan answer: {text[:80]!r}")
    return document


def parse_scan_result(text: str) -> ScanResult:
    """The answer of "alerts" or "scan" as a ScanResult; ValueError with the
    radar's error text when the answer is an error document."""
    document = _document(text)
    return ScanResult([alert_from_value(item) for item in document["alerts"]], document["scanned"])


def parse_alerts(text: str) -> list[Alert]:
    """The ranked alerts of an "alerts" or "scan" answer; ValueError with
    the radar's error text when the answer is an error document."""
    return [alert_from_value(item) for item in _document(text)["alerts"]]
