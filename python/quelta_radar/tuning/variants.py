"""The variants of a sweep: spec texts made from the base spec by text
surgery, and checked by the radar before any work starts.

Only the numbers a grid names are replaced (or inserted, for a missing
threshold or weight); every other byte of the base spec stays as written,
so numbers the radar reads are never re-read through Python's json. Both
the object and the array form of a spec and of a signal are handled.
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from json.decoder import scanstring  # type: ignore[attr-defined]

from .._quelta_radar import Radar
from ..jsontext import array_elements, object_members, skip_ws
from .grid import Axis, GridError, Path, product

__all__ = ["SpecShape", "Variant", "make_variants", "signal_keys", "spec_shape"]


@dataclass(frozen=True, slots=True)
class Variant:
    """One spec of a sweep: its index (position in the grid's product), the
    values it sets (path text -> number text) and its spec text."""

    index: int
    settings: tuple[tuple[str, str], ...]
    spec_json: str

    def describe(self) -> str:
        return " ".join(f"{path}={value}" for path, value in self.settings) or "base spec"


# An edit: replace text[start:end] with the new text.
_Edit = tuple[int, int, str]


@dataclass(frozen=True, slots=True)
class _Signal:
    kind: str
    start: int           # index of the signal's "{" or "["
    end: int
    is_array: bool
    weight: tuple[int, int] | None     # value span
    params: list[tuple[int, int]] | None   # element spans
    elements: int        # array form: how many elements


@dataclass(frozen=True, slots=True)
class SpecShape:
    """Where the editable numbers of an accepted spec text stand."""

    text: str
    signals: list[_Signal]
    threshold: tuple[int, int] | None
    threshold_insert: _Edit     # the edit that adds a threshold (its text is "{}" for the value)

    def signal_index(self, path: Path) -> int:
        which = path.signal
        if isinstance(which, int):
            if which >= len(self.signals):
                raise GridError(f"{path.text}: the spec has {len(self.signals)} signals (0-based positions)")
            return which
        found = [i for i, signal in enumerate(self.signals) if signal.kind == which]
        if len(found) != 1:
            raise GridError(f"{path.text}: {len(found)} signals of kind {which!r} in the spec "
                            "(a kind must name exactly one; use its position)")
        return found[0]

    def edit(self, path: Path, value: str) -> _Edit:
        if path.is_threshold:
            if self.threshold is not None:
                return (self.threshold[0], self.threshold[1], value)
            start, end, template = self.threshold_insert
            return (start, end, template.replace("{}", value))
        signal = self.signals[self.signal_index(path)]
        if path.param is None:
            if signal.weight is not None:
                return (signal.weight[0], signal.weight[1], value)
            if signal.is_array:  # [kind] or [kind, params]
                return (signal.end - 1, signal.end - 1, (",[]," if signal.elements == 1 else ",") + value)
            empty = skip_ws(self.text, signal.start + 1) == signal.end - 1
            return (signal.start + 1, signal.start + 1, f'"weight":{value}' + ("" if empty else ","))
        params = signal.params or []
        if path.param >= len(params):
            raise GridError(f"{path.text}: signal {self.signals.index(signal)} ({signal.kind}) has "
                            f"{len(params)} params (0-based positions)")
        start, end = params[path.param]
        return (start, end, value)


def _kind_name(text: str, start: int) -> str:
    if text[start] == '"':
        return str(scanstring(text, start + 1)[0])
    if text[start] == "{":
        members = object_members(text, start)[0]
        return members[0].key if members else ""
    return ""


def _signal(text: str, start: int, end: int) -> _Signal:
    if text[start] == "[":
        elements = array_elements(text, start)[0]
        kind = _kind_name(text, elements[0][0]) if elements else ""
        params = array_elements(text, elements[1][0])[0] \
            if len(elements) > 1 and text[elements[1][0]] == "[" else None
        weight = elements[2] if len(elements) > 2 else None
        return _Signal(kind, start, end, True, weight, params, len(elements))
    members = {m.key: m for m in object_members(text, start)[0]}
    kind = _kind_name(text, members["kind"].value_start) if "kind" in members else ""
    params = None
    if "params" in members and text[members["params"].value_start] == "[":
        params = array_elements(text, members["params"].value_start)[0]
    weight = (members["weight"].value_start, members["weight"].value_end) if "weight" in members else None
    return _Signal(kind, start, end, False, weight, params, 0)


def spec_shape(text: str) -> SpecShape:
    """The shape of a spec text the radar has accepted."""
    start = skip_ws(text, 0)
    if text[start] == "[":
        elements, end = array_elements(text, start)
        signals_span = elements[2]
        threshold = elements[3] if len(elements) > 3 else None
        insert: _Edit = (end - 1, end - 1, ",{}")
    else:
        members, end = object_members(text, start)
        by_key = {m.key: m for m in members}
        signals_span = (by_key["signals"].value_start, by_key["signals"].value_end)
        threshold = ((by_key["threshold"].value_start, by_key["threshold"].value_end)
                     if "threshold" in by_key else None)
        insert = (start + 1, start + 1, '"threshold":{},')
    signals = [_signal(text, a, b) for a, b in array_elements(text, signals_span[0])[0]]
    return SpecShape(text, signals, threshold, insert)


def apply_edits(text: str, edits: Sequence[_Edit]) -> str:
    for start, end, value in sorted(edits, key=lambda e: (e[0], e[1]), reverse=True):
        text = text[:start] + value + text[end:]
    return text


def _check(text: str, what: str) -> None:
    try:
        Radar(text)
    except ValueError as err:
        raise GridError(f"{what}: {' '.join(str(err).split())}") from None


def make_variants(base_json: str, axes: Sequence[Axis]) -> list[Variant]:
    """Every variant of the grid over the base spec, each checked by the
    radar; GridError (with the radar's message) for the first it refuses."""
    _check(base_json, "base spec")
    shape = spec_shape(base_json)
    resolved: dict[tuple[int | None, int | None], str] = {}
    for axis in axes:
        where = (None, None) if axis.path.is_threshold else (shape.signal_index(axis.path), axis.path.param)
        if where in resolved:
            raise GridError(f"grid paths {resolved[where]} and {axis.path.text} name the same number")
        resolved[where] = axis.path.text
    variants = []
    for index, values in enumerate(product(axes)):
        edits = [shape.edit(axis.path, value) for axis, value in zip(axes, values)]
        settings = tuple((axis.path.text, value) for axis, value in zip(axes, values))
        variant = Variant(index, settings, apply_edits(base_json, edits))
        _check(variant.spec_json, f"variant {index} ({variant.describe()})")
        variants.append(variant)
    return variants


def signal_keys(spec_json: str) -> list[str]:
    """Each signal's key as the radar writes it, in spec order (the radar
    names it: one scan of an empty symbol per signal)."""
    shape = spec_shape(spec_json)
    keys = []
    for signal in shape.signals:
        one = '{"signals":[' + spec_json[signal.start:signal.end] + '],"threshold":-1}'
        answer = Radar(one).command('{"cmd":"scan","events":{"":[]}}')
        from ..results import parse_scan_result

        factors = parse_scan_result(answer).alerts[0].factors
        keys.append(next(iter(factors)))
    return keys
