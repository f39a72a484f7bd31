"""The dashboard's faults on stderr: one line per kind of fault per minute.

A hostile or broken client can make the server fail the same way thousands
of times a second (malformed requests, too many connections, descriptors
run out). Each kind of fault is told once, in one line and without a
traceback; more of the same kind within the next minute are counted, and
the count comes with the next line of that kind once the minute is over.
"""
from __future__ import annotations

import logging
import sys
import threading
import time
from collections.abc import Callable
from typing import IO

__all__ = ["FaultLog", "QUIET_SECONDS", "fault_logger", "write_line"]

QUIET_SECONDS = 60.0

_WRITING = threading.Lock()


def write_line(stream: IO[str], text: str) -> None:
    """Writes ``text`` and its line end in one piece: the server's thread
    and the feed's write to the same stderr, and ``print`` writes the two
    apart, so lines of both could mix."""
    with _WRITING:
        stream.write(text + "\n")
        stream.flush()


class FaultLog:
    """Writes ``dashboard: LINE`` for the first fault of a kind in a
    minute, and counts the others."""

    def __init__(self, stream: IO[str] | None = None, *, every: float = QUIET_SECONDS,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._stream = stream
        self._every = every
        self._clock = clock
        self._told: dict[str, float] = {}  # kind -> when it was last told
        self._held: dict[str, int] = {}  # kind -> faults not told since
        self.counts: dict[str, int] = {}  # kind -> every fault of the run

    def report(self, kind: str, line: str) -> None:
        self.counts[kind] = self.counts.get(kind, 0) + 1
        now = self._clock()
        told = self._told.get(kind)
        if told is not None and now - told < self._every:
            self._held[kind] = self._held.get(kind, 0) + 1
            return
        self._told[kind] = now
        held = self._held.pop(kind, 0)
        more = f" (and {held} more like it in the last minute)" if held else ""
        text = " ".join(line.split())  # one line, whatever the fault's text holds
        stream = self._stream if self._stream is not None else sys.stderr
        try:
            write_line(stream, f"dashboard: {text}{more}")
        except (OSError, ValueError):
            pass  # stderr is gone: nothing more to do


class _OneLine(logging.Handler):
    """Hands the web server library's log records to a fault log: the
    message and the exception's first line, never a traceback."""

    def __init__(self, faults: FaultLog) -> None:
        super().__init__(logging.WARNING)
        self._faults = faults

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = record.getMessage()
        except Exception:  # a record whose arguments do not fit its format
            message = str(record.msg)
        error = record.exc_info[1] if record.exc_info else None
        if error is None:
            self._faults.report(message.partition(" from ")[0], message)
            return
        kind = type(error).__name__
        detail = getattr(error, "message", None) or str(error)
        first = next((part.strip() for part in str(detail).splitlines() if part.strip()), "")
        if message.startswith("Error handling request"):  # the request could not be read
            self._faults.report(f"bad request: {kind}", f"bad request{message[22:]}: {first or kind}")
        else:
            self._faults.report(f"{message}: {kind}", f"{message}: {kind}: {first}")


def fault_logger(faults: FaultLog) -> logging.Logger:
    """A logger of its own (not in the logging tree, so no other handler
    sees its records) that writes through ``faults``."""
    logger = logging.Logger("quelta_radar.dashboard.http", logging.WARNING)
    logger.addHandler(_OneLine(faults))
    logger.propagate = False
    return logger
