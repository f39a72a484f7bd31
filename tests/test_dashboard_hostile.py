"""`quelta-radar serve` under hostile clients, on 127.0.0.1 (and other
loopback addresses as further clients): request heads that never end or
trickle in, idle connections, more connections than the descriptor limit
allows, floods of malformed requests. The server runs as a real process,
with short timeouts and (where it matters) a low descriptor limit."""
from __future__ import annotations

import json
import resource
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

pytest.importorskip("aiohttp")

pytestmark = pytest.mark.posix

ROOT = Path(__file__).resolve().parent.parent
MARKET = ROOT / "examples" / "market.jsonl"
PARTIAL_HEAD = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


class Server:
    def __init__(self, *args: str, descriptors: int | None = None) -> None:
        def limit() -> None:
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quelta_radar", "serve", str(MARKET), "--port", "0", "--check-every", "1m",
             *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT,
            preexec_fn=limit)
        assert self.proc.stdout is not None and self.proc.stderr is not None
        line = self.proc.stdout.readline().decode()
        assert line.startswith("dashboard at http://127.0.0.1:"), line
        self.port = int(line.split()[2].split("/")[2].rsplit(":", 1)[1])
        self.errors: list[str] = []
        self._drain = threading.Thread(target=lambda: self.errors.extend(
            line.decode() for line in self.proc.stderr), daemon=True)  # type: ignore[union-attr]
        self._drain.start()

    def connect(self, source: str = "127.0.0.1", timeout: float = 10.0) -> socket.socket:
        sock = socket.socket()
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.port))
        return sock

    def get(self, path: str = "/api/state", source: str = "127.0.0.1") -> tuple[int, bytes]:
        with self.connect(source) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            answer = read_all(sock)
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), body

    def stop(self) -> str:
        self.proc.terminate()
        self.proc.wait(30)
        self._drain.join(10)
        return "".join(self.errors)


def read_all(sock: socket.socket) -> bytes:
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.fixture
def started() -> Iterator[list[Server]]:
    servers: list[Server] = []
    yield servers
    for server in servers:
        if server.proc.poll() is None:
            server.stop()


def wait_until(condition, what: str, seconds: float = 20.0) -> None:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"never happened: {what}")


def test_heads_that_never_end_are_closed_and_the_descriptors_never_run_out(started: list[Server]) -> None:
    # 160 descriptors leave room for 96 connections; 200 clients from 40
    # addresses hold request heads open, and a few trickle theirs a byte a
    # tenth of a second. Without caps and a header timeout, every later
    # request waits forever and the accept loop fails in a loop.
    server = Server("--header-timeout", "1", "--idle-timeout", "30", "--max-per-address", "8",
                    descriptors=160)
    started.append(server)
    held, refused = [], 0
    for n in range(200):
        sock = server.connect(f"127.0.0.{2 + n % 40}")
        try:
            sock.sendall(PARTIAL_HEAD)
        except (BrokenPipeError, ConnectionResetError):
            refused += 1
            sock.close()
            continue
        held.append(sock)
    trickling = held[:3]
    for _ in range(20):  # two seconds of trickle, twice the header timeout
        for sock in trickling:
            try:
                sock.send(b"x")
            except OSError:
                pass
        time.sleep(0.1)
    answers = [read_all(sock) for sock in held]  # every one ends: by 503, or by 408 after its second
    for sock in held:
        sock.close()
    # Slots freed by timeouts may be taken by later clients on a slow machine.
    too_many = sum(a.startswith(b"HTTP/1.1 503 Service Unavailable") for a in answers) + refused
    timed_out = sum(a.startswith(b"HTTP/1.1 408 Request Timeout") for a in answers)
    assert too_many + timed_out == 200 and too_many >= 50 and timed_out >= 80, (too_many, timed_out)
    assert all(a.startswith(b"HTTP/1.1 408 Request Timeout") for a in answers[:3])  # the trickling ones too
    status, body = server.get()
    assert status == 200 and json.loads(body)["type"] == "snapshot"
    err = server.stop()
    assert "Traceback" not in err
    lines = err.splitlines()
    assert len(lines) <= 6, err  # one per kind: caps, header timeout, end of input
    assert any(line.startswith("dashboard: refused connections: 96 open in all (the cap)") for line in lines)
    assert any(line.startswith("dashboard: closed connections whose request head took more than 1 s") for line in lines)


