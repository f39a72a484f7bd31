"""The dashboard's connections held to account: caps and timeouts.

Every accepted connection passes a :class:`ConnectionGuard` before the web
server sees a byte of it:

* **caps**: at most ``max_per_address`` connections from one client address
  and ``max_connections`` in all (never more than the process's descriptor
  limit leaves room for); one more is answered "503 too many connections"
  and closed at once, so the descriptors never run out;
* **idle timeout**: a connection waiting for a request (fresh, or kept
  alive after a response) that receives nothing for ``idle_timeout``
  seconds is closed;
* **header timeout**: once the first byte of a request has come, the whole
  request head must come within ``header_timeout`` seconds, or the
  connection gets "408" and is closed (a client that trickles its headers
  a byte at a time holds nothing for long).

A request in progress (an event stream lasts as long as the page is open)
is not timed here: the stream finds vanished browsers by its heartbeat and
drops slow ones by their queue (see :mod:`.hub`).

Each refusal and each timeout is told on stderr through the fault log (one
line per kind per minute).
"""
from __future__ import annotations

import asyncio
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, cast

from aiohttp import web

from .faults import FaultLog

__all__ = ["ConnectionGuard", "GuardedSite", "Limits", "descriptor_room"]

RESERVED_DESCRIPTORS = 64  # kept for the process itself: its files, pipes, the loop


@dataclass(frozen=True, slots=True)
class Limits:
    header_timeout: float = 10.0
    idle_timeout: float = 60.0
    max_connections: int = 512
    max_per_address: int = 32

    def __post_init__(self) -> None:
        if not (self.header_timeout > 0 and self.idle_timeout > 0):
            raise ValueError("the timeouts must be above 0")
        if self.max_connections < 1 or self.max_per_address < 1:
            raise ValueError("the connection caps must be at least 1")


def descriptor_room() -> int | None:
    """How many connections the process's descriptor limit leaves room for
    (None where there is no such limit to read)."""
    try:
        import resource
    except ImportError:  # Windows
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return None
    return max(1, soft - RESERVED_DESCRIPTORS)


def _answer(status: str, text: str) -> bytes:
    body = text.encode() + b"\n"
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


_TOO_MANY = _answer("503 Service Unavailable", "too many connections")
_TOO_SLOW = _answer("408 Request Timeout", "the request head took too long")


class ConnectionGuard:
    """Counts the open connections per client address and times the ones
    that wait for a request; lives in the server's event loop."""

    def __init__(self, limits: Limits, faults: FaultLog) -> None:
        room = descriptor_room()
        self.limits = limits
        self.max_connections = limits.max_connections if room is None else min(limits.max_connections, room)
        self._faults = faults
        self._per_address: dict[str, int] = {}
        self._open: dict[asyncio.BaseTransport, _Watch] = {}
        self.refused = 0
        self.timed_out = 0

    def __len__(self) -> int:
        return len(self._open)

    def protocol_factory(self, make_handler: Callable[[], asyncio.Protocol]) -> Callable[[], asyncio.Protocol]:
        return lambda: _Guarded(self, make_handler)

    # -- the requests of a connection (told by the application's middleware) --

    def request_started(self, transport: asyncio.BaseTransport | None) -> None:
        watch = self._open.get(transport) if transport is not None else None
        if watch is not None:
            watch.in_request()

    def request_ended(self, transport: asyncio.BaseTransport | None) -> None:
        watch = self._open.get(transport) if transport is not None else None
        if watch is not None:
            watch.waiting()

    def middleware(self) -> Any:
        @web.middleware
        async def timed(request: web.Request, handler: Callable[[web.Request], Any]) -> web.StreamResponse:
            transport = request.transport
            self.request_started(transport)
            try:
                return cast(web.StreamResponse, await handler(request))
            finally:
                self.request_ended(transport)

        return timed

    # -- admission ------------------------------------------------------------

    def _admit(self, transport: asyncio.Transport) -> _Watch | None:
        address = _address(transport)
        if len(self._open) >= self.max_connections:
            self._refuse(transport, "connection cap", f"refused connections: {self.max_connections} open "
                                                      "in all (the cap)")
            return None
        if self._per_address.get(address, 0) >= self.limits.max_per_address:
            self._refuse(transport, "address cap", f"refused connections from {address}: "
                                                   f"{self.limits.max_per_address} open from it (the cap)")
            return None
        self._per_address[address] = self._per_address.get(address, 0) + 1
        watch = self._open[transport] = _Watch(self, transport, address)
        return watch

    def _refuse(self, transport: asyncio.Transport, kind: str, line: str) -> None:
        self.refused += 1
        self._faults.report(kind, line)
        try:
            transport.write(_TOO_MANY)
        finally:
            transport.close()

    def _gone(self, watch: _Watch) -> None:
        if self._open.pop(watch.transport, None) is None:
            return
        left = self._per_address.get(watch.address, 1) - 1
        if left > 0:
            self._per_address[watch.address] = left
        else:
            self._per_address.pop(watch.address, None)

    def _timed_out(self, watch: _Watch, head: bool) -> None:
        self.timed_out += 1
        if head:
            self._faults.report("header timeout", f"closed connections whose request head took more than "
                                                  f"{self.limits.header_timeout:g} s (the latest from "
                                                  f"{watch.address})")
            watch.transport.write(_TOO_SLOW)  # type: ignore[attr-defined, unused-ignore]
            watch.transport.close()
        else:
            self._faults.report("idle timeout", f"closed connections idle for {self.limits.idle_timeout:g} s "
                                                f"(the latest from {watch.address})")
            watch.transport.abort()  # type: ignore[attr-defined, unused-ignore]


