"""``Notifier``: the monitor's ``on_transition`` that delivers.

>>> notifier = Notifier.from_file("notify.toml")
>>> monitor = Monitor(spec_json, check_every_ms=60_000, on_transition=notifier)
>>> ...                       # feed the monitor
>>> notifier.drain(10.0)      # wait up to 10 s for what is queued
>>> notifier.close()

Each call commits the transition to the outbox (durably) before it
returns, so a state saved afterwards never covers a transition the outbox
lacks; the senders (one thread per receiver) deliver from there. With
``deliver="process"`` the senders run in a process of their own (see
:mod:`.worker`), so that nothing of delivery shares this interpreter with
the monitor but the outbox commit; the command line delivers that way.
"""
from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any, TextIO

from ..monitor import Check, Transition, checking_monitor
from .config import NotifyConfig, load_config
from .dispatch import Reporter, senders_for
from .document import dedup_key, document
from .outbox import Outbox
from .process import DeliveryProcess
from .receivers import Message, Outcome
from .routing import Silence, receivers_for, silenced_by

__all__ = ["Notifier"]

_DRAIN_POLL = 0.05
_PRUNE_EVERY = 1000
_RESTART_EVERY = 60.0


class Notifier:
    """Routes, records and delivers transitions (see the module text).

    ``ts_unit`` is what the events' ts counts (for times in messages and
    silences); ``line`` gives the input line of the transition at hand, when
    there is one; ``stderr`` receives the delivery reports. ``deliver`` is
    where the senders run: "thread" (threads of this process) or "process"
    (a process of their own, started with this interpreter over the
    config's file, writing its reports to this process's standard error)."""

    def __init__(self, config: NotifyConfig, *, ts_unit: str = "ms", line: Callable[[], int | None] | None = None,
                 stderr: TextIO | None = None, start: bool = True, deliver: str = "thread") -> None:
        if deliver not in ("thread", "process"):
            raise ValueError(f"deliver must be 'thread' or 'process', not {deliver!r}")
        self.config = config
        self.ts_unit = ts_unit
        self._line = line
        self.reporter = Reporter(config.redact, stderr)
        self.outbox = Outbox(config.outbox)
        self._lock = threading.Lock()  # the outbox connection is shared by the monitor's thread and the caller's
        self.added = 0
        self.repeated = 0
        self.pruned = 0
        self.prune()
        self._senders = senders_for(config, self.reporter, ts_unit) if deliver == "thread" else []
        self._process = DeliveryProcess(config.path, ts_unit) if deliver == "process" else None
        self._started = False
        self._restarted = -_RESTART_EVERY
        self._committed_check: Check | None = None  # the check whose transitions are all in the outbox
        if start:
            self.start()

    @classmethod
    def from_file(cls, path: str | os.PathLike[str], **options: object) -> "Notifier":
        return cls(load_config(path), **options)  # type: ignore[arg-type]

    def start(self) -> None:
        if not self._started:
            self._started = True
            for sender in self._senders:
                sender.start()
            if self._process is not None:
                try:
                    self._process.start()
                except OSError as err:  # no interpreter to start: the senders run here instead
                    self.reporter.say(f"cannot start the delivery process ({err.strerror or err}); "
                                      f"delivering from this process")
                    self._process = None
                    self._senders = senders_for(self.config, self.reporter, self.ts_unit)
                    for sender in self._senders:
                        sender.start()

    # -- the monitor's callback ------------------------------------------------------

    def __call__(self, transition: Transition) -> None:
        monitor = checking_monitor()
        if monitor is None:
            raise RuntimeError("a Notifier is called by a Monitor's check (Monitor(..., on_transition=notifier)); "
                               "elsewhere call notify(transition, spec_text=..., check_ordinal=...)")
        check = monitor.last_check
        if check is None or check.ordinal != monitor.check_ordinal \
                or not any(found is transition for found in check.transitions):
            self.notify(transition, spec_text=monitor.spec_json, check_ordinal=monitor.check_ordinal)
            return
        with self._lock:
            if check is self._committed_check:
                return  # committed with the first transition of its check
            # The whole check in one durable write, before its first transition
            # returns: every later call of the check finds it committed.
            self._notify_all(check.transitions, monitor.spec_json, check.ordinal)
            self._committed_check = check

    def notify(self, transition: Transition, *, spec_text: str, check_ordinal: int) -> str:
        """Commits a transition to the outbox and wakes the senders; its
        ``dedup_key``. A key stored already (a transition found again after a
        restart) is not queued again."""
        with self._lock:
            return self._notify_all([transition], spec_text, check_ordinal)[0]

    def notify_all(self, transitions: Sequence[Transition], *, spec_text: str, check_ordinal: int) -> list[str]:
        """Commits the transitions of one check to the outbox in one durable
        write and wakes the senders; their ``dedup_key``s."""
        with self._lock:
            return self._notify_all(transitions, spec_text, check_ordinal)

    def _notify_all(self, transitions: Sequence[Transition], spec_text: str, check_ordinal: int) -> list[str]:
        keys: list[str] = []
        items: list[tuple[dict[str, Any], Sequence[str], str | None]] = []
        silences: list[Silence] | None = None
        opened_of: dict[str, int | None] = {}  # episodes opened or ended by the transitions before
        line = None if self._line is None else self._line()
        for transition in transitions:
            key = dedup_key(spec_text, check_ordinal, transition.ts, transition.symbol, transition.kind)
            keys.append(key)
            if self.outbox.has(key):
                self.repeated += 1
                continue
            symbol = transition.symbol
            if transition.kind == "opened":
                opened: int | None = transition.ts
            else:
                opened = opened_of[symbol] if symbol in opened_of else self.outbox.opened_ts(symbol)
            opened_of[symbol] = None if transition.kind == "cleared" else opened
            doc = document(transition, key=key, check_ordinal=check_ordinal, line=line, ts_unit=self.ts_unit,
                           opened_ts=opened)
            if silences is None:
                silences = [*self.config.silences, *self.outbox.silences()]
            silence = silenced_by(transition, silences, self.ts_unit)
            receivers = [] if silence is not None else receivers_for(transition, self.config.routes,
                                                                     list(self.config.receivers))
            items.append((doc, receivers, None if silence is None else silence.pattern))
        if not items:
            return keys
        woken: set[str] = set()
        for (_, routed, _), added in zip(items, self.outbox.add_all(items)):
            if added:
                self.added += 1
                woken.update(routed)
                if self.added % _PRUNE_EVERY == 0:
                    self._prune()
            else:
                self.repeated += 1
        for sender in self._senders:
            if sender.receiver.name in woken:
                sender.wake()
        if woken and self._process is not None:
            self._wake_process()
        return keys

    def _wake_process(self) -> None:
        """Wakes the delivery process; one that ended (killed, or failed) is
        started again, at most once a minute, and said on stderr."""
        process = self._process
        assert process is not None
        ended = process.exit_status
        if ended is not None and time.monotonic() - self._restarted >= _RESTART_EVERY:
            self._restarted = time.monotonic()
            self.reporter.say(f"the delivery process ended (exit status {ended}); starting it again")
            try:
                process.restart()
            except OSError as err:
                self.reporter.say(f"cannot start the delivery process ({err.strerror or err})")
        process.wake()

    def prune(self) -> int:
        """Drops delivered notifications older than the config's retention
        (event time, counted back from the newest); how many. Done when the
        notifier starts and after every ``_PRUNE_EVERY`` notifications."""
        with self._lock:
            return self._prune()

    def _prune(self) -> int:
        if self.config.retention <= 0:
            return 0
        pruned = self.outbox.prune(int(self.config.retention * (1 if self.ts_unit == "s" else 1000)))
        self.pruned += pruned
        return pruned

    # -- the end ---------------------------------------------------------------------

    def pending(self) -> int:
        """How many deliveries wait in the outbox."""
        with self._lock:
            return self.outbox.pending_count()

    def drain(self, timeout: float) -> int:
        """Waits up to ``timeout`` seconds until nothing is left to send
        (delivered, or moved to the dead letters); how many deliveries are
        left in the outbox."""
        self.start()
        deadline = time.monotonic() + timeout
        for sender in self._senders:
            sender.wake()
        if self._process is not None:
            self._wake_process()
        while True:
            left = self.pending()
            if left == 0 or time.monotonic() >= deadline or self.delivery_ended():
                return left
            time.sleep(min(_DRAIN_POLL, max(0.0, deadline - time.monotonic())))

    def delivery_ended(self) -> bool:
        """True when the delivery process has ended before it was stopped
        (it said why on stderr); what it did not send stays in the outbox."""
        return self._process is not None and self._process.exit_status is not None

    def close(self, timeout: float = 5.0) -> None:
        """Stops the senders (a request under way may take up to its timeout;
        the delivery process is given up to ``timeout``, then ended) and
        closes the outbox; what is left stays there for the next run."""
        if self._process is not None:
            self._process.stop(timeout)
        for sender in self._senders:
            sender._stop.set()
            sender.wake()
        if self._started:
            end = time.monotonic() + timeout
            for sender in self._senders:
                sender.stop(max(0.0, end - time.monotonic()))
        self.outbox.close()

    def __enter__(self) -> "Notifier":
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    # -- a test message ------------------------------------------------------------------

    def send_test(self) -> dict[str, Outcome]:
        """Sends one test message to each receiver (not through the outbox):
        what each answered."""
        now_ms = int(time.time() * 1000)
        ts = now_ms // 1000 if self.ts_unit == "s" else now_ms
        transition = Transition("opened", "TEST", 1.0, {"test": 1.0}, ts, None)
        doc = document(transition, key=dedup_key("test", 0, now_ms, "TEST", "test"), check_ordinal=0, line=None,
                       ts_unit=self.ts_unit, opened_ts=ts)
        doc["kind"] = "test"
        message = Message((doc,), self.ts_unit)
        return {name: receiver.send(message) for name, receiver in self.config.receivers.items()}
