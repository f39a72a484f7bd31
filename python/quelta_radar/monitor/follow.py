"""Following a JSON-lines input with a monitor: line by line, keeping track
of how far the input is covered, saving the monitor's state on the way.

The lines are those of ``replay``: a line whose object has a "cmd" member
is a command and goes to the monitor as it stands; a line whose object has
a "symbol" member (and no "cmd") is an event of that symbol, fed with its
own text (``Monitor.feed_text``), so the state file keeps it byte for byte;
any other line goes to the monitor as a command, whose error answer says
what is wrong with it. Blank lines are skipped. The kind and ts of an event
line are read by ``retained.event_kind_ts``, the one place that does it.

How far the input is covered: the number of lines fully handled, their
length in bytes and the SHA-256 of those bytes (an ``InputMark``). A state
saved with a mark resumes after those lines, and only on an input whose
first bytes are the same.
"""
from __future__ import annotations

import hashlib
import json
import signal
import time
from collections.abc import Callable
from types import FrameType
from typing import IO, Any

from ..protocol import error_document, is_error
from .core import Monitor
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
    ``track_input`` is false, as for standard input) is saved every
    ``save_every`` seconds of wall time, and by :meth:`save`.
    """

    def __init__(self, monitor: Monitor, *, on_refused: Callable[[int, str], None],
                 state_path: str | None = None, save_every: float | None = None,
                 track_input: bool = True,
                 wrap_refusal: Callable[[str, str], str] | None = None) -> None:
        self.monitor = monitor
        self.line = 0
        self.offset = 0
        self.refused = 0
        self.stop_signal: int | None = None
        self._on_refused = on_refused
        self._wrap_refusal = wrap_refusal
        self._state_path = state_path
        self._save_every = save_every
        self._track_input = track_input
        self._hash = hashlib.sha256()
        self._reading = False
        self._in_line = False
        self._next_save = time.monotonic() + (save_every or 0.0)

    # -- where the input stands ---------------------------------------------

    def mark(self) -> InputMark | None:
        if not self._track_input:
            return None
        return InputMark(self.line, self.offset, self._hash.hexdigest())

    def skip_covered(self, stream: IO[bytes], mark: InputMark, describe: str) -> None:
        """Reads past the lines a saved state covers, after checking that they
        are the ones it saw; StateFileError when they are not."""
        remaining = mark.offset
        while remaining > 0:
            chunk = stream.read(min(remaining, _CHUNK))
            if not chunk:
                break
            self._hash.update(chunk)
            remaining -= len(chunk)
        if remaining > 0 or self._hash.hexdigest() != mark.fingerprint:
            raise StateFileError(f"{describe} does not match the input: the state covers its first "
                                 f"{mark.line} lines ({mark.offset} bytes), and those differ")
        self.line, self.offset = mark.line, mark.offset

    @property
    def consistent(self) -> bool:
        """No line is half handled (a run ended between lines), so the state
        and the input mark agree and may be saved."""
        return not self._in_line

    def save(self) -> None:
        """Writes the state file (when there is one); StateWriteError when
        that is not possible."""
        if self._state_path is not None:
            try:
                write_state(self._state_path, self.monitor, self.mark())
            except OSError as err:
                raise StateWriteError(f"cannot write state file {self._state_path}: "
                                      f"{err.strerror or err}") from None
            if self._save_every:
                self._next_save = time.monotonic() + self._save_every

    # -- stopping -------------------------------------------------------------

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
        self.stop_signal = signum
        if self._reading:
            raise StopRequested(signum)

    def handle_stop_signals(self) -> None:
        """SIGINT and SIGTERM stop the run after the line at hand (at once
        while waiting for input); the caller then saves."""
        signal.signal(signal.SIGINT, self._on_signal)
        if hasattr(signal, "SIGTERM"):
            signal.signal(signal.SIGTERM, self._on_signal)

    # -- the lines --------------------------------------------------------------

    def run(self, stream: IO[bytes]) -> None:
        """Feeds lines until the input ends or a stop is requested."""
        readline = stream.readline
        saving = self._state_path is not None and bool(self._save_every)
        while self.stop_signal is None:
            self._reading = True
            try:
                raw = readline()
            except StopRequested:
                return
            finally:
                self._reading = False
            if not raw:
                return
            self._in_line = True
            self.line += 1
            self._line(raw)
            self.offset += len(raw)
            if self._track_input:
                self._hash.update(raw)
            self._in_line = False
            if saving and time.monotonic() >= self._next_save:
                self.save()

    def _refused(self, answer: str) -> None:
        self.refused += 1
        self._on_refused(self.line, answer)

    def _line(self, raw: bytes) -> None:
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            self._refused(error_document(f"line is not UTF-8 text (byte {err.start + 1})"))
            return
        if self.line == 1 and text.startswith(_BOM):
            text = text[1:]
        text = text.rstrip("\r\n")
        if not text or text.isspace():
            return
        try:
            obj: Any = json.loads(text)
        except (ValueError, RecursionError):
            obj = None  # the radar will say what is wrong with it
        if isinstance(obj, dict) and "symbol" in obj and "cmd" not in obj:
            answer = self.monitor.feed_text(obj["symbol"], text, obj)
            if is_error(answer):
                self._refused(answer if self._wrap_refusal is None else self._wrap_refusal(answer, text))
            return
        answer = self.monitor.command(text)
        if is_error(answer):
            self._refused(answer)
