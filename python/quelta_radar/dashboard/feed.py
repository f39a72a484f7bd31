"""Feeding the input to the monitor behind the page, off the event loop.

:func:`feed_lines` reads JSON lines (events and commands, as ``replay`` and
``watch`` read them) into a sink, optionally paced to the events' own times
by a :class:`Pacer`; it runs in its own thread so that a slow engine call or
a blocking read of standard input never holds up the web server.

:class:`Relay` carries the monitor's checks from that thread into the event
loop, where the board turns each into a message and the hub fans it out.
At most ``window`` checks wait in the loop at any time: when the loop falls
that far behind, the feed waits for it, so memory stays bounded whatever
the input's speed. Browsers never hold it up (see :mod:`.hub`).
"""
from __future__ import annotations

import asyncio
import json
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any, Protocol

from .board import Board, CheckLike
from .hub import Hub

__all__ = ["Pacer", "Relay", "feed_lines", "line_command"]

OK = '{"ok":true}'
_BOM = "\ufeff"


class Sink(Protocol):
    def command(self, cmd_json: str) -> str: ...


def line_command(text: str) -> tuple[str, int | None]:
    """The command text for one input line and the event time it carries.

    A line with a "symbol" member and no "cmd" member is an event of that
    symbol, fed with "feed" as its own text (so every number reaches the
    radar as written); any other line goes to the radar as it stands (the
    radar says what is wrong with one that is no command)."""
    try:
        obj = json.loads(text)
    except (ValueError, RecursionError):
        return text, None
    if not (isinstance(obj, dict) and "symbol" in obj and "cmd" not in obj):
        return text, None
    ts = obj.get("ts")
    event_ts = ts if isinstance(ts, int) and not isinstance(ts, bool) else None
    return '{"cmd":"feed","symbol":' + json.dumps(obj["symbol"]) + ',"event":' + text + "}", event_ts


class Pacer:
    """Waits so that events play at ``speed`` times the pace of their own
    times; ``ticks_per_second`` says how to read a ts (1000 for ms)."""

    def __init__(self, speed: float, ticks_per_second: float, stop: threading.Event,
                 clock: Callable[[], float] = time.monotonic) -> None:
        if not speed > 0:
            raise ValueError("speed must be above 0")
        self._rate = ticks_per_second * speed
        self._stop = stop
        self._clock = clock
        self._start: tuple[int, float] | None = None

    def wait_for(self, ts: int) -> None:
        if self._start is None:
            self._start = (ts, self._clock())
            return
        first_ts, started = self._start
        delay = started + (ts - first_ts) / self._rate - self._clock()
        if delay > 0:
            self._stop.wait(delay)


def feed_lines(lines: Iterable[bytes], sink: Sink, *, stop: threading.Event,
               pacer: Pacer | None = None,
               on_refused: Callable[[int, str], None] = lambda number, response: None,
               on_progress: Callable[[int, int], None] = lambda lines, refused: None,
               progress_every: int = 256) -> tuple[int, int]:
    """Feeds every line to the sink until the input ends or ``stop`` is set;
    returns (lines read, lines refused). A refused line is reported with its
    number and the error document, and the feed goes on."""
    number = refused = 0
    for number, raw in enumerate(lines, start=1):
        if stop.is_set():
            break
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            refused += 1
            on_refused(number, json.dumps({"error": f"line is not UTF-8 text (byte {err.start + 1})",
                                           "ok": False}, separators=(",", ":")))
            continue
        if number == 1 and text.startswith(_BOM):
            text = text[1:]
        text = text.rstrip("\r\n")
        if text and not text.isspace():
            command, ts = line_command(text)
            if pacer is not None and ts is not None:
                pacer.wait_for(ts)
            response = sink.command(command)
            if response.startswith('{"error":'):
                refused += 1
                on_refused(number, response)
        if number % progress_every == 0:
            on_progress(number, refused)
    on_progress(number, refused)
    return number, refused


class Relay:
    """Hands checks and progress from the feed thread to the event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop, board: Board, hub: Hub, *,
                 window: int = 64) -> None:
        self._loop = loop
        self._board = board
        self._hub = hub
        self._slots = threading.BoundedSemaphore(window)
        self.closed = threading.Event()
        self.seconds = 0.0  # time the loop spent on checks (board and fan-out)

    def check(self, check: CheckLike) -> None:
        """Called by the monitor in the feed thread (its ``on_check``)."""
        while not self._slots.acquire(timeout=0.25):
            if self.closed.is_set():
                return
        self._call(self._apply_check, check)

    def progress(self, lines: int, refused: int, ended: bool = False) -> None:
        self._call(self._apply_status, lines, refused, ended)

    def _call(self, fn: Callable[..., None], *args: Any) -> None:
        try:
            self._loop.call_soon_threadsafe(fn, *args)
        except RuntimeError:  # the loop has closed: the server is stopping
            self.closed.set()

    def _apply_check(self, check: CheckLike) -> None:
        started = time.perf_counter()
        try:
            self._hub.publish(self._board.apply(check))
        finally:
            self._slots.release()
            self.seconds += time.perf_counter() - started

    def _apply_status(self, lines: int, refused: int, ended: bool) -> None:
        self._hub.publish(self._board.status(lines=lines, refused=refused, ended=ended))
