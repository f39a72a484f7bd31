"""Unit rules: open interest, funding rates, liquidation quantities and
order-book volumes brought to one unit whatever the venue reports.

* Open interest: base units by default (contracts x contract size; for a
  contract quoted by value, such as an inverse contract whose size is in the
  quote currency, value / mark price), or quote notional (``oi="quote"``).
* Funding: per hour by default (``funding="hourly"``: rate / interval hours),
  per eight hours (``"8h"``) or as the venue gives it (``"raw"``). The interval
  comes from the structure, else the market, else the spacing of funding
  times, else ``default_funding_hours`` with a one-time warning per symbol.
* Liquidation quantity: base units, or quote notional
  (``liquidation_qty="quote"``).
* Order-book volumes: the sum of the top ``depth`` levels on each side, in
  base units.
"""
from __future__ import annotations

import logging
import math
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Literal

from .screen import BadValue

__all__ = [
    "BookSummary",
    "Contract",
    "FundingIntervals",
    "FundingUnit",
    "OiUnit",
    "OpenInterest",
    "QtyUnit",
    "UnitOptions",
    "book_summary",
    "interval_hours",
    "liquidation_qty",
]

LOG = logging.getLogger("quelta_radar.sources")

OiUnit = Literal["base", "quote"]
FundingUnit = Literal["hourly", "8h", "raw"]
QtyUnit = Literal["base", "quote"]


@dataclass(frozen=True, slots=True)
class Contract:
    """How a venue counts one contract: ``size`` units of the base currency,
    or, when ``inverse``, ``size`` units of the quote currency (a contract
    quoted by value, so base = size / price)."""

    size: float = 1.0
    inverse: bool = False


LINEAR = Contract()


@dataclass(frozen=True, slots=True)
class UnitOptions:
    oi: OiUnit = "base"
    funding: FundingUnit = "hourly"
    liquidation_qty: QtyUnit = "base"
    depth: int = 20
    default_funding_hours: float = 8.0

    def __post_init__(self) -> None:
        if self.oi not in ("base", "quote"):
            raise ValueError(f'oi must be "base" or "quote", got {self.oi!r}')
        if self.funding not in ("hourly", "8h", "raw"):
            raise ValueError(f'funding must be "hourly", "8h" or "raw", got {self.funding!r}')
        if self.liquidation_qty not in ("base", "quote"):
            raise ValueError(f'liquidation_qty must be "base" or "quote", got {self.liquidation_qty!r}')
        if isinstance(self.depth, bool) or not isinstance(self.depth, int) or self.depth < 1:
            raise ValueError(f"depth must be a whole number of at least 1, got {self.depth!r}")
        if not (math.isfinite(self.default_funding_hours) and self.default_funding_hours > 0):
            raise ValueError(f"default_funding_hours must be positive, got {self.default_funding_hours!r}")


@dataclass(frozen=True, slots=True)
class OpenInterest:
    """An amount (open interest, a liquidation's size) as known from one
    update: in base units, as a quote-currency value, or both; a price
    converts it to the unit that was not given."""

    base: float | None = None
    quote: float | None = None

    @classmethod
    def of(cls, contract: Contract, *, contracts: float | None = None, base: float | None = None,
           value: float | None = None) -> "OpenInterest | None":
        """From what the venue gave: a number of contracts (preferred), else
        an amount in base units and/or a quote-currency value."""
        if contracts is not None:
            if contract.inverse:
                return cls(quote=contracts * contract.size)
            return cls(base=contracts * contract.size)
        if base is None and value is None:
            return None
        return cls(base=base, quote=value)

    def in_unit(self, unit: OiUnit, mark: float) -> float | None:
        """In base units or quote notional: the amount given in that unit,
        else the other converted with ``mark`` (None without a usable one)."""
        if unit == "base":
            if self.base is not None:
                return self.base
            return self.quote / mark if (self.quote is not None and mark) else None
        if self.quote is not None:
            return self.quote
        return self.base * mark if self.base is not None else None


_INTERVAL = re.compile(r"\A\s*(\d+(?:\.\d+)?)\s*([smhd]?)\s*\Z", re.IGNORECASE)
_UNIT_HOURS = {"s": 1 / 3600, "m": 1 / 60, "h": 1.0, "d": 24.0, "": 1.0}


def interval_hours(value: Any) -> float | None:
    """A funding interval as hours: "8h", "4H", "30m", "1d" or a number of
    hours; None for anything else (or a non-positive interval)."""
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, (int, float)):
        hours = float(value)
    else:
        match = _INTERVAL.match(str(value))
        if not match:
            return None
        hours = float(match.group(1)) * _UNIT_HOURS[match.group(2).lower()]
    return hours if math.isfinite(hours) and hours > 0 else None


