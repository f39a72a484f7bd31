"""Were the alerts any good? Forward returns of a spec's alerts over a
recording, in event time.

>>> from quelta_radar.evaluate import evaluate
>>> result = evaluate("market.jsonl", spec_json, check_every_ms=60_000, cooldown_ms=300_000)
>>> for row in result.summary:
...     print(row.group, row.horizon_ms, row.count, row.mean_return, row.lift, row.p_value)

The alerts are the monitor's transitions over the recording, exactly those
``quelta-radar watch`` prints with the same spec and options, gathered in
the same batched pass together with every price event and every check's
severity of every symbol. The figures (docs/evaluate.md has them in full):

* forward returns from each alert's entry (the symbol's first price event
  after the alert's line with ts at least the alert's ts) at each horizon;
  an alert whose recording ends before a horizon is incomplete there,
  counted and left out, never scored as 0;
* per group ("all", then each lead signal): mean and median return, mean
  |r|, lift over the symbols' baseline, hit rate and a placebo p-value;
* severity quintiles and the information coefficient over every (check,
  symbol) pair, alerted or not;
* an event study around entry.

To evaluate many specs over one recording, read its prices once:

>>> first = record("market.jsonl", spec_a, check_every_ms=60_000)
>>> a = evaluate_recording(first)
>>> b = evaluate_recording(record("market.jsonl", spec_b, prices=first.prices, check_every_ms=60_000))

numpy is needed (``pip install 'quelta_radar[evaluate]'``); pandas only for
``Evaluation.to_frames`` and matplotlib only for the HTML report.
"""
from __future__ import annotations

try:
    import numpy  # noqa: F401
except ImportError:  # pragma: no cover - depends on the installation
    raise ImportError("quelta_radar.evaluate needs numpy: pip install 'quelta_radar[evaluate]'") from None

from .evaluation import DEFAULT_HORIZONS, evaluate, evaluate_recording, lead_of
from .figures import AlertResult, Counts, Evaluation, EventStudyPoint, IcRow, QuantileRow, SummaryRow
from .gather import AlertEvent, Recording, record
from .prices import Prices, PriceSeries

__all__ = [
    "DEFAULT_HORIZONS", "AlertEvent", "AlertResult", "Counts", "Evaluation", "EventStudyPoint", "IcRow",
    "PriceSeries", "Prices", "QuantileRow", "Recording", "SummaryRow", "evaluate", "evaluate_recording",
    "lead_of", "record",
]

# Sweeps and calibration over many specs (quelta_radar.tuning).
from .tune import Calibration, SweepResult, VariantRow, suggest_scales, tune  # noqa: E402

__all__ += ["Calibration", "SweepResult", "VariantRow", "suggest_scales", "tune"]
