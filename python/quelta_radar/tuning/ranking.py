"""The objective of a sweep and the ranking of its variants.

An objective is a summary figure at a horizon for a group:
``FIGURE@HORIZON[:GROUP]``, such as ``lift@5m`` or ``p_value@15m:s0``. The
group is ``all`` (every alert, the default) or ``sI``: the alerts led by
the I-th signal of the spec (0-based; by position, because a signal's key
changes with its params). ``p_value`` is minimised, every other figure
maximised; a variant without the figure (null: no complete alert) ranks
after those with it, and ties go by variant index.
"""
from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..timeunits import parse_duration

__all__ = ["FIGURES", "Objective", "parse_objective", "rank_key"]

FIGURES = ("count", "mean_return", "median_return", "mean_abs_return", "lift", "hit_rate", "p_value")
_GROUP = re.compile(r"all|s([0-9]+)")


@dataclass(frozen=True, slots=True)
class Objective:
    figure: str
    horizon: int       # in ts units
    horizon_text: str
    group: str         # "all" or "sI"

    @property
    def minimise(self) -> bool:
        return self.figure == "p_value"

    @property
    def signal(self) -> int | None:
        return None if self.group == "all" else int(self.group[1:])

    def describe(self) -> str:
        return f"{self.figure}@{self.horizon_text}:{self.group}"

    def to_dict(self) -> dict[str, Any]:
        return {"figure": self.figure, "horizon": self.horizon, "group": self.group,
                "goal": "min" if self.minimise else "max"}


def parse_objective(text: str, ts_unit: str = "ms") -> Objective:
    """``FIGURE@HORIZON[:GROUP]``; ValueError with a message fit for a user."""
    figure, at, rest = text.strip().partition("@")
    if not at or figure not in FIGURES:
        raise ValueError(f"bad objective {text!r}: expected FIGURE@HORIZON[:GROUP], FIGURE one of "
                         + ", ".join(FIGURES))
    horizon_text, _, group = rest.partition(":")
    group = group or "all"
    if _GROUP.fullmatch(group) is None:
        raise ValueError(f"bad objective group {group!r}: all, or sI for the I-th signal's lead group (s0, s1, ...)")
    horizon = parse_duration(horizon_text, ts_unit)
    if horizon <= 0:
        raise ValueError(f"bad objective horizon {horizon_text!r}: must be above 0")
    return Objective(figure, horizon, horizon_text.strip(), group)


def rank_key(objective: Objective, value: float | int | None, index: int) -> tuple[int, float, int]:
    """Sort key: variants with the figure first, best first, then by index."""
    if value is None or value != value:  # None or NaN
        return (1, 0.0, index)
    return (0, float(value) if objective.minimise else -float(value), index)


def check_groups(objective: Objective, signal_counts: Sequence[int]) -> None:
    signal = objective.signal
    if signal is not None and any(signal >= count for count in signal_counts):
        raise ValueError(f"objective group {objective.group}: the spec has {min(signal_counts)} signals "
                         "(0-based positions)")
