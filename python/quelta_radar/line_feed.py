"""Feeding a JSON-lines recording to a radar at the engine's speed.

A recording holds one JSON object per line: events, recognised by a
"symbol" member, and commands, recognised by a "cmd" member. Fed one line
at a time, every line costs a command of its own; this module reads the
input in large chunks and sends the event lines of each symbol together as
one "feed_batch" per symbol between two checkpoints, which gives the very
results of feeding line by line: a symbol's state depends only on its own
events in their order, a batch is applied all or nothing, and results are
read only at checkpoints.

The pieces:

* :func:`read_blocks` cuts a byte stream into :class:`EventRun` (lines
  proven to be plain event lines, with their symbols) and :class:`OtherLine`
  (every other line: commands, blank lines and anything in doubt).
* :class:`BatchFeeder` collects event runs per symbol and sends them at
  :meth:`BatchFeeder.flush` (and by itself once the pending text is large);
  :meth:`BatchFeeder.line` sends one other line after flushing. A refused
  batch is fed again line by line, so every refusal names its own line, and
  the refusals of one flush are reported in line order.
* :func:`decompressed` (from :mod:`quelta_radar.compressed`) reads gzip and
  zstd recordings.

A line enters a batch only when it is proven to be exactly one flat JSON
object with a plain-text "symbol": its first byte is "{" and its last "}",
it holds no other brace, no bracket and no backslash, an even number of
quotation marks, the text ``"symbol"`` exactly once, followed by ``:"``,
and never the text ``"cmd"``. Without backslashes every quotation mark
opens or closes a string, so the object ends exactly at the line's end and
no text of a line can close the batch around it or add a member to the
command: a line that is not what it seems is at worst refused with its
batch, and then fed on its own. Any doubt sends the line the one-line way.
"""
from __future__ import annotations

import re
from collections import defaultdict, deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from json.decoder import scanstring  # type: ignore[attr-defined]
from typing import IO

from .compressed import decompressed
from .input_checks import InputChecks, looked_at, looked_at_in
from .jsontext import TextShapeError, last_member
from .protocol import OK, Sink, error_document, is_error, position_in_text

__all__ = [
    "BatchFeeder",
    "EventRun",
    "LineAnswer",
    "OtherLine",
    "command_name",
    "decompressed",
    "line_ts",
    "read_blocks",
]

# Small enough that a chunk, the passes over it and the lines cut from it
# stay in the processor's cache, and that the memory of one flush is reused
# by the next instead of coming fresh from the system; large enough that the
# per-chunk and per-batch costs vanish beside the per-line ones.
CHUNK_BYTES = 1 << 18          # bytes read at a time
MAX_PENDING_BYTES = 1 << 20    # a flush happens once this much event text waits

_BOM = b"\xef\xbb\xbf"
# The radar's answer to a text it reads as an object without "cmd".
MISSING_CMD = '{"error":"bad spec: missing \\"cmd\\"","ok":false}'
# Bytes deleted to see a line's structure and quotation marks (with the
# letters of "cmd", looked for there first), and to see its marker.
_ALL_BUT_MARKS_AND_CMD = bytes(b for b in range(256) if b not in b'{}[]\\"\ncmd')
_ALL_BUT_MARKER = bytes(b for b in range(256) if b not in b"\x00\n")
# Found from its "y" (rarer than the quotation mark, so the search is
# quicker); it matches inside "symbol" only, since the text must hold as
# many matches as lines and each line holds "symbol" once.
_SYMBOL = re.compile(rb'ymbol"(:"[^"]*"|)')
_TS = re.compile(rb'"ts":(-?[0-9]+)[,}]')


def _one_per_line(text: bytes, token: bytes, lines: int) -> bool:
    """Whether ``token`` occurs exactly once on each of the lines of ``text``."""
    if b"\x00" in text:
        return False
    marked = text.replace(token, b"\x00").translate(None, _ALL_BUT_MARKER)
    return marked == b"\x00\n" * (lines - 1) + b"\x00"


