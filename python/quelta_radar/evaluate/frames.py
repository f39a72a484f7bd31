"""The evaluation's tables as pandas DataFrames (pandas is needed here only)."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .document import evaluation_document
from .figures import Evaluation

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["evaluation_frames"]


def evaluation_frames(evaluation: Evaluation) -> dict[str, pd.DataFrame]:
    """"alerts" (one column per horizon, return_<h>), "summary", "quantiles",
    "ic" and "event_study"."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError("to_frames needs pandas: pip install 'quelta_radar[evaluate]'") from None
    document = evaluation_document(evaluation)
    rows: list[dict[str, Any]] = []
    for alert in document["alerts"]:
        row = {key: value for key, value in alert.items() if key != "returns"}
        row.update({f"return_{h}": r for h, r in alert["returns"].items()})
        rows.append(row)
    columns = ["symbol", "kind", "ts", "line", "severity", "lead", "entry_ts", "entry_price"] + [
        f"return_{h}" for h in evaluation.horizons_ms]
    frames = {"alerts": pd.DataFrame(rows, columns=columns)}
    for name in ("summary", "quantiles", "ic", "event_study"):
        frames[name] = pd.DataFrame(document[name])
    return frames
