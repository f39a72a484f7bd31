"""The per-symbol joiner: open interest, funding rate and mark price arrive
separately, a derivatives event needs all three.

The joiner keeps the latest of each per symbol and answers every update that
changes any of them with one derivatives event, once all three are known.
Open interest is kept as the venue gave it (base units or a quote value) and
converted with the mark price current at the time of the event.
"""
from __future__ import annotations

from dataclasses import dataclass

from .events import Derivatives
from .normalise import OiUnit, OpenInterest

__all__ = ["Joiner"]


@dataclass(slots=True)
class _Latest:
    open_interest: OpenInterest | None = None
    funding_rate: float | None = None
    mark_price: float | None = None


class Joiner:
    def __init__(self, oi_unit: OiUnit = "base") -> None:
        self._oi_unit = oi_unit
        self._latest: dict[str, _Latest] = {}
        self.incomplete = 0  # updates that could not make an event yet

    def update(self, name: str, ts: int, *, open_interest: OpenInterest | None = None,
               funding_rate: float | None = None, mark_price: float | None = None) -> Derivatives | None:
        """Record one update of the symbol (any of the three may be None) and
        return its derivatives event, or None while one of them is unknown
        or the update carried none of them."""
        latest = self._latest.get(name)
        if latest is None:
            latest = self._latest[name] = _Latest()
        if open_interest is None and funding_rate is None and mark_price is None:
            return None
        if open_interest is not None:
            latest.open_interest = open_interest
        if funding_rate is not None:
            latest.funding_rate = funding_rate
        if mark_price is not None:
            latest.mark_price = mark_price
        if latest.open_interest is None or latest.funding_rate is None or latest.mark_price is None:
            self.incomplete += 1
            return None
        oi = latest.open_interest.in_unit(self._oi_unit, latest.mark_price)
        if oi is None:
            self.incomplete += 1
            return None
        return Derivatives(ts, oi, latest.funding_rate, latest.mark_price)

    def mark_price(self, name: str) -> float | None:
        latest = self._latest.get(name)
        return latest.mark_price if latest else None
