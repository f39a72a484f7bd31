"""The summary: per group ("all", then each lead signal's key in byte
order) and horizon, the complete alerts' count, mean and median return,
mean |r|, their symbols' baseline mean |r|, lift, hit rate and the
placebo p-value (see the package documentation for the definitions)."""
from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

from .baseline import Baseline, median
from .figures import SummaryRow
from .placebo import p_value

__all__ = ["group_row"]


def _mean(values: Sequence[float]) -> float | None:
    return math.fsum(values) / len(values) if values else None


def group_row(group: str, horizon: int, members: Sequence[int], symbols: Sequence[str],
              returns: Sequence[float | None], baselines: dict[str, Baseline], total_alerts: int,
              placebo: int, seed: int) -> tuple[SummaryRow, list[float]]:
    """The row of one group at one horizon (``members``: the group's alert
    numbers; ``returns``: every alert's return at the horizon), and the
    placebo draws' mean |r| (for the report)."""
    complete = [a for a in members if returns[a] is not None]
    r = [returns[a] for a in complete]
    values: list[float] = [x for x in r if x is not None]
    absolute = [abs(x) for x in values]
    mean_abs = _mean(absolute)
    base = [baselines[symbols[a]] for a in complete]
    base_mean = _mean([b.mean_abs for b in base])
    lift = mean_abs / base_mean if mean_abs is not None and base_mean else None
    hits = sum(1 for x, b in zip(absolute, base) if x > b.median_abs)
    hit_rate = hits / len(values) if values else None
    p: float | None = None
    means: list[float] = []
    if mean_abs is not None:
        p, means = p_value(mean_abs, complete, [b.abs_returns for b in base], total_alerts, placebo, seed)
    row = SummaryRow(group, horizon, len(values), len(members) - len(values), _mean(values),
                     median(np.asarray(values)) if values else None, mean_abs, base_mean, lift, hit_rate, p)
    return row, means
