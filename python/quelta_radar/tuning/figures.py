"""One variant's figures: the evaluation of its spec over every recording
(each file one monitor pass, the alerts pooled), summarised per group and
horizon, whole or cut in and out of sample.

Pooling: the alerts of all files are numbered in file order, then in
transition order, and a symbol of one file is another symbol than the same
name in another file (its own prices and baseline). The figures are those
of ``quelta_radar.evaluate``: the same entries, returns, baselines,
placebo draws and summary rows, computed by its own functions.

With a split ts, in-sample figures at horizon h take the alerts with
``entry_ts + h <= split`` and out-of-sample ones the alerts with
``ts >= split``; an alert keeps its number (and so its placebo draws), and
baselines are the symbols' over the whole recording.
"""
from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["SUMMARY_FIGURES", "VariantTask", "evaluate_variant"]

SUMMARY_FIGURES = ("count", "incomplete", "mean_return", "median_return", "mean_abs_return",
                   "baseline_mean_abs_return", "lift", "hit_rate", "p_value")
_MONITOR_OPTIONS = ("check_every_ms", "cooldown_ms", "hysteresis", "escalate_by", "stale_after_ms")


@dataclass(frozen=True, slots=True)
class VariantTask:
    """What a worker needs to evaluate one variant (the recordings' paths
    come beside it)."""

    index: int
    spec_json: str
    options: dict[str, Any]
    split_ts: int | None


def _byte_order(keys: Sequence[str]) -> list[str]:
    return sorted(keys, key=lambda k: k.encode("utf-8"))


def evaluate_variant(job: tuple[VariantTask, Sequence[str]]) -> dict[str, list[dict[str, Any]]]:
    """The summary rows (as dicts) of one variant: part "all", or "in" and
    "out" with a split ts."""
    import numpy as np

    from ..evaluate.baseline import baseline
    from ..evaluate.evaluation import lead_of
    from ..evaluate.gather import record
    from ..evaluate.returns import forward_returns
    from ..evaluate.summary import group_row

    task, paths = job
    options = task.options
    horizons = [int(h) for h in options["horizons_ms"]]
    on = set(options["on"])
    monitor = {key: options[key] for key in _MONITOR_OPTIONS if key in options}
    symbols: list[str] = []
    leads: list[str | None] = []
    ts: list[int] = []
    entry_ts: list[int] = []
    returns: list[list[float | None]] = [[] for _ in horizons]
    baselines: list[dict[str, Any]] = [{} for _ in horizons]
    for number, path in enumerate(paths):
        recording = record(path, task.spec_json, price=options["price"], **monitor)
        alerts = [t for t in recording.transitions if t.kind in on]
        names = [a.symbol for a in alerts]
        distinct = sorted(set(names))
        code_of = {name: i for i, name in enumerate(distinct)}
        forward = forward_returns(recording.prices, distinct,
                                  np.asarray([code_of[name] for name in names], dtype=np.int64),
                                  np.asarray([a.line for a in alerts], dtype=np.int64),
                                  np.asarray([a.ts for a in alerts], dtype=np.int64), horizons)
        prefix = f"{number}\x00"
        symbols.extend(prefix + name for name in names)
        leads.extend(lead_of(a.factors) for a in alerts)
        ts.extend(a.ts for a in alerts)
        entry_ts.extend(int(e) if ok else -1 for e, ok in zip(forward.entry_ts.tolist(), forward.has_entry.tolist()))
        for h, horizon in enumerate(horizons):
            returns[h].extend(None if math.isnan(r) else r for r in forward.returns[h].tolist())
            for name, value in baseline(recording.prices, horizon).items():
                baselines[h][prefix + name] = value
    total = len(symbols)
    groups = ["all"] + _byte_order({lead for lead in leads if lead is not None})
    parts: dict[str, Any] = {"all": None} if task.split_ts is None else {"in": None, "out": None}
    result: dict[str, list[dict[str, Any]]] = {}
    for part in parts:
        rows = []
        for group in groups:
            members_all = [a for a in range(total) if group == "all" or leads[a] == group]
            for h, horizon in enumerate(horizons):
                if part == "in":
                    members = [a for a in members_all
                               if entry_ts[a] >= 0 and entry_ts[a] + horizon <= (task.split_ts or 0)]
                elif part == "out":
                    members = [a for a in members_all if ts[a] >= (task.split_ts or 0)]
                else:
                    members = members_all
                row, _ = group_row(group, horizon, members, symbols, returns[h], baselines[h], total,
                                   int(options["placebo"]), int(options["seed"]))
                rows.append({name: getattr(row, name) for name in ("group", "horizon_ms") + SUMMARY_FIGURES})
        result[part] = rows
    return result
