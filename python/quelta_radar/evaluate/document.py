"""The evaluation as one JSON document: numbers written as Python's repr,
members in a fixed order, so the same recording and options give the same
bytes on every run and machine."""
from __future__ import annotations

import json
import math
from typing import Any

from .figures import Evaluation

__all__ = ["evaluation_document", "evaluation_json"]


def _number(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


def evaluation_document(evaluation: Evaluation) -> dict[str, Any]:
    """The document as plain values."""
    counts = evaluation.counts
    return {
        "options": evaluation.options,
        "counts": {
            "transitions": counts.transitions, "alerts": counts.alerts, "checks": counts.checks,
            "pairs": counts.pairs, "lines": counts.lines, "refused": counts.refused,
            "without_entry": counts.without_entry,
            "incomplete": {str(h): n for h, n in counts.incomplete.items()},
            "symbols": counts.symbols, "symbols_without_prices": counts.symbols_without_prices,
        },
        "horizons_ms": evaluation.horizons_ms,
        "alerts": [{
            "symbol": a.symbol, "kind": a.kind, "ts": a.ts, "line": a.line, "severity": a.severity,
            "lead": a.lead, "entry_ts": a.entry_ts, "entry_price": a.entry_price,
            "returns": {str(h): _number(r) for h, r in a.returns.items()},
        } for a in evaluation.alerts],
        "summary": [{
            "group": s.group, "horizon_ms": s.horizon_ms, "count": s.count, "incomplete": s.incomplete,
            "mean_return": _number(s.mean_return), "median_return": _number(s.median_return),
            "mean_abs_return": _number(s.mean_abs_return),
            "baseline_mean_abs_return": _number(s.baseline_mean_abs_return), "lift": _number(s.lift),
            "hit_rate": _number(s.hit_rate), "p_value": _number(s.p_value),
        } for s in evaluation.summary],
        "quantiles": [{"horizon_ms": q.horizon_ms, "quantile": q.quantile, "count": q.count,
                       "mean_abs_return": _number(q.mean_abs_return)} for q in evaluation.quantiles],
        "ic": [{"horizon_ms": i.horizon_ms, "mean_ic": _number(i.mean_ic), "ic_t": _number(i.ic_t),
                "checks": i.checks, "skipped": i.skipped, "independent_checks": i.independent_checks}
               for i in evaluation.ic],
        "event_study": [{"offset_ms": p.offset_ms, "count": p.count, "mean_return": _number(p.mean_return)}
                        for p in evaluation.event_study],
    }


def evaluation_json(evaluation: Evaluation) -> str:
    """The document's text (one line, no spaces)."""
    return json.dumps(evaluation_document(evaluation), separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False)
