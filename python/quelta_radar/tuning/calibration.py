"""Scale calibration: for every signal, the scale at which its score
reaches 1.0 at a quantile of its unscaled value over a recording.

A signal's score is its unscaled value over its scale (over the square of
its scale for oi_price_divergence), cut to [0, 1] and rounded to 1e-8; so
``v = factor x scale`` (``factor x scale²``) is the unscaled value wherever
the factor is below 1 and not lost to rounding. funding_flip's value is
the funding rate's size, doubled after a sign flip: the doubled value is
what its score sees, so it is the one calibrated.

Passes: the spec as given, then with every scale x 1000 (divergence x
√1000, so its square grows x 1000), and again x 1000 for as long as some
signal is still capped. A value capped in one pass is read in the next one
that does not cap it: since a score grows with the value, a pass's k
largest uncapped values are exactly the k values the pass before capped
(every pass sees the same checks and symbols). Only values above 0 count
(no history yet scores 0). The quantile q is the ⌈q·n⌉-th smallest of the
n values, written with 8 significant digits (factors carry no more); with
fewer than 20 values the old scale is kept. A last pass with the
suggested spec gives the share of (check, symbol) pairs capped at 1.0
after, beside the share before.
"""
from __future__ import annotations

import math
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from .grid import Path
from .passes import view_pass
from .variants import apply_edits, signal_keys, spec_shape

__all__ = ["MIN_VALUES", "ScaleSuggestion", "Calibration", "suggest_scales"]

MIN_VALUES = 20
_STEP = 1000.0
_MAX_PASSES = 8          # the first pass and up to seven widenings (x 1e21)
# Which param is the scale, per kind (the last one).
_SCALE_PARAM = {"oi_delta": 1, "funding_flip": 0, "book_imbalance": 0, "liq_cluster": 1,
                "oi_price_divergence": 1}


@dataclass(frozen=True, slots=True)
class ScaleSuggestion:
    """One signal's calibration. ``new_scale`` is None when the old scale
    is kept (``note`` says why); ``capped_before``/``capped_after`` are
    shares of (check, symbol) pairs whose factor was 1.0."""

    index: int
    kind: str
    key: str
    old_scale: str
    new_scale: str | None
    values: int
    capped_before: float
    capped_after: float
    note: str | None

    def to_dict(self) -> dict[str, Any]:
        return {"index": self.index, "kind": self.kind, "key": self.key, "old_scale": self.old_scale,
                "new_scale": self.new_scale, "values": self.values, "capped_before": self.capped_before,
                "capped_after": self.capped_after, "note": self.note}


@dataclass(frozen=True, slots=True)
class Calibration:
    quantile: float
    pairs: int
    passes: int
    signals: list[ScaleSuggestion]
    spec_json: str     # the base spec with the suggested scales
    base_json: str

    def to_dict(self) -> dict[str, Any]:
        return {"quantile": self.quantile, "pairs": self.pairs, "passes": self.passes,
                "signals": [s.to_dict() for s in self.signals], "spec": self.spec_json}


class _Collector:
    """Per signal (by key): every factor of every (check, symbol) pair."""

    def __init__(self, keys: list[str]) -> None:
        self.keys = keys
        self.values = [array("d") for _ in keys]
        self.pairs = 0

    def __call__(self, check: Any) -> None:
        keys, values = self.keys, self.values
        for alert in check.view:
            factors = alert.factors
            for i, key in enumerate(keys):
                values[i].append(factors[key])
        self.pairs += len(check.view)

    def capped(self, i: int) -> int:
        return sum(1 for f in self.values[i] if f >= 1.0)


def _scaled_spec(base: str, factors: Sequence[float]) -> tuple[str, list[float]]:
    """The base spec with signal i's scale multiplied by factors[i] (written
    as Python's shortest repr), and the scales as floats."""
    shape = spec_shape(base)
    edits, scales = [], []
    for i, (signal, factor) in enumerate(zip(shape.signals, factors)):
        param = _SCALE_PARAM[signal.kind]
        start, end = (signal.params or [])[param]
        scale = float(base[start:end]) * factor
        scales.append(scale)
        if factor != 1.0:
            edits.append(shape.edit(Path(f"signals[{i}].params[{param}]", i, param), repr(scale)))
    return apply_edits(base, edits), scales


