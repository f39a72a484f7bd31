"""A stand-in for the monitor while it is being built elsewhere: the same
surface the dashboard uses (``command``, ``check``, ``on_check`` with checks
that carry the user's alerts, every symbol's view and the transitions),
with plain open / escalate / clear rules and no cooldown."""
from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from quelta_radar import Radar


@dataclass(frozen=True, slots=True)
class Alert:
    symbol: str
    severity: float
    factors: dict[str, float]
    ts: int


@dataclass(frozen=True, slots=True)
class Transition:
    kind: str
    symbol: str
    severity: float
    factors: dict[str, float]
    ts: int
    previous_severity: float | None


@dataclass(frozen=True, slots=True)
class Check:
    ts: int
    alerts: list[Alert]
    view: list[Alert]
    transitions: list[Transition] = field(default_factory=list)


def parse(text: str) -> list[Alert]:
    return [Alert(a["symbol"], a["severity"], {k: v for k, v in a["factors"].items() if k != "severity"}, a["ts"])
            for a in json.loads(text)["alerts"]]


class StandInMonitor:
    def __init__(self, spec_json: str, *, check_every_ms: int = 60_000, hysteresis: float = 0.05,
                 escalate_by: float = 0.1, on_check: Callable[[Check], None] | None = None) -> None:
        spec = json.loads(spec_json)
        self._threshold = float(spec.get("threshold", 0.0))
        self._radar = Radar(spec_json)
        self._view = Radar(json.dumps({**spec, "threshold": -1.0, "limit": None}))
        self._every = check_every_ms
        self._hysteresis = hysteresis
        self._escalate_by = escalate_by
        self._on_check = on_check
        self._newest: int | None = None
        self._open: dict[str, float] = {}
        self.checks = 0

    def command(self, text: str) -> str:
        answer = self._radar.command(text)
        if answer == '{"ok":true}':
            self._view.command(text)
            obj: Any = json.loads(text)
            ts = obj.get("event", {}).get("ts") if obj.get("cmd") == "feed" else None
            if isinstance(ts, int):
                if self._newest is not None and ts // self._every > self._newest // self._every:
                    self._newest = max(self._newest, ts)
                    self.check()
                self._newest = ts if self._newest is None else max(self._newest, ts)
        return answer

    def check(self) -> list[Transition]:
        view = parse(self._view.command('{"cmd":"alerts"}'))
        ts = self._newest if self._newest is not None else -(2**63)
        transitions = []
        for alert in view:
            last = self._open.get(alert.symbol)
            kind = None
            if last is None and alert.severity >= self._threshold:
                kind = "opened"
            elif last is not None and alert.severity < self._threshold - self._hysteresis:
                kind = "cleared"
            elif last is not None and alert.severity >= last + self._escalate_by:
                kind = "escalated"
            if kind:
                transitions.append(Transition(kind, alert.symbol, alert.severity, alert.factors, ts, last))
                if kind == "cleared":
                    del self._open[alert.symbol]
                else:
                    self._open[alert.symbol] = alert.severity
        check = Check(ts, parse(self._radar.command('{"cmd":"alerts"}')), view, transitions)
        self.checks += 1
        if self._on_check:
            self._on_check(check)
        return transitions
