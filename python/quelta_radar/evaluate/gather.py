"""One pass over a recording: the monitor's transitions (exactly those
``watch`` prints with the same spec and options), every check's view of
every symbol's severity, and the price events, all gathered inside the
batched pass that ``watch`` runs (``monitor.follow.Follower``)."""
from __future__ import annotations

import io
import os
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from itertools import chain
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from ..compressed import decompressed
from ..protocol import position_in_text
from .prices import PriceCollector, PriceKind, Prices

__all__ = ["AlertEvent", "CheckViews", "Recording", "Source", "options_of", "record"]

Source = str | os.PathLike[str] | Iterable[str] | Iterable[bytes]


@dataclass(frozen=True, slots=True)
class AlertEvent:
    """One transition of the monitor: its kind, symbol, severity, factors,
    the ts of its check and the input line after which the check ran."""

    kind: str
    symbol: str
    severity: float
    factors: dict[str, float]
    ts: int
    line: int


@dataclass(slots=True)
class Recording:
    """What one pass of a spec over a recording gives: the transitions,
    every check (its ts and line) with every symbol's severity at it (as
    flat arrays of pairs), the refused lines and the price series."""

    spec_json: str
    options: dict[str, Any]
    transitions: list[AlertEvent]
    check_ts: npt.NDArray[np.int64]
    check_line: npt.NDArray[np.int64]
    pair_check: npt.NDArray[np.int64]       # index into check_ts
    pair_symbol: npt.NDArray[np.int64]      # index into symbols
    pair_severity: npt.NDArray[np.float64]
    symbols: list[str]
    lines: int
    refused: list[tuple[int, str]]
    prices: Prices


class CheckViews:
    """Every check's ts and input line with every symbol's severity at it,
    gathered as the checks come, and given as a recording's arrays."""

    def __init__(self) -> None:
        self._ts: list[int] = []
        self._line: list[int] = []
        self._symbols: list[list[int]] = []
        self._severities: list[list[float]] = []
        self._index: dict[str, int] = {}

    def add(self, check: Any, line: int) -> None:
        self._ts.append(check.ts)
        self._line.append(line)
        view = check.view
        add, index = self._index.setdefault, self._index
        self._symbols.append([add(alert.symbol, len(index)) for alert in view])
        self._severities.append([alert.severity for alert in view])

    def arrays(self) -> dict[str, Any]:
        """``check_ts``, ``check_line``, ``pair_check``, ``pair_symbol``,
        ``pair_severity`` and ``symbols`` of a :class:`Recording`."""
        counts = np.fromiter(map(len, self._symbols), dtype=np.int64, count=len(self._symbols))
        total = int(counts.sum())
        return dict(
            check_ts=np.asarray(self._ts, dtype=np.int64), check_line=np.asarray(self._line, dtype=np.int64),
            pair_check=np.repeat(np.arange(len(counts), dtype=np.int64), counts),
            pair_symbol=np.fromiter(chain.from_iterable(self._symbols), dtype=np.int64, count=total),
            pair_severity=np.fromiter(chain.from_iterable(self._severities), dtype=np.float64, count=total),
            symbols=list(self._index))


def options_of(monitor: Any) -> dict[str, Any]:
    """The options a monitor runs with, as a recording keeps them."""
    return {"check_every_ms": monitor.check_every_ms, "cooldown_ms": monitor.cooldown_ms,
            "hysteresis": monitor.hysteresis, "escalate_by": monitor.escalate_by,
            "stale_after_ms": monitor.stale_after_ms}


