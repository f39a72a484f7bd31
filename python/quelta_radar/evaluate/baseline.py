"""The baseline a symbol's alerts are measured against: every price event
of the symbol that is complete at the horizon, taken as an entry itself.

Per symbol and horizon: the absolute forward returns of those entries (in
input order, the placebo draws from them), their mean (``math.fsum`` / n)
and their median (even count: the mean of the two middle values)."""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .prices import Prices
from .returns import returns_from

__all__ = ["Baseline", "baseline", "median"]


def median(values: npt.NDArray[np.float64]) -> float:
    """The median of a non-empty array (even count: the mean of the two
    middle values)."""
    ordered = np.sort(values)
    n = len(ordered)
    mid = n // 2
    if n % 2:
        return float(ordered[mid])
    return (float(ordered[mid - 1]) + float(ordered[mid])) / 2


@dataclass(frozen=True, slots=True)
class Baseline:
    """One symbol's complete entries at one horizon: their |r| in input
    order, mean and median."""

    abs_returns: npt.NDArray[np.float64]
    mean_abs: float
    median_abs: float


def _baselines(prices: Prices, horizon: int) -> dict[str, Baseline]:
    out: dict[str, Baseline] = {}
    for symbol, series in prices.series.items():
        r = returns_from(series, series.ts, series.price, horizon)
        absolute = np.abs(r[~np.isnan(r)])
        if len(absolute):
            out[symbol] = Baseline(absolute, math.fsum(absolute.tolist()) / len(absolute), median(absolute))
    return out


def baseline(prices: Prices, horizon: int) -> dict[str, Baseline]:
    """Every symbol's baseline at ``horizon`` (computed once per prices and
    horizon; symbols with no complete entry are left out)."""
    result: dict[str, Baseline] = prices.cached(("baseline", horizon), lambda: _baselines(prices, horizon))
    return result
