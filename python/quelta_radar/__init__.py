"""Derivatives market radar: feed market events, get ranked alerts.

A :class:`Radar` is created from a JSON spec and driven with JSON command
texts through :meth:`Radar.command`, one JSON response text per command.
"""
from ._quelta_radar import Radar, __version__

__all__ = ["Radar", "__version__"]
