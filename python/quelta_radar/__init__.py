"""Derivatives market radar: feed market events, get ranked alerts.

A :class:`Radar` is created from a JSON spec and driven with JSON command
texts through :meth:`Radar.command`, one JSON response text per command.
:mod:`quelta_radar.commands` builds command texts from Python values,
:func:`parse_alerts` reads answers into typed :class:`Alert` values, and a
:class:`Monitor` is a radar that also reports alert transitions.
"""
from typing import TYPE_CHECKING, Any

from ._quelta_radar import Radar, __version__
from .results import Alert, ScanResult, parse_alerts, parse_scan_result

if TYPE_CHECKING:
    from .monitor import Check, Monitor, StateFileError, Transition

__all__ = ["Alert", "Check", "Monitor", "Radar", "ScanResult", "StateFileError", "Transition",
           "__version__", "parse_alerts", "parse_scan_result"]

# The monitor (state files, hashing, paths) is imported on first use, so a
# program that only drives a Radar does not pay for it at start-up.
_MONITOR_NAMES = frozenset({"Check", "Monitor", "StateFileError", "Transition"})


def __getattr__(name: str) -> Any:
    if name in _MONITOR_NAMES:
        from . import monitor

        return getattr(monitor, name)
    raise AttributeError(f"module 'quelta_radar' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _MONITOR_NAMES)
