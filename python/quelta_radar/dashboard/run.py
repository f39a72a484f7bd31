"""Running the dashboard: the monitor fed in its own thread, the web server
in the event loop, until Ctrl-C (or SIGTERM).

The input is read by a :class:`~quelta_radar.monitor.follow.Follower`, as
``watch`` reads it. After the end of the input the monitor runs one last
check, so the page shows the final state of everything read, and the server
stays up with it.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import signal
import socket
import sys
import threading
import time
from collections.abc import Callable
from typing import IO, cast

from ..input_checks import InputChecks
from ..monitor import Monitor
from ..monitor.follow import Follower
from ..protocol import position_in_text
from ..refusals import RefusalLog
from .board import Board, CheckLike, TsUnit
from .faults import FaultLog, write_line
from .feed import Pacer, Relay
from .guard import ConnectionGuard, Limits
from .hub import Hub
from .market import LiquidationQty, MarketTracker
from .server import Access, access_token, make_app, start

__all__ = ["OpenMonitor", "serve", "url_for"]

TICKS_PER_SECOND = {"ms": 1000.0, "s": 1.0}
STATUS_EVERY = 0.25  # seconds between looks at how far the input is read
HEALTH_EVERY = 5.0  # seconds between health messages while nothing changes
STALLED_AFTER = 30.0  # seconds without an input line before the feed counts as stalled

# Makes the monitor, given the callback it must call with every check.
OpenMonitor = Callable[[Callable[[CheckLike], None]], Monitor]


def url_for(host: str, port: int, token: str | None = None, *, code: str | None = None) -> str:
    """The address to open: with a one-time ``code`` (or a ``token``) in it
    when the dashboard has a token."""
    if host in ("", "0.0.0.0", "::"):
        host = socket.gethostname()
    shown = f"[{host}]" if ":" in host else host
    query = f"?code={code}" if code else f"?token={token}" if token else ""
    return f"http://{shown}:{port}/{query}"


def serve(open_monitor: OpenMonitor, stream: IO[bytes], *, host: str = "127.0.0.1", port: int = 8765,
          token: str | None = None, speed: float | None = None, ts_unit: TsUnit = "ms",
          source: str = "", limits: Limits | None = None, stalled_after: float = STALLED_AFTER,
          liquidation_qty: LiquidationQty = "base",
          out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    """Serves the page over the monitor fed from ``stream`` until
    interrupted; returns the exit status (0, or 1 when lines were refused).

    Off a loopback address a token is required: one is generated when none
    is given. The address printed carries a one-time code for the token
    (each time one is spent, the next address is printed). ``limits`` are
    the connection caps and timeouts (see :mod:`.guard`); the feed counts
    as stalled after ``stalled_after`` seconds without an input line;
    ``liquidation_qty`` says whether the input's liquidation quantities
    are in base or quote currency (see :mod:`.market`). Raises OSError
    when the address cannot be bound, and whatever ``open_monitor``
    raises."""
    token = access_token(host, token)
    if speed is not None and ts_unit not in TICKS_PER_SECOND:
        raise ValueError("pacing needs times in ms or s")
    if not stalled_after > 0:
        raise ValueError("stalled_after must be above 0")
    tracker = MarketTracker(ts_unit=ts_unit, liquidation_qty=liquidation_qty)
    feed = _Feed(open_monitor, stream, speed, ts_unit, err or sys.stderr, tracker)
    try:
        asyncio.run(_serve(feed, host=host, port=port, token=token, ts_unit=ts_unit, source=source,
                           limits=limits or Limits(), stalled_after=stalled_after,
                           out=out or sys.stdout, err=err or sys.stderr))
    except KeyboardInterrupt:
        pass
    finally:
        feed.stop.set()
        feed.join()
    return 1 if feed.status()[1] else 0


class _Feed:
    """The feed thread: makes the monitor (the engine's handles stay in the
    thread that made them), waits for the server to listen, then follows
    the input."""

    def __init__(self, open_monitor: OpenMonitor, stream: IO[bytes], speed: float | None, ts_unit: str,
                 err: IO[str], tracker: MarketTracker) -> None:
        self._open_monitor = open_monitor
        self._stream = stream
        self._err = err
        self._tracker = tracker
        self.monitor: Monitor | None = None
        self.holding = False  # the pacer holds a check back: quiet on purpose
        self.stop = threading.Event()
        self.go = threading.Event()
        self.ready: concurrent.futures.Future[None] = concurrent.futures.Future()
        self.pacer = Pacer(speed, TICKS_PER_SECOND[ts_unit], self.stop) if speed is not None else None
        self.follower: Follower | None = None
        self.lines = self.refused = 0  # once the follower is gone
        self.ended = False
        self.relay: Relay | None = None
        self._thread: threading.Thread | None = None
        self._refused = RefusalLog(self._say)
        self._checks = InputChecks(ts_unit)

    def start(self, relay: Relay) -> None:
        self.relay = relay
        self._thread = threading.Thread(target=self._run, name="dashboard feed", daemon=True)
        self._thread.start()

    def status(self) -> tuple[int, int, bool]:
        follower = self.follower
        if follower is None:
            return self.lines, self.refused, self.ended
        return follower.line, follower.refused, self.ended

    @property
    def event_time(self) -> int | None:
        monitor = self.monitor
        return None if monitor is None else monitor.event_time

    def _on_check(self, check: CheckLike) -> None:
        monitor = self.monitor
        market = None if monitor is None else self._tracker.observe(monitor, [a.symbol for a in check.view])
        if self.pacer is not None:
            self.holding = True
            try:
                self.pacer.wait_for(check.ts)
            finally:
                self.holding = False
        if not self.stop.is_set() and self.relay is not None:
            self.relay.check(check, market)

    def _say(self, text: str) -> None:
        write_line(self._err, text)

    def _run(self) -> None:
        try:
            monitor = self._open_monitor(self._on_check)
            follower = Follower(monitor, on_refused=self._refused, track_input=False, checks=self._checks,
                                wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text))
        except BaseException as error:
            self.ready.set_exception(error)
            return
        self.follower = follower
        self.monitor = monitor
        self.ready.set_result(None)
        try:
            self.go.wait()
            if not self.stop.is_set():
                self._follow(monitor, follower)
        finally:
            # The engine's handles must also be dropped in this thread: keep
            # the monitor here until the server stops.
            self.stop.wait()
            self.lines, self.refused = follower.line, follower.refused
            self.follower = None
            self.monitor = None
            del monitor, follower

    def _follow(self, monitor: Monitor, follower: Follower) -> None:
        try:
            follower.run(cast(IO[bytes], _Stoppable(self._stream, self.stop)))
        except OSError as error:
            self._say(f"cannot read the input: {error.strerror or error}")
        except Exception as error:  # a fault: the page keeps what it has, the reason goes to stderr
            self._say(f"the feed stopped at line {follower.line}: {type(error).__name__}: {error}")
            return
        if self.stop.is_set():
            return
        monitor.check()
        self.ended = True
        for warning in self._checks.warnings():
            self._say(f"warning: {warning}")
        self._say(f"end of input: {follower.line} lines, {follower.refused} refused; "
                  "the page stays up until Ctrl-C")

    def join(self) -> None:
        """Lets the thread drop the monitor (unless it waits on its input)."""
        if self._thread is not None:
            self._thread.join(timeout=2.0)


class _Stoppable:
    """A stream whose lines end early once ``stop`` is set."""

    def __init__(self, stream: IO[bytes], stop: threading.Event) -> None:
        self._readline = stream.readline
        self._stop = stop

    def readline(self) -> bytes:
        return b"" if self._stop.is_set() else self._readline()


async def _serve(feed: _Feed, *, host: str, port: int, token: str | None, ts_unit: TsUnit, source: str,
                 limits: Limits, stalled_after: float, out: IO[str], err: IO[str]) -> None:
    loop = asyncio.get_running_loop()
    faults = FaultLog(err)
    loop.set_exception_handler(lambda loop, context: _loop_fault(faults, context))
    board = Board(ts_unit=ts_unit, source=source)
    hub = Hub()
    bound = port

    def new_code(code: str) -> None:
        print(f"the one-time address was used; the next one: {url_for(host, bound, code=code)}",
              file=out, flush=True)

    access = Access(token, on_new_code=new_code)
    feed.start(Relay(loop, board, hub))
    try:
        await asyncio.wrap_future(feed.ready)
        app = make_app(board, hub, access=access, guard=ConnectionGuard(limits, faults), faults=faults)
        runner, bound = await start(app, host, port)
    except BaseException:
        feed.stop.set()
        feed.go.set()
        raise
    stopping: asyncio.Future[None] = loop.create_future()

    def request_stop() -> None:
        if not stopping.done():
            stopping.set_result(None)

    handles_term = _on_sigterm(loop, request_stop)
    print(f"dashboard at {url_for(host, bound, code=access.code)} (Ctrl-C to stop)", file=out, flush=True)
    feed.go.set()
    try:
        shown = None
        last_data = told = time.monotonic()
        was_stalled = False
        while not stopping.done():
            now = time.monotonic()
            status = feed.status()
            changed = status != shown
            if changed:
                shown = status
                lines, refused, ended = status
                hub.publish(board.status(lines=lines, refused=refused, ended=ended))
            if changed or feed.holding:
                last_data = now
            quiet = now - last_data
            stalled = quiet >= stalled_after
            if changed or stalled != was_stalled or now - told >= HEALTH_EVERY:
                was_stalled, told = stalled, now
                hub.publish(board.health(quiet=quiet, stalled_after=stalled_after, event_ts=feed.event_time,
                                         wall_ms=int(time.time() * 1000)))
            await asyncio.wait([stopping], timeout=STATUS_EVERY)
    finally:
        feed.stop.set()
        if feed.relay is not None:
            feed.relay.closed.set()
        if handles_term:
            loop.remove_signal_handler(signal.SIGTERM)
        await runner.cleanup()


def _loop_fault(faults: FaultLog, context: dict[str, object]) -> None:
    """The event loop's faults (a failed accept when descriptors run out,
    for one) in one line per kind per minute, never a traceback."""
    message = str(context.get("message") or "event loop fault")
    error = context.get("exception")
    if isinstance(error, BaseException):
        detail = getattr(error, "strerror", None) or str(error)
        faults.report(f"{message}: {type(error).__name__}", f"{message}: {type(error).__name__}: {detail}")
    else:
        faults.report(message, message)


def _on_sigterm(loop: asyncio.AbstractEventLoop, callback: Callable[[], object]) -> bool:
    """Stops the server on SIGTERM where the loop can handle signals (not
    on Windows, where Ctrl-C stops it)."""
    try:
        loop.add_signal_handler(signal.SIGTERM, callback)
    except (NotImplementedError, AttributeError, RuntimeError):
        return False
    return True
