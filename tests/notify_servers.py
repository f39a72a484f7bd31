"""Receivers of our own on 127.0.0.1 that speak the APIs the notifier
posts to: a plain webhook, a Slack incoming webhook, a Discord webhook and
the Telegram bot API's sendMessage, each with its own answers to success
and to rate limiting, and with faults on demand (500, 429, a request left
unanswered past the client's timeout, a connection reset).

``FakeReceivers.plan`` decides each request's fate: a function of the
request's number (from 0) and the request, returning one of "ok", "500", "429", "hang",
"reset", "redirect". ``accepted`` holds the requests answered 2xx, in the
order they were answered; ``requests`` every request that arrived.
"""
from __future__ import annotations

import json
import socket
import struct
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Request:
    path: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


class FakeReceivers:
    def __init__(self, plan: Callable[[int, Request], str] = lambda n, request: "ok", *, hang_seconds: float = 1.5,
                 retry_after: float = 0.2, port: int = 0) -> None:
        self.plan = plan
        self.hang_seconds = hang_seconds
        self.retry_after = retry_after
        self.requests: list[Request] = []
        self.accepted: list[Request] = []
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format: str, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                owner._handle(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self) -> "FakeReceivers":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _handle(self, handler: BaseHTTPRequestHandler) -> None:
        length = int(handler.headers.get("Content-Length", "0"))
        body = handler.rfile.read(length)
        request = Request(handler.path, {k.lower(): v for k, v in handler.headers.items()}, body)
        with self.lock:
            number = len(self.requests)
            self.requests.append(request)
        action = self.plan(number, request)
        if action == "hang":
            time.sleep(self.hang_seconds)
            handler.close_connection = True
            return
        if action == "reset":
            sock = handler.connection
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            handler.close_connection = True
            return
        api = self._api(request.path)
        if action == "ok":
            with self.lock:  # recorded before answering: the client may see its 2xx at once
                self.accepted.append(request)
            status, headers, payload = api.ok()
        elif action == "429":
            status, headers, payload = api.limited(self.retry_after)
        elif action == "redirect":
            status, headers, payload = 301, {"Location": f"{self.base}/elsewhere"}, b""
        else:
            status, headers, payload = 500, {}, b"internal error"
        handler.send_response(status)
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    def _api(self, path: str) -> "_Api":
        if path.startswith("/slack/"):
            return _Slack()
        if path.startswith("/discord/"):
            return _Discord()
        if path.startswith("/bot"):
            return _Telegram()
        return _Webhook()


class _Api:
    def ok(self) -> tuple[int, dict[str, str], bytes]:
        raise NotImplementedError

    def limited(self, seconds: float) -> tuple[int, dict[str, str], bytes]:
        raise NotImplementedError


class _Webhook(_Api):
    def ok(self) -> tuple[int, dict[str, str], bytes]:
        return 200, {"Content-Type": "application/json"}, b"{}"

    def limited(self, seconds: float) -> tuple[int, dict[str, str], bytes]:
        return 429, {"Retry-After": f"{seconds:g}"}, b""


class _Slack(_Api):  # incoming webhooks answer "ok", and 429 with Retry-After
    def ok(self) -> tuple[int, dict[str, str], bytes]:
        return 200, {"Content-Type": "text/plain"}, b"ok"

    def limited(self, seconds: float) -> tuple[int, dict[str, str], bytes]:
        return 429, {"Retry-After": f"{seconds:g}", "Content-Type": "text/plain"}, b"rate_limited"


class _Discord(_Api):  # webhooks answer 204, and 429 with the wait in the JSON body
    def ok(self) -> tuple[int, dict[str, str], bytes]:
        return 204, {}, b""

    def limited(self, seconds: float) -> tuple[int, dict[str, str], bytes]:
        body = json.dumps({"message": "You are being rate limited.", "retry_after": seconds, "global": False})
        return 429, {"Content-Type": "application/json"}, body.encode()


class _Telegram(_Api):  # the bot API answers {"ok": ...} and says how long to wait in "parameters"
    def ok(self) -> tuple[int, dict[str, str], bytes]:
        return 200, {"Content-Type": "application/json"}, b'{"ok":true,"result":{"message_id":1}}'

    def limited(self, seconds: float) -> tuple[int, dict[str, str], bytes]:
        body = json.dumps({"ok": False, "error_code": 429, "description": "Too Many Requests: retry later",
                           "parameters": {"retry_after": seconds}})
        return 429, {"Content-Type": "application/json"}, body.encode()
