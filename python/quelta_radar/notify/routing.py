"""Which receivers hear of a transition: routes and silences.

A route matches on kind, symbol pattern, venue pattern (shell-style, as
``bybit:*`` or ``*USDT*``) and a minimum severity; an "escalated" or
"cleared" is matched with the higher of its severity and the severity last
reported, so the receivers that heard of an episode also hear it end. A
transition goes to the receivers of every route it matches; without routes,
to every receiver.

A silence mutes the symbols matching its pattern until a time (compared
with the transition's event time): a muted transition is kept in the
outbox, sent to nobody.
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from fnmatch import fnmatchcase
from typing import TYPE_CHECKING

from .document import venue_of

if TYPE_CHECKING:
    from ..monitor import Transition

__all__ = ["KINDS", "Route", "Silence", "receivers_for", "silenced_by", "ts_in_ms"]

KINDS = ("opened", "escalated", "cleared")


@dataclass(frozen=True, slots=True)
class Route:
    receivers: tuple[str, ...]
    kinds: tuple[str, ...] = KINDS
    symbols: tuple[str, ...] = ("*",)
    venues: tuple[str, ...] = ()
    min_severity: float = 0.0

    def matches(self, transition: Transition) -> bool:
        if transition.kind not in self.kinds:
            return False
        if not any(fnmatchcase(transition.symbol, pattern) for pattern in self.symbols):
            return False
        if self.venues:
            venue = venue_of(transition.symbol)
            if venue is None or not any(fnmatchcase(venue, pattern) for pattern in self.venues):
                return False
        severity = max(transition.severity, transition.previous_severity or 0.0)
        return severity >= self.min_severity


@dataclass(frozen=True, slots=True)
class Silence:
    """Symbols matching ``pattern`` are muted while their event time (in
    milliseconds since 1970, or raw ts units) is before ``until``."""

    pattern: str
    until: int
    comment: str = field(default="")

    def mutes(self, symbol: str, ts_ms: int) -> bool:
        return ts_ms < self.until and fnmatchcase(symbol, self.pattern)


def ts_in_ms(ts: int, ts_unit: str) -> int:
    """A ts on the scale of silences: milliseconds for ms and s, as is for raw."""
    return ts * 1000 if ts_unit == "s" else ts


def receivers_for(transition: Transition, routes: Sequence[Route], receivers: Sequence[str]) -> list[str]:
    """The receivers a transition goes to, in the config's order."""
    if not routes:
        return list(receivers)
    chosen = {name for route in routes if route.matches(transition) for name in route.receivers}
    return [name for name in receivers if name in chosen]


def silenced_by(transition: Transition, silences: Sequence[Silence], ts_unit: str) -> Silence | None:
    ts_ms = ts_in_ms(transition.ts, ts_unit)
    return next((silence for silence in silences if silence.mutes(transition.symbol, ts_ms)), None)
