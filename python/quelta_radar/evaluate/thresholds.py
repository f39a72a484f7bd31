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
from itertools import chain
from typing import Any

import numpy as np

from ..monitor.spec import spec_threshold
from ..protocol import position_in_text
from ..monitor.transitions import Memory
from .gather import AlertEvent, Recording, Source, _open
from .prices import PriceCollector, PriceKind

__all__ = ["record_thresholds"]


def record_thresholds(source: Source, spec_jsons: Sequence[str], *, price: PriceKind = "mark",
                      **monitor_options: Any) -> list[Recording] | None:
    """The recordings ``record`` gives for each spec (specs that differ only
    in their threshold), from one pass; None when the input holds a
    "set_spec" command (then run ``record`` per spec)."""
    from ..monitor import Check, Monitor
    from ..monitor.follow import Follower

    thresholds = [spec_threshold(text) for text in spec_jsons]
    memories = [Memory() for _ in spec_jsons]
    found: list[list[AlertEvent]] = [[] for _ in spec_jsons]
    collector = PriceCollector(price)
    check_ts: list[int] = []
    check_line: list[int] = []
    pair_symbols: list[list[int]] = []
    pair_severities: list[list[float]] = []
    index: dict[str, int] = {}
    refused: list[tuple[int, str]] = []
    spec_changed = False
    follower: Follower | None = None
    decide = dict(hysteresis=monitor_options.get("hysteresis", 0.05),
                  escalate_by=monitor_options.get("escalate_by", 0.1),
                  cooldown=monitor_options.get("cooldown_ms", 300_000),
                  stale_after=monitor_options.get("stale_after_ms"))

    def on_check(check: Check) -> None:
        line = follower.line if follower is not None else 0
        check_ts.append(check.ts)
        check_line.append(line)
        view = check.view
        add = index.setdefault
        pair_symbols.append([add(alert.symbol, len(index)) for alert in view])
        pair_severities.append([alert.severity for alert in view])
        for memory, threshold, out in zip(memories, thresholds, found):
            for t in memory.decide(check.ts, view, threshold, **decide):
                out.append(AlertEvent(t.kind, t.symbol, t.severity, t.factors, t.ts, line))

    def on_command(line: int, text: str) -> None:
        nonlocal spec_changed
        from ..line_feed import command_name

        if command_name(text) == "set_spec":
            spec_changed = True
        collector.command(line, text)

    monitor = Monitor(spec_jsons[0], on_check=on_check, **monitor_options)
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
    counts = np.fromiter(map(len, pair_symbols), dtype=np.int64, count=len(pair_symbols))
    total = int(counts.sum())
    options = {key: monitor_options[key] for key in sorted(monitor_options)}
    prices = collector.prices()
    shared = dict(
        check_ts=np.asarray(check_ts, dtype=np.int64), check_line=np.asarray(check_line, dtype=np.int64),
        pair_check=np.repeat(np.arange(len(counts), dtype=np.int64), counts),
        pair_symbol=np.fromiter(chain.from_iterable(pair_symbols), dtype=np.int64, count=total),
        pair_severity=np.fromiter(chain.from_iterable(pair_severities), dtype=np.float64, count=total),
        symbols=list(index), lines=follower.line, refused=refused, prices=prices)
    return [Recording(spec_json=text, options=options, transitions=transitions, **shared)  # type: ignore[arg-type]
            for text, transitions in zip(spec_jsons, found)]