class FundingIntervals:
    """Turns funding rates into the configured unit, symbol by symbol,
    remembering funding times to learn an interval from their spacing."""

    def __init__(self, unit: FundingUnit, default_hours: float) -> None:
        self._unit = unit
        self._default = default_hours
        self._spacing: dict[str, float] = {}
        self._last_time: dict[str, int] = {}
        self._warned: set[str] = set()
        self.defaulted = 0  # rates converted with the default interval

    def hours(self, name: str, *, given: float | None = None, market: float | None = None,
              funding_time: int | None = None, next_funding_time: int | None = None) -> float:
        """The interval of a rate: given by the structure, else by the
        market, else learnt from funding times, else the default."""
        self._learn(name, funding_time, next_funding_time)
        for hours in (given, market, self._spacing.get(name)):
            if hours is not None:
                return hours
        self.defaulted += 1
        if name not in self._warned:
            self._warned.add(name)
            LOG.warning("%s: no funding interval known, assuming %g h until one is seen", name, self._default)
        return self._default

    def _learn(self, name: str, funding_time: int | None, next_funding_time: int | None) -> None:
        if funding_time is not None and next_funding_time is not None and next_funding_time > funding_time:
            self._spacing[name] = (next_funding_time - funding_time) / 3_600_000
            return
        moment = next_funding_time if next_funding_time is not None else funding_time
        if moment is None:
            return
        last = self._last_time.get(name)
        if last is not None and moment > last:
            self._spacing[name] = (moment - last) / 3_600_000
        if last is None or moment > last:
            self._last_time[name] = moment

    def convert(self, name: str, rate: float, **interval: Any) -> float:
        if self._unit == "raw":
            self._learn(name, interval.get("funding_time"), interval.get("next_funding_time"))
            return rate
        hourly = rate / self.hours(name, **interval)
        return hourly * 8.0 if self._unit == "8h" else hourly


def liquidation_qty(unit: QtyUnit, contract: Contract, *, price: float,
                    contracts: float | None = None, base: float | None = None,
                    quote: float | None = None) -> float | None:
    """A liquidation's quantity in base units or quote notional, from
    contracts (preferred), else a base amount or a quote value (the one in
    the wanted unit first), converted with ``price``."""
    amount = OpenInterest.of(contract, contracts=contracts, base=base, value=quote)
    return None if amount is None else amount.in_unit(unit, price)


@dataclass(frozen=True, slots=True)
class BookSummary:
    bid_volume: float
    ask_volume: float
    best_bid: float
    best_ask: float


def _number(value: Any, level: Any) -> float:
    try:
        result = float(value)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        raise BadValue("book", level) from None
    if not math.isfinite(result) or result < 0:
        raise BadValue("book", level)
    return result


def _side_volume(levels: Iterable[Sequence[Any]], depth: int, contract: Contract) -> tuple[float, float | None]:
    """The summed size of the top ``depth`` levels and the best price. A
    level's price is read only where it is needed (the best level, or every
    level of an inverse contract): each read converts a library's number. A
    level that is not a pair, or a size or needed price that is not a finite
    number of at least zero, refuses the book (``BadValue`` "book")."""
    total = 0.0
    best: float | None = None
    size, inverse = contract.size, contract.inverse
    for count, level in enumerate(levels):
        if count == depth:
            break
        try:
            price_text, size_text = level[0], level[1]
        except (TypeError, IndexError, KeyError):
            raise BadValue("book", level) from None
        amount = _number(size_text, level)
        if best is None:
            best = _number(price_text, level)
        if inverse:
            price = _number(price_text, level)
            if not price:
                raise BadValue("book", level)
            total += amount * size / price
        else:
            total += amount * size
    if not math.isfinite(total):
        raise BadValue("book", total)
    return total, best


def book_summary(bids: Iterable[Sequence[Any]], asks: Iterable[Sequence[Any]], depth: int,
                 contract: Contract = LINEAR) -> BookSummary | None:
    """Volumes of the top ``depth`` levels of each side (best first) in base
    units; None when either side is empty (no best price to report)."""
    bid_volume, best_bid = _side_volume(bids, depth, contract)
    ask_volume, best_ask = _side_volume(asks, depth, contract)
    if best_bid is None or best_ask is None:
        return None
    return BookSummary(bid_volume, ask_volume, best_bid, best_ask)