class _IterableReader(io.RawIOBase):
    """An iterable of lines as a byte stream (a line end is added to each
    line that lacks one)."""

    def __init__(self, lines: Iterable[str] | Iterable[bytes]) -> None:
        self._lines: Iterator[str | bytes] = iter(lines)
        self._rest = b""

    def readable(self) -> bool:
        return True

    def read1(self, size: int = -1) -> bytes:
        size = size if size > 0 else 1 << 18
        parts = [self._rest]
        have = len(self._rest)
        for line in self._lines:
            data = line.encode("utf-8") if isinstance(line, str) else bytes(line)
            if not data.endswith(b"\n"):
                data += b"\n"
            parts.append(data)
            have += len(data)
            if have >= size:
                break
        whole = b"".join(parts)
        self._rest = whole[size:]
        return whole[:size]

    def read(self, size: int = -1) -> bytes:
        return self.read1(size)


class _Counting:
    """A byte stream that reports how many bytes and lines were read."""

    def __init__(self, stream: IO[bytes], on_bytes: Callable[[int, int], None]) -> None:
        self._read = getattr(stream, "read1", stream.read)
        self._on_bytes = on_bytes
        self._lines = 0

    def read1(self, size: int = -1) -> bytes:
        data: bytes = self._read(size)
        self._lines += data.count(b"\n")
        self._on_bytes(len(data), self._lines)
        return data

    read = read1


def _open(source: Source) -> tuple[IO[bytes], bool]:
    """The source as a byte stream, and whether it is ours to close."""
    if isinstance(source, str | os.PathLike):
        path = os.fspath(source)
        if path.endswith(".parquet"):
            from ..recording.parquet import open_lines

            return open_lines(path), True
        return decompressed(open(path, "rb")), True
    if isinstance(source, bytes | bytearray | memoryview):
        raise TypeError("source must be a path or an iterable of lines, not bytes")
    return _IterableReader(source), False  # type: ignore[return-value]


def record(source: Source, spec_json: str, *, price: PriceKind = "mark", prices: Prices | None = None,
           on_bytes: Callable[[int, int], None] | None = None, **monitor_options: Any) -> Recording:
    """Runs the monitor over ``source`` as ``watch`` does and gathers what
    an evaluation needs. ``monitor_options`` are the ``Monitor``'s keyword
    arguments (check_every_ms, cooldown_ms, hysteresis, escalate_by,
    stale_after_ms); ``source`` is a path (``.gz`` and ``.zst`` are read
    decompressed, ``.parquet`` as its lines) or an iterable of lines. With
    ``prices`` (of an earlier pass over the same recording) the price events
    are not gathered again. ``on_bytes(nbytes,
    lines)`` hears of every chunk read (for progress: its size, and the
    lines read so far)."""
    from ..monitor import Check, Monitor, Transition
    from ..monitor.follow import Follower

    if prices is not None and prices.kind != price:
        raise ValueError(f'the prices given are "{prices.kind}" prices, not "{price}" ones')
    collector = PriceCollector(price) if prices is None else None
    transitions: list[AlertEvent] = []
    views = CheckViews()
    refused: list[tuple[int, str]] = []
    follower: Follower | None = None

    def on_transition(t: Transition) -> None:
        line = follower.line if follower is not None else 0
        transitions.append(AlertEvent(t.kind, t.symbol, t.severity, t.factors, t.ts, line))

    def on_check(check: Check) -> None:
        views.add(check, follower.line if follower is not None else 0)

    monitor = Monitor(spec_json, on_transition=on_transition, on_check=on_check, **monitor_options)
    follower = Follower(monitor, on_refused=lambda line, answer: refused.append((line, answer)),
                        track_input=False,
                        wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text),
                        on_events=None if collector is None else collector.events,
                        on_command=None if collector is None else collector.command)
    stream, ours = _open(source)
    try:
        follower.run(stream if on_bytes is None else _Counting(stream, on_bytes))  # type: ignore[arg-type]
    finally:
        if ours:
            stream.close()
    return Recording(
        spec_json=spec_json, options=options_of(monitor), transitions=transitions, **views.arrays(),
        lines=follower.line, refused=refused,
        prices=collector.prices() if collector is not None else prices)  # type: ignore[arg-type]
