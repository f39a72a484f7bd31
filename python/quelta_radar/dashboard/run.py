"""Running the dashboard: the monitor fed in its own thread, the web server
in the event loop, until Ctrl-C (or SIGTERM).

After the end of the input the monitor runs one last check, so the page
shows the final state of everything read, and the server stays up with it.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import signal
import socket
import sys
import threading
from collections.abc import Callable, Iterable
from typing import IO, Any, Protocol

from .board import Board, CheckLike, TsUnit
from .feed import Pacer, Relay, feed_lines
from .hub import Hub
from .server import generate_token, is_loopback, make_app, start

__all__ = ["MonitorLike", "serve", "url_for"]

TICKS_PER_SECOND = {"ms": 1000.0, "s": 1.0}


class MonitorLike(Protocol):
    def command(self, cmd_json: str) -> str: ...
    def check(self) -> Any: ...


def url_for(host: str, port: int, token: str | None) -> str:
    if host in ("", "0.0.0.0", "::"):
        host = socket.gethostname()
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/" + (f"?token={token}" if token else "")


def serve(open_monitor: Callable[[Callable[[CheckLike], None]], MonitorLike], lines: Iterable[bytes], *,
          host: str = "127.0.0.1", port: int = 8765, token: str | None = None,
          speed: float | None = None, ts_unit: TsUnit = "ms", source: str = "",
          out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    """Serves the page until interrupted; returns the exit status (0).

    ``open_monitor(on_check)`` makes the monitor the lines are fed to, with
    ``on_check`` as its check callback. Off a loopback address a token is
    required: one is generated when none is given. Raises OSError when the
    address cannot be bound."""
    out = out or sys.stdout
    err = err or sys.stderr
    if token is None and not is_loopback(host):
        token = generate_token()
    if speed is not None and ts_unit not in TICKS_PER_SECOND:
        raise ValueError("pacing by --speed needs times in ms or s")
    try:
        asyncio.run(_serve(open_monitor, lines, host=host, port=port, token=token, speed=speed,
                           ts_unit=ts_unit, source=source, out=out, err=err))
    except KeyboardInterrupt:
        pass
    print("dashboard stopped", file=err, flush=True)
    return 0


async def _serve(open_monitor: Callable[[Callable[[CheckLike], None]], MonitorLike], lines: Iterable[bytes],
                 *, host: str, port: int, token: str | None, speed: float | None, ts_unit: TsUnit,
                 source: str, out: IO[str], err: IO[str]) -> None:
    loop = asyncio.get_running_loop()
    board = Board(ts_unit=ts_unit, source=source)
    hub = Hub()
    relay = Relay(loop, board, hub)
    stop = threading.Event()
    go = threading.Event()
    ready: concurrent.futures.Future[None] = concurrent.futures.Future()
    pacer = Pacer(speed, TICKS_PER_SECOND[ts_unit], stop) if speed is not None else None
    # The engine's handles stay in the thread that made them, so the monitor
    # is made in the feed thread; a monitor that cannot be made stops the
    # start before the server listens.
    thread = threading.Thread(target=_feed, name="dashboard feed", daemon=True,
                              args=(open_monitor, lines, relay, ready, go, stop, pacer, err))
    thread.start()
    try:
        await asyncio.wrap_future(ready)
        runner, bound = await start(make_app(board, hub, token=token), host, port)
    except BaseException:
        stop.set()
        go.set()
        raise
    stopping = loop.create_future()
    handles_term = _on_sigterm(loop, lambda: stopping.done() or stopping.set_result(None))
    print(f"dashboard at {url_for(host, bound, token)} (Ctrl-C to stop)", file=out, flush=True)
    go.set()
    try:
        await stopping
    finally:
        stop.set()
        relay.closed.set()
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


def _feed(open_monitor: Callable[[Callable[[CheckLike], None]], MonitorLike], lines: Iterable[bytes],
          relay: Relay, ready: concurrent.futures.Future[None], go: threading.Event,
          stop: threading.Event, pacer: Pacer | None, err: IO[str]) -> None:
    try:
        monitor = open_monitor(relay.check)
    except BaseException as error:
        ready.set_exception(error)
        return
    ready.set_result(None)
    go.wait()
    if stop.is_set():
        return

    def refused(number: int, response: str) -> None:
        print(f"line {number}: {response}", file=err, flush=True)

    read = bad = 0
    try:
        read, bad = feed_lines(lines, monitor, stop=stop, pacer=pacer, on_refused=refused,
                               on_progress=relay.progress)
        if stop.is_set():
            return
        monitor.check()
    except OSError as error:
        print(f"cannot read the input: {error.strerror or error}", file=err, flush=True)
    relay.progress(read, bad, ended=True)
    print(f"end of input: {read} lines, {bad} refused; the page stays up until Ctrl-C",
          file=err, flush=True)
