"""The dashboard's web server (aiohttp, from the ``dashboard`` extra).

Read-only: every route answers GET (and HEAD) only.

=====================  =====================================================
``/``                  the page
``/static/NAME``       its stylesheet and script (shipped in the package)
``/events``            the live stream (server-sent events): a snapshot, then
                       one message per check and per progress step
``/api/state``         the snapshot as JSON
``/api/symbol?name=S`` one symbol's factor scores over the recent checks
=====================  =====================================================

Access: with a token every request must carry it, as ``?token=``, as an
``Authorization: Bearer`` header, or in the cookie the page gets when it is
opened with a one-time code (``/?code=...``, the address the dashboard
prints) or with ``?token=``: that request is answered with the cookie and a
redirect to the plain address, so the address a browser keeps in its
history never holds the token, and the code in it is spent. Each code works
once; when one is spent a new one is issued (``Access.on_new_code``).
Without a token (allowed on a loopback address only) requests must name a
loopback host in their Host header, so a web page elsewhere cannot reach
the dashboard through a host name that resolves to this machine.

Bad requests get a 4xx answer in plain text; an unexpected fault gets a
bare 500, never a traceback. Faults go to stderr through a
:class:`~.faults.FaultLog` (one line per kind per minute), and every
connection passes a :class:`~.guard.ConnectionGuard` (caps and timeouts).
"""
from __future__ import annotations

import asyncio
import hashlib
import hmac
import ipaddress
import secrets
from collections.abc import Awaitable, Callable
from importlib import resources
from typing import Any

from aiohttp import web

from .board import Board
from .faults import FaultLog, fault_logger
from .guard import ConnectionGuard, GuardedSite, Limits
from .hub import Hub

__all__ = ["ASSETS", "HEARTBEAT_SECONDS", "Access", "access_token", "is_loopback", "make_app", "start"]

HEARTBEAT_SECONDS = 15.0
RETRY_MS = 1000  # how soon a page's event stream reconnects

ASSETS = {
    "index.html": "text/html; charset=utf-8",
    "app.css": "text/css; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
}

_SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}

_BOARD: web.AppKey[Board] = web.AppKey("board", Board)
_HUB: web.AppKey[Hub] = web.AppKey("hub", Hub)
_GUARD: web.AppKey[ConnectionGuard] = web.AppKey("guard", ConnectionGuard)
_FAULTS: web.AppKey[FaultLog] = web.AppKey("faults", FaultLog)
_Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


