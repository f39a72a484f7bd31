"""One HTTP POST the careful way: https with verified certificates (or
http to a literal loopback address), no redirects, a timeout on every
request, a bounded answer, and error texts that never hold the address.

Built on ``http.client``, which follows no redirects: a 3xx answer is a
failure like any other non-2xx one.
"""
from __future__ import annotations

import ipaddress
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING
from urllib.parse import urlsplit

if TYPE_CHECKING:
    import ssl

__all__ = ["HttpAnswer", "HttpError", "check_url", "post", "retry_after_header"]

_MAX_ANSWER = 1 << 16
_USER_AGENT = "quelta-radar-notify/1"


class HttpError(Exception):
    """A request that got no HTTP answer (timeout, refused, reset, TLS); the
    message names what happened, never the address."""


@dataclass(frozen=True, slots=True)
class HttpAnswer:
    status: int
    headers: dict[str, str]  # lower-case names
    body: bytes


def _loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_url(url: str) -> str | None:
    """Why ``url`` cannot be used (None when it can): it must be https, or
    http to a literal loopback address (127.0.0.1, ::1)."""
    try:
        parts = urlsplit(url)
        parts.port
    except ValueError:
        return "the address is not a URL"
    if not parts.hostname:
        return "the address has no host"
    if parts.scheme == "https":
        return None
    if parts.scheme == "http" and _loopback(parts.hostname):
        return None
    return "the address must be https (http only to a loopback address such as 127.0.0.1)"


_tls: ssl.SSLContext | None = None


def _tls_context() -> ssl.SSLContext:
    """The system's certificates, loaded at the first https request."""
    global _tls
    if _tls is None:
        import ssl

        _tls = ssl.create_default_context()
    return _tls


def post(url: str, body: bytes, headers: dict[str, str], timeout: float) -> HttpAnswer:
    """POSTs ``body`` to ``url``; the answer whatever its status, HttpError
    when none came within ``timeout`` seconds (connect and each read)."""
    # Imported at the first request: a process that only checks addresses
    # (the monitor's, when delivery runs in a process of its own) never
    # pays for them.
    import http.client
    import socket
    import ssl

    reason = check_url(url)
    if reason is not None:
        raise HttpError(reason)
    parts = urlsplit(url)
    host, port = parts.hostname or "", parts.port
    connection: http.client.HTTPConnection
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=_tls_context())
    else:
        connection = http.client.HTTPConnection(host, port, timeout=timeout)
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    try:
        connection.request("POST", target, body=body, headers={
            "Content-Type": "application/json", "User-Agent": _USER_AGENT, **headers})
        response = connection.getresponse()
        data = response.read(_MAX_ANSWER)
        return HttpAnswer(response.status, {k.lower(): v for k, v in response.getheaders()}, data)
    except ssl.SSLCertVerificationError as err:
        raise HttpError(f"certificate not verified ({err.verify_message})") from None
    except ssl.SSLError as err:
        raise HttpError(f"TLS error ({err.reason})") from None
    except (socket.timeout, TimeoutError):
        raise HttpError("timed out") from None
    except ConnectionRefusedError:
        raise HttpError("connection refused") from None
    except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected):
        raise HttpError("connection reset") from None
    except socket.gaierror:
        raise HttpError("host name not found") from None
    except http.client.HTTPException as err:
        raise HttpError(f"bad HTTP answer ({type(err).__name__})") from None
    except OSError as err:
        raise HttpError(f"network error ({err.strerror or type(err).__name__})") from None
    finally:
        connection.close()


def retry_after_header(answer: HttpAnswer) -> float | None:
    """Seconds to wait from a Retry-After header (seconds or an HTTP date)."""
    value = answer.headers.get("retry-after")
    if value is None:
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        import email.utils  # only for a date (its import is a noticeable part of a run's start)

        try:
            moment = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError):
            return None
        seconds = moment.timestamp() - time.time()
    if seconds != seconds:  # NaN
        return None
    return max(0.0, min(seconds, 86_400.0))
