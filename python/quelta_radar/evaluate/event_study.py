"""The event study: the alerts' mean cumulative return from -H to +H
around entry, on a grid of 2K + 1 event-time offsets (H the longest
horizon). At an offset t the return of an alert is
price(entry_ts + t) / entry_price - 1, taken where it exists: after entry
only while complete, before entry only where the symbol had a price."""
from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

from .figures import EventStudyPoint
from .prices import Prices

__all__ = ["event_study"]

STEPS = 20


def event_study(prices: Prices, symbols: Sequence[str], entry_ts: Sequence[int],
                entry_price: Sequence[float], span: int) -> list[EventStudyPoint]:
    step = max(1, span // STEPS)
    offsets = [k * step for k in range(-STEPS, STEPS + 1)]
    values: list[list[float]] = [[] for _ in offsets]
    by_symbol: dict[str, list[int]] = {}
    for i, symbol in enumerate(symbols):
        by_symbol.setdefault(symbol, []).append(i)
    for symbol in sorted(by_symbol):
        series = prices.get(symbol)
        if series is None:
            continue
        members = by_symbol[symbol]
        e_ts = np.asarray([entry_ts[i] for i in members], dtype=np.int64)
        e_price = np.asarray([entry_price[i] for i in members], dtype=np.float64)
        for k, offset in enumerate(offsets):
            target = e_ts + offset
            r = series.price_at(target) / e_price - 1.0
            if offset > 0:
                r[target > series.last_ts] = np.nan
            values[k].extend(r[~np.isnan(r)].tolist())
    return [EventStudyPoint(offset, len(v), math.fsum(v) / len(v) if v else None)
            for offset, v in zip(offsets, values)]
