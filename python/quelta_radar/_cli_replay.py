"""``replay``: feeds a JSON-lines file to a radar, line by line.

A line whose object has a "cmd" member is a command and goes to the radar as
it stands. A line whose object has a "symbol" member (and no "cmd") is an
event of that symbol: it is fed with "feed", the line's own text serving as
the event (the event reader ignores the "symbol" member), so every number
reaches the radar exactly as written. Any other line also goes to the radar
as a command, which answers with the error document that says what is wrong
with it. Blank lines are skipped.

Each line is fed on its own. Grouping runs of one symbol into "feed_batch"
would give the same results (the batch reader refuses a whole batch before
ingesting anything), but recorded streams interleave their symbols, so the
runs are short and grouping saves next to nothing.

A line the radar refuses is reported on standard error with its line number
and the error document; the replay goes on with the next line.
"""
from __future__ import annotations

import json
from typing import IO, Any, Protocol

from ._cli_common import OK, error_document, is_error, is_syntax_error
from ._cli_progress import Progress
from ._cli_report import Report

__all__ = ["Mirror", "Replayer"]

_ALERTS = '{"cmd":"alerts"}'
_BOM = "\ufeff"
_PROGRESS_STEP = 256  # lines between progress updates


class Mirror(Protocol):
    """Something that follows the radar's state changes (the plot)."""

    def follow(self, text: str, obj: Any) -> None: ...

    def sample(self, line: int) -> None: ...


class Replayer:
    def __init__(self, radar: Any, report: Report, progress: Progress, every: int | None,
                 mirror: Mirror | None = None, sample_every: int | None = None) -> None:
        self._radar = radar
        self._report = report
        self._progress = progress
        self._every = every
        self._mirror = mirror
        self._sample_every = sample_every
        self._prefixes: dict[str, str] = {}
        self.lines = 0
        self.bad = 0

    def run(self, stream: IO[bytes]) -> None:
        pending_bytes = 0
        number = 0
        last_table = last_sample = 0
        for number, raw in enumerate(stream, start=1):
            self._line(number, raw)
            pending_bytes += len(raw)
            if number % _PROGRESS_STEP == 0:
                self._progress.advance(pending_bytes, number)
                pending_bytes = 0
            if self._every and number % self._every == 0:
                self._report.scan_result(f"after line {number}", self._radar.command(_ALERTS))
                last_table = number
            if self._mirror and self._sample_every and number % self._sample_every == 0:
                self._mirror.sample(number)
                last_sample = number
        self._progress.advance(pending_bytes, number)
        self.lines = number
        if last_table != number or number == 0:
            self._report.scan_result(f"end of input ({number} lines)", self._radar.command(_ALERTS))
        if self._mirror and last_sample != number:
            self._mirror.sample(number)

    def _line(self, number: int, raw: bytes) -> None:
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            self._refused(number, error_document(f"line is not UTF-8 text (byte {err.start + 1})"))
            return
        if number == 1 and text.startswith(_BOM):
            text = text[1:]
        text = text.rstrip("\r\n")
        if not text or text.isspace():
            return
        try:
            obj = json.loads(text)
        except (ValueError, RecursionError):
            obj = None  # the radar will say what is wrong with it
        if isinstance(obj, dict) and "symbol" in obj and "cmd" not in obj:
            self._feed(number, text, obj)
        else:
            self._command(number, text, obj)

    def _feed_prefix(self, symbol: Any) -> str:
        if not isinstance(symbol, str):
            return '{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":'
        prefix = self._prefixes.get(symbol)
        if prefix is None:
            prefix = '{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":'
            self._prefixes[symbol] = prefix
        return prefix

    def _feed(self, number: int, text: str, obj: dict) -> None:
        command = self._feed_prefix(obj["symbol"]) + text + "}"
        response = self._radar.command(command)
        if response == OK:
            if self._mirror:
                self._mirror.follow(command, None)
            return
        if is_syntax_error(response):
            # The position points into the wrapping command; the line alone
            # (it has no "cmd", so the radar only reads it) gives the
            # position within the line.
            alone = self._radar.command(text)
            if is_syntax_error(alone):
                response = alone
        self._refused(number, response)

    def _command(self, number: int, text: str, obj: Any) -> None:
        response = self._radar.command(text)
        if is_error(response):
            self._refused(number, response)
        elif response == OK:
            if self._mirror:
                self._mirror.follow(text, obj)
        elif response.startswith('{"alerts":'):
            cmd = obj.get("cmd") if isinstance(obj, dict) else None
            label = f" ({cmd})" if isinstance(cmd, str) else ""
            self._report.scan_result(f"line {number}{label}", response)
        else:
            self._report.raw(response)

    def _refused(self, number: int, response: str) -> None:
        self.bad += 1
        self._progress.write(f"line {number}: {response}")
