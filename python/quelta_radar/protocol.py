"""The radar's fixed command and response texts, and reading its answers.

What every piece built on ``Radar.command`` shares: the commands that take
no arguments, the answers that carry no data, telling an error document
from a result, and finding where a refused text went wrong when it was sent
inside a wrapping command.
"""
from __future__ import annotations

import json
import re
from typing import Protocol

__all__ = [
    "ALERTS",
    "EMPTY_SCAN",
    "OK",
    "RESET",
    "Sink",
    "error_document",
    "is_error",
    "is_syntax_error",
    "position_in_text",
]

ALERTS = '{"cmd":"alerts"}'
RESET = '{"cmd":"reset"}'
OK = '{"ok":true}'
EMPTY_SCAN = '{"alerts":[],"scanned":0}'

_NESTING_LIMIT = "recursion limit exceeded"
_POSITION = re.compile(r" at line \d+ column \d+\Z")


class Sink(Protocol):
    """Anything that answers command texts like a ``Radar``."""

    def command(self, cmd_json: str) -> str: ...


def is_error(response: str) -> bool:
    """An error document (``{"error":...,"ok":false}``)."""
    return response.startswith('{"error":')


def is_syntax_error(response: str) -> bool:
    """An error document whose message carries a text position: the command
    text itself could not be read."""
    if not is_error(response):
        return False
    try:
        message = json.loads(response)["error"]
    except (ValueError, KeyError, TypeError):
        return False
    return isinstance(message, str) and _POSITION.search(message) is not None


def error_document(message: str) -> str:
    """An error document in the radar's own layout, for refusals found
    before a text reaches the radar."""
    return json.dumps({"error": message, "ok": False}, separators=(",", ":"))


def position_in_text(radar: Sink, response: str, text: str) -> str:
    """The answer to a command that wrapped ``text``, with a syntax error's
    position made to point into ``text`` itself.

    A position in the answer counts from the start of the wrapping command;
    the radar reading ``text`` alone reports it within ``text``. The wrapper
    adds one level of nesting and nothing else, so a text whose wrapping
    failed on anything but the nesting limit cannot be read alone either:
    it is refused again and never runs as a command. After the nesting limit
    the text alone might be readable, so the wrapped answer is kept.
    """
    if not is_syntax_error(response) or _NESTING_LIMIT in response:
        return response
    alone = radar.command(text)
    return alone if is_syntax_error(alone) else response