def test_one_address_is_capped_and_the_others_are_still_answered(started: list[Server]) -> None:
    server = Server("--max-per-address", "4", "--header-timeout", "30", "--idle-timeout", "30")
    started.append(server)
    crowd = [server.connect("127.0.0.2") for _ in range(4)]
    for sock in crowd:
        sock.sendall(PARTIAL_HEAD)
    with server.connect("127.0.0.2") as extra:
        assert read_all(extra) == (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   b"Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n")
    assert server.get(source="127.0.0.1")[0] == 200
    assert server.get(source="127.0.0.3")[0] == 200
    for sock in crowd:
        sock.close()
    wait_until(lambda: server.get(source="127.0.0.2")[0] == 200, "the address served again once it closed")
    err = server.stop()
    assert "dashboard: refused connections from 127.0.0.2: 4 open from it (the cap)\n" in err


def test_idle_connections_are_closed_but_event_streams_stay_open(started: list[Server]) -> None:
    server = Server("--idle-timeout", "1", "--header-timeout", "5")
    started.append(server)
    silent = server.connect()
    kept = server.connect()
    kept.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # keep-alive, then nothing
    stream = server.connect()
    stream.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    began = time.monotonic()
    assert read_all(silent) == b""  # closed, with nothing to say
    first = read_all(kept)
    assert first.startswith(b"HTTP/1.1 200 OK") and first.endswith(b"}")  # its answer, then closed
    assert time.monotonic() - began < 10
    # The stream outlives the idle timeout: health messages keep coming.
    seen = b""
    while time.monotonic() - began < 7:
        seen += stream.recv(65536)
        if seen.count(b'"type":"health"') >= 2 and time.monotonic() - began > 2:
            break
    assert b'"type":"snapshot"' in seen and seen.count(b'"type":"health"') >= 2
    for sock in (silent, kept, stream):
        sock.close()
    assert "dashboard: closed connections idle for 1 s" in server.stop()


BAD = [
    b"GARBAGE\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
    b"GET /\x00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET /?q=\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer \xe2\x82\xac\xff\xfe\r\n"
    b"Connection: close\r\n\r\n",
    b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: x=\xff\r\nConnection: close\r\n\r\n",
]


def test_floods_of_bad_requests_get_4xx_and_a_line_per_kind_on_stderr(started: list[Server]) -> None:
    server = Server("--token", "tok-12345678")
    started.append(server)
    for _ in range(25):
        for raw in BAD:
            with server.connect() as sock:
                sock.sendall(raw)
                answer = read_all(sock)
            assert answer[:12] in (b"HTTP/1.0 400", b"HTTP/1.1 400", b"HTTP/1.1 401"), (raw, answer[:80])
    err = server.stop()
    assert "Traceback" not in err and "internal error" not in err
    told = [line for line in err.splitlines() if line.startswith("dashboard: bad request")]
    assert 1 <= len(told) <= 4, err  # one line per kind, not one per request
    assert all(line.startswith("dashboard: bad request from 127.0.0.1: ") for line in told), told


def test_lines_from_the_server_and_the_feed_never_mix_on_stderr() -> None:
    """The server's thread and the feed's write to one stderr; a stream that
    lets the other thread in at every write (as a pipe's flush does) must
    still get whole lines."""
    from quelta_radar.dashboard.faults import FaultLog, write_line

    class Yielding:
        def __init__(self) -> None:
            self.parts: list[str] = []

        def write(self, text: str) -> int:
            self.parts.append(text)
            time.sleep(0)
            return len(text)

        def flush(self) -> None:
            time.sleep(0)

    stream = Yielding()
    faults = FaultLog(stream, every=0.0)
    server = threading.Thread(target=lambda: [faults.report("cap", "refused connections") for _ in range(300)])
    feed = threading.Thread(target=lambda: [write_line(stream, "end of input") for _ in range(300)])
    server.start()
    feed.start()
    server.join()
    feed.join()
    lines = "".join(stream.parts).split("\n")
    assert lines[-1] == ""
    assert sorted(set(lines[:-1])) == ["dashboard: refused connections", "end of input"]
    assert len(lines) == 601
