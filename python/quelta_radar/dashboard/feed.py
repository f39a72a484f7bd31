"""Carrying the monitor's checks from the feed thread to the web server.

The input is fed to the monitor in a thread of its own (so a slow engine
call or a blocking read of standard input never holds up the web server);
the monitor calls back with each check in that thread. :class:`Relay`
carries the checks into the event loop, where the board turns each into a
message and the hub fans it out. At most ``window`` checks wait in the loop
at any time: when the loop falls that far behind, the feed waits for it, so
memory stays bounded whatever the input's speed. Browsers never hold it up
(see :mod:`.hub`).

:class:`Pacer` plays a recording at a multiple of its own pace: it holds
each check back until the clock has caught up with the check's event time.
The page shows nothing but checks, so pacing the checks paces what it shows
exactly as pacing every line would, without reading any line twice. No
wait lasts longer than ``max_wait_s`` (5 s): a check stamped far ahead of the
others (a year, or the largest ts the radar takes) is shown after that wait,
and the pacing goes on from it, so one bad time never freezes the page; a
check as far behind the pace starts the pacing afresh.
"""
from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Callable

from .board import NO_DATA_TS, Board, CheckLike
from .hub import Hub
from .market import MarketUpdate

__all__ = ["MAX_PACING_WAIT_S", "Pacer", "Relay"]

MAX_PACING_WAIT_S = 5.0


class Pacer:
    """Waits so that checks come at ``speed`` times the pace of their event
    times; ``ticks_per_second`` says how to read a ts (1000 for ms)."""

    def __init__(self, speed: float, ticks_per_second: float, stop: threading.Event,
                 clock: Callable[[], float] = time.monotonic, max_wait_s: float = MAX_PACING_WAIT_S) -> None:
        if not speed > 0:
            raise ValueError("speed must be above 0")
        if not max_wait_s > 0:
            raise ValueError("max_wait_s must be above 0")
        self._rate = ticks_per_second * speed
        self._max_wait = max_wait_s
        self._stop = stop
        self._clock = clock
        self._start: tuple[int, float] | None = None

    def wait_for(self, ts: int) -> None:
        if ts == NO_DATA_TS:
            return
        if self._start is None:
            self._start = (ts, self._clock())
            return
        first_ts, started = self._start
        now = self._clock()
        delay = started + (ts - first_ts) / self._rate - now  # a float whatever the ts: no overflow
        if delay > self._max_wait:
            # far ahead of the pace: wait the longest allowed, then pace on from this check
            self._stop.wait(self._max_wait)
            self._start = (ts, now + self._max_wait)
        elif delay > 0:
            self._stop.wait(delay)
        elif delay < -self._max_wait:
            self._start = (ts, now)  # far behind (after a check far ahead): pace on from here


class Relay:
    """Hands checks from the feed thread to the event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop, board: Board, hub: Hub, *,
                 window: int = 64) -> None:
        self._loop = loop
        self._board = board
        self._hub = hub
        self._slots = threading.BoundedSemaphore(window)
        self.closed = threading.Event()
        self.seconds = 0.0  # time the loop spent on checks (board and fan-out)

    def check(self, check: CheckLike, market: MarketUpdate | None = None) -> None:
        """Called in the feed thread with each check of the monitor (and
        what it brought of the market)."""
        while not self._slots.acquire(timeout=0.25):
            if self.closed.is_set():
                return
        try:
            self._loop.call_soon_threadsafe(self._apply, check, market)
        except RuntimeError:  # the loop has closed: the server is stopping
            self.closed.set()

    def _apply(self, check: CheckLike, market: MarketUpdate | None) -> None:
        started = time.perf_counter()
        try:
            self._hub.publish(self._board.apply(check, market))
        finally:
            self._slots.release()
            self.seconds += time.perf_counter() - started
