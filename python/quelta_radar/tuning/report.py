"""The HTML report of a sweep: one self-contained page (charts embedded as
base64 PNG, no script, no link to fetch) drawn with the evaluation report's
own figure and image helpers: the objective by variant (in and out of
sample with a split), the lift by variant at each horizon, the ranked
table and the document. It says that the best of many variants on one
recording overstates its evidence. Needs matplotlib."""
from __future__ import annotations

import html
from collections.abc import Sequence
from typing import Any

from ..evaluate.report import STYLE, embedded_png, new_figure
from .sweep import SweepResult, VariantRow

__all__ = ["WARNING", "report_html", "write_report"]

WARNING = ("The best of many variants tried on the same recordings overstates its evidence: its p-value is "
           "one of {n} tries, and only out-of-sample figures (--split) are a fair test.")
_PART_NAMES = {"all": "all alerts", "in": "in sample", "out": "out of sample"}


def _parts(result: SweepResult) -> list[str]:
    return ["in", "out"] if result.split is not None else ["all"]


def _bars(axes: Any, rows: Sequence[VariantRow], series: Sequence[tuple[str, list[float | None]]]) -> None:
    """Grouped bars, one group per variant (by index), one bar per series;
    a missing value draws no bar."""
    width = 0.8 / max(1, len(series))
    for k, (label, values) in enumerate(series):
        offset = (k - (len(series) - 1) / 2) * width
        drawn = [(row.variant.index + offset, value) for row, value in zip(rows, values) if value is not None]
        axes.bar([x for x, _ in drawn], [y for _, y in drawn], width, label=label, color=f"C{k % 10}")
    axes.set_xlabel("variant")
    if len(rows) <= 40:
        axes.set_xticks([row.variant.index for row in rows])
        axes.tick_params(axis="x", labelsize=7)
    if len(series) > 1:
        axes.legend(fontsize=7)


def _charts(result: SweepResult, ts_unit: str) -> list[tuple[str, str]]:
    from ..cli.evaluate import format_duration

    goal = result.objective
    rows = sorted(result.finished, key=lambda row: row.variant.index)
    parts = _parts(result)
    charts = []

    figure = new_figure()
    axes = figure.add_subplot()
    _bars(axes, rows, [(_PART_NAMES[part], [row.figures[part][goal.figure] for row in rows]) for part in parts])
    axes.set_ylabel(goal.describe())
    if goal.figure == "lift":
        axes.axhline(1, color="#999", linewidth=0.8)
    charts.append((f"Objective {goal.describe()} by variant ({'lower' if goal.minimise else 'higher'} is better"
                   + ("; ranked in sample" if result.split is not None else "") + ")", embedded_png(figure)))

    horizons = [int(h) for h in result.options["horizons_ms"]]
    figure = new_figure()
    for k, part in enumerate(parts):
        axes = figure.add_subplot(len(parts), 1, k + 1)
        _bars(axes, rows, [(format_duration(h, ts_unit), [row.lifts[part].get(h) for row in rows])
                           for h in horizons])
        axes.axhline(1, color="#999", linewidth=0.8)
        axes.set_ylabel("lift")
        if len(parts) > 1:
            axes.set_title(_PART_NAMES[part], fontsize=9)
    if len(parts) > 1:
        figure.set_figheight(6.4)
    charts.append((f"Lift of {goal.group} by variant at each horizon", embedded_png(figure)))
    return charts


def report_html(result: SweepResult, table: str, *, ts_unit: str = "ms", title: str = "sweep") -> str:
    """The report's HTML text (``table``: the ranked table as printed)."""
    charts = _charts(result, ts_unit) if result.finished else []
    parts = [f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{html.escape(title)}</title>",
             f"<style>{STYLE}</style></head><body><h1>Sweep of {result.variants} variants: "
             f"{html.escape(title)}</h1>",
             f'<p class="note">{html.escape(WARNING.format(n=result.variants))}</p>',
             "<pre>" + html.escape(table) + "</pre>"]
    for caption, image in charts:
        parts.append(f"<h2>{html.escape(caption)}</h2>{image}")
    parts.append("<h2>Document</h2><pre>" + html.escape(result.to_json()) + "</pre></body></html>\n")
    return "".join(parts)


def write_report(result: SweepResult, table: str, path: str, *, ts_unit: str = "ms", title: str = "sweep") -> None:
    """Writes the report to ``path``."""
    text = report_html(result, table, ts_unit=ts_unit, title=title)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
