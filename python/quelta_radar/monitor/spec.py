"""What the monitor reads from a radar spec the radar has accepted: the
threshold, the window its rings keep, and the spec of its view (the same
signals, no threshold, no limit).

Specs come in object form ({"signals": [...], "threshold": ..., ...}) or
array form ([venues, symbols, signals, threshold, limit]); signals likewise
as objects or arrays, and a kind as "oi_delta" or {"oi_delta": null}.

Everything is read from the spec's text with ``quelta_radar.jsontext``:
only the few values the monitor needs are converted, so a spec with members
Python's json cannot read (``1e400``, a 5,000-digit integer, deep nesting
in an unknown member) is read as the radar read it, and the view's signals
are the spec's own text, byte for byte.
"""
from __future__ import annotations

import sys
from json.decoder import scanstring  # type: ignore[attr-defined]

from ..jsontext import array_elements, object_members, skip_ws

__all__ = ["ring_capacity", "signal_counts", "spec_limit", "spec_threshold", "spec_window", "view_spec_text"]

_WINDOWED_KINDS = frozenset({"oi_delta", "liq_cluster", "oi_price_divergence"})
_U64_MAX = 2 ** 64 - 1


def _field(text: str, start: int, name: str, index: int) -> tuple[int, int] | None:
    """Where the value of member ``name`` (object form; the last one, as the
    radar keeps it) or of element ``index`` (array form) of the value at
    ``start`` sits in ``text``; None when there is none."""
    start = skip_ws(text, start)
    if text[start] == "{":
        found = None
        for member in object_members(text, start)[0]:
            if member.key == name:
                found = (member.value_start, member.value_end)
        return found
    elements = array_elements(text, start)[0]
    return elements[index] if len(elements) > index else None


def _signals(text: str) -> list[tuple[int, int]]:
    where = _field(text, 0, "signals", 2)
    return [] if where is None else array_elements(text, where[0])[0]


def _kind_and_first_param(text: str, signal: tuple[int, int]) -> tuple[str, float | None]:
    kind_at = _field(text, signal[0], "kind", 0)
    kind = ""
    if kind_at is not None:
        at = kind_at[0]
        if text[at] == "{":  # {"oi_delta": null}
            at = skip_ws(text, at + 1)
        if text[at] == '"':
            kind = scanstring(text, at + 1)[0]
    params_at = _field(text, signal[0], "params", 1)
    if params_at is None:
        return kind, None
    params = array_elements(text, params_at[0])[0]
    return kind, float(text[params[0][0]:params[0][1]]) if params else None


def _as_count(value: float) -> int:
    """The whole-number reading of a parameter, as the radar takes it."""
    if not value > 0 or value != value or value == float("inf"):
        return 0
    return _U64_MAX if value >= 2.0 ** 64 else int(value)


def spec_window(spec_json: str) -> int:
    """How many values each ring of a symbol keeps under this spec: one more
    than the largest lookback or window parameter, at least 2 (an unsigned
    64-bit sum, so the largest count wraps to 0 and is raised to 2)."""
    largest = 0
    for signal in _signals(spec_json):
        kind, first = _kind_and_first_param(spec_json, signal)
        if kind in _WINDOWED_KINDS:
            largest = max(largest, _as_count(0.0 if first is None else first))
    return max(2, (largest + 1) & _U64_MAX)


def signal_counts(spec_json: str) -> list[tuple[str, int]]:
    """Each signal's kind and the whole-number reading of its first
    parameter (its lookback or window, for the kinds that have one), in
    spec order."""
    counts = []
    for signal in _signals(spec_json):
        kind, first = _kind_and_first_param(spec_json, signal)
        counts.append((kind, _as_count(0.0 if first is None else first)))
    return counts


def ring_capacity(spec_json: str) -> int:
    """The window, capped at what a Python deque can be told to hold."""
    return min(spec_window(spec_json), sys.maxsize)


def spec_threshold(spec_json: str) -> float:
    where = _field(spec_json, 0, "threshold", 3)
    return 0.0 if where is None else float(spec_json[where[0]:where[1]])


def spec_limit(spec_json: str) -> int | None:
    """The most alerts "alerts" answers with (None: no limit)."""
    where = _field(spec_json, 0, "limit", 4)
    text = "null" if where is None else spec_json[where[0]:where[1]]
    return None if text == "null" else int(text)


def view_spec_text(spec_json: str) -> str:
    """The spec of the monitor's view: the same signals (their text as
    written), threshold 0 (every symbol is selected, severities are never
    below 0) and no limit."""
    where = _field(spec_json, 0, "signals", 2)
    signals = "[]" if where is None else spec_json[where[0]:where[1]]
    return '{"signals":' + signals + ',"threshold":0.0}'
