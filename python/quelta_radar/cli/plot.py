"""``replay --plot``: severity over time of the top symbols, as a PNG.

The replay's radar reports only the symbols at or above its threshold and
cuts them to its limit. To draw whole curves, a second radar follows the
same state changes with a spec that reports every symbol (threshold below
any severity, no limit); at every sample point its "alerts" give each
symbol's severity. The symbols drawn are those with the highest peak
severity; the replay spec's threshold is drawn as a dashed line.
"""
from __future__ import annotations

import json
import math
import os
from typing import Any

from ..line_feed import command_name
from ..protocol import ALERTS, OK
from .common import CliError
from .specs import set_spec_everything

__all__ = ["TOP_SYMBOLS", "SeverityRecorder", "check_plot_path", "require_matplotlib"]

TOP_SYMBOLS = 8
_NO_DATA_TS = -(2 ** 63)


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'quelta_radar[plot]'") from None


def check_plot_path(path: str) -> None:
    """Fails now, not after the replay, when the plot cannot be written there."""
    existed = os.path.exists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as err:
        raise CliError(f"cannot write plot {path}: {err.strerror or err}") from None
    if not existed:
        os.remove(path)


class SeverityRecorder:
    """Severity of every symbol at each sample point, over event time: the
    x of a sample is the newest event time the radar holds then."""

    def __init__(self, radar: Any, ts_unit: str = "raw") -> None:
        self._radar = radar
        self._ts_unit = ts_unit
        self.times: list[int] = []
        self.series: dict[str, list[float]] = {}

    def follow(self, text: str) -> None:
        """Applies a command the replay's radar has just accepted with
        ``{"ok":true}``; a new spec is made to report every symbol too."""
        if not text.startswith('{"cmd":"feed') and command_name(text) == "set_spec":
            text = set_spec_everything(text)
        response = self._radar.command(text)
        if response != OK:  # the same command was accepted by the replay's radar
            raise RuntimeError(f"plot radar refused {text[:200]!r}: {response}")

    def sample(self, line: int) -> None:
        """Records every symbol's severity after the given input line (at
        the newest event time so far; a sample without newer events than the
        last one replaces it)."""
        alerts = json.loads(self._radar.command(ALERTS)).get("alerts", [])
        times = [a["ts"] for a in alerts if isinstance(a.get("ts"), int) and a["ts"] != _NO_DATA_TS]
        if not times:
            return
        now = max(times)
        if self.times and now <= self.times[-1]:
            self.times.pop()
            for values in self.series.values():
                values.pop()
        nan = float("nan")
        for alert in alerts:
            severity = alert["severity"]
            values = self.series.setdefault(alert["symbol"], [nan] * len(self.times))
            values.append(float(severity) if isinstance(severity, (int, float)) else nan)
        self.times.append(now)
        for values in self.series.values():
            if len(values) < len(self.times):
                values.append(nan)

    def _x_values(self) -> tuple[list[Any], str]:
        if self._ts_unit not in ("ms", "s"):
            return list(self.times), "event time (ts)"
        from datetime import datetime, timezone

        per_second = 1000 if self._ts_unit == "ms" else 1
        try:
            return ([datetime.fromtimestamp(t / per_second, timezone.utc) for t in self.times],
                    "event time (UTC)")
        except (OverflowError, OSError, ValueError):
            return list(self.times), f"event time (ts, {self._ts_unit})"

    def top(self, count: int = TOP_SYMBOLS) -> list[str]:
        def peak(symbol: str) -> float:
            return max((v for v in self.series[symbol] if not math.isnan(v)), default=-1.0)

        return sorted(self.series, key=lambda s: (-peak(s), s))[:count]

    def save(self, path: str, threshold: float | None, title: str) -> None:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib import pyplot

        fig, ax = pyplot.subplots(figsize=(10, 5.5), dpi=100)
        x_values, x_label = self._x_values()
        for symbol in self.top():
            ax.plot(x_values, self.series[symbol], label=symbol, linewidth=1.4)
        if threshold is not None:
            ax.axhline(threshold, color="grey", linestyle="--", linewidth=1, label="threshold")
        ax.set_xlabel(x_label)
        ax.set_ylabel("severity")
        ax.set_title(title)
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        if self.series:
            ax.legend(loc="upper left", fontsize="small")
        fig.tight_layout()
        try:
            fig.savefig(path)
        except (OSError, ValueError) as err:
            raise CliError(f"cannot write plot {path}: {err}") from None
        finally:
            pyplot.close(fig)
