"""The dashboard's web server on 127.0.0.1: access rules, bad requests, the
event stream, and browsers that read too slowly or vanish."""
from __future__ import annotations

import asyncio
import contextlib
import json
import re
import socket
from collections.abc import AsyncIterator

import pytest

aiohttp = pytest.importorskip("aiohttp")

from quelta_radar.dashboard.board import Board  # noqa: E402
from quelta_radar.dashboard.hub import Hub  # noqa: E402
from quelta_radar.dashboard.run import url_for  # noqa: E402
from quelta_radar.dashboard.server import access_token, is_loopback, make_app, start  # noqa: E402
from quelta_radar.monitor import Check  # noqa: E402
from quelta_radar.results import Alert  # noqa: E402

TOKEN = "s3cret-token"


@contextlib.asynccontextmanager
async def running(board: Board, hub: Hub, token: str | None = None) -> AsyncIterator[str]:
    runner, port = await start(make_app(board, hub, token=token), "127.0.0.1", 0)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        await runner.cleanup()


def one_check(board: Board, ts: int, severity: float = 0.9) -> str:
    view = [Alert("AAA", severity, {"x(1)": severity}, ts)]
    return board.apply(Check(ts, view, view, []))


async def read_event(stream: aiohttp.StreamReader) -> dict:
    """The next data event of an event stream (comments and retry lines skipped)."""
    while True:
        line = await stream.readline()
        if not line:
            raise EOFError
        if line.startswith(b"data: "):
            return json.loads(line[6:])


@pytest.mark.parametrize("path,headers,status", [
    ("/", {}, 401),
    ("/static/app.js", {}, 401),
    ("/events", {}, 401),
    ("/api/state", {}, 401),
    ("/api/symbol?name=AAA", {}, 401),
    ("/?token=wrong", {}, 401),
    ("/api/state", {"Authorization": "Bearer wrong"}, 401),
    ("/api/state", {"Authorization": f"Bearer {TOKEN}"}, 200),
    ("/api/state?token=" + TOKEN, {}, 200),
    ("/static/app.css", {"Cookie": "quelta_radar_0=" + TOKEN}, 401),  # a cookie of another name
])
def test_a_token_is_required_on_every_route(path: str, headers: dict, status: int) -> None:
    async def scenario() -> None:
        board = Board()
        one_check(board, 1)
        async with running(board, Hub(), TOKEN) as base, aiohttp.ClientSession() as session:
            async with session.get(base + path, headers=headers, allow_redirects=False) as response:
                assert response.status == status
                if status == 401:
                    assert TOKEN not in await response.text()

    asyncio.run(scenario())


@pytest.mark.parametrize("header", [
    b"Authorization: Bearer \xe2\x82\xac\xff\xfe",  # not Latin-1, not even UTF-8
    b"Authorization: Bearer " + TOKEN.encode() + b"\xff",
    b"Cookie: quelta_radar_x=\xff\xfe",
])
def test_a_header_of_any_bytes_is_refused_with_401(header: bytes) -> None:
    async def scenario() -> None:
        async with running(Board(), Hub(), TOKEN) as base:
            reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
            writer.write(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                         b"\r\nConnection: close\r\n\r\n")
            answer = await reader.read()
            writer.close()
            assert answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer[:80]

    asyncio.run(scenario())


def test_the_token_in_the_address_becomes_a_cookie_for_the_page_and_its_stream() -> None:
    async def scenario() -> None:
        board = Board()
        jar = aiohttp.CookieJar(unsafe=True)  # keeps cookies of an IP address, as browsers do
        async with running(board, Hub(), TOKEN) as base, aiohttp.ClientSession(cookie_jar=jar) as session:
            async with session.get(f"{base}/?token={TOKEN}", allow_redirects=False) as response:
                assert response.status == 303 and response.headers["Location"] == "/"
                cookie = response.headers["Set-Cookie"]
                assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
            async with session.get(base + "/") as page:  # the session keeps the cookie
                assert page.status == 200 and "<title>quelta radar</title>" in await page.text()
            async with session.get(base + "/static/app.js") as script:
                assert script.status == 200 and script.content_type == "text/javascript"
            async with session.get(base + "/events") as events:
                assert events.content_type == "text/event-stream"
                assert (await read_event(events.content))["type"] == "snapshot"

    asyncio.run(scenario())


