"""Entries and forward returns.

The **entry** of an alert (or of any check and symbol) is the symbol's
first price event in input order after the check's line with ts at least
the check's ts: nothing the check saw is used after the fact. The
**forward return** at horizon h is ``price(entry_ts + h) / entry_price - 1``
in binary64; it is **incomplete** (NaN here, null in documents) when the
symbol has no price event with ts >= entry_ts + h.
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .prices import Prices, PriceSeries

__all__ = ["Forward", "forward_returns", "returns_from"]

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


@dataclass(slots=True)
class Forward:
    """Per query: the entry's ts and price (-1 / NaN without an entry)
    and one array of returns per horizon (NaN where incomplete)."""

    entry_ts: IntArray
    entry_price: FloatArray
    has_entry: npt.NDArray[np.bool_]
    returns: list[FloatArray]


def returns_from(series: PriceSeries, entry_ts: IntArray, entry_price: FloatArray,
                 horizon: int) -> FloatArray:
    """Forward returns of entries at ``entry_ts`` (NaN where incomplete)."""
    target = entry_ts + horizon
    complete = target <= series.last_ts
    out = np.full(len(entry_ts), np.nan)
    if complete.any():
        out[complete] = series.price_at(target[complete]) / entry_price[complete] - 1.0
    return out


def forward_returns(prices: Prices, names: Sequence[str], codes: IntArray, after_line: IntArray,
                    at_ts: IntArray, horizons: Sequence[int]) -> Forward:
    """Entries and forward returns for queries (symbol ``names[code]``,
    check line, check ts), looked up symbol by symbol, vectorised."""
    count = len(codes)
    entry_ts = np.full(count, -1, dtype=np.int64)
    entry_price = np.full(count, np.nan)
    has_entry = np.zeros(count, dtype=bool)
    returns = [np.full(count, np.nan) for _ in horizons]
    if count == 0:
        return Forward(entry_ts, entry_price, has_entry, returns)
    order = np.argsort(codes, kind="stable")
    cuts = np.flatnonzero(codes[order][1:] != codes[order][:-1]) + 1
    for part in np.split(order, cuts):
        series = prices.get(names[int(codes[part[0]])])
        if series is None:
            continue
        found = series.entries(after_line[part], at_ts[part])
        ok = found >= 0
        where = part[ok]
        if not len(where):
            continue
        has_entry[where] = True
        e_ts = series.ts[found[ok]]
        e_price = series.price[found[ok]]
        entry_ts[where] = e_ts
        entry_price[where] = e_price
        for h, horizon in enumerate(horizons):
            returns[h][where] = returns_from(series, e_ts, e_price, horizon)
    return Forward(entry_ts, entry_price, has_entry, returns)
