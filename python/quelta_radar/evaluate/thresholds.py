"""One pass for several thresholds: specs that differ only in their
threshold see the same severities at every check, so one monitor pass
serves them all.

At each check, one memory per threshold decides the transitions from the
same full view, exactly as a monitor with that threshold would
(``Monitor.check`` runs the same ``Memory.decide`` on the same view); the
price events and every check's severities are gathered once and shared by
the recordings. A recording with a "set_spec" line changes its spec half
way, so it gets one pass per spec instead (``None`` is returned).
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from ..monitor.spec import spec_threshold
from ..protocol import position_in_text
from ..monitor.transitions import Memory
from .gather import AlertEvent, CheckViews, Recording, Source, _open, options_of
from .prices import PriceCollector, PriceKind

__all__ = ["record_thresholds"]


def record_thresholds(source: Source, spec_jsons: Sequence[str], *, price: PriceKind = "mark",
                      **options: Any) -> list[Recording] | None:
    """The recordings ``record`` gives for each spec (specs that differ only
    in their threshold), from one pass; None when the input holds a
    "set_spec" command (then run ``record`` per spec)."""
    from ..monitor import Check, Monitor
    from ..monitor.follow import Follower

    thresholds = [spec_threshold(text) for text in spec_jsons]
    memories = [Memory() for _ in spec_jsons]
    found: list[list[AlertEvent]] = [[] for _ in spec_jsons]
    collector = PriceCollector(price)
    views = CheckViews()
    refused: list[tuple[int, str]] = []
    spec_changed = False
    follower: Follower | None = None

    def on_check(check: Check) -> None:
        line = follower.line if follower is not None else 0
        views.add(check, line)
        for memory, threshold, out in zip(memories, thresholds, found):
            for t in memory.decide(check.ts, check.view, threshold, hysteresis=monitor.hysteresis,
                                   escalate_by=monitor.escalate_by, cooldown=monitor.cooldown_ms,
                                   stale_after=monitor.stale_after_ms):
                out.append(AlertEvent(t.kind, t.symbol, t.severity, t.factors, t.ts, line))

    def on_command(line: int, text: str) -> None:
        nonlocal spec_changed
        from ..line_feed import command_name

        if command_name(text) == "set_spec":
            spec_changed = True
        collector.command(line, text)

    monitor = Monitor(spec_jsons[0], on_check=on_check, **options)
    follower = Follower(monitor, on_refused=lambda line, answer: refused.append((line, answer)),
                        track_input=False,
                        wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text),
                        on_events=collector.events, on_command=on_command)
    stream, ours = _open(source)
    try:
        follower.run(stream)
    finally:
        if ours:
            stream.close()
    if spec_changed:
        return None
    arrays, prices = views.arrays(), collector.prices()
    return [Recording(spec_json=text, options=options_of(monitor), transitions=transitions, **arrays,
                      lines=follower.line, refused=refused, prices=prices)
            for text, transitions in zip(spec_jsons, found)]
