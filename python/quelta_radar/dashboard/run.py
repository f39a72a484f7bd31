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
from collections.abc import Callable
from typing import IO, cast

from ..input_checks import InputChecks
from ..monitor import Monitor
from ..monitor.follow import Follower
from ..protocol import position_in_text
from ..refusals import RefusalLog
from .board import Board, CheckLike, TsUnit
from .feed import Pacer, Relay
from .hub import Hub
from .server import access_token, make_app, start

__all__ = ["OpenMonitor", "serve", "url_for"]

TICKS_PER_SECOND = {"ms": 1000.0, "s": 1.0}
STATUS_EVERY = 0.25  # seconds between looks at how far the input is read

# Makes the monitor, given the callback it must call with every check.
OpenMonitor = Callable[[Callable[[CheckLike], None]], Monitor]


def url_for(host: str, port: int, token: str | None) -> str:
    if host in ("", "0.0.0.0", "::"):
        host = socket.gethostname()
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/" + (f"?token={token}" if token else "")


def serve(open_monitor: OpenMonitor, stream: IO[bytes], *, host: str = "127.0.0.1", port: int = 8765,
          token: str | None = None, speed: float | None = None, ts_unit: TsUnit = "ms",
          source: str = "", out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    """Serves the page over the monitor fed from ``stream`` until
    interrupted; returns the exit status (0, or 1 when lines were refused).

    Off a loopback address a token is required: one is generated when none
    is given. Raises OSError when the address cannot be bound, and whatever
    ``open_monitor`` raises."""
    token = access_token(host, token)
    if speed is not None and ts_unit not in TICKS_PER_SECOND:
        raise ValueError("pacing needs times in ms or s")
    feed = _Feed(open_monitor, stream, speed, ts_unit, err or sys.stderr)
    try:
        asyncio.run(_serve(feed, host=host, port=port, token=token, ts_unit=ts_unit, source=source,
                           out=out or sys.stdout))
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
                 err: IO[str]) -> None:
        self._open_monitor = open_monitor
        self._stream = stream
        self._err = err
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

    def _on_check(self, check: CheckLike) -> None:
        if self.pacer is not None:
            self.pacer.wait_for(check.ts)
        if not self.stop.is_set() and self.relay is not None:
            self.relay.check(check)

    def _say(self, text: str) -> None:
        print(text, file=self._err, flush=True)

    def _run(self) -> None:
        try:
            monitor = self._open_monitor(self._on_check)
            follower = Follower(monitor, on_refused=self._refused, track_input=False, checks=self._checks,
                                wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text))
        except BaseException as error:
            self.ready.set_exception(error)
            return
        self.follower = follower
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
            del monitor, follower

    def _follow(self, monitor: Monitor, follower: Follower) -> None:
        try:
            follower.run(cast(IO[bytes], _Stoppable(self._stream, self.stop)))
        except OSError as error:
            print(f"cannot read the input: {error.strerror or error}", file=self._err, flush=True)
        except Exception as error:  # a fault: the page keeps what it has, the reason goes to stderr
            print(f"the feed stopped at line {follower.line}: {type(error).__name__}: {error}",
                  file=self._err, flush=True)
            return
        if self.stop.is_set():
            return
        monitor.check()
        self.ended = True
        for warning in self._checks.warnings():
            self._say(f"warning: {warning}")
        print(f"end of input: {follower.line} lines, {follower.refused} refused; "
              "the page stays up until Ctrl-C", file=self._err, flush=True)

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
                 out: IO[str]) -> None:
    loop = asyncio.get_running_loop()
    board = Board(ts_unit=ts_unit, source=source)
    hub = Hub()
    feed.start(Relay(loop, board, hub))
    try:
        await asyncio.wrap_future(feed.ready)
        runner, bound = await start(make_app(board, hub, token=token), host, port)
    except BaseException:
        feed.stop.set()
        feed.go.set()
        raise
    stopping: asyncio.Future[None] = loop.create_future()

    def request_stop() -> None:
        if not stopping.done():
            stopping.set_result(None)

    handles_term = _on_sigterm(loop, request_stop)
    print(f"dashboard at {url_for(host, bound, token)} (Ctrl-C to stop)", file=out, flush=True)
    feed.go.set()
    try:
        shown = None
        while not stopping.done():
            status = feed.status()
            if status != shown:
                shown = status
                lines, refused, ended = status
                hub.publish(board.status(lines=lines, refused=refused, ended=ended))
            await asyncio.wait([stopping], timeout=STATUS_EVERY)
    finally:
        feed.stop.set()
        if feed.relay is not None:
            feed.relay.closed.set()
        if handles_term:
            loop.remove_signal_handler(signal.SIGTERM)
        await runner.cleanup()


def _on_sigterm(loop: asyncio.AbstractEventLoop, callback: Callable[[], object]) -> bool:
    """Stops the server on SIGTERM where the loop can handle signals (not
    on Windows, where Ctrl-C stops it)."""
    try:
        loop.add_signal_handler(signal.SIGTERM, callback)
    except (NotImplementedError, AttributeError, RuntimeError):
        return False
    return True
