"""Live monitoring on top of the radar: alert transitions with cooldown,
hysteresis and staleness in event time, and an exact warm restart.

>>> monitor = Monitor(spec_json, check_every_ms=60_000, cooldown_ms=300_000)
>>> monitor.command(commands.feed("BTC-PERP", commands.derivatives(ts, oi, funding, mark)))
'{"ok":true}'
>>> for transition in monitor.poll():
...     print(transition.kind, transition.symbol, transition.severity)

A ``Monitor`` is a sink: ``command(text)`` answers exactly as a ``Radar``
with the same spec. Checks run in event time (see ``core``); their
transitions go to ``on_transition`` when given, else they wait for
``poll()``; ``on_check`` receives every check whole (alerts, the view of
every symbol, transitions).

``save(path)`` writes a state file and ``Monitor.load(path)`` rebuilds the
monitor from it: the same radar state, bit for bit, and the same memory of
what was reported. Transitions found after the last save are found again
after a restart from it (so one may be reported twice); none is lost.
"""
from .core import Monitor, checking_monitor
from .state import InputMark, StateFileError
from .transitions import Check, Transition

__all__ = ["Check", "InputMark", "Monitor", "StateFileError", "Transition", "checking_monitor"]
