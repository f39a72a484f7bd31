"""The grid of a sweep: which numbers of a spec change (paths) and the
values each takes.

A path names one number of a spec: ``threshold``, ``signals[I].weight`` or
``signals[I].params[J]`` (0-based). ``I`` may also be a signal kind that
names exactly one signal of the spec (``signals[oi_delta].params[1]``); that
is resolved against the spec text (see :mod:`.variants`). ``limit`` is not a
grid path: it cuts the "alerts" answer, never what a monitor reports.

Values are a list (``0.1,0.15,0.2``, each a JSON number, written into the
spec exactly as given) or a range ``START:STOP:STEP`` counted in decimal
arithmetic with STOP included when the steps reach it (``0.1:0.2:0.05`` is
0.1, 0.15, 0.2; never 0.15000000000000002). Several axes form their
product, the first axis changing slowest.
"""
from __future__ import annotations

import itertools
import re
from collections.abc import Sequence
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation

__all__ = ["MAX_VARIANTS", "Axis", "GridError", "Path", "parse_axis", "parse_path", "parse_values", "product"]

MAX_VARIANTS = 100_000

_JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")
_PATH = re.compile(r"signals\[([^\[\]]+)\]\.(?:(weight)|params\[([0-9]+)\])")


class GridError(ValueError):
    """A grid path or value list that cannot be used; the message says why."""


@dataclass(frozen=True, slots=True)
class Path:
    """One number of a spec: the threshold (``signal`` None), or a signal's
    weight (``param`` None) or one of its params. ``signal`` is the 0-based
    position or a kind name."""

    text: str
    signal: int | str | None = None
    param: int | None = None

    @property
    def is_threshold(self) -> bool:
        return self.signal is None


@dataclass(frozen=True, slots=True)
class Axis:
    """A path and the JSON number texts it takes, in order."""

    path: Path
    values: tuple[str, ...]


def parse_path(text: str) -> Path:
    text = text.strip()
    if text == "threshold":
        return Path("threshold")
    if text == "limit":
        raise GridError("limit is not a grid path: it cuts the alerts answer and never changes "
                        "what the monitor reports")
    found = _PATH.fullmatch(text)
    if found is None:
        raise GridError(f"bad grid path {text!r}: expected threshold, signals[I].weight or "
                        "signals[I].params[J] (I a 0-based position or a signal kind, J 0-based)")
    index, weight, param = found.groups()
    signal: int | str = int(index) if index.isdigit() else index
    return Path(text, signal, None if weight else int(param))


def _decimal(text: str, what: str) -> Decimal:
    if _JSON_NUMBER.fullmatch(text) is None:
        raise GridError(f"bad {what} {text!r}: not a number")
    try:
        return Decimal(text)
    except InvalidOperation:  # pragma: no cover - the pattern admits only numbers
        raise GridError(f"bad {what} {text!r}: not a number") from None


def _number_text(value: Decimal) -> str:
    """A decimal as a JSON number text in plain positional notation, without
    trailing zeros (0.1 + 2 x 0.05 is "0.2")."""
    text = format(value.normalize(), "f")
    return "0" if text == "-0" and value == 0 and not value.is_signed() else text


def parse_values(text: str) -> tuple[str, ...]:
    """The JSON number texts of a value list or a range."""
    text = text.strip()
    if text.count(":") == 2 and "," not in text:
        start_text, stop_text, step_text = (part.strip() for part in text.split(":"))
        start = _decimal(start_text, "range start")
        stop = _decimal(stop_text, "range stop")
        step = _decimal(step_text, "range step")
        if step == 0 or (stop - start) * step < 0:
            raise GridError(f"bad range {text!r}: the step must lead from START to STOP")
        count = int((stop - start) / step) + 1
        if count > MAX_VARIANTS:
            raise GridError(f"range {text!r} has {count} values (at most {MAX_VARIANTS})")
        return tuple(_number_text(start + step * k) for k in range(count))
    if ":" in text:
        raise GridError(f"bad values {text!r}: a range is START:STOP:STEP")
    values = tuple(part.strip() for part in text.split(","))
    if not text or any(not part for part in values):
        raise GridError(f"bad values {text!r}: expected a list such as 0.1,0.15,0.2 or a range START:STOP:STEP")
    for value in values:
        _decimal(value, "value")
    return values


def parse_axis(text: str) -> Axis:
    """One ``PATH=VALUES`` grid option."""
    path, sep, values = text.partition("=")
    if not sep:
        raise GridError(f"bad grid {text!r}: expected PATH=VALUES")
    return Axis(parse_path(path), parse_values(values))


def product(axes: Sequence[Axis]) -> list[tuple[str, ...]]:
    """Every combination of the axes' values, the first axis slowest; one
    empty combination without axes (the base spec alone)."""
    seen: set[str] = set()
    for axis in axes:
        if axis.path.text in seen:
            raise GridError(f"grid path {axis.path.text} is given twice")
        seen.add(axis.path.text)
    total = 1
    for axis in axes:
        total *= len(axis.values)
    if total > MAX_VARIANTS:
        raise GridError(f"the grid has {total} variants (at most {MAX_VARIANTS})")
    return list(itertools.product(*(axis.values for axis in axes)))
