"""From a recording's pass (alerts, severities, prices) to the figures."""
from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .baseline import baseline
from .event_study import event_study
from .figures import AlertResult, Counts, Evaluation, IcRow, QuantileRow, SummaryRow
from .gather import AlertEvent, Recording, Source, record
from .prices import PriceKind, Prices
from .quantiles import ic_row, quantile_rows, subset_order
from .returns import Forward, forward_returns
from .summary import group_row

__all__ = ["DEFAULT_HORIZONS", "evaluate", "evaluate_recording", "lead_of"]

DEFAULT_HORIZONS = (60_000, 300_000, 900_000, 3_600_000)
KINDS = ("opened", "escalated", "cleared")


def lead_of(factors: dict[str, float]) -> str | None:
    """The factor with the highest score (ties: the first key in byte order)."""
    scored = [key for key in sorted(factors) if not math.isnan(factors[key])]
    return max(scored, key=factors.__getitem__) if scored else None


def _checked(horizons_ms: Sequence[int], on: Sequence[str], placebo: int, seed: int) -> list[int]:
    horizons = sorted(set(horizons_ms))
    if not horizons or any(isinstance(h, bool) or not isinstance(h, int) or h <= 0 for h in horizons):
        raise ValueError(f"horizons must be whole numbers above 0, got {list(horizons_ms)!r}")
    if not on or any(kind not in KINDS for kind in on):
        raise ValueError(f"on must name transition kinds among {', '.join(KINDS)}, got {list(on)!r}")
    if isinstance(placebo, bool) or not isinstance(placebo, int) or placebo < 0:
        raise ValueError(f"placebo must be a whole number of at least 0, got {placebo!r}")
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 2 ** 64:
        raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, got {seed!r}")
    return horizons


def evaluate_recording(recording: Recording, *, horizons_ms: Sequence[int] = DEFAULT_HORIZONS,
                       on: Sequence[str] = ("opened",), placebo: int = 1000, seed: int = 0) -> Evaluation:
    """The evaluation of one pass (see :func:`record`): its alerts of the
    kinds ``on``, forward returns, summary, quintiles, IC and event study."""
    horizons = _checked(horizons_ms, on, placebo, seed)
    kinds = set(on)
    prices = recording.prices
    alerts: list[AlertEvent] = [t for t in recording.transitions if t.kind in kinds]
    names = sorted({a.symbol for a in alerts})
    code_of = {name: i for i, name in enumerate(names)}
    forward = forward_returns(prices, names, np.asarray([code_of[a.symbol] for a in alerts], dtype=np.int64),
                              np.asarray([a.line for a in alerts], dtype=np.int64),
                              np.asarray([a.ts for a in alerts], dtype=np.int64), horizons)
    returns: list[list[float | None]] = [[None if math.isnan(x) else x for x in r.tolist()]
                                         for r in forward.returns]
    leads = [lead_of(a.factors) for a in alerts]
    results = []
    for i, alert in enumerate(alerts):
        entry = bool(forward.has_entry[i])
        results.append(AlertResult(
            alert.symbol, alert.kind, alert.ts, alert.line, alert.severity, leads[i],
            int(forward.entry_ts[i]) if entry else None, float(forward.entry_price[i]) if entry else None,
            {h: returns[k][i] for k, h in enumerate(horizons)}))

    groups: list[tuple[str, list[int]]] = [("all", list(range(len(alerts))))]
    for lead in sorted({lead for lead in leads if lead is not None}):
        groups.append((lead, [i for i, value in enumerate(leads) if value == lead]))
    symbols = [a.symbol for a in alerts]
    summary: list[SummaryRow] = []
    placebo_means: dict[int, list[float]] = {}
    for group, members in groups:
        for k, horizon in enumerate(horizons):
            row, means = group_row(group, horizon, members, symbols, returns[k], baseline(prices, horizon),
                                   len(alerts), placebo, seed)
            summary.append(row)
            if group == "all":
                placebo_means[horizon] = means

    quantiles, ic = _severity_figures(recording, horizons)
    with_entry = [i for i in range(len(alerts)) if forward.has_entry[i]]
    study = event_study(prices, [symbols[i] for i in with_entry],
                        [int(forward.entry_ts[i]) for i in with_entry],
                        [float(forward.entry_price[i]) for i in with_entry], horizons[-1])
    counts = Counts(
        transitions=len(recording.transitions), alerts=len(alerts), checks=len(recording.check_ts),
        lines=recording.lines, refused=len(recording.refused),
        without_entry=len(alerts) - len(with_entry),
        incomplete={h: sum(1 for x in returns[k] if x is None) for k, h in enumerate(horizons)},
        symbols=len(set(recording.symbols) | set(prices.series) | set(prices.symbols_without)),
        symbols_without_prices=len(prices.symbols_without), pairs=len(recording.pair_symbol))
    options: dict[str, Any] = dict(recording.options)
    options.update(on=list(on), price=prices.kind, placebo=placebo, seed=seed)
    return Evaluation(options, horizons, results, summary, quantiles, ic, counts, study, placebo_means,
                      list(recording.refused))


