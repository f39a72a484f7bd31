"""Severity quintiles and the information coefficient (IC).

Over every (check, symbol) pair complete at the horizon, with the
symbol's severity in the monitor's full view at that check (alerted or
not) and its entry by the alert's rule: pairs sorted by severity, then
check, then symbol (byte order); pair i of n falls in quintile
1 + floor(5 i / n); the mean |r| of each quintile.

IC: at each check, Spearman's rank correlation (average ranks for ties)
between severity and |r| across the check's complete symbols; a check
with fewer than 3 of them or with constant ranks is skipped (and counted).
The mean IC is over the other checks; its t-statistic (mean / (sample
standard deviation / sqrt(k))) over the checks taken greedily in order at
least one horizon apart, since overlapping windows are not independent.
"""
from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from .figures import IcRow, QuantileRow

__all__ = ["average_ranks", "ic_row", "quantile_rows", "subset_order"]

QUANTILES = 5


def subset_order(order: npt.NDArray[np.int64], keep: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    """The sorting permutation of the kept elements (numbered among them),
    from the sorting permutation ``order`` of all: a sort of a subset is the
    sort of the whole with the others taken out."""
    position = np.cumsum(keep) - 1
    return position[order[keep[order]]]


def quantile_rows(horizon: int, abs_r: npt.NDArray[np.float64], order: npt.NDArray[np.int64]) -> list[QuantileRow]:
    """The quintile rows of the complete pairs' |r|, ``order`` sorting them
    by severity, then check, then symbol."""
    n = len(abs_r)
    quantile = 1 + (QUANTILES * np.arange(n, dtype=np.int64)) // max(n, 1)
    ordered = abs_r[order]
    rows = []
    for q in range(1, QUANTILES + 1):
        values = ordered[quantile == q]
        mean = math.fsum(values.tolist()) / len(values) if len(values) else None
        rows.append(QuantileRow(horizon, q, len(values), mean))
    return rows


def average_ranks(group: npt.NDArray[np.int64], values: npt.NDArray[np.float64],
                  order: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.float64]:
    """Within each group, the rank (from 1) of each value, ties taking the
    average of their ranks; ``group`` must be sorted, ``order`` (when known)
    sorts by group, then value. Worked out per run of equal values, so that
    few arrays as long as the input live at once."""
    n = len(values)
    if n == 0:
        return np.zeros(0)
    if order is None:
        order = np.lexsort((values, group))
    g = group[order]
    new_group = np.empty(n, dtype=bool)
    new_group[0] = True
    np.not_equal(g[1:], g[:-1], out=new_group[1:])
    del g
    group_first = np.flatnonzero(new_group)
    v = values[order]
    new_run = new_group
    new_run[1:] |= v[1:] != v[:-1]
    del v
    run_first = np.flatnonzero(new_run)
    run_last = np.empty_like(run_first)
    run_last[:-1] = run_first[1:] - 1
    run_last[-1] = n - 1
    start = group_first[np.searchsorted(group_first, run_first, side="right") - 1]
    rank_of_run = (run_first + run_last) / 2.0 - start + 1.0
    run_id = np.cumsum(new_run) - 1
    ranks = np.empty(n)
    ranks[order] = rank_of_run[run_id]
    return ranks


def ic_row(horizon: int, checks: int, check_ts: npt.NDArray[np.int64], check: npt.NDArray[np.int64],
           severity: npt.NDArray[np.float64], abs_r: npt.NDArray[np.float64],
           severity_order: npt.NDArray[np.int64] | None = None) -> IcRow:
    """The IC row of the complete pairs (``check`` sorted ascending) over
    ``checks`` checks in all (``severity_order``, when known, sorts the
    pairs by check, then severity)."""
    if len(check) == 0:
        return IcRow(horizon, None, None, 0, checks, 0)
    rx = average_ranks(check, severity, severity_order)
    ry = average_ranks(check, abs_r)
    size = np.bincount(check, minlength=checks).astype(np.float64)
    mean_rank = (size + 1.0) / 2.0
    dx = rx - mean_rank[check]
    dy = ry - mean_rank[check]
    sxy = np.bincount(check, weights=dx * dy, minlength=checks)
    sxx = np.bincount(check, weights=dx * dx, minlength=checks)
    syy = np.bincount(check, weights=dy * dy, minlength=checks)
    # Ranks are multiples of 1/2, so a constant side sums to exactly 0.
    valid = (size >= 3) & (sxx > 0) & (syy > 0)
    used = np.flatnonzero(valid)
    ics = sxy[used] / np.sqrt(sxx[used] * syy[used])
    if not len(used):
        return IcRow(horizon, None, None, 0, checks, 0)
    mean = math.fsum(ics.tolist()) / len(ics)
    taken: list[float] = []
    last: int | None = None
    for at, value in zip(check_ts[used].tolist(), ics.tolist()):
        if last is None or at >= last + horizon:
            taken.append(value)
            last = at
    t_stat = None
    if len(taken) >= 2:
        m = math.fsum(taken) / len(taken)
        variance = math.fsum((x - m) ** 2 for x in taken) / (len(taken) - 1)
        if variance > 0:
            t_stat = m / math.sqrt(variance / len(taken))
    return IcRow(horizon, mean, t_stat, len(used), checks - len(used), len(taken))
