"""Where a stream that goes on from a state starts within what the state
covers, for an input that cannot be read again from its start (standard
input): so that ``tail -f feed.jsonl | quelta-radar watch - --state S``
feeds no line twice after a restart, although tail starts again with the
file's last ten lines.

A state's input mark holds the digest of the first line it covers and of
its last ``LAST_LINES`` lines. The stream's lines are matched against them:

* **from the start**: the stream's first line is the first line covered:
  the stream is that input again (``cat feed.jsonl |``, ``tail -n +1 -f``).
  Its first ``line`` lines are skipped once they prove to be the ones (see
  :class:`CoveredCheck`); if they are not, or the stream ends before, the
  state is refused, as a file is.
* **inside the last lines**: the stream starts with the last k lines
  covered (in order); those k lines are skipped, the next is the first fed.
  The state's SHA-256 then stays that of the part it had proven, and the
  lines after it are checked by the last lines' digests.
  Of several such k (lines that repeat) the largest is taken: a line the
  same as a covered one, byte for byte, is the same event.
* **after them**: the stream's first line is none of the last lines
  covered: every line is fed. Lines the stream never had (the input went
  on while no run was reading it) cannot be told.

Lines are held (not fed) only while they could still be the covered lines,
at most ``LAST_LINES`` of them; with tail's ten lines that is ten lines.
Digests are BLAKE2b of the line's bytes without its line end (and without a
byte order mark on a first line).
"""
from __future__ import annotations

import hashlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .state import InputMark

__all__ = ["DIGEST_SIZE", "LAST_LINES", "CoveredCheck", "Placement", "StreamMismatch", "line_digest",
           "place_stream"]

LAST_LINES = 1000
DIGEST_SIZE = 8
_BOM = b"\xef\xbb\xbf"


def line_digest(raw: bytes, first: bool = False) -> str:
    """The digest of one line (line end or not)."""
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    if first and raw.startswith(_BOM):
        raw = raw[len(_BOM):]
    return hashlib.blake2b(raw, digest_size=DIGEST_SIZE).hexdigest()


@dataclass(frozen=True, slots=True)
class Placement:
    """How a stream goes on from a state: ``how`` is "start", "inside" or
    "after" (see the module's text); ``skipped`` lines were covered already;
    ``held`` are the lines read that are to be fed first (whole lines, the
    last one perhaps without its line end); with "start", ``sha256`` has
    taken in the skipped bytes."""

    how: str
    skipped: int
    held: list[bytes]
    sha256: Any = None


class StreamMismatch(Exception):
    """The stream started with the input's first line but is not that input."""


class CoveredCheck:
    """Checks the bytes of an input read from its start against the part a
    mark covers: the SHA-256 of its first ``checked_offset`` bytes, and,
    when it covers more than that, the digests of its last lines. Feed it
    the covered bytes with :meth:`take`; :meth:`matches` says whether they
    are the ones; ``sha256`` has taken in all of them."""

    def __init__(self, mark: InputMark) -> None:
        self.mark = mark
        self.sha256 = hashlib.sha256()
        self.size = 0
        self._prefix = self.sha256.hexdigest() if mark.checked_offset == 0 else None
        self._keep_tail = mark.checked_offset < mark.offset
        self._tail = bytearray()
        self._trim_at = 1 << 20

    def take(self, data: bytes) -> None:
        cut = self.mark.checked_offset - self.size
        if 0 < cut <= len(data):
            self.sha256.update(data[:cut])
            self._prefix = self.sha256.hexdigest()
            self.sha256.update(data[cut:])
        else:
            self.sha256.update(data)
        self.size += len(data)
        if self._keep_tail:
            self._tail += data
            if len(self._tail) > self._trim_at:
                parts = self._tail.rsplit(b"\n", len(self.mark.last) + 1)
                if len(parts) == len(self.mark.last) + 2:
                    del self._tail[:len(parts[0]) + 1]
                self._trim_at = 2 * len(self._tail) + (1 << 20)

    def matches(self) -> bool:
        mark = self.mark
        if self.size != mark.offset or self._prefix != mark.fingerprint:
            return False
        if not self._keep_tail:
            return True
        if not self._tail.endswith(b"\n"):
            return False
        lines = bytes(self._tail).rsplit(b"\n", len(mark.last) + 1)[:-1][-len(mark.last):] if mark.last else []
        digests = [line_digest(line) for line in lines]
        if digests and mark.line == len(mark.last):  # the first line is among them
            digests[0] = line_digest(lines[0], first=True)
        return tuple(digests) == mark.last


def place_stream(readline: Callable[[], bytes], mark: InputMark) -> Placement:
    """Reads the stream's first lines (as few as it takes) and places it;
    StreamMismatch when it starts as the covered input but is not it."""
    raw = readline()
    if not raw:
        return Placement("after", 0, [])
    digest = line_digest(raw, first=True)
    if mark.first is not None and digest == mark.first:
        return _from_start(readline, raw, mark)
    last = mark.last
    candidates = [p for p, covered in enumerate(last) if covered == digest]
    held = [raw]
    size = len(last)
    overlap = 0
    while True:
        k = len(held) - 1  # held[k] matched last[p + k] for each candidate p
        if size - 1 - k in candidates:
            overlap = k + 1  # the candidate that reaches the end of the covered lines
        candidates = [p for p in candidates if p + k < size - 1]
        if not candidates:
            break
        raw = readline()
        if not raw:
            overlap = len(held)  # every line read is a covered one
            break
        held.append(raw)
        digest = line_digest(raw)
        candidates = [p for p in candidates if last[p + k + 1] == digest]
    if overlap == 0:
        return Placement("after", 0, held)
    return Placement("inside", overlap, held[overlap:])


def _from_start(readline: Callable[[], bytes], raw: bytes, mark: InputMark) -> Placement:
    check = CoveredCheck(mark)
    check.take(raw)
    count = 1
    while count < mark.line and check.size < mark.offset:
        raw = readline()
        if not raw:
            break
        check.take(raw)
        count += 1
    if count != mark.line or not check.matches():
        raise StreamMismatch()
    return Placement("start", mark.line, [], check.sha256)
