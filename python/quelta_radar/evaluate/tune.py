"""``tune``: parameter sweeps of a spec ranked by its evaluation (built in
``quelta_radar.tuning``; here so that ``quelta_radar.evaluate.tune`` is
where an evaluating desk looks for it)."""
from __future__ import annotations

from ..tuning.calibration import Calibration, suggest_scales
from ..tuning.sweep import SweepResult, VariantRow, tune

__all__ = ["Calibration", "SweepResult", "VariantRow", "suggest_scales", "tune"]