def _symbols(text: bytes, lines: int) -> list[bytes] | None:
    """The symbol of each line (as ``:"SYMBOL"``) when all the ``lines``
    lines of ``text`` are proven plain event lines (see the module's
    documentation), else None."""
    if not (text.startswith(b"{") and text.endswith(b"}")):
        return None
    # A "cmd" in the text is still there once every byte but the marks and
    # the letters c, m and d is deleted, so it is looked for in that fifth
    # of the bytes; a "cmd" the deletion made of scattered letters is a
    # doubt too, and sends the lines the one-line way.
    kept = text.translate(None, _ALL_BUT_MARKS_AND_CMD)
    if b'"cmd"' in kept:
        return None
    # The braces, brackets, backslashes and quotation marks, without the
    # pairs of quotation marks (a pair never spans lines: "}\n{" parts them)
    # must be one "{}" per line: no other brace, no bracket, no backslash,
    # and an even number of quotation marks on every line.
    marks = kept.translate(None, b"cmd").replace(b'""', b"")
    if marks != b"{}\n" * (lines - 1) + b"{}":
        return None
    if not (text.startswith(b'{"symbol":"') and text.count(b'}\n{"symbol":"') == lines - 1):
        # Not every line starts with the member: every line must still end
        # with "}" and start with "{", and hold the member exactly once.
        if text.count(b"}\n{") != lines - 1 or not _one_per_line(text, b'"symbol"', lines):
            return None
    # Every "symbol" (every 'ymbol"', in fact), each followed by its text
    # (b"" when it is not text): one per line when there are as many as lines.
    symbols = _SYMBOL.findall(text)
    return symbols if len(symbols) == lines and b"" not in symbols else None


@dataclass(slots=True)
class EventRun:
    """Consecutive input lines proven to be plain event lines."""

    first: int               # the line number of lines[0] (from 1)
    lines: list[bytes]       # the lines' bytes, without line ends
    symbols: list[bytes]     # each line's ``:"SYMBOL"`` (its "symbol" member after the key), as written
    nbytes: int              # the length of the lines' text

    @property
    def last(self) -> int:
        return self.first + len(self.lines) - 1

    def split(self, count: int) -> tuple[EventRun, EventRun]:
        """The first ``count`` lines and the rest."""
        head = self.lines[:count]
        size = sum(map(len, head))
        return (EventRun(self.first, head, self.symbols[:count], size),
                EventRun(self.first + count, self.lines[count:], self.symbols[count:],
                         self.nbytes - size))

    def timestamps(self) -> list[int] | None:
        """Each line's "ts" when every line has exactly one, written as a
        plain integer; None otherwise (then ask :func:`line_ts` line by line)."""
        text = b"\n".join(self.lines)
        if not _one_per_line(text, b'"ts"', len(self.lines)):
            return None
        found = _TS.findall(text)
        return [int(ts) for ts in found] if len(found) == len(self.lines) else None


@dataclass(slots=True)
class OtherLine:
    """One input line that is not (proven to be) a plain event line."""

    number: int
    raw: bytes               # without its line end


def _blocks(lines: list[bytes], lo: int, hi: int, first: int,
            text: bytes | None = None) -> Iterator[EventRun | OtherLine]:
    """The blocks of lines[lo:hi]; ``text`` is their joined text when known.
    A range in doubt is halved, so a few odd lines cost little."""
    if text is None:
        text = b"\n".join(lines[lo:hi])
    symbols = _symbols(text, hi - lo)
    if symbols is not None:
        yield EventRun(first + lo, lines[lo:hi], symbols, len(text))
    elif hi - lo == 1:
        yield OtherLine(first + lo, lines[lo])
    else:
        mid = (lo + hi) // 2
        yield from _blocks(lines, lo, mid, first)
        yield from _blocks(lines, mid, hi, first)


def read_blocks(stream: IO[bytes], chunk_bytes: int = CHUNK_BYTES,
                on_bytes: Callable[[int], None] | None = None, *,
                first: int = 1) -> Iterator[EventRun | OtherLine]:
    """The lines of ``stream`` in order, as event runs and other lines.

    Lines end with "\\n"; a "\\r" before it and a byte order mark before the
    first line are dropped. ``on_bytes`` is told how many input bytes each
    chunk held (for progress). ``first`` is the number of the stream's first
    line (above 1 when the stream goes on from a known line: no byte order
    mark is looked for then)."""
    # read1 hands over what a pipe has now instead of waiting for a full
    # chunk, so a live feed is fed as it comes.
    read = getattr(stream, "read1", stream.read)
    pending: list[bytes | memoryview] = []  # the start of an unfinished line
    at_start = first == 1
    while True:
        data = read(chunk_bytes)
        if not data:
            break
        if on_bytes is not None:
            on_bytes(len(data))
        if at_start:
            while len(data) < len(_BOM) and _BOM.startswith(data):
                more = read(chunk_bytes)
                if not more:
                    break
                data += more
            at_start = False
            if data.startswith(_BOM):
                data = data[len(_BOM):]
        cut = data.rfind(b"\n")
        if cut < 0:
            pending.append(data)
            continue
        if pending:
            pending.append(memoryview(data)[:cut])
            body = b"".join(pending)
        else:
            body = data[:cut]
        pending = [data[cut + 1:]] if cut + 1 < len(data) else []
        if b"\r" in body:
            body = body.replace(b"\r\n", b"\n")
            if body.endswith(b"\r"):  # the "\r" of the "\r\n" the chunk was cut at
                body = body[:-1]
        lines = body.split(b"\n")
        yield from _blocks(lines, 0, len(lines), first, body)
        first += len(lines)
    if pending:
        last = b"".join(pending)
        yield from _blocks([last[:-1] if last.endswith(b"\r") else last], 0, 1, first)


