"""The typed figures of an evaluation."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["AlertResult", "Counts", "Evaluation", "EventStudyPoint", "IcRow", "QuantileRow", "SummaryRow"]


@dataclass(frozen=True, slots=True)
class AlertResult:
    """One evaluated alert: the transition, its lead signal, its entry and
    its forward return per horizon (None where incomplete)."""

    symbol: str
    kind: str
    ts: int
    line: int
    severity: float
    lead: str | None
    entry_ts: int | None
    entry_price: float | None
    returns: dict[int, float | None]


@dataclass(frozen=True, slots=True)
class SummaryRow:
    """The figures of one group ("all" or a lead signal's key) at one horizon."""

    group: str
    horizon_ms: int
    count: int
    incomplete: int
    mean_return: float | None
    median_return: float | None
    mean_abs_return: float | None
    baseline_mean_abs_return: float | None
    lift: float | None
    hit_rate: float | None
    p_value: float | None


@dataclass(frozen=True, slots=True)
class QuantileRow:
    """Mean |r| of one severity quintile of the (check, symbol) pairs."""

    horizon_ms: int
    quantile: int
    count: int
    mean_abs_return: float | None


@dataclass(frozen=True, slots=True)
class IcRow:
    """The rank correlation of severity and |r| across symbols at each check."""

    horizon_ms: int
    mean_ic: float | None
    ic_t: float | None
    checks: int
    skipped: int
    independent_checks: int


@dataclass(frozen=True, slots=True)
class EventStudyPoint:
    """The mean cumulative return of the alerts ``offset_ms`` after entry."""

    offset_ms: int
    count: int
    mean_return: float | None


@dataclass(frozen=True, slots=True)
class Counts:
    """What was counted: transitions and alerts, checks, input lines and
    refused ones, alerts without any entry, incomplete alerts per horizon,
    symbols and those without price events."""

    transitions: int
    alerts: int
    checks: int
    lines: int
    refused: int
    without_entry: int
    incomplete: dict[int, int]
    symbols: int
    symbols_without_prices: int
    pairs: int


@dataclass(slots=True)
class Evaluation:
    """An evaluation of a spec over a recording (see ``quelta_radar.evaluate``)."""

    options: dict[str, Any]
    horizons_ms: list[int]
    alerts: list[AlertResult]
    summary: list[SummaryRow]
    quantiles: list[QuantileRow]
    ic: list[IcRow]
    counts: Counts
    event_study: list[EventStudyPoint]
    placebo_means: dict[int, list[float]] = field(default_factory=dict)  # "all" group's draws, per horizon
    refused: list[tuple[int, str]] = field(default_factory=list)  # (line, the radar's answer)

    def to_json(self) -> str:
        """The evaluation as one JSON document (the same bytes for the same
        recording and options)."""
        from .document import evaluation_json

        return evaluation_json(self)

    def to_frames(self) -> dict[str, pd.DataFrame]:
        """The tables as pandas DataFrames ("alerts", "summary", "quantiles",
        "ic", "event_study"); needs pandas."""
        from .frames import evaluation_frames

        return evaluation_frames(self)
