"""What a run printed since its state was last saved, kept beside the state
file (``<state>.journal``), so that a run that starts again from that state
after a hard stop marks the transitions it finds and prints again as
repeats.

One JSON line per printed transition, ``{"check": N, "kind": ..., "symbol":
..., "ts": ...}`` (``N`` the monitor's check ordinal, which a restart from
the state counts again the same way), appended and flushed to disk after
each check's transitions are printed, and emptied of the checks a save of
the state covers after it. A transition is printed before it
is written down: a hard stop in between brings it again unmarked (a repeat
not marked, never one lost). On start, lines of checks the state covers
(an earlier save's, when a stop fell between a save and the emptying) and
a last line cut short are left out. The file is opened without following a
symbolic link planted in its place.
"""
from __future__ import annotations

import json
import os
from collections.abc import Iterable

from .transitions import Transition

__all__ = ["JOURNAL_SUFFIX", "Journal"]

JOURNAL_SUFFIX = ".journal"

_Key = tuple[int, str, str, int]


def _key(ordinal: int, transition: Transition) -> _Key:
    return ordinal, transition.kind, transition.symbol, transition.ts


class Journal:
    """The journal of the state at ``state_path``; ``covered_checks`` is the
    state's check ordinal (0 and an emptied journal for a new state)."""

    def __init__(self, state_path: str | os.PathLike[str], covered_checks: int, *, resuming: bool) -> None:
        self.path = os.path.realpath(os.fspath(state_path)) + JOURNAL_SUFFIX
        flags = os.O_RDWR | os.O_CREAT | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
        self._descriptor = os.open(self.path, flags, 0o644)
        self._printed: set[_Key] = set()
        try:
            if resuming:
                self._printed = _read(self._descriptor, covered_checks)
            else:
                os.ftruncate(self._descriptor, 0)
        except BaseException:
            os.close(self._descriptor)
            raise

    def is_repeat(self, ordinal: int, transition: Transition) -> bool:
        """Whether the transition was printed by a run this one goes on from."""
        return _key(ordinal, transition) in self._printed

    def record(self, ordinal: int, transitions: Iterable[Transition]) -> None:
        """Writes down one check's printed transitions and flushes them to disk."""
        self._write([_key(ordinal, transition) for transition in transitions])

    def saved(self, covered_checks: int) -> None:
        """The state now covers the checks up to ``covered_checks``: their
        lines go (those of later checks stay: a save at the start of a run
        that goes on from a state covers none of what it will find again)."""
        keep = {key for key in self._printed if key[0] > covered_checks}
        if keep == self._printed and not (os.fstat(self._descriptor).st_size and not keep):
            return
        os.ftruncate(self._descriptor, 0)
        self._printed = set()
        self._write(sorted(keep))

    def _write(self, keys: list[_Key]) -> None:
        lines = []
        for key in keys:
            if key not in self._printed:
                self._printed.add(key)
                ordinal, kind, symbol, ts = key
                lines.append(json.dumps({"check": ordinal, "kind": kind, "symbol": symbol, "ts": ts},
                                        separators=(",", ":")) + "\n")
        if lines:
            os.write(self._descriptor, "".join(lines).encode("utf-8"))
        os.fsync(self._descriptor)

    def close(self) -> None:
        os.close(self._descriptor)


def _read(descriptor: int, covered_checks: int) -> set[_Key]:
    chunks = []
    while chunk := os.read(descriptor, 1 << 16):
        chunks.append(chunk)
    printed: set[_Key] = set()
    for line in b"".join(chunks).split(b"\n"):
        try:
            entry = json.loads(line)
            key = (entry["check"], entry["kind"], entry["symbol"], entry["ts"])
        except (ValueError, TypeError, KeyError):
            continue  # a line cut short, or not one of ours
        if isinstance(key[0], int) and key[0] > covered_checks:
            printed.add(key)
    return printed