def _address(transport: asyncio.BaseTransport) -> str:
    peer = transport.get_extra_info("peername")
    if isinstance(peer, tuple) and peer:
        return str(peer[0])
    return str(peer or "unknown")


class _Watch:
    """One admitted connection's timer: idle while it waits for a request,
    the header timeout once a request has begun to come, none during a
    request."""

    __slots__ = ("guard", "transport", "address", "_handle", "_state")

    def __init__(self, guard: ConnectionGuard, transport: asyncio.Transport, address: str) -> None:
        self.guard = guard
        self.transport = transport
        self.address = address
        self._handle: asyncio.TimerHandle | None = None
        self._state = "idle"
        self._arm(guard.limits.idle_timeout)

    def _arm(self, seconds: float) -> None:
        if self._handle is not None:
            self._handle.cancel()
        self._handle = asyncio.get_running_loop().call_later(seconds, self._expire)

    def _expire(self) -> None:
        self._handle = None
        if self._state != "request" and not self.transport.is_closing():
            self.guard._timed_out(self, head=self._state == "head")

    def received(self) -> None:
        if self._state == "idle":
            self._state = "head"
            self._arm(self.guard.limits.header_timeout)

    def in_request(self) -> None:
        self._state = "request"
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None

    def waiting(self) -> None:
        self._state = "idle"
        self._arm(self.guard.limits.idle_timeout)

    def close(self) -> None:
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None


class _Guarded(asyncio.Protocol):
    """The web server's protocol for one connection, behind the guard."""

    def __init__(self, guard: ConnectionGuard, make_handler: Callable[[], asyncio.Protocol]) -> None:
        self._guard = guard
        self._make_handler = make_handler
        self._inner: asyncio.Protocol | None = None
        self._watch: _Watch | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        watch = self._guard._admit(cast(asyncio.Transport, transport))
        if watch is None:
            return
        self._watch = watch
        self._inner = self._make_handler()
        self._inner.connection_made(transport)

    def data_received(self, data: bytes) -> None:
        if self._inner is None:
            return
        if self._watch is not None:
            self._watch.received()
        self._inner.data_received(data)

    def eof_received(self) -> bool | None:
        return self._inner.eof_received() if self._inner is not None else None

    def pause_writing(self) -> None:
        if self._inner is not None:
            self._inner.pause_writing()

    def resume_writing(self) -> None:
        if self._inner is not None:
            self._inner.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._watch is not None:
            self._watch.close()
            self._guard._gone(self._watch)
        if self._inner is not None:
            self._inner.connection_lost(exc)


class GuardedSite(web.BaseSite):
    """A TCP site whose connections pass a guard first."""

    def __init__(self, runner: web.BaseRunner, host: str, port: int, guard: ConnectionGuard, *,
                 backlog: int = 128) -> None:
        super().__init__(runner, backlog=backlog)
        self._host = host
        self._port = port
        self._guard = guard
        self.bound_port = port

    @property
    def name(self) -> str:
        return f"http://{self._host}:{self.bound_port}"

    async def start(self) -> None:
        await super().start()
        loop = asyncio.get_running_loop()
        server = self._runner.server
        assert server is not None
        self._server = await loop.create_server(self._guard.protocol_factory(server), self._host, self._port,
                                                backlog=self._backlog, reuse_address=True)
        sockets = self._server.sockets
        if sockets:
            self.bound_port = sockets[0].getsockname()[1]
