"""``tune``: a parameter sweep. Every variant of a grid over a base spec is
evaluated over the same recordings with the same options (each file a
fresh monitor, the alerts pooled), one process per variant, and the
variants are ranked by an objective.

With ``split`` the event time of the recordings is cut at
``first + floor((last - first) x split)``: in-sample figures take the
alerts whose horizon ends by the cut (entry_ts + h <= split), out-of-sample
ones the alerts at or after it (ts >= split), and the ranking goes by the
in-sample figure. The best of many variants on one recording overstates
its evidence: read the out-of-sample column, and a p-value as one of as
many tries as there were variants.
"""
from __future__ import annotations

import math
import os
import re
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

from ..line_feed import decompressed
from .executors import Failure, Outcome, run_local, run_ray
from .figures import SUMMARY_FIGURES, VariantTask, evaluate_variant
from .grid import Axis, parse_axis
from .ranking import Objective, check_groups, parse_objective, rank_key
from .variants import Variant, make_variants, signal_keys

__all__ = ["SweepResult", "VariantRow", "split_ts", "tune"]

_TS = re.compile(rb'"ts"[ \t]*:[ \t]*(-?[0-9]+)[ \t]*[,}\]]')
_SHOWN = ("count", "lift", "hit_rate", "p_value")
# The Monitor's defaults, written into the document's options.
_MONITOR_DEFAULTS: dict[str, Any] = {"check_every_ms": 1000, "cooldown_ms": 300_000, "hysteresis": 0.05,
                                     "escalate_by": 0.1, "stale_after_ms": None}


@dataclass(frozen=True, slots=True)
class VariantRow:
    """One variant's place in the sweep: its figures at the objective's
    horizon and group (per part: "all", or "in" and "out" with a split),
    or why it failed. ``lifts``: per part, the lift of the objective's
    group at every horizon evaluated (for the report; not in the document)."""

    variant: Variant
    figures: dict[str, dict[str, Any]]
    objective: float | int | None
    failure: str | None = None
    lifts: dict[str, dict[int, float | None]] = field(default_factory=dict)

    def to_dict(self, rank: int | None) -> dict[str, Any]:
        value: dict[str, Any] = {"rank": rank, "variant": self.variant.index,
                                 "settings": dict(self.variant.settings)}
        if self.failure is not None:
            value["failed"] = self.failure
        else:
            value["objective"] = self.objective
            value["figures"] = self.figures
        value["spec"] = self.variant.spec_json
        return value


@dataclass(slots=True)
class SweepResult:
    objective: Objective
    variants: int
    rows: list[VariantRow]              # ranked; failed variants last, by index
    options: dict[str, Any]
    split: dict[str, Any] | None = None
    interrupted: bool = False
    refused: int = 0                    # lines of the recordings the radar refused (per variant)

    @property
    def finished(self) -> list[VariantRow]:
        return [row for row in self.rows if row.failure is None]

    @property
    def failed(self) -> list[VariantRow]:
        return [row for row in self.rows if row.failure is not None]

    def to_dict(self) -> dict[str, Any]:
        ranked = self.finished
        return {"objective": self.objective.to_dict(), "options": self.options, "split": self.split,
                "variants": self.variants, "finished": len(ranked), "interrupted": self.interrupted,
                "refused": self.refused,
                "rows": [row.to_dict(rank) for rank, row in enumerate(ranked, 1)]
                + [row.to_dict(None) for row in self.failed]}

    def to_json(self) -> str:
        import json

        return json.dumps(self.to_dict(), separators=(",", ":"), allow_nan=False)


def split_ts(paths: Sequence[str], split: float | str) -> tuple[int, int, int]:
    """(first, last, split ts) over the event ts of every file."""
    fraction = Fraction(str(split))
    if not 0 < fraction < 1:
        raise ValueError(f"split must be between 0 and 1, got {split}")
    first: int | None = None
    last: int | None = None
    for path in paths:
        with open(path, "rb") as raw:
            data = decompressed(raw, path).read()
        stamps = [int(v) for v in _TS.findall(data)]
        if stamps:
            low, high = min(stamps), max(stamps)
            first = low if first is None else min(first, low)
            last = high if last is None else max(last, high)
    if first is None or last is None:
        raise ValueError("no event ts in the recordings: nothing to split")
    return first, last, first + math.floor((last - first) * fraction)