def is_loopback(host: str) -> bool:
    """Whether a bind address (or a Host header's host) is this machine only."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def access_token(host: str, token: str | None) -> str | None:
    """The token a server on ``host`` requires: the one given, or off a
    loopback address a new random one (a loopback address needs none)."""
    if token is None and not is_loopback(host):
        return secrets.token_urlsafe(18)
    return token


def _load_assets() -> dict[str, bytes]:
    folder = resources.files(__package__).joinpath("static")
    return {name: folder.joinpath(name).read_bytes() for name in ASSETS}


def _host_of(header: str) -> str:
    """The host part of a Host header ("[::1]:8000" -> "::1")."""
    if header.startswith("["):
        return header[1:].partition("]")[0]
    return header.rpartition(":")[0] if header.count(":") == 1 else header


def _plain(status: type[web.HTTPException], text: str) -> web.HTTPException:
    return status(text=text + "\n", content_type="text/plain")


def _same(given: str, secret: str) -> bool:
    """A constant-time comparison that takes any text a client sent (a
    header that is not Latin-1 arrives with stand-ins for its bytes)."""
    return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), secret.encode())


class Access:
    """Who may read the page: the token, and the one-time code of the
    address to open (None without a token)."""

    def __init__(self, token: str | None, on_new_code: Callable[[str], None] | None = None) -> None:
        self.token = token
        self.cookie = _cookie_name(token)
        self.on_new_code = on_new_code
        self.code: str | None = secrets.token_urlsafe(16) if token is not None else None

    def redeem(self, given: str) -> bool:
        """Spends the current code when ``given`` is it, and issues the next."""
        if self.code is None or not _same(given, self.code):
            return False
        self.code = secrets.token_urlsafe(16)
        if self.on_new_code is not None:
            self.on_new_code(self.code)
        return True


def _with_cookie(access: Access) -> web.HTTPException:
    assert access.token is not None
    redirect = web.HTTPSeeOther("/")
    redirect.set_cookie(access.cookie, access.token, httponly=True, samesite="Strict", path="/")
    return redirect


def _access_middleware(access: Access) -> Any:
    token = access.token

    @web.middleware
    async def check(request: web.Request, handler: _Handler) -> web.StreamResponse:
        if token is None:
            if not is_loopback(_host_of(request.host)):
                raise _plain(web.HTTPForbidden, "this dashboard answers loopback host names only")
            return await handler(request)
        code = request.query.get("code")
        if code is not None and request.path == "/":
            if not access.redeem(code):
                raise _plain(web.HTTPUnauthorized, "this one-time address has been used (or is wrong): open "
                                                   "the newest address the dashboard printed")
            raise _with_cookie(access)
        given = request.query.get("token")
        if given is not None:
            if not _same(given, token):
                raise _plain(web.HTTPUnauthorized, "wrong token")
            if request.path == "/":  # set the cookie and drop the token from the address
                raise _with_cookie(access)
            return await handler(request)
        bearer = request.headers.get("Authorization", "")
        presented = bearer[7:] if bearer.startswith("Bearer ") else request.cookies.get(access.cookie, "")
        if not _same(presented, token):
            raise _plain(web.HTTPUnauthorized, "this dashboard needs its token: open the address "
                                               "printed at its start")
        return await handler(request)

    return check


def _no_tracebacks(faults: FaultLog) -> Any:
    @web.middleware
    async def contained(request: web.Request, handler: _Handler) -> web.StreamResponse:
        try:
            return await handler(request)
        except web.HTTPException:
            raise
        except (asyncio.CancelledError, ConnectionError):
            raise
        except Exception as err:  # a fault of ours: say so on stderr, not to the browser
            faults.report(f"internal error: {type(err).__name__}",
                          f"{request.method} {request.path}: {type(err).__name__}: {err}")
            raise _plain(web.HTTPInternalServerError, "internal error") from None

    return contained


async def _security_headers(request: web.Request, response: web.StreamResponse) -> None:
    response.headers.update(_SECURITY_HEADERS)


def _cookie_name(token: str | None) -> str:
    """Named after the token, so two dashboards on one host keep theirs apart."""
    digest = hashlib.sha256((token or "").encode()).hexdigest()[:12]
    return f"quelta_radar_{digest}"


def make_app(board: Board, hub: Hub, *, token: str | None = None, access: Access | None = None,
             guard: ConnectionGuard | None = None, faults: FaultLog | None = None) -> web.Application:
    """The dashboard application over a board and a hub. ``access`` (made
    from ``token`` when not given) decides who may read it; ``guard`` (made
    with the default limits when not given) holds its connections."""
    assets = _load_assets()
    faults = faults if faults is not None else FaultLog()
    access = access if access is not None else Access(token)
    guard = guard if guard is not None else ConnectionGuard(Limits(), faults)
    app = web.Application(middlewares=[guard.middleware(), _no_tracebacks(faults), _access_middleware(access)],
                          client_max_size=4096)
    app[_GUARD] = guard
    app[_FAULTS] = faults
    app[_BOARD] = board
    app[_HUB] = hub

    def asset(name: str, cache: str = "no-cache") -> web.Response:
        return web.Response(body=assets[name], content_type=ASSETS[name].partition(";")[0],
                            charset="utf-8", headers={"Cache-Control": cache})

    async def index(request: web.Request) -> web.Response:
        return asset("index.html", "no-store")

    async def static(request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if name not in assets or name == "index.html":
            raise _plain(web.HTTPNotFound, "no such file")
        return asset(name)

    async def state(request: web.Request) -> web.Response:
        return _json(board.snapshot())

    async def symbol(request: web.Request) -> web.Response:
        name = request.query.get("name")
        if name is None:
            raise _plain(web.HTTPBadRequest, "give the symbol as ?name=SYMBOL")
        text = board.symbol(name)
        if text is None:
            raise _plain(web.HTTPNotFound, "no recent check listed that symbol")
        return _json(text)

    async def events(request: web.Request) -> web.StreamResponse:
        return await _stream(request, board, hub)

    async def close_streams(app: web.Application) -> None:
        hub.close()

    app.router.add_get("/", index)
    app.router.add_get("/static/{name}", static)
    app.router.add_get("/events", events)
    app.router.add_get("/api/state", state)
    app.router.add_get("/api/symbol", symbol)
    app.on_response_prepare.append(_security_headers)
    app.on_shutdown.append(close_streams)
    return app


def _json(text: str) -> web.Response:
    return web.Response(text=text, content_type="application/json", headers={"Cache-Control": "no-store"})


def _event(message: str) -> bytes:
    return b"data: " + message.encode() + b"\n\n"


async def _stream(request: web.Request, board: Board, hub: Hub) -> web.StreamResponse:
    transport = request.transport

    def abort() -> None:
        if transport is not None:
            transport.abort()

    response = web.StreamResponse(headers={"Content-Type": "text/event-stream; charset=utf-8",
                                           "Cache-Control": "no-store", "X-Accel-Buffering": "no"})
    # Subscribing and taking the snapshot happen in one step of the loop, so
    # the first queued message is the first check after the snapshot.
    client = hub.subscribe(on_drop=abort)
    snapshot = board.snapshot()
    try:
        await response.prepare(request)
        await response.write(f"retry: {RETRY_MS}\n\n".encode() + _event(snapshot))
        while True:
            try:
                batch = await asyncio.wait_for(client.next(), HEARTBEAT_SECONDS)
            except TimeoutError:
                await response.write(b": still here\n\n")  # finds browsers that have vanished
                continue
            if batch is None:
                break
            await response.write(b"".join(_event(message) for message in batch))
    except ConnectionError:
        pass  # the browser went away (or was dropped as too slow)
    finally:
        hub.unsubscribe(client)
    return response


async def start(app: web.Application, host: str, port: int) -> tuple[web.AppRunner, int]:
    """Starts serving; returns the runner (to clean up) and the bound port."""
    # A browser that closes its connection ends its stream at once (its
    # handler is cancelled) rather than at the next write.
    runner = web.AppRunner(app, access_log=None, shutdown_timeout=2.0, handler_cancellation=True,
                           logger=fault_logger(app[_FAULTS]))
    await runner.setup()
    site = GuardedSite(runner, host, port, app[_GUARD])
    await site.start()
    return runner, site.bound_port
