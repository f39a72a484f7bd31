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
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

from .kill_hook import die_if_asked

__all__ = ["SUMMARY_FIGURES", "VariantTask", "evaluate_variant"]

SUMMARY_FIGURES = ("count", "incomplete", "mean_return", "median_return", "mean_abs_return",
                   "baseline_mean_abs_return", "lift", "hit_rate", "p_value")
_MONITOR_OPTIONS = ("check_every_ms", "cooldown_ms", "hysteresis", "escalate_by", "stale_after_ms")


@dataclass(frozen=True, slots=True)
class VariantTask:
    """What a worker needs to evaluate some variants (the recordings' paths
    come beside it). Variants of one task differ at most in their
    threshold when ``shared``: one monitor pass per file serves them all."""

    indices: tuple[int, ...]
    spec_jsons: tuple[str, ...]
    options: dict[str, Any]
    split_ts: int | None
    shared: bool = False

    @property
    def label(self) -> str:
        return ("variant " if len(self.indices) == 1 else "variants ") + ", ".join(map(str, self.indices))


def _byte_order(keys: Iterable[str]) -> list[str]:
    return sorted(keys, key=lambda k: k.encode("utf-8"))


def _recordings(path: str, task: VariantTask, monitor: dict[str, Any]) -> list[Any]:
    from ..evaluate.gather import record
    from ..evaluate.thresholds import record_thresholds

    price = task.options["price"]
    if task.shared and len(task.spec_jsons) > 1:
        shared = record_thresholds(path, task.spec_jsons, price=price, **monitor)
        if shared is not None:
            return shared
    first = record(path, task.spec_jsons[0], price=price, **monitor)
    return [first] + [record(path, text, price=price, prices=first.prices, **monitor)
                      for text in task.spec_jsons[1:]]


def evaluate_variant(job: tuple[VariantTask, Sequence[str]]) -> dict[int, dict[str, Any]]:
    """Per variant of the task: "parts", its summary rows (as dicts) per
    part ("all", or "in" and "out" with a split ts), and "refused", the
    lines of the recordings its radar refused."""
    task, paths = job
    monitor = {key: task.options[key] for key in _MONITOR_OPTIONS if key in task.options}
    per_file = []
    for number, path in enumerate(paths):
        per_file.append(_recordings(path, task, monitor))
        if number == 0:
            die_if_asked(task.indices)   # a test hook; nothing unless the tests set it
    return {index: {"parts": _summaries([recordings[k] for recordings in per_file], task),
                    "refused": sum(len(recordings[k].refused) for recordings in per_file)}
            for k, index in enumerate(task.indices)}


def _summaries(recordings: Sequence[Any], task: VariantTask) -> dict[str, list[dict[str, Any]]]:
    import numpy as np

    from ..evaluate.baseline import baseline
    from ..evaluate.evaluation import lead_of
    from ..evaluate.returns import forward_returns
    from ..evaluate.summary import group_row

    options = task.options
    horizons = [int(h) for h in options["horizons_ms"]]
    on = set(options["on"])
    symbols: list[str] = []
    leads: list[str | None] = []
    ts: list[int] = []
    entry_ts: list[int] = []
    returns: list[list[float | None]] = [[] for _ in horizons]
    baselines: list[dict[str, Any]] = [{} for _ in horizons]
    for number, recording in enumerate(recordings):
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