def _tasks(variants: Sequence[Variant], axes: Sequence[Axis], options: dict[str, Any], cut: int | None,
           slots: int) -> list[VariantTask]:
    """The work units: with ``slots`` (sharing on), the variants that differ
    only in their threshold go together, one monitor pass for all of them,
    in at most as many pieces as keep ``slots`` workers busy; else one
    variant per task."""
    if slots <= 0:
        return [VariantTask((v.index,), (v.spec_json,), options, cut) for v in variants]
    groups: dict[tuple[tuple[str, str], ...], list[Variant]] = {}
    for variant in variants:
        key = tuple((path, value) for (path, value), axis in zip(variant.settings, axes)
                    if not axis.path.is_threshold)
        groups.setdefault(key, []).append(variant)
    pieces = max(1, -(-slots // len(groups)))
    tasks = []
    for members in groups.values():
        size = -(-len(members) // pieces)
        for start in range(0, len(members), size):
            chunk = members[start:start + size]
            tasks.append(VariantTask(tuple(v.index for v in chunk), tuple(v.spec_json for v in chunk),
                                     options, cut, shared=len(chunk) > 1))
    return tasks


def _pick(rows: Sequence[dict[str, Any]], horizon: int, group: str) -> dict[str, Any] | None:
    for row in rows:
        if row["horizon_ms"] == horizon and row["group"] == group:
            return row
    return None


def tune(files: Sequence[str], base_spec: str, grid: Sequence[str | Axis] = (), *,
         objective: str | Objective = "lift@5m", split: float | str | None = None,
         workers: int | None = None, ray: str | None = None, ray_send_files: bool = True,
         ray_init: dict[str, Any] | None = None, ray_timeout: float = 10.0, ts_unit: str = "ms",
         horizons_ms: Sequence[int] | None = None, on: Sequence[str] = ("opened",), price: str = "mark",
         placebo: int = 1000, seed: int = 0, share: bool = True, progress: Callable[[str], None] | None = None,
         **monitor_options: Any) -> SweepResult:
    """Evaluates every variant of ``grid`` (``PATH=VALUES`` texts or Axis
    values) over ``base_spec`` on the files and ranks them by ``objective``
    (``FIGURE@HORIZON[:GROUP]``). ``workers`` local child processes at once
    (default: the machine's cores), or Ray tasks with ``ray`` ("auto" or a
    cluster address; ``ray_timeout`` seconds for its address to answer, else
    RuntimeError). Raises ValueError (GridError) for a bad grid, a bad
    objective or a variant the radar refuses, before any work starts.
    With ``share`` variants that differ only in their threshold share one
    monitor pass per file (the same figures, less work)."""
    files = [os.fspath(path) for path in files]
    axes = [axis if isinstance(axis, Axis) else parse_axis(axis) for axis in grid]
    goal = objective if isinstance(objective, Objective) else parse_objective(objective, ts_unit)
    variants = make_variants(base_spec, axes)
    keys = [signal_keys(variant.spec_json) for variant in variants]
    check_groups(goal, [len(k) for k in keys])
    from ..evaluate import DEFAULT_HORIZONS

    horizons = sorted(set(DEFAULT_HORIZONS if horizons_ms is None else horizons_ms) | {goal.horizon})
    monitor_options = _MONITOR_DEFAULTS | monitor_options
    split_info = None
    cut = None
    if split is not None:
        first, last, cut = split_ts(files, split)
        split_info = {"fraction": float(Fraction(str(split))), "first_ts": first, "last_ts": last, "split_ts": cut}
    options = {"horizons_ms": horizons, "on": list(on), "price": price, "placebo": placebo, "seed": seed,
               **{key: monitor_options[key] for key in sorted(monitor_options)}}
    outcome: Outcome
    if ray is not None:
        from .executors import ray_cpus

        slots = ray_cpus(None if ray == "local" else ray, ray_init, ray_timeout)
    else:
        slots = workers or os.cpu_count() or 1
    tasks = _tasks(variants, axes, options, cut, slots if share else 0)
    if ray is not None:
        outcome = run_ray(tasks, evaluate_variant, files, address=None if ray == "local" else ray,
                          send_files=ray_send_files, progress=progress, init_options=ray_init)
    else:
        outcome = run_local(tasks, evaluate_variant, files, workers=slots, progress=progress)
    results: dict[int, Any] = {}
    for number, task in enumerate(tasks):
        answer = outcome.results.get(number)
        for index in task.indices:
            if answer is not None:
                results[index] = answer if isinstance(answer, Failure) else answer[index]
    rows = []
    refused = 0
    for variant, variant_keys in zip(variants, keys):
        result = results.get(variant.index)
        if result is None:
            continue
        if isinstance(result, Failure):
            rows.append(VariantRow(variant, {}, None, result.reason))
            continue
        group = goal.group if goal.signal is None else variant_keys[goal.signal]
        figures: dict[str, dict[str, Any]] = {}
        lifts: dict[str, dict[int, float | None]] = {}
        refused = max(refused, int(result["refused"]))
        for part, summary in result["parts"].items():
            row = _pick(summary, goal.horizon, group)
            figures[part] = {name: (None if row is None else row[name]) for name in SUMMARY_FIGURES}
            figures[part]["group"] = group
            lifts[part] = {horizon: (at or {}).get("lift") for horizon in horizons
                           for at in [_pick(summary, horizon, group)]}
        ranked_part = "in" if cut is not None else "all"
        value = figures[ranked_part][goal.figure]
        rows.append(VariantRow(variant, figures, value, lifts=lifts))
    ranked = sorted((row for row in rows if row.failure is None),
                    key=lambda row: rank_key(goal, row.objective, row.variant.index))
    failed = sorted((row for row in rows if row.failure is not None), key=lambda row: row.variant.index)
    return SweepResult(goal, len(variants), ranked + failed, options, split_info, outcome.interrupted, refused)


def _fmt(name: str, value: Any) -> str:
    if value is None:
        return "-"
    if name == "count":
        return str(value)
    if name in ("hit_rate",):
        return f"{value * 100:.1f}%"
    if name == "p_value":
        return f"{value:.4f}"
    if name in ("mean_return", "median_return", "mean_abs_return"):
        return f"{value * 1e4:.2f}bp"
    return f"{value:.3f}"


def format_table(result: SweepResult) -> str:
    """The ranked table (one line per variant) with the number of variants
    tried above it."""
    goal = result.objective
    parts = ["in", "out"] if result.split is not None else ["all"]
    lines = [f"{result.variants} variant{'' if result.variants == 1 else 's'} tried, ranked by {goal.describe()} "
             f"({'lowest' if goal.minimise else 'highest'} first)"
             + (f"; in-sample before ts {result.split['split_ts']}, out-of-sample from it"
                if result.split is not None else "")]
    if result.interrupted:
        lines.append(f"interrupted: {len(result.finished)} of {result.variants} variants finished")
    shown = [goal.figure] + [name for name in _SHOWN if name != goal.figure]
    header = ["rank", "variant"]
    for part in parts:
        prefix = "" if part == "all" else f"{part}:"
        header += [prefix + name for name in shown]
    header.append("settings")
    table = [header]
    for rank, row in enumerate(result.finished, 1):
        cells = [str(rank), str(row.variant.index)]
        for part in parts:
            cells += [_fmt(name, row.figures[part][name]) for name in shown]
        cells.append(row.variant.describe())
        table.append(cells)
    widths = [max(len(r[i]) for r in table) for i in range(len(header) - 1)]
    for cells in table:
        lines.append("  ".join(c.rjust(w) for c, w in zip(cells, widths)) + "  " + cells[-1])
    for row in result.failed:
        lines.append(f"variant {row.variant.index} failed ({row.variant.describe()}): {row.failure}")
    lines.append(f"the best of {result.variants} variants on the same recordings overstates its evidence: "
                 "its p-value is one of that many tries" + ("" if result.split is not None
                                                            else " (--split keeps data out of sample)"))
    return "\n".join(lines)


def _default_progress(message: str) -> None:
    print(f"tune: {message}", file=sys.stderr, flush=True)