@pytest.mark.parametrize("host,status", [
    ("127.0.0.1:8765", 200), ("localhost", 200), ("[::1]:80", 200), ("127.8.9.10", 200),
    ("evil.example:8765", 403), ("10.0.0.1", 403), ("localhost.evil.example", 403),
])
def test_without_a_token_only_loopback_host_names_are_answered(host: str, status: int) -> None:
    async def scenario() -> None:
        async with running(Board(), Hub()) as base, aiohttp.ClientSession() as session:
            async with session.get(base + "/api/state", headers={"Host": host}) as response:
                assert response.status == status

    asyncio.run(scenario())


@pytest.mark.parametrize("host,loopback", [
    ("127.0.0.1", True), ("::1", True), ("localhost", True), ("127.1.2.3", True),
    ("0.0.0.0", False), ("::", False), ("", False), ("192.168.1.5", False), ("example.org", False),
])
def test_which_bind_addresses_are_loopback(host: str, loopback: bool) -> None:
    assert is_loopback(host) is loopback


def test_off_loopback_a_token_is_always_required() -> None:
    assert access_token("127.0.0.1", None) is None
    assert access_token("::1", "given-token") == "given-token"
    assert access_token("0.0.0.0", "given-token") == "given-token"
    generated = {access_token(host, None) for host in ("0.0.0.0", "::", "192.168.1.5", "example.org")}
    assert None not in generated and len(generated) == 4 and all(len(t) >= 20 for t in generated)  # type: ignore[arg-type]


@pytest.mark.parametrize("host,port,token,url", [
    ("127.0.0.1", 8765, None, "http://127.0.0.1:8765/"),
    ("::1", 80, "abc-defg", "http://[::1]:80/?token=abc-defg"),
    ("0.0.0.0", 8000, "abc-defg", f"http://{socket.gethostname()}:8000/?token=abc-defg"),
])
def test_the_printed_address(host: str, port: int, token: str | None, url: str) -> None:
    assert url_for(host, port, token) == url


BAD_REQUESTS = [
    ("POST", "/", 405),
    ("PUT", "/api/state", 405),
    ("DELETE", "/events", 405),
    ("GET", "/nope", 404),
    ("GET", "/static/index.html", 404),
    ("GET", "/static/server.py", 404),
    ("GET", "/static/%2e%2e%2fserver.py", 404),
    ("GET", "/static/../dashboard/server.py", 404),
    ("GET", "/api/symbol", 400),
    ("GET", "/api/symbol?name=%FF%FE", 404),
    ("GET", "/api/symbol?name=NOPE", 404),
    ("GET", "/" + "x" * 9000, 400),
]


@pytest.mark.parametrize("method,path,status", BAD_REQUESTS)
def test_bad_requests_get_a_4xx_without_a_traceback(method: str, path: str, status: int) -> None:
    async def scenario() -> None:
        board = Board()
        one_check(board, 1)
        async with running(board, Hub()) as base:
            reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
            writer.write(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            answer = await reader.read()
            writer.close()
            head, _, body = answer.partition(b"\r\n\r\n")
            assert head.split(b" ")[1] == str(status).encode(), head
            assert b"Traceback" not in body and b"File \"" not in body

    asyncio.run(scenario())


@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Big: " + b"y" * 20000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
    b"GET /\x00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
], ids=["garbage", "huge-header", "negative-length", "nul-in-path"])
def test_malformed_http_gets_a_4xx(raw: bytes) -> None:
    async def scenario() -> None:
        async with running(Board(), Hub()) as base:
            reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
            writer.write(raw)
            answer = await reader.read()
            writer.close()
            assert re.match(rb"HTTP/1\.[01] 4\d\d ", answer), answer[:80]
            assert b"Traceback" not in answer

    asyncio.run(scenario())


