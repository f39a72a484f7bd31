"""The HTML report: one self-contained page (charts embedded as base64
PNG, no script, no link to fetch) with the summary table, the event study,
the severity quintiles, the placebo distribution and the lift by signal.
Needs matplotlib."""
from __future__ import annotations

import base64
import html
import io
from typing import Any

from .figures import Evaluation

__all__ = ["STYLE", "embedded_png", "new_figure", "report_html", "write_report"]

STYLE = """body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse}
td,th{padding:2px 8px;border-bottom:1px solid #ddd;text-align:right}td:first-child,th:first-child{text-align:left}
img{max-width:100%}p.note{color:#555;max-width:50em}"""


def new_figure() -> Any:
    """A matplotlib Figure of the report's size (ImportError naming the
    extra without matplotlib)."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("the report needs matplotlib: pip install 'quelta_radar[evaluate]'") from None
    return Figure(figsize=(7, 3.4), dpi=100)


def embedded_png(figure: Any) -> str:
    """The figure as an <img> element holding its PNG (base64)."""
    buffer = io.BytesIO()
    figure.tight_layout()
    figure.savefig(buffer, format="png")
    return '<img alt="" src="data:image/png;base64,' + base64.b64encode(buffer.getvalue()).decode("ascii") + '">'


def _label(value: int, ts_unit: str) -> str:
    from ..cli.evaluate import format_duration

    return format_duration(value, ts_unit)


def _charts(evaluation: Evaluation, ts_unit: str) -> list[tuple[str, str]]:
    charts = []
    figure = new_figure()
    axes = figure.add_subplot()
    points = [p for p in evaluation.event_study if p.mean_return is not None]
    unit = {"ms": 60_000, "s": 60}.get(ts_unit)
    axes.plot([p.offset_ms / unit if unit else p.offset_ms for p in points],
              [p.mean_return * 1e4 for p in points if p.mean_return is not None], marker=".")
    axes.axvline(0, color="#999", linewidth=0.8)
    axes.axhline(0, color="#999", linewidth=0.8)
    axes.set_xlabel("minutes from entry" if unit else "ts units from entry")
    axes.set_ylabel("mean return, bp")
    charts.append(("Event study: the alerts' mean cumulative return around entry", embedded_png(figure)))

    figure = new_figure()
    horizons = evaluation.horizons_ms
    axes = figure.add_subplot()
    width = 0.8 / max(1, len(horizons))
    for k, horizon in enumerate(horizons):
        rows = [q for q in evaluation.quantiles if q.horizon_ms == horizon]
        axes.bar([q.quantile + (k - (len(horizons) - 1) / 2) * width for q in rows],
                 [(q.mean_abs_return or 0.0) * 1e4 for q in rows], width, label=_label(horizon, ts_unit))
    axes.set_xlabel("severity quintile (1 lowest)")
    axes.set_ylabel("mean |return|, bp")
    axes.legend()
    charts.append(("Mean |return| by severity quintile, every (check, symbol) pair", embedded_png(figure)))

    figure = new_figure()
    observed = {row.horizon_ms: row.mean_abs_return for row in evaluation.summary if row.group == "all"}
    for k, horizon in enumerate(horizons):
        axes = figure.add_subplot(1, len(horizons), k + 1)
        means = evaluation.placebo_means.get(horizon) or []
        if means:
            axes.hist([m * 1e4 for m in means], bins=30, color="#7a9cc6")
        value = observed.get(horizon)
        if value is not None:
            axes.axvline(value * 1e4, color="#000", linewidth=1.5)
        axes.set_title(_label(horizon, ts_unit), fontsize=9)
        axes.tick_params(labelsize=7)
    figure.supxlabel("mean |return| of the placebo draws, bp (black: the alerts')", fontsize=9)
    charts.append(("Placebo draws of all alerts", embedded_png(figure)))

    figure = new_figure()
    axes = figure.add_subplot()
    groups = sorted({row.group for row in evaluation.summary if row.group != "all"})
    for k, horizon in enumerate(horizons):
        lifts = {row.group: row.lift for row in evaluation.summary if row.horizon_ms == horizon}
        axes.bar([i + (k - (len(horizons) - 1) / 2) * width for i in range(len(groups))],
                 [lifts.get(g) or 0.0 for g in groups], width, label=_label(horizon, ts_unit))
    axes.axhline(1, color="#999", linewidth=0.8)
    axes.set_xticks(range(len(groups)))
    axes.set_xticklabels(groups, rotation=20, fontsize=7)
    axes.set_ylabel("lift")
    if groups:
        axes.legend()
    charts.append(("Lift by lead signal", embedded_png(figure)))
    return charts


def report_html(evaluation: Evaluation, *, ts_unit: str = "ms", title: str = "evaluation") -> str:
    """The report's HTML text."""
    from ..cli.evaluate import table

    charts = _charts(evaluation, ts_unit)
    parts = [f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{html.escape(title)}</title>",
             f"<style>{STYLE}</style></head><body><h1>Evaluation of {html.escape(title)}</h1>",
             "<pre>" + html.escape(table(evaluation, ts_unit)) + "</pre>",
             '<p class="note">A p-value is the chance of a result this good from random entries on the same '
             "symbols; it proves nothing when many specs were tried on one recording.</p>"]
    for caption, image in charts:
        parts.append(f"<h2>{html.escape(caption)}</h2>{image}")
    parts.append("</body></html>\n")
    return "".join(parts)


def write_report(evaluation: Evaluation, path: str, *, ts_unit: str = "ms", title: str = "evaluation") -> None:
    """Writes the report to ``path``."""
    text = report_html(evaluation, ts_unit=ts_unit, title=title)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
