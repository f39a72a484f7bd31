"""The monitor's memory of what it has reported, and the rules that turn
one check's view of every symbol into transitions.

A symbol **opens** when its severity reaches the threshold, unless it is
stale or still in its cooldown. An open symbol **escalates** when its
severity has risen by at least ``escalate_by`` since it was last reported
(opened or escalated), and **clears** when its severity falls below
``threshold - hysteresis``, when its newest event is more than
``stale_after`` behind the newest event seen, or when it is no longer in
the dataset (after "reset" or "set_spec"). A cleared symbol does not open
again until ``cooldown`` has passed (in event time) since it cleared.

Severities are multiples of 1e-8, so the comparisons of a rise and a fall
allow for half of that (0.2 to 0.3 is a rise of 0.1 although the float
difference is 0.09999999999999998).
"""
from __future__ import annotations

from collections.abc import Container
from dataclasses import dataclass
from typing import Any, Literal

from ..results import Alert

__all__ = ["Check", "Memory", "Transition"]

_RESOLUTION = 5e-9

Kind = Literal["opened", "escalated", "cleared"]


@dataclass(frozen=True, slots=True)
class Transition:
    """A change in what the desk should hear about a symbol. ``ts`` is the
    event time of the check that found it; ``previous_severity`` is the
    severity last reported (None for "opened")."""

    kind: Kind
    symbol: str
    severity: float
    factors: dict[str, float]
    ts: int
    previous_severity: float | None

    def to_dict(self) -> dict[str, Any]:
        return {"kind": self.kind, "symbol": self.symbol, "severity": self.severity,
                "previous_severity": self.previous_severity, "factors": self.factors, "ts": self.ts}

    @classmethod
    def from_dict(cls, value: dict[str, Any]) -> "Transition":
        return cls(value["kind"], value["symbol"], value["severity"], dict(value["factors"]),
                   value["ts"], value["previous_severity"])


@dataclass(frozen=True, slots=True)
class Check:
    """One check: its event time, the alerts of the user's spec (what
    "alerts" answers), every symbol's severity and factors ranked (no
    threshold, no limit), the transitions it found, and its ordinal (1 for
    a monitor's first check, counted on across a restart from a state)."""

    ts: int
    alerts: list[Alert]
    view: list[Alert]
    transitions: list[Transition]
    ordinal: int = 0


class Memory:
    """Per symbol: open or not, the severity last reported, and until when
    (event time) a cleared symbol stays quiet."""

    __slots__ = ("reported", "quiet_until")

    def __init__(self) -> None:
        self.reported: dict[str, float] = {}      # open symbols -> severity last reported
        self.quiet_until: dict[str, int] = {}     # cleared symbols in cooldown -> end of it

    def decide(self, now: int, view: list[Alert], threshold: float, *, hysteresis: float,
               escalate_by: float, cooldown: int, stale_after: int | None,
               present: Container[str] | None = None) -> list[Transition]:
        """The transitions of a check at event time ``now`` over ``view``
        (every symbol, ranked), and the memory updated by them. With
        ``present`` (the symbols of the dataset), ``view`` may be only the
        symbols that can change (those fed since the last check, open or in
        their cooldown), ranked."""
        reported, quiet_until = self.reported, self.quiet_until
        clear_below = threshold - hysteresis - _RESOLUTION
        stale_before = None if stale_after is None else now - stale_after
        found: list[Transition] = []
        if present is None:
            present = {alert.symbol for alert in view}
        for alert in view:
            symbol, severity = alert.symbol, alert.severity
            stale = stale_before is not None and alert.ts < stale_before
            last = reported.get(symbol)
            if last is not None:
                if stale or severity < clear_below:
                    found.append(Transition("cleared", symbol, severity, alert.factors, now, last))
                    del reported[symbol]
                    quiet_until[symbol] = now + cooldown
                elif severity - last >= escalate_by - _RESOLUTION:
                    found.append(Transition("escalated", symbol, severity, alert.factors, now, last))
                    reported[symbol] = severity
            elif severity >= threshold and not stale:
                until = quiet_until.get(symbol)
                if until is None or now >= until:
                    found.append(Transition("opened", symbol, severity, alert.factors, now, None))
                    reported[symbol] = severity
                    quiet_until.pop(symbol, None)
        for symbol in [s for s in reported if s not in present]:
            found.append(Transition("cleared", symbol, 0.0, {}, now, reported.pop(symbol)))
            quiet_until[symbol] = now + cooldown
        for symbol in [s for s, until in quiet_until.items() if now >= until]:
            del quiet_until[symbol]
        return found

    def to_dict(self) -> dict[str, Any]:
        return {"reported": self.reported, "quiet_until": self.quiet_until}

    @classmethod
    def from_dict(cls, value: dict[str, Any]) -> "Memory":
        memory = cls()
        memory.reported = {str(k): float(v) for k, v in value["reported"].items()}
        memory.quiet_until = {str(k): int(v) for k, v in value["quiet_until"].items()}
        return memory
