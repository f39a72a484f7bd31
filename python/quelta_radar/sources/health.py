"""How a live source is doing, as a service needs to tell it: connecting,
live, stalled or failed, with the last error and its cause.

``connecting``: nothing answered yet. ``live``: the exchange answers (a
quiet market is live: answers without events). ``stalled``: it answered
before and now fails (network errors being retried), or nothing arrived for
``stall_after_s`` seconds of the clock. ``failed``: the source gave up (its
retries ran out, or an error that no retry mends). Health goes by the wall
clock, as a network does; the radar's windows never do.
"""
from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal

__all__ = ["SourceError", "SourceFailed", "SourceHealth", "Status", "describe_error"]

Status = Literal["connecting", "live", "stalled", "failed"]


def describe_error(error: BaseException) -> str:
    """One line: the error's type and text, then the root of its chain of
    causes (the name that did not resolve under a library's network error),
    where that says something the error's own text does not."""
    text = _one(error)
    root = error
    seen = {id(error)}
    while True:
        nxt = root.__cause__ or root.__context__
        if nxt is None or id(nxt) in seen:
            break
        seen.add(id(nxt))
        root = nxt
    if root is not error:
        cause = _one(root)
        if str(root) and str(root) not in str(error):
            text += f"; cause: {cause}"
    return text


def _one(error: BaseException) -> str:
    message = " ".join(str(error).split())
    return f"{type(error).__name__}: {message}" if message else type(error).__name__


@dataclass(frozen=True, slots=True)
class SourceError:
    """One failure a source met: what it was doing, the error described in
    one line, the try it was (1 for the first), and the seconds until the
    next try (None when it gives up)."""

    what: str
    error: str
    attempt: int
    retry_in_s: float | None
    exception: BaseException

    @property
    def fatal(self) -> bool:
        return self.retry_in_s is None

    def __str__(self) -> str:
        then = "giving up" if self.retry_in_s is None else f"retrying in {self.retry_in_s:g} s"
        return f"{self.what} failed (try {self.attempt}): {self.error}; {then}"


class SourceFailed(RuntimeError):
    """A source gave up: its retries ran out, or an error no retry mends."""

    def __init__(self, report: SourceError) -> None:
        super().__init__(f"{report.what} failed after {report.attempt} "
                         f"{'try' if report.attempt == 1 else 'tries'}: {report.error}")
        self.report = report


class SourceHealth:
    """The status of one source, kept up to date by its adapter."""

    def __init__(self, on_error: Callable[[SourceError], None] | None = None, stall_after_s: float = 120.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        if not stall_after_s > 0:
            raise ValueError(f"stall_after_s must be above 0, got {stall_after_s!r}")
        self._on_error = on_error
        self._clock = clock
        self.stall_after_s = stall_after_s
        self._status: Status = "connecting"
        self.last_error: SourceError | None = None
        self.errors = 0
        self.last_answer_s: float | None = None  # the clock when the exchange last answered

    @property
    def status(self) -> Status:
        if (self._status == "live" and self.last_answer_s is not None
                and self._clock() - self.last_answer_s > self.stall_after_s):
            return "stalled"
        return self._status

    def answered(self) -> None:
        """The exchange answered (with or without events)."""
        self.last_answer_s = self._clock()
        if self._status != "failed":
            self._status = "live"

    def error(self, report: SourceError) -> None:
        self.errors += 1
        self.last_error = report
        if report.fatal:
            self._status = "failed"
        elif self._status == "live":
            self._status = "stalled"
        if self._on_error is not None:
            self._on_error(report)

    def __repr__(self) -> str:
        last = f", last error: {self.last_error}" if self.last_error is not None else ""
        return f"<SourceHealth {self.status}{last}>"
