"""The spec a command-line run works with: the built-in default or a file,
optionally with the threshold and limit overridden, turned into a Radar."""
from __future__ import annotations

import json
from typing import Any

from .common import CliError, loads_exact, one_line
from .inputs import read_text

__all__ = ["DEFAULT_SPEC", "everything", "load_spec_text", "make_radar", "spec_threshold", "with_overrides"]

# All five signals, tuned for minute snapshots such as those of ``sample``:
# lookbacks of 15 snapshots (the last quarter hour), the ten most recent
# liquidations, and scales at which a quiet market scores around 0.05 while a
# planted anomaly saturates its signal at 1. With equal weights one saturated
# signal alone lifts the severity to about 0.2, so the threshold sits at 0.15.
DEFAULT_SPEC: dict[str, Any] = {
    "signals": [
        {"kind": "oi_delta", "params": [15, 0.25], "weight": 1.0},
        {"kind": "funding_flip", "params": [0.001], "weight": 1.0},
        {"kind": "book_imbalance", "params": [0.6], "weight": 1.0},
        {"kind": "liq_cluster", "params": [10, 200], "weight": 1.0},
        {"kind": "oi_price_divergence", "params": [15, 0.1], "weight": 1.0},
    ],
    "threshold": 0.15,
    "limit": 20,
}


def load_spec_text(path: str | None) -> tuple[str, str]:
    """The spec text and a name for messages: the file's text, or the
    default spec when no path is given."""
    if path is None:
        return json.dumps(DEFAULT_SPEC), "default spec"
    return read_text(path, f"spec {path}"), f"spec {path}"


def make_radar(text: str, name: str) -> Any:
    """A Radar built from the spec text; a spec the radar refuses is fatal."""
    from .. import Radar  # the native module; imported only when a radar is needed

    try:
        return Radar(text)
    except ValueError as err:
        raise CliError(f"{name}: {one_line(str(err))}") from None


_KEEP = object()


def _replace(spec: Any, threshold: Any, limit: Any) -> str:
    """A spec value (object or array form) with threshold and limit replaced
    unless given as _KEEP; a limit of None writes null (no limit)."""
    if isinstance(spec, list):  # array form: venues, symbols, signals, threshold, limit
        spec = spec + [0.0, None][len(spec) - 3:] if len(spec) < 5 else list(spec)
        slots: Any = {"threshold": 3, "limit": 4}
    else:
        spec = dict(spec)
        slots = {"threshold": "threshold", "limit": "limit"}
    if threshold is not _KEEP:
        spec[slots["threshold"]] = threshold
    if limit is not _KEEP:
        spec[slots["limit"]] = limit
    return json.dumps(spec)


def with_overrides(text: str, threshold: float | None, limit: int | None) -> str:
    """The spec text with "threshold" and "limit" replaced where given (not
    None). The text must already have been accepted by the radar."""
    if threshold is None and limit is None:
        return text
    return _replace(loads_exact(text), _KEEP if threshold is None else threshold,
                    _KEEP if limit is None else limit)


def everything(spec: Any) -> str:
    """The spec (a parsed value) made to report every symbol it scans: a
    threshold below any severity and no limit."""
    return _replace(spec, -1.0, None)


def spec_threshold(text: str) -> float | None:
    """The threshold written in an accepted spec text (for drawing it)."""
    try:
        spec = loads_exact(text)
    except ValueError:
        return None
    value = spec.get("threshold", 0.0) if isinstance(spec, dict) else (spec[3] if len(spec) > 3 else 0.0)
    return float(value) if isinstance(value, (int, float)) else None
