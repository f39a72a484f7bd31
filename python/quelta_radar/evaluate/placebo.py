"""Placebo draws and their p-value.

For each complete alert of a group, a placebo entry is drawn uniformly
from its symbol's complete baseline entries; a draw's statistic is the
mean |r| over the group's alerts. The p-value is (1 + the number of draws
whose mean |r| is at least the observed one) / (N + 1).

The draws come from SplitMix64, written here in integer arithmetic on
numpy ``uint64`` (so they are the same on every machine, numpy and Python
version): the k-th number of the stream of ``seed`` (k from 0) is

    z = (seed + (k + 1) * 0x9E3779B97F4A7C15) mod 2**64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9 mod 2**64
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB mod 2**64
    z ^ (z >> 31)

Draw d of alert a (a counting the evaluation's alerts in transition order,
of n in all) takes number d * n + a of the stream and picks entry
``number mod m`` of the m complete baseline entries of the alert's symbol
(input order). Every group and horizon uses the same numbers, so groups
are compared on the same draws. (The modulo's bias is below m / 2**64.)
"""
from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["p_value", "splitmix64"]

_GOLDEN = np.uint64(0x9E3779B97F4A7C15)
_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)


def splitmix64(seed: int, counters: npt.NDArray[np.uint64]) -> npt.NDArray[np.uint64]:
    """Numbers ``counters`` (0-based) of the SplitMix64 stream of ``seed``."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed % 2 ** 64) + (counters + np.uint64(1)) * _GOLDEN
        z = (z ^ (z >> np.uint64(30))) * _MIX1
        z = (z ^ (z >> np.uint64(27))) * _MIX2
        return z ^ (z >> np.uint64(31))


def p_value(observed: float, alert_numbers: Sequence[int], pools: Sequence[npt.NDArray[np.float64]],
            total_alerts: int, draws: int, seed: int) -> tuple[float | None, list[float]]:
    """The placebo p-value of a group whose complete alerts have the given
    numbers (positions among all ``total_alerts``) and whose symbols'
    baseline |r| are ``pools`` (one per alert), and each draw's mean |r|;
    None without alerts or draws."""
    count = len(alert_numbers)
    if count == 0 or draws <= 0:
        return None, []
    sizes = np.asarray([len(pool) for pool in pools], dtype=np.uint64)
    offsets = np.concatenate(([0], np.cumsum([len(pool) for pool in pools])[:-1])).astype(np.uint64)
    values = np.concatenate(pools)
    numbers = np.asarray(alert_numbers, dtype=np.uint64)
    means: list[float] = []
    step = max(1, 2_000_000 // count)  # rows of draws at a time, to bound memory
    for first in range(0, draws, step):
        rows = np.arange(first, min(draws, first + step), dtype=np.uint64)
        counters = rows[:, None] * np.uint64(total_alerts) + numbers[None, :]
        picks = splitmix64(seed, counters) % sizes[None, :] + offsets[None, :]
        drawn = values[picks.astype(np.int64)]
        means.extend([math.fsum(row) / count for row in drawn.tolist()])
    at_least = sum(1 for mean in means if mean >= observed)
    return (1 + at_least) / (draws + 1), means
