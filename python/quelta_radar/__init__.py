"""Derivatives market radar: feed market events, get ranked alerts.

A :class:`Radar` is created from a JSON spec and driven with JSON command
texts through :meth:`Radar.command`, one JSON response text per command.
:mod:`quelta_radar.commands` builds command texts from Python values,
:func:`parse_alerts` reads answers into typed :class:`Alert` values, and a
:class:`Monitor` is a radar that also reports alert transitions.
"""
from ._quelta_radar import Radar, __version__
from .monitor import Check, Monitor, StateFileError, Transition
from .results import Alert, ScanResult, parse_alerts, parse_scan_result

__all__ = ["Alert", "Check", "Monitor", "Radar", "ScanResult", "StateFileError", "Transition",
           "__version__", "parse_alerts", "parse_scan_result"]