def _severity_figures(recording: Recording, horizons: list[int]) -> tuple[list[QuantileRow], list[IcRow]]:
    checks = len(recording.check_ts)
    pc = recording.pair_check
    # The checks fall on the same lines, and the view holds the same symbols,
    # whatever the spec: passes of other specs with the same options find the
    # pairs' entries and returns already computed with the prices.
    arrays = (recording.check_line, recording.check_ts, pc, recording.pair_symbol)
    key = ("pairs", tuple(horizons), tuple(recording.symbols)) + tuple(hash(a.tobytes()) for a in arrays)
    kept: tuple[tuple[Any, ...], Forward] = recording.prices.cached(key, lambda: (arrays, forward_returns(
        recording.prices, recording.symbols, recording.pair_symbol, recording.check_line[pc],
        recording.check_ts[pc], horizons)))
    if all(np.array_equal(a, b) for a, b in zip(kept[0], arrays)):
        forward = kept[1]
    else:  # the same hashes of other arrays
        forward = forward_returns(recording.prices, recording.symbols, recording.pair_symbol,
                                  recording.check_line[pc], recording.check_ts[pc], horizons)
    rank_of_name = {name: rank for rank, name in enumerate(sorted(recording.symbols))}
    symbol_rank = np.asarray([rank_of_name[name] for name in recording.symbols], dtype=np.int64)
    severity = recording.pair_severity
    # Sorted once for every horizon: each horizon's complete pairs are a subset.
    by_severity = np.lexsort((symbol_rank[recording.pair_symbol], pc, severity))
    by_check = np.lexsort((severity, pc))
    quantiles: list[QuantileRow] = []
    ic: list[IcRow] = []
    for k, horizon in enumerate(horizons):
        r = forward.returns[k]
        complete = ~np.isnan(r)
        abs_r = np.abs(r[complete])
        quantiles += quantile_rows(horizon, abs_r, subset_order(by_severity, complete))
        ic.append(ic_row(horizon, checks, recording.check_ts, pc[complete], severity[complete], abs_r,
                         subset_order(by_check, complete)))
    return quantiles, ic


def evaluate(source: Source, spec_json: str, *, horizons_ms: Sequence[int] = DEFAULT_HORIZONS,
             on: Sequence[str] = ("opened",), price: PriceKind = "mark", placebo: int = 1000, seed: int = 0,
             prices: Prices | None = None, on_bytes: Callable[[int, int], None] | None = None,
             **monitor_options: Any) -> Evaluation:
    """Runs the monitor over ``source`` (a path, ``.gz`` and ``.zst``
    included, or an iterable of lines) as ``watch`` does with the same spec
    and ``monitor_options`` and evaluates its alerts; see the package
    documentation for the figures."""
    _checked(horizons_ms, on, placebo, seed)
    return evaluate_recording(record(source, spec_json, price=price, prices=prices, on_bytes=on_bytes,
                                     **monitor_options),
                              horizons_ms=horizons_ms, on=on, placebo=placebo, seed=seed)