def line_ts(raw: bytes) -> int | None:
    """The "ts" of one event line when it is a plain integer, else None."""
    try:
        text = raw.decode("utf-8")
        member = last_member(text, "ts")
    except (UnicodeDecodeError, ValueError, IndexError):
        return None
    if member is None:
        return None
    value = text[member.value_start:member.value_end]
    return int(value) if value.lstrip("-").isdigit() else None


@dataclass(slots=True)
class LineAnswer:
    """What became of one other line: ``kind`` is "blank", "event",
    "command" or "refused"; ``response`` is the radar's answer (or the
    refusal); ``text`` the line as sent."""

    kind: str
    response: str = ""
    text: str = ""

    @property
    def cmd(self) -> str | None:
        """The "cmd" of a command line when it is text."""
        return command_name(self.text) if self.kind == "command" else None


NEITHER = 'neither a command (no "cmd" member) nor an event (no "symbol" member)'


class BatchFeeder:
    """Sends event runs as one "feed_batch" per symbol and other lines one by one.

    ``on_refused(line, response)`` is told of every refused line, in line
    order at each flush (``response`` is the radar's error document, after
    the feeder's own words for a line it cannot place); ``on_accepted(command)`` of every command text the
    sink accepted with ``{"ok":true}`` (to mirror the state changes).
    ``checks`` looks at every event the sink accepted (see
    :mod:`quelta_radar.input_checks`).
    ``rewrite(cmd, text)`` may change a "set_spec" line before it is sent
    (it returns the text to send, or an error document to refuse it with);
    ``cmd`` is the line's "cmd" as far as it can be read before the radar
    has judged the text. With ``batch=False`` every event line is sent as a
    "feed" of its own (the line-by-line road, for comparison).
    """

    def __init__(self, sink: Sink, on_refused: Callable[[int, str], None], *,
                 on_accepted: Callable[[str], None] | None = None,
                 rewrite: Callable[[str, str], str] | None = None,
                 batch: bool = True, max_pending_bytes: int = MAX_PENDING_BYTES,
                 checks: InputChecks | None = None) -> None:
        self._sink = sink
        self._checks = checks
        self._on_refused = on_refused
        self._on_accepted = on_accepted
        self._rewrite = rewrite
        self._max_pending = max_pending_bytes
        self._batch = batch
        self._runs: list[EventRun] = []
        self._pending_bytes = 0
        self._prefixes: dict[bytes, bytes] = {}
        self._looked: list[tuple[int, bytes, bytes]] = []  # lines the checks look at, once accepted
        self._refused_now: set[int] = set()
        self.refused = 0

    # ----- event runs -------------------------------------------------------

    def add(self, run: EventRun) -> None:
        """Queues the run's lines; flushes once the pending text is large."""
        if self._checks is not None:
            self._looked.extend((run.first + i, run.symbols[i], run.lines[i])
                                for i in looked_at_in(run.first, len(run.lines)))
        self._runs.append(run)
        self._pending_bytes += run.nbytes
        if self._pending_bytes >= self._max_pending:
            self.flush()

    def flush(self) -> None:
        """Sends every queued line: one "feed_batch" per symbol."""
        if not self._runs:
            return
        runs, self._runs, self._pending_bytes = self._runs, [], 0
        self._refused_now.clear()
        if not self._batch:
            self._feed_one_by_one(runs)
        else:
            self._feed_batches(runs)
        if self._checks is not None:
            looked, self._looked = self._looked, []
            for number, symbol, raw in looked:
                if number not in self._refused_now:
                    self._checks.event(symbol, raw, number)

    def _feed_batches(self, runs: list[EventRun]) -> None:
        groups: defaultdict[bytes, list[bytes]] = defaultdict(list)
        for run in runs:
            # Each line goes to its symbol's list without a Python step per
            # line: list.append of each line's symbol's list and the line.
            deque(map(list.append, map(groups.__getitem__, run.symbols), run.lines), maxlen=0)
        refusals: list[tuple[int, str]] = []
        for symbol, group in groups.items():
            prefix = self._prefixes.get(symbol)
            if prefix is None:
                prefix = b'{"cmd":"feed_batch","symbol"' + symbol + b',"events":['
                self._prefixes[symbol] = prefix
            # The command is made in one copy: the wrapper goes onto the
            # first line and the closing onto the last before the join.
            group[0] = prefix + group[0]
            group[-1] += b"]}"
            command = b",".join(group)
            if self._accepted(command):
                continue
            for number, raw in self._lines_of(runs, symbol):
                answer = self._one_line(number, raw)
                if answer.kind == "refused":
                    refusals.append((number, answer.response))
        refusals.sort(key=lambda item: item[0])
        for number, response in refusals:
            self._refuse(number, response)

    def _feed_one_by_one(self, runs: list[EventRun]) -> None:
        for run in runs:
            for index, (symbol, raw) in enumerate(zip(run.symbols, run.lines)):
                if self._accepted(b'{"cmd":"feed","symbol"' + symbol + b',"event":' + raw + b"}"):
                    continue
                answer = self._one_line(run.first + index, raw)
                if answer.kind == "refused":
                    self._refuse(run.first + index, answer.response)

    def _accepted(self, data: bytes) -> bool:
        """Sends a feed command; True when the sink accepted it (a refusal
        is left to the one-line road, which says exactly why)."""
        try:
            command = data.decode("utf-8")
        except UnicodeDecodeError:
            return False
        if self._sink.command(command) != OK:
            return False
        if self._on_accepted is not None:
            self._on_accepted(command)
        return True

    @staticmethod
    def _lines_of(runs: list[EventRun], symbol: bytes) -> Iterator[tuple[int, bytes]]:
        for run in runs:
            for index, (line_symbol, raw) in enumerate(zip(run.symbols, run.lines)):
                if line_symbol == symbol:
                    yield run.first + index, raw

    # ----- one line at a time -----------------------------------------------

    def line(self, line: OtherLine) -> LineAnswer:
        """Flushes, then sends one line on its own (a refusal is reported)."""
        self.flush()
        answer = self._one_line(line.number, line.raw)
        if answer.kind == "refused":
            self._refuse(line.number, answer.response)
        elif answer.kind == "event" and self._checks is not None and looked_at(line.number):
            symbol = last_member(answer.text, "symbol")
            if symbol is not None:
                self._checks.event(b":" + answer.text[symbol.value_start:symbol.value_end].encode(),
                                   line.raw, line.number)
        return answer

    def _refuse(self, number: int, response: str) -> None:
        self.refused += 1
        self._refused_now.add(number)
        self._on_refused(number, response)

    def _one_line(self, number: int, raw: bytes) -> LineAnswer:
        """The one-line road: the line goes to the radar as it stands, so a
        command runs and the radar itself says what it cannot read; a line
        it reads but that has no "cmd" is fed as an event of its "symbol"."""
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            return LineAnswer("refused", error_document(f"line is not UTF-8 text (byte {err.start + 1})"))
        if number == 1 and text.startswith("\ufeff"):
            text = text[1:]
        text = text.rstrip("\r\n")
        if not text or text.isspace():
            return LineAnswer("blank")
        if self._rewrite is not None and "set_spec" in text:
            rewritten = self._rewrite(command_name(text) or "", text)
            if is_error(rewritten):
                return LineAnswer("refused", rewritten, text)
            text = rewritten
        response = self._sink.command(text)
        if response != MISSING_CMD:
            if is_error(response):
                return LineAnswer("refused", response, text)
            if response == OK and self._on_accepted is not None:
                self._on_accepted(text)
            return LineAnswer("command", response, text)
        symbol = last_member(text, "symbol")
        if symbol is None:
            return LineAnswer("refused", f"{NEITHER}; the radar says {response}", text)
        command = ('{"cmd":"feed","symbol":' + text[symbol.value_start:symbol.value_end]
                   + ',"event":' + text + "}")
        response = self._sink.command(command)
        if response != OK:
            return LineAnswer("refused", position_in_text(self._sink, response, text), text)
        if self._on_accepted is not None:
            self._on_accepted(command)
        return LineAnswer("event", response, text)


_FIRST_CMD = re.compile(r'[ \t\n\r]*\{[ \t\n\r]*"cmd"[ \t\n\r]*:[ \t\n\r]*"([^"\\]*)"')


def command_name(text: str) -> str | None:
    """The "cmd" of a command text when it is an object with a text "cmd"
    (None otherwise, also for a text that is not well-formed)."""
    first = _FIRST_CMD.match(text)
    if first is not None and "\\" not in text and text.count('"cmd"') == 1:
        return first.group(1)  # the only "cmd" member, without reading the rest
    try:
        member = last_member(text, "cmd")
        if member is None or text[member.value_start] != '"':
            return None
        return str(scanstring(text, member.value_start + 1)[0])
    except (TextShapeError, ValueError, IndexError):
        return None
