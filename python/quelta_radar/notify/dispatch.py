"""The senders: one thread per receiver that takes what is due from the
outbox and sends it, beside the monitor, never in its way.

A sender takes at most ``batch`` due deliveries at a time (the bounded
queue between the outbox and the request), in transition order, none
behind an earlier undelivered message of its symbol. With ``group_wait``
it waits that long after the oldest of them was found, so that a burst
becomes one message. A 2xx marks the message's keys delivered; a failure
sets its next attempt after a back-off with jitter (or the receiver's
Retry-After, which also pauses the receiver as a whole), and a message
still failing past the maximum age goes to the dead letters with every
later message of its symbols.

Failures are told on stderr once per receiver per minute, with how many
messages wait; dead letters every time they happen.
"""
from __future__ import annotations

import random
import sqlite3
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

from .config import NotifyConfig, RetryPolicy
from .outbox import Outbox, OutboxError, Pending
from .receivers import Message, Outcome, Receiver
from .secrets import Redactor

__all__ = ["Reporter", "Sender", "senders_for"]

_REPORT_EVERY = 60.0
_MAX_GROUP = 50
_BATCH = 1000
_IDLE_WAIT = 1.0


class Reporter:
    """Lines on stderr about delivery: failures at most once per receiver
    per minute, dead letters always; secrets redacted."""

    def __init__(self, redact: Redactor, stream: TextIO | None = None) -> None:
        self._redact = redact
        self._stream = stream
        self._last: dict[str, float] = {}
        self._failing: set[str] = set()
        self._lock = threading.Lock()

    def say(self, text: str) -> None:
        stream = self._stream if self._stream is not None else sys.stderr
        with self._lock:
            try:
                stream.write(self._redact(f"quelta-radar: notify: {text}") + "\n")
                stream.flush()
            except (OSError, ValueError):
                pass

    def failure(self, receiver: str, detail: str, waiting: int) -> None:
        now = time.monotonic()
        with self._lock:
            last = self._last.get(receiver)
            if last is not None and now - last < _REPORT_EVERY:
                self._failing.add(receiver)
                return
            self._last[receiver] = now
            self._failing.add(receiver)
        self.say(f"receiver {receiver!r} failing: {detail} ({waiting} waiting; retrying, "
                 f"this is told at most once a minute)")

    def recovered(self, receiver: str) -> None:
        """Told once after failures, at most once a minute as well."""
        now = time.monotonic()
        with self._lock:
            if receiver not in self._failing or now - self._last.get(receiver, 0.0) < _REPORT_EVERY:
                return
            self._failing.discard(receiver)
        self.say(f"receiver {receiver!r} answers again")


class Sender:
    """Delivers one receiver's messages from the outbox in a daemon thread."""

    def __init__(self, receiver: Receiver, outbox_path: Path, *, retry: RetryPolicy, group_wait: float,
                 reporter: Reporter, ts_unit: str, clock: Callable[[], float] = time.time) -> None:
        self.receiver = receiver
        self._path = outbox_path
        self._retry = retry
        self._group_wait = group_wait
        self._reporter = reporter
        self._ts_unit = ts_unit
        self._clock = clock
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._paused_until = 0.0
        self._random = random.Random()
        self._thread = threading.Thread(target=self._run, name=f"notify-{receiver.name}", daemon=True)
        self.sent = 0

    def start(self) -> None:
        self._thread.start()

    def wake(self) -> None:
        self._wake.set()

    def stop(self, timeout: float | None = None) -> None:
        self._stop.set()
        self._wake.set()
        self._thread.join(timeout)

    def _run(self) -> None:
        try:
            outbox = Outbox(self._path)
        except OutboxError as err:
            self._reporter.say(str(err))
            return
        try:
            while not self._stop.is_set():
                try:
                    wait = self._round(outbox)
                except (OutboxError, sqlite3.Error) as err:  # a busy or failing disk: told, tried again
                    self._reporter.failure(self.receiver.name, f"outbox: {err}", 0)
                    wait = _IDLE_WAIT
                if wait is None:
                    wait = _IDLE_WAIT
                if wait > 0:
                    self._wake.wait(wait)
                    self._wake.clear()
        finally:
            outbox.close()

    def _send(self, message: Message) -> Outcome:
        """The receiver's outcome; a fault inside it is a failed delivery, never
        the end of this thread."""
        try:
            return self.receiver.send(message)
        except Exception as err:  # noqa: BLE001 - told as the delivery's error, and retried
            return Outcome(False, f"the {self.receiver.kind} receiver failed ({type(err).__name__})")

    def _round(self, outbox: Outbox) -> float | None:
        """Sends what is due; the seconds until something may be due, or None
        when nothing waits at all."""
        now = self._clock()
        if now < self._paused_until:
            return self._paused_until - now
        due, next_at = outbox.due(self.receiver.name, now, _BATCH)
        if not due:
            return None if next_at is None else max(0.0, next_at - now)
        if self._group_wait > 0:
            oldest = min(item.added for item in due)
            if now < oldest + self._group_wait:
                return oldest + self._group_wait - now
            groups = [due[start:start + _MAX_GROUP] for start in range(0, len(due), _MAX_GROUP)]
        else:
            groups = [[item] for item in due]
        failed: set[str] = set()
        for group in groups:
            if self._stop.is_set():
                return 0.0
            if failed & {item.symbol for item in group}:
                continue
            outcome = self._send(Message(tuple(item.document() for item in group), self._ts_unit))
            if outcome.ok:
                outbox.delivered(self.receiver.name, [item.key for item in group])
                self.sent += len(group)
                self._reporter.recovered(self.receiver.name)
                continue
            failed |= {item.symbol for item in group}
            if self._failed(outbox, group, outcome):
                return 0.0  # paused by the receiver: look again when the pause ends
        return 0.0

    def _failed(self, outbox: Outbox, group: list[Pending], outcome: Outcome) -> bool:
        """Records a failure; True when the receiver asked for a pause."""
        now = self._clock()
        name = self.receiver.name
        keys = [item.key for item in group]
        if now - min(item.since for item in group) >= self._retry.max_age:
            moved = outbox.bury(name, keys, {item.symbol for item in group}, outcome.detail)
            self._reporter.say(f"receiver {name!r} gave up after {self._retry.max_age:g} s: {moved} message(s) "
                               f"moved to the dead letters (last error: {outcome.detail}); "
                               f"`quelta-radar notify outbox CONFIG --retry` sends them again")
            return False
        attempts = max(item.attempts for item in group) + 1
        delay = min(self._retry.maximum, self._retry.initial * 2.0 ** min(attempts - 1, 60))
        delay *= self._random.uniform(0.5, 1.0)
        paused = outcome.retry_after is not None
        if outcome.retry_after is not None:
            delay = max(delay, outcome.retry_after)
            self._paused_until = now + outcome.retry_after
        outbox.failed(name, keys, outcome.detail, now + delay)
        self._reporter.failure(name, outcome.detail, outbox.pending_count(name))
        return paused


def senders_for(config: NotifyConfig, reporter: Reporter, ts_unit: str) -> list[Sender]:
    """One sender per receiver of ``config`` (not started)."""
    return [Sender(receiver, config.outbox, retry=config.retry, group_wait=config.group_wait,
                   reporter=reporter, ts_unit=ts_unit)
            for receiver in config.receivers.values()]
