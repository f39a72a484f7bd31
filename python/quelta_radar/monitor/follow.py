"""Following a JSON-lines input with a monitor, keeping track of how far
the input is covered, saving the monitor's state on the way.

The lines are those of ``replay``: each goes to the monitor as it stands,
so a line with a "cmd" member runs as a command and the radar itself says
what it cannot read; a line the radar reads but finds without "cmd" is an
event of its "symbol" member, fed with its own text (``Monitor.feed_text``),
so the state file keeps it byte for byte. Blank lines are skipped.

The input is read in large chunks (``line_feed.read_blocks``), and lines
proven to be plain event lines are fed as one batch per symbol
(``Monitor.feed_texts``) between two checks: a line whose ts may start a
check (``Monitor.next_check_ts``) is fed on its own after the queued ones,
so every check runs after the very line it runs after when the lines are
fed one by one, and the transitions, alerts and state are the same. A
refused batch is fed again line by line; refusals are reported in line
order.

How far the input is covered: the number of lines fully handled, their
length in bytes and the SHA-256 of those bytes (an ``InputMark``). A state
saved with a mark resumes after those lines, and only on an input whose
first bytes are the same. A mark only ever covers whole lines, line end
included: a last line without one (its writer may be in the middle of it)
is fed at the end of the input, but the state is saved just before it and
not after, so the next run starts with that line, complete by then.
"""
from __future__ import annotations

import hashlib
import select
import signal
import sys
import time
from collections import deque
from collections.abc import Callable
from json.decoder import scanstring  # type: ignore[attr-defined]
from types import FrameType
from typing import IO, Any, cast

from ..jsontext import last_member
from ..input_checks import InputChecks, looked_at, looked_at_in
from ..line_feed import MAX_PENDING_BYTES, MISSING_CMD, EventRun, line_ts, read_blocks
from ..protocol import OK, error_document, is_error
from .core import Monitor
from .overlap import LAST_LINES, CoveredCheck, Placement, StreamMismatch, line_digest, place_stream
from .state import InputMark, StateFileError, write_state

__all__ = ["Follower", "StateWriteError", "StopRequested"]

_BOM = "\ufeff"
_CHUNK = 1 << 20


class StateWriteError(Exception):
    """The state file could not be written; the message says why."""


