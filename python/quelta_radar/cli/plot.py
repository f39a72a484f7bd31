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
from typing import Any

from ..protocol import ALERTS, OK
from .common import CliError, loads_exact
from .specs import everything

__all__ = ["TOP_SYMBOLS", "SeverityRecorder", "require_matplotlib"]

TOP_SYMBOLS = 8
_STATELESS = {"alerts", "scan", "version"}


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'quelta_radar[plot]'") from None


class SeverityRecorder:
    def __init__(self, radar: Any) -> None:
        self._radar = radar
        self.lines: list[int] = []
        self.series: dict[str, list[float]] = {}

    def follow(self, text: str, obj: Any) -> None:
        """Applies a command the replay's radar has just accepted."""
        if isinstance(obj, dict):
            cmd = obj.get("cmd")
            if cmd in _STATELESS:
                return
            if cmd == "set_spec":
                spec = loads_exact(text)["spec"]
                text = '{"cmd":"set_spec","spec":' + everything(spec) + "}"
        response = self._radar.command(text)
        if response != OK:  # the same command was accepted by the replay's radar
            raise RuntimeError(f"plot radar refused {text!r}: {response}")

    def sample(self, line: int) -> None:
        """Records every symbol's severity after the given input line."""
        doc = json.loads(self._radar.command(ALERTS))
        nan = float("nan")
        for alert in doc.get("alerts", []):
            severity = alert["severity"]
            values = self.series.setdefault(alert["symbol"], [nan] * len(self.lines))
            values.append(float(severity) if isinstance(severity, (int, float)) else nan)
        self.lines.append(line)
        for values in self.series.values():
            if len(values) < len(self.lines):
                values.append(nan)

    def top(self, count: int = TOP_SYMBOLS) -> list[str]:
        def peak(symbol: str) -> float:
            return max((v for v in self.series[symbol] if not math.isnan(v)), default=-1.0)

        return sorted(self.series, key=lambda s: (-peak(s), s))[:count]

    def save(self, path: str, threshold: float | None, title: str) -> None:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib import pyplot

        fig, ax = pyplot.subplots(figsize=(10, 5.5), dpi=100)
        for symbol in self.top():
            ax.plot(self.lines, self.series[symbol], label=symbol, linewidth=1.4)
        if threshold is not None:
            ax.axhline(threshold, color="grey", linestyle="--", linewidth=1, label="threshold")
        ax.set_xlabel("input line")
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
