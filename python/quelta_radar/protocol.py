"""The radar's fixed command and response texts, and reading its answers.

What every piece built on ``Radar.command`` shares: the commands that take
no arguments, the answers that carry no data, telling an error document
from a result, and finding where a refused text went wrong when it was sent
inside a wrapping command.
"""
from __future__ import annotations

import json
import re
import threading
from typing import Any, Protocol

__all__ = [
    "ALERTS",
    "EMPTY_SCAN",
    "OK",
    "RESET",
    "Sink",
    "error_document",
    "is_error",
    "is_syntax_error",
    "loads_exact",
    "position_in_text",
    "syntax_error",
]

ALERTS = '{"cmd":"alerts"}'
RESET = '{"cmd":"reset"}'
OK = '{"ok":true}'
EMPTY_SCAN = '{"alerts":[],"scanned":0}'

_NESTING_LIMIT = "recursion limit exceeded"
_NEGATIVE_ZERO_INT = re.compile(r"-0(?![0-9.eE])")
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


_JUDGE_SPEC = '{"signals":[{"kind":"funding_flip","params":[1]}]}'
_judges = threading.local()


def _judge() -> Any:
    """A radar of this thread that holds nothing anyone reads: texts sent to
    it only to hear how the reader reads them can run as commands harmlessly."""
    judge = getattr(_judges, "radar", None)
    if judge is None:
        from ._quelta_radar import Radar

        judge = _judges.radar = Radar(_JUDGE_SPEC)
    return judge


def syntax_error(text: str) -> str | None:
    """The reader's error document when ``text`` is not exactly one JSON
    value (with positions within ``text``), None when it is. The text is
    read by a radar of its own, so a command in it runs nowhere that matters."""
    answer = _judge().command(text)
    _judge().command(RESET)
    return answer if is_syntax_error(answer) else None


def position_in_text(radar: Sink, response: str, text: str) -> str:
    """The answer to a command that wrapped ``text``, with a syntax error's
    position made to point into ``text`` itself.

    A position in the answer counts from the start of the wrapping command;
    the reader reading ``text`` alone (see :func:`syntax_error`; ``radar``
    is not asked) reports it within ``text``. After the nesting limit, which
    the wrapper's one level may be what exceeds, the wrapped answer is kept.
    """
    if not is_syntax_error(response) or _NESTING_LIMIT in response:
        return response
    return syntax_error(text) or response


def _int_or_negative_zero(literal: str) -> int | float:
    return -0.0 if literal == "-0" else int(literal)


def loads_exact(text: str) -> Any:
    """json.loads, except that the integer literal "-0" stays the float
    negative zero, as the radar reads it, so a value written back with
    json.dumps reads as the same numbers. Texts without "-0" take the
    plain (faster) road."""
    if _NEGATIVE_ZERO_INT.search(text) is None:
        return json.loads(text)
    return json.loads(text, parse_int=_int_or_negative_zero)