def _run(paths: Sequence[str], spec: str, options: dict[str, Any]) -> _Collector:
    collector = _Collector(signal_keys(spec))
    view_pass(paths, spec, options, collector)
    return collector


def suggest_scales(paths: Sequence[str], base_json: str, *, quantile: float = 0.99,
                   **monitor_options: Any) -> Calibration:
    """The calibration of every signal of ``base_json`` over the files."""
    if not 0 < quantile <= 1:
        raise ValueError(f"quantile must be in (0, 1], got {quantile}")
    shape = spec_shape(base_json)
    kinds = [signal.kind for signal in shape.signals]
    count = len(kinds)
    squared = [kind == "oi_price_divergence" for kind in kinds]
    base_scales = _scaled_spec(base_json, [1.0] * count)[1]
    first = _run(paths, base_json, monitor_options)
    collected: list[list[float]] = [[] for _ in range(count)]
    still_capped = [first.capped(i) for i in range(count)]
    capped_before = list(still_capped)

    def take(collector: _Collector, scales: list[float], i: int, wanted: int | None) -> None:
        scale = scales[i] * scales[i] if squared[i] else scales[i]
        uncapped = [f * scale for f in collector.values[i] if 0 < f < 1.0]
        if wanted is not None:
            uncapped.sort()
            uncapped = uncapped[len(uncapped) - wanted:] if wanted else []
        collected[i].extend(uncapped)

    for i in range(count):
        take(first, base_scales, i, None)
    passes = 1
    widen = 1.0
    while any(still_capped) and passes < _MAX_PASSES:
        widen *= _STEP
        factors = [math.sqrt(widen) if squared[i] else widen for i in range(count)]
        spec, scales = _scaled_spec(base_json, factors)
        collector = _run(paths, spec, monitor_options)
        passes += 1
        for i in range(count):
            if still_capped[i]:
                now_capped = collector.capped(i)
                take(collector, scales, i, still_capped[i] - now_capped)
                still_capped[i] = now_capped
    new_scales: list[str | None] = []
    notes: list[str | None] = []
    for i in range(count):
        values = collected[i]
        n = len(values) + still_capped[i]
        if n < MIN_VALUES:
            new_scales.append(None)
            why = (" (no history, or a scale so large that every factor rounds to 0)" if n == 0 else "")
            notes.append(f"only {n} values above 0{why}; at least {MIN_VALUES} needed: scale kept")
            continue
        rank = math.ceil(quantile * n)
        if rank > len(values):
            new_scales.append(None)
            notes.append(f"the quantile lies above {base_scales[i] * widen:g} x its scale: scale kept")
            continue
        values.sort()
        value = values[rank - 1]
        scale = math.sqrt(value) if squared[i] else value
        new_scales.append(repr(float(f"{scale:.8g}")))  # no more digits than the factors carry
        notes.append(None)
    edits = []
    for i, signal in enumerate(shape.signals):
        if new_scales[i] is not None:
            param = _SCALE_PARAM[signal.kind]
            edits.append(shape.edit(Path(f"signals[{i}].params[{param}]", i, param), new_scales[i] or ""))
    suggested = apply_edits(base_json, edits)
    after = _run(paths, suggested, monitor_options) if edits else first
    passes += 1 if edits else 0
    pairs = first.pairs
    keys = signal_keys(base_json)
    signals = []
    for i, signal in enumerate(shape.signals):
        param = _SCALE_PARAM[signal.kind]
        start, end = (signal.params or [])[param]
        signals.append(ScaleSuggestion(
            i, signal.kind, keys[i], base_json[start:end], new_scales[i], len(collected[i]) + still_capped[i],
            capped_before[i] / pairs if pairs else 0.0,
            after.capped(i) / pairs if pairs else 0.0, notes[i]))
    return Calibration(quantile, pairs, passes, signals, suggested, base_json)
