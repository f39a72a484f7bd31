"""What the monitor reads from a radar spec the radar has accepted: the
threshold, the window its rings keep, and the spec of its view (the same
signals, no threshold, no limit).

Specs come in object form ({"signals": [...], "threshold": ..., ...}) or
array form ([venues, symbols, signals, threshold, limit]); signals likewise
as objects or arrays, and a kind as "oi_delta" or {"oi_delta": null}.
"""
from __future__ import annotations

import json
import sys
from typing import Any

from ..protocol import loads_exact

__all__ = ["ring_capacity", "spec_limit", "spec_threshold", "spec_window", "view_spec_text"]

_WINDOWED_KINDS = frozenset({"oi_delta", "liq_cluster", "oi_price_divergence"})
_U64_MAX = 2 ** 64 - 1


def _field(spec: Any, name: str, index: int, default: Any) -> Any:
    if isinstance(spec, dict):
        return spec.get(name, default)
    return spec[index] if len(spec) > index else default


def _signals(spec: Any) -> list[Any]:
    signals: list[Any] = _field(spec, "signals", 2, [])
    return signals


def _kind_and_params(signal: Any) -> tuple[str, list[Any]]:
    kind = _field(signal, "kind", 0, None)
    if isinstance(kind, dict):
        (kind,) = kind.keys()
    return kind, _field(signal, "params", 1, [])


def _as_count(value: float) -> int:
    """The whole-number reading of a parameter, as the radar takes it."""
    if not value > 0 or value != value or value == float("inf"):
        return 0
    return _U64_MAX if value >= 2.0 ** 64 else int(value)


def spec_window(spec: Any) -> int:
    """How many values each ring of a symbol keeps under this spec: one more
    than the largest lookback or window parameter, at least 2 (an unsigned
    64-bit sum, so the largest count wraps to 0 and is raised to 2)."""
    largest = 0
    for signal in _signals(spec):
        kind, params = _kind_and_params(signal)
        if kind in _WINDOWED_KINDS:
            largest = max(largest, _as_count(float(params[0]) if params else 0.0))
    return max(2, (largest + 1) & _U64_MAX)


def ring_capacity(spec: Any) -> int:
    """The window, capped at what a Python deque can be told to hold."""
    return min(spec_window(spec), sys.maxsize)


def spec_threshold(spec: Any) -> float:
    return float(_field(spec, "threshold", 3, 0.0))


def spec_limit(spec: Any) -> int | None:
    """The most alerts "alerts" answers with (None: no limit)."""
    limit = _field(spec, "limit", 4, None)
    return None if limit is None else int(limit)


def view_spec_text(spec: Any) -> str:
    """The spec of the monitor's view: the same signals, threshold 0 (every
    symbol is selected, severities are never below 0) and no limit."""
    return json.dumps({"signals": _signals(spec), "threshold": 0.0}, separators=(",", ":"))
