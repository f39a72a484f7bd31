"""What a spec the radar accepts may still hold by mistake (a misspelt
member the radar ignores, a weight or scale of 0, a threshold no severity
reaches), said in words: :func:`spec_warnings` for ``spec check``, and
:func:`warn_about_spec`, which every subcommand that runs a spec calls
before it starts, so a mistake never runs silently."""
from __future__ import annotations

import difflib
import json
import math
import sys

from ..jsontext import array_elements, object_members, skip_ws
from .common import PROG

__all__ = ["spec_warnings", "warn_about_spec"]

_TOP = ("venues", "symbols", "signals", "threshold", "limit")
_SIGNAL = ("kind", "params", "weight")
# The meaning of each kind's parameters, in order.
_PARAMS = {
    "oi_delta": ("lookback", "scale"),
    "funding_flip": ("scale",),
    "book_imbalance": ("scale",),
    "liq_cluster": ("window", "scale"),
    "oi_price_divergence": ("lookback", "scale"),
}


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _members(text: str, start: int, names: tuple[str, ...]) -> tuple[dict[str, str], list[str]]:
    """The value texts of an object's or array's known fields, and its
    unknown member names."""
    if text[start] == "[":
        elements = array_elements(text, start)[0]
        return {name: text[a:b] for name, (a, b) in zip(names, elements)}, []
    members = object_members(text, start)[0]
    known = {m.key: text[m.value_start:m.value_end] for m in members if m.key in names}
    return known, [m.key for m in members if m.key not in names]


def _near(name: str, known: tuple[str, ...]) -> str | None:
    """The known member an unknown name is likely a misspelling of."""
    close = difflib.get_close_matches(name, known, n=1, cutoff=0.75)
    return close[0] if close else None


def _unknown(name: str, known: tuple[str, ...]) -> str:
    near = _near(name, known)
    guess = f": did you mean {json.dumps(near)}?" if near is not None else ""
    return f"unknown member {json.dumps(name)} is ignored{guess} (known: {', '.join(known)})"


def spec_warnings(text: str) -> list[str]:
    """What an accepted spec text holds that is likely a mistake."""
    warnings = []
    top, unknown = _members(text, skip_ws(text, 0), _TOP)
    warnings += [_unknown(name, _TOP) for name in unknown]
    if "threshold" not in top and any(_near(name, _TOP) == "threshold" for name in unknown):
        warnings.append('no "threshold": it is 0, so every symbol scanned is an alert')
    threshold = _number(top.get("threshold", "0"))
    if threshold is not None and threshold > 1:
        warnings.append(f"threshold {top['threshold']} is above 1: no severity reaches it")
    signals_text = top.get("signals", "[]")
    for index, (a, b) in enumerate(array_elements(signals_text, 0)[0], start=1):
        signal, unknown = _members(signals_text, a, _SIGNAL)
        kind = json.loads(signal["kind"])
        name = f"signal {index} ({kind})"
        warnings += [f"{name}: {_unknown(key, _SIGNAL)}" for key in unknown]
        if _number(signal.get("weight", "1")) == 0:
            warnings.append(f"{name}: weight 0, its score never counts")
        params_text = signal.get("params", "[]")
        for meaning, (pa, pb) in zip(_PARAMS.get(kind, ()), array_elements(params_text, 0)[0]):
            value = _number(params_text[pa:pb])
            if value is None or not math.isfinite(value):
                continue
            if value == 0 and meaning in ("scale", "lookback", "window"):
                effect = "the signal always scores 0" if meaning == "scale" else "likely a mistake"
                warnings.append(f"{name}: {meaning} 0, {effect}")
            elif 0 < abs(value) < 1e-8:
                warnings.append(f"{name}: {meaning} {params_text[pa:pb]} is below 1e-8 and rounds "
                                "to 0 in the signal's key")
    return warnings


def warn_about_spec(text: str, name: str) -> list[str]:
    """Prints one line on standard error per likely mistake of the accepted
    spec ``text`` (``name`` says which spec), and returns the warnings."""
    warnings = spec_warnings(text)
    for warning in warnings:
        print(f"{PROG}: warning: {name}: {warning}", file=sys.stderr, flush=True)
    return warnings
