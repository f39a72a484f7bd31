"""Screening of exchange values at an adapter's door.

Exchanges (and the libraries that parse them) hand over numbers that the
radar must never see: NaN and infinities (as floats, as ``Decimal`` or as
texts such as ``"NaN"`` and ``"1e400"``), integers too large for a float,
negative amounts, malformed book levels, symbol names that are not valid
text (a lone surrogate) and times outside the radar's 64-bit range. The
readers here raise :class:`BadValue` for such a value; the adapter refuses
the whole update it came in, counts it per field (``SourceStats.refused``),
logs it once per symbol and field, and carries on with the next update.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .events import Event

__all__ = ["BadValue", "amount", "check_event", "signed", "text_name", "time_ms"]

_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


class BadValue(ValueError):
    """A value an update carried that no radar event may hold."""

    def __init__(self, field: str, value: Any) -> None:
        super().__init__(f"{field} = {value!r}")
        self.field = field
        self.value = value


def _float(value: Any, field: str) -> float | None:
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    if isinstance(value, bool):
        raise BadValue(field, value)
    try:
        result = float(value)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        raise BadValue(field, value) from None
    if not math.isfinite(result):
        raise BadValue(field, value)
    return result


def signed(value: Any, field: str) -> float | None:
    """A finite number of either sign (a funding rate); None when absent."""
    return _float(value, field)


def amount(value: Any, field: str) -> float | None:
    """A finite number of at least zero (open interest, a price, a
    quantity, a book size); None when absent."""
    result = _float(value, field)
    if result is not None and result < 0:
        raise BadValue(field, value)
    return result


def time_ms(value: Any, unit_seconds: bool = False) -> int | None:
    """A time as whole milliseconds (``value`` in ms, or in seconds when
    ``unit_seconds``); None when absent; a time that is not a finite number
    or lies outside the 64-bit range raises :class:`BadValue` ("ts")."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    if isinstance(value, bool):
        raise BadValue("ts", value)
    if isinstance(value, int):
        ms = value * 1000 if unit_seconds else value
    else:
        number = _float(value, "ts")
        if number is None:
            return None
        ms = round(number * 1000) if unit_seconds else round(number)
    if not _INT64_MIN <= ms <= _INT64_MAX:
        raise BadValue("ts", value)
    return ms


def text_name(value: Any, field: str = "symbol") -> str:
    """A venue's or symbol's name that can be written as UTF-8 (no lone
    surrogates) and is not empty."""
    text = value if isinstance(value, str) else str(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise BadValue(field, value) from None
    if not text:
        raise BadValue(field, value)
    return text


def check_event(event: "Event") -> None:
    """Raise :class:`BadValue` unless every number of the event is finite
    and every amount at least zero (a derived value, such as open interest
    divided by a tiny mark price, can overflow where its parts did not)."""
    from .events import Derivatives, Liquidation, Orderbook

    if isinstance(event, Derivatives):
        fields: tuple[tuple[str, float, bool], ...] = (
            ("open_interest", event.open_interest, False), ("funding_rate", event.funding_rate, True),
            ("mark_price", event.mark_price, False))
    elif isinstance(event, Liquidation):
        fields = (("qty", event.qty, False), ("price", event.price, False))
    elif isinstance(event, Orderbook):
        fields = (("book", event.bid_volume, False), ("book", event.ask_volume, False),
                  ("book", event.best_bid, False), ("book", event.best_ask, False))
    else:
        raise TypeError(f"not a market event: {event!r}")
    for field, value, may_be_negative in fields:
        if not math.isfinite(value) or (value < 0 and not may_be_negative):
            raise BadValue(field, value)
    if not _INT64_MIN <= event.ts <= _INT64_MAX:
        raise BadValue("ts", event.ts)
