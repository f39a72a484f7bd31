"""Renders ranked alerts (the "alerts" member of a scan result) as a text
table that fits in 80 columns.

One row per alert, in the radar's rank order::

    rank symbol       severity top factors                                       ts
       1 DIVERGE-PERP   0.4081 oi_price_divergence=1.00 oi_delta=0.85 1717203540500

The factors column lists the alert's signal scores, highest first (ties by
key), without the zero scores and without the "severity" entry, as many as
fit (--json shows them all). A factor is labelled by its kind name alone
when no other factor of the alert has the same kind, and by its full signal
key otherwise. Cells that do not fit are cut and end in "...". The ts column
shows times by the ts unit (UTC for ms and s, see ``timeunits``); a ``ts``
that no event set (the smallest 64-bit value) shows as "-".
"""
from __future__ import annotations

import re
from collections.abc import Iterable
from typing import Any

from .timeunits import format_ts

__all__ = ["WIDTH", "render"]

WIDTH = 80
_NO_EVENT_TS = -(2 ** 63)
_GAP = " "
_SEVERITY_WIDTH = 8
_SYMBOL_MIN, _SYMBOL_MAX = 6, 16


def _printable(text: str) -> str:
    """Escapes characters that would break a row (controls, line breaks)."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _cut(text: str, width: int) -> str:
    if len(text) <= width:
        return text
    if width <= 3:
        return text[:width]
    return text[: width - 3] + "..."


def _severity_cell(value: Any) -> str:
    return f"{value:.4f}" if isinstance(value, (int, float)) else "-"


def _ts_cell(value: Any, ts_unit: str) -> str:
    if not isinstance(value, int) or value == _NO_EVENT_TS:
        return "-"
    return format_ts(value, ts_unit)


def _score(value: Any) -> float:
    return float(value) if isinstance(value, (int, float)) else 0.0


def _fit_items(items: list[str], width: int) -> str:
    """As many leading items as fit, joined by spaces; a first item too wide
    by itself is cut and ends in "..."."""
    kept = _cut(items[0], width)
    for item in items[1:]:
        if len(kept) + 1 + len(item) > width:
            break
        kept += " " + item
    return kept


def factors_items(factors: dict[str, Any]) -> list[str]:
    """The factors of one alert as "label=score" items, highest score first."""
    scores = [(key, _score(value)) for key, value in factors.items() if key != "severity"]
    shown = sorted((item for item in scores if item[1] > 0), key=lambda item: (-item[1], item[0]))
    if not shown:
        return ["-"]
    kinds = [key.split("(", 1)[0] for key, _ in scores]
    parts = []
    for key, score in shown:
        kind = key.split("(", 1)[0]
        label = kind if kinds.count(kind) == 1 else key
        parts.append(f"{_printable(label)}={score:.2f}")
    return parts


_DATE = re.compile(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d(?:\.\d{3})?)Z")


def _one_date(rows: list[tuple[str, str, str, list[str], str]]) -> tuple[list[Any], str]:
    """When every time of the ts column falls on one UTC date, the rows with
    the times alone and that date in the heading ("UTC 2024-06-01");
    otherwise the rows as they are and the heading "ts"."""
    dates = {match[1] if (match := _DATE.fullmatch(row[4])) else None for row in rows if row[4] != "-"}
    if len(dates) != 1 or None in dates:
        return rows, "ts"
    (date,) = dates
    return [row[:4] + (_DATE.sub(r"\2", row[4]),) for row in rows], f"UTC {date}"


def render(alerts: Iterable[dict[str, Any]], width: int = WIDTH, ts_unit: str = "raw") -> list[str]:
    """The table lines (header first) for a list of alert objects; a single
    "(no alerts)" line when the list is empty. ``ts_unit`` says how the ts
    column shows times (see :mod:`quelta_radar.timeunits`)."""
    rows = []
    for rank, alert in enumerate(alerts, start=1):
        rows.append((str(rank), _printable(str(alert.get("symbol", ""))),
                     _severity_cell(alert.get("severity")),
                     factors_items(alert.get("factors") or {}),
                     _ts_cell(alert.get("ts"), ts_unit)))
    if not rows:
        return ["(no alerts)"]
    rank_w = max(4, max(len(r[0]) for r in rows))
    symbol_w = min(_SYMBOL_MAX, max(_SYMBOL_MIN, max(len(r[1]) for r in rows)))
    rows, ts_heading = _one_date(rows)
    ts_w = max(len(ts_heading), max(len(r[4]) for r in rows))
    fixed = rank_w + symbol_w + _SEVERITY_WIDTH + ts_w + 4 * len(_GAP)
    factors_w = max(12, width - 1 - fixed)  # one column spare against wrapping

    def line(rank: str, symbol: str, severity: str, factors: list[str], ts: str) -> str:
        return _GAP.join([rank.rjust(rank_w), _cut(symbol, symbol_w).ljust(symbol_w),
                          severity.rjust(_SEVERITY_WIDTH), _fit_items(factors, factors_w).ljust(factors_w),
                          ts.rjust(ts_w)])

    lines = [line("rank", "symbol", "severity", ["top factors"], ts_heading)]
    lines.extend(line(*row) for row in rows)
    return lines