class StopRequested(Exception):
    """SIGINT or SIGTERM arrived while the follower waited for input."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Follower:
    """Feeds the lines of one input to a monitor.

    ``on_refused(line, answer)`` hears of every refused line. With
    ``state_path`` the monitor's state (with the input mark, unless
    ``track_input`` is false) is saved every ``save_every`` seconds of
    wall time, and by :meth:`save`; ``on_saved()`` follows each save.

    ``on_events(symbol, lines)`` is told of the event lines the monitor
    accepted, as ``(line number, line bytes, ts or None)`` in input order
    for that symbol (a batch at once); ``on_command(line, text)`` of every
    command line it accepted. A refused line reaches neither.
    ``checks`` looks at the event lines the monitor accepted (see
    :mod:`quelta_radar.input_checks`).
    """

    def __init__(self, monitor: Monitor, *, on_refused: Callable[[int, str], None],
                 state_path: str | None = None, save_every: float | None = None,
                 track_input: bool = True,
                 wrap_refusal: Callable[[str, str], str] | None = None, batch: bool = True,
                 on_saved: Callable[[], None] | None = None,
                 on_events: Callable[[str, list[tuple[int, bytes, int | None]]], None] | None = None,
                 on_command: Callable[[int, str], None] | None = None,
                 checks: InputChecks | None = None) -> None:
        self.monitor = monitor
        self._checks = checks
        self.on_events = on_events
        self.on_command = on_command
        self.line = 0
        self.offset = 0
        self.refused = 0
        self.stop_signal: int | None = None
        self._on_refused = on_refused
        self._wrap_refusal = wrap_refusal
        self._state_path = state_path
        self._on_saved = on_saved
        self._save_every = save_every
        self._track_input = track_input
        self._hash: Any = hashlib.sha256()  # of every byte covered, None when the input's start is unknown
        self._checked: InputMark | None = None  # without a full hash: the mark whose fingerprint holds
        self._first: str | None = None  # digests of the first and the last lines covered
        self._last: deque[str] = deque(maxlen=LAST_LINES)
        self._reading = False
        self._in_line = False
        self._next_save = time.monotonic() + (save_every or 0.0)
        self._saved_line = 0
        self._saving = state_path is not None and bool(save_every)
        self._batch = batch
        self._source: _RecordingReader | None = None
        self._covered = 0  # the lines the input mark has taken in
        self._groups: dict[bytes, list[tuple[int, bytes, int | None]]] = {}
        self._looked: list[tuple[int, bytes, bytes]] = []  # queued lines the checks look at, once accepted
        self._flushing = False
        self._queued_line = 0
        self._queued_bytes = 0
        self._whole_lines: int | None = None  # set once an unterminated last line is reached

    # -- where the input stands ---------------------------------------------

    def mark(self) -> InputMark | None:
        if not self._track_input:
            return None
        line = self.line if self._whole_lines is None else min(self.line, self._whole_lines)
        if self._source is not None and line > self._covered:
            length, data = self._source.cover(line - self._covered)
            self._take(data)
            self.offset += length
        self._covered = line
        if self._hash is not None:
            return InputMark(line, self.offset, self._hash.hexdigest(), self._first, tuple(self._last))
        assert self._checked is not None
        return InputMark(line, self.offset, self._checked.fingerprint, self._first, tuple(self._last),
                         self._checked.checked_line, self._checked.checked_offset)

    def _take(self, data: bytes) -> None:
        """Takes in the bytes of whole lines the mark now covers."""
        if self._hash is not None:
            self._hash.update(data)
        count = data.count(b"\n")
        lines = data.rsplit(b"\n", LAST_LINES + 1)[:-1][-LAST_LINES:]
        digests = [line_digest(line) for line in lines]
        if self._covered == 0 and count:
            self._first = line_digest(data[:data.index(b"\n")], first=True)
            if len(lines) == count:  # the input's first line is among them
                digests[0] = self._first
        self._last.extend(digests)

    def _take_line(self, raw: bytes) -> None:
        """As :meth:`_take` for one line (the line-by-line road)."""
        if self._hash is not None:
            self._hash.update(raw)
        digest = line_digest(raw, first=self.line == 1)
        if self.line == 1:
            self._first = digest
        self._last.append(digest)

    def _start_from(self, mark: InputMark, sha256: Any = None) -> None:
        """Takes the mark's place in the input; ``sha256`` has taken in all
        it covers (else the mark's own fingerprint goes on)."""
        self.line, self.offset = mark.line, mark.offset
        self._covered = mark.line
        self._hash, self._checked = sha256, mark
        self._first = mark.first
        self._last = deque(mark.last, maxlen=LAST_LINES)

    def skip_covered(self, stream: IO[bytes], mark: InputMark, describe: str) -> None:
        """Reads past the lines a saved state covers, after checking that they
        are the ones it saw; StateFileError when they are not."""
        check = CoveredCheck(mark)
        remaining = mark.offset
        while remaining > 0:
            chunk = stream.read(min(remaining, _CHUNK))
            if not chunk:
                break
            check.take(chunk)
            remaining -= len(chunk)
        if not check.matches():
            raise StateFileError(f"{describe} does not match the input: the state covers its first "
                                 f"{mark.line} lines ({mark.offset} bytes), and those differ")
        self._start_from(mark, check.sha256)

    def place_stream(self, stream: IO[bytes], mark: InputMark, describe: str) -> tuple[IO[bytes], Placement]:
        """Places a stream that cannot be read again from its start (see
        ``overlap``): reads its first lines, skips those the state covers,
        and returns the stream to follow (the lines held first) with what
        was found. StateFileError when the stream starts as the covered
        input but is not it; StopRequested when a stop signal came."""
        self._start_from(mark)  # what a save writes until the stream is placed
        readline = stream.readline

        def read_line() -> bytes:
            self._reading = True
            try:
                self._stop_if_asked()
                return readline()
            finally:
                self._reading = False

        try:
            placement = place_stream(read_line, mark)
        except StreamMismatch:
            raise StateFileError(f"{describe} does not match standard input: it starts with the first line the "
                                 f"state covers, but not with all {mark.line} lines ({mark.offset} bytes)") from None
        if placement.sha256 is not None:
            self._hash = placement.sha256
        if not placement.held:
            return stream, placement
        return cast(IO[bytes], _HeldFirst(b"".join(placement.held), stream)), placement

    @property
    def consistent(self) -> bool:
        """No line is half handled (a run ended between lines), so the state
        and the input mark agree and may be saved."""
        return not self._in_line

    def save(self) -> None:
        """Writes the state file (when there is one); StateWriteError when
        that is not possible. Once an unterminated last line has been fed,
        nothing is written: the state saved just before it is the one a
        next run starts from."""
        if self._state_path is not None and self._whole_lines is None:
            try:
                write_state(self._state_path, self.monitor, self.mark())
                if self._on_saved is not None:
                    self._on_saved()
            except OSError as err:
                raise StateWriteError(f"cannot write state file {self._state_path}: "
                                      f"{err.strerror or err}") from None
            if self._save_every:
                self._next_save = time.monotonic() + self._save_every
            self._saved_line = self.line

    def _save_before_waiting(self, stream: IO[bytes]) -> None:
        """Lines handled since the last save are saved before the follower
        waits for more input, at most ``save_every`` after that save: a
        quiet feed does not leave them unsaved until its next line. (Only
        where the wait can be watched: a pipe or terminal on POSIX.)"""
        if not self._saving or (self.line == self._saved_line and not self._groups) \
                or self._whole_lines is not None:
            return
        self._reading = True
        try:
            self._stop_if_asked()
            coming = _input_within(stream, max(0.0, self._next_save - time.monotonic()))
        finally:
            self._reading = False
        if not coming:
            self._flush()
            self.save()

    # -- stopping -------------------------------------------------------------

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
        self.stop_signal = signum
        if self._reading:
            raise StopRequested(signum)

    def _stop_if_asked(self) -> None:
        if self.stop_signal is not None:
            raise StopRequested(self.stop_signal)

    def handle_stop_signals(self) -> None:
        """SIGINT and SIGTERM stop the run after the line at hand (at once
        while waiting for input); the caller then saves."""
        signal.signal(signal.SIGINT, self._on_signal)
        if hasattr(signal, "SIGTERM"):
            signal.signal(signal.SIGTERM, self._on_signal)

    # -- the lines --------------------------------------------------------------

    def run(self, stream: IO[bytes]) -> None:
        """Feeds lines until the input ends or a stop is requested. A stream
        that offers only ``readline`` is followed line by line."""
        if not self._batch or not (hasattr(stream, "read1") or hasattr(stream, "read")):
            self._run_line_by_line(stream)
            return
        source = _RecordingReader(stream, self)
        self._source = source
        try:
            for block in read_blocks(source, first=self.line + 1):  # type: ignore[arg-type]
                if source.ended:  # the input's last line, without a line end
                    self._before_unterminated()
                if isinstance(block, EventRun):
                    self._event_run(block)
                else:
                    self._flush()
                    self._in_line = True
                    self.line = block.number
                    self._line(block.raw)
                    self._in_line = False
                if self.stop_signal is not None:
                    break
                self._maybe_save()
        except StopRequested:
            pass
        self._flush()

    def _before_unterminated(self) -> None:
        """Saves the state as it stands before an unterminated last line is
        fed, and keeps it from being saved with that line."""
        self._flush()
        self.save()
        self._whole_lines = self.line

    def _maybe_save(self) -> None:
        if self._saving and time.monotonic() >= self._next_save:
            self._flush()
            self.save()

    def _event_run(self, run: EventRun) -> None:
        """Queues the lines of ``run`` per symbol; a line whose ts may start a
        check goes alone, after what is queued, so checks fall after the very
        lines they fall after when fed one by one."""
        exact = run.timestamps()
        stamps: list[int | None] = [line_ts(raw) for raw in run.lines] if exact is None else list(exact)
        start = 0
        count = len(run.lines)
        while start < count:
            limit = self.monitor.next_check_ts()
            if limit is None:
                end = next((i for i in range(start, count) if stamps[i] is None), count)
            else:
                end = next((i for i in range(start, count)
                            if (ts := stamps[i]) is None or ts >= limit), count)
            if end > start:
                self._queue(run, start, end, stamps)
            if end < count:
                self._flush()
                self._in_line = True
                self.line = run.first + end
                self._line(run.lines[end])
                self._in_line = False
                if self.stop_signal is not None:
                    return
            start = end + 1

    def _queue(self, run: EventRun, start: int, end: int, stamps: list[int | None]) -> None:
        for symbol, raw, ts, number in zip(run.symbols[start:end], run.lines[start:end],
                                           stamps[start:end], range(run.first + start, run.first + end)):
            group = self._groups.get(symbol)
            if group is None:
                group = self._groups[symbol] = []
            group.append((number, raw, ts))
        if self._checks is not None:
            first = run.first + start
            self._looked.extend((first + i, run.symbols[start + i], run.lines[start + i])
                                for i in looked_at_in(first, end - start))
        self._queued_line = run.first + end - 1
        self._queued_bytes += sum(map(len, run.lines[start:end]))
        if self._queued_bytes >= MAX_PENDING_BYTES:
            self._flush()

    def _flush(self) -> None:
        """Feeds the queued lines: one batch per symbol; a refused batch is
        fed again line by line, and refusals are reported in line order."""
        if not self._groups:
            return
        groups, self._groups, self._queued_bytes = self._groups, {}, 0
        self._in_line = True
        self._flushing = True
        refusals: list[tuple[int, str]] = []
        for symbol, lines in groups.items():
            try:
                name = symbol[2:-1].decode("utf-8")  # the symbol's text: it holds no escapes
                texts = [raw.decode("utf-8") for _, raw, _ in lines]
            except UnicodeDecodeError:
                texts = None
            if texts is not None and self.monitor.feed_texts(
                    name, texts, [ts for _, _, ts in lines]) == OK:  # type: ignore[misc]
                if self.on_events is not None:
                    self.on_events(name, lines)
                continue
            for number, raw, _ in lines:
                self.line = number
                answer = self._answer(raw)
                if answer is not None:
                    refusals.append((number, answer))
        self._flushing = False
        refusals.sort(key=lambda item: item[0])
        for number, answer in refusals:
            self._refused_at(number, answer)
        if self._checks is not None:
            refused = {number for number, _ in refusals}
            looked, self._looked = self._looked, []
            for number, symbol, raw in looked:
                if number not in refused:
                    self._checks.event(symbol, raw, number)
        self.line = self._queued_line
        self._in_line = False

    def _run_line_by_line(self, stream: IO[bytes]) -> None:
        readline = stream.readline
        while self.stop_signal is None:
            try:
                self._save_before_waiting(stream)
                self._reading = True
                self._stop_if_asked()
                raw = readline()
            except StopRequested:
                return
            finally:
                self._reading = False
            if not raw:
                return
            if not raw.endswith(b"\n"):
                self._before_unterminated()
            self._in_line = True
            self.line += 1
            self._line(raw)
            if self._whole_lines is None:
                self.offset += len(raw)
                if self._track_input:
                    self._take_line(raw)
            self._in_line = False
            if self._saving and time.monotonic() >= self._next_save:
                self.save()

    def _refused_at(self, number: int, answer: str) -> None:
        self.refused += 1
        self._on_refused(number, answer)

    def _line(self, raw: bytes) -> None:
        answer = self._answer(raw)
        if answer is not None:
            self._refused_at(self.line, answer)

    def _answer(self, raw: bytes) -> str | None:
        """Feeds one line; its refusal, or None."""
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            return error_document(f"line is not UTF-8 text (byte {err.start + 1})")
        if self.line == 1 and text.startswith(_BOM):
            text = text[1:]
        text = text.rstrip("\r\n")
        if not text or text.isspace():
            return None
        answer = self.monitor.command(text)
        if answer != MISSING_CMD:
            if is_error(answer):
                return answer
            if self.on_command is not None:
                self.on_command(self.line, text)
            return None
        # The radar read the line and found no "cmd": an event of its "symbol".
        symbol = last_member(text, "symbol")
        if symbol is None:
            return answer
        if text[symbol.value_start] == '"':
            name = scanstring(text, symbol.value_start + 1)[0]
            answer = self.monitor.feed_text(name, text)
            if answer == OK and self.on_events is not None:
                self.on_events(name, [(self.line, text.encode("utf-8"), None)])
        else:  # refused: a symbol is text
            answer = self.monitor.command('{"cmd":"feed","symbol":' + text[symbol.value_start:symbol.value_end]
                                          + ',"event":' + text + "}")
        if is_error(answer):
            return answer if self._wrap_refusal is None else self._wrap_refusal(answer, text)
        if self._checks is not None and not self._flushing and looked_at(self.line):
            self._checks.event(b":" + text[symbol.value_start:symbol.value_end].encode("utf-8", "replace"),
                               raw, self.line)
        return None


class _RecordingReader:
    """The input as read, kept until the follower's mark covers it, so the
    mark's length and fingerprint are those of whole lines; it also lets a
    stop signal interrupt a wait for input."""

    def __init__(self, stream: IO[bytes], follower: Follower) -> None:
        self._read = getattr(stream, "read1", stream.read)
        self._stream = stream
        self._follower = follower
        self._kept: list[bytes] = []
        self.ended = False  # the stream has said it has no more

    def read1(self, size: int) -> bytes:
        follower = self._follower
        follower._save_before_waiting(self._stream)
        follower._reading = True
        try:
            follower._stop_if_asked()  # a signal that came while the follower was busy
            data = self._read(size)
        finally:
            follower._reading = False
        if not data:
            self.ended = True
        elif follower._track_input:
            self._kept.append(data)
        return data

    read = read1

    def cover(self, lines: int) -> tuple[int, bytes]:
        """Takes the input's first ``lines`` whole lines (line ends
        included) off what is kept: their length and bytes."""
        taken: list[bytes] = []
        while lines > 0 and self._kept:
            data = self._kept[0]
            ends = data.count(b"\n")
            if ends < lines:
                taken.append(data)
                self._kept.pop(0)
                lines -= ends
                continue
            cut = len(data) - len(data.split(b"\n", lines)[-1])
            taken.append(data[:cut])
            self._kept[0] = data[cut:]
            lines = 0
        whole = b"".join(taken)
        return len(whole), whole


def _input_within(stream: IO[bytes], seconds: float) -> bool:
    """Whether input comes within ``seconds`` (True when that cannot be told)."""
    if sys.platform == "win32":
        return True
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return True
    try:
        readable, _, _ = select.select([descriptor], [], [], seconds)
    except (OSError, ValueError):
        return True
    return bool(readable)


class _HeldFirst:
    """A stream with lines already read from it put back in front."""

    def __init__(self, held: bytes, stream: IO[bytes]) -> None:
        self._held = held
        self._stream = stream

    def read1(self, size: int = -1) -> bytes:
        if self._held:
            data, self._held = (self._held, b"") if size < 0 else (self._held[:size], self._held[size:])
            return data
        return getattr(self._stream, "read1", self._stream.read)(size)

    read = read1

    def fileno(self) -> int:
        if self._held:
            raise OSError("lines are held")  # input is there: no wait to watch
        return self._stream.fileno()

    def readline(self) -> bytes:
        if self._held:
            cut = self._held.find(b"\n") + 1 or len(self._held)
            line, self._held = self._held[:cut], self._held[cut:]
            return line
        return self._stream.readline()