def test_the_stream_starts_with_a_snapshot_then_follows_every_check() -> None:
    async def scenario() -> None:
        board, hub = Board(), Hub()
        hub.publish(one_check(board, 1000))  # before anyone listens: only in the snapshot
        async with running(board, hub) as base, aiohttp.ClientSession() as session:
            async with session.get(base + "/events") as events:
                first = await events.content.readline()
                assert first == b"retry: 1000\n"
                snapshot = await read_event(events.content)
                assert (snapshot["type"], snapshot["seq"], snapshot["ts"]) == ("snapshot", 1, 1000)
                for ts in (2000, 3000):
                    hub.publish(one_check(board, ts))
                hub.publish(board.status(lines=5, refused=0, ended=True))
                seen = [await read_event(events.content) for _ in range(3)]
                assert [(m["type"], m.get("seq")) for m in seen] == [("check", 2), ("check", 3), ("status", None)]
            async with session.get(base + "/api/state") as state:
                assert json.loads(await state.text())["seq"] == 3

    asyncio.run(scenario())


async def wait_until(condition, what: str, tries: int = 500) -> None:
    for _ in range(tries):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"never happened: {what}")


def test_a_browser_that_stops_reading_is_dropped_and_never_holds_up_the_others() -> None:
    async def scenario() -> None:
        board, hub = Board(), Hub(queue_size=4)
        async with running(board, hub) as base, aiohttp.ClientSession() as session:
            port = int(base.rsplit(":", 1)[1])
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(("127.0.0.1", port))
            stalled.setblocking(False)
            stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # and never reads
            async with session.get(base + "/events") as healthy:
                await read_event(healthy.content)  # its snapshot
                await wait_until(lambda: len(hub) == 2, "both browsers subscribed")
                padding = "x" * 100_000
                received = 0
                for ts in range(1, 201):
                    message = json.loads(one_check(board, ts))
                    message["padding"] = padding
                    hub.publish(json.dumps(message))  # never waits, whoever reads slowly
                    while received < ts - 2:  # the healthy browser keeps up
                        assert (await read_event(healthy.content))["seq"] == received + 1
                        received += 1
                await wait_until(lambda: len(hub) == 1, "the stalled browser dropped")
                assert hub.dropped == 1
                while received < 200:
                    assert (await read_event(healthy.content))["seq"] == received + 1
                    received += 1
            # The stalled connection was closed, so its handler is gone too:
            # what the server had already sent drains, then the stream ends.
            loop = asyncio.get_running_loop()
            closed = False
            for _ in range(100_000):
                try:
                    if await loop.sock_recv(stalled, 1 << 20) == b"":
                        closed = True
                        break
                except ConnectionResetError:
                    closed = True
                    break
            stalled.close()
            assert closed
            await wait_until(lambda: len(hub) == 0, "the healthy browser unsubscribed after closing")

    asyncio.run(scenario())


def test_a_vanished_browser_is_cleaned_up() -> None:
    async def scenario() -> None:
        board, hub = Board(), Hub()
        async with running(board, hub) as base:
            reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
            writer.write(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            await reader.readuntil(b"\n\ndata: ")
            await wait_until(lambda: len(hub) == 1, "subscribed")
            writer.transport.abort()  # gone without a goodbye
            for ts in range(1, 1000):
                hub.publish(one_check(board, ts))
                await asyncio.sleep(0.005)
                if len(hub) == 0:
                    break
            assert len(hub) == 0 and hub.dropped == 0  # noticed by the lost connection, not by a full queue

    asyncio.run(scenario())
