"""The monitor's state file: what rebuilds a monitor exactly after a stop.

Layout: one header line, then a JSON body::

    quelta-radar-monitor-state 1 <sha256 of the body, hex> <body length in bytes>
    {"spec": ..., "options": {...}, "event_time": ..., "boundary": ..., "check_ordinal": ...,
     "symbols": {"SYM": ["<event text>", ...], ...}, "memory": {...},
     "pending": [...], "input": {"line": N, "offset": B, "fingerprint": "<sha256>",
                                 "first": "<digest>" | null, "last": ["<digest>", ...],
                                 ["fingerprint_line": N0, "fingerprint_offset": B0]} | null}

``check_ordinal`` counts the checks since the monitor's first one (a
check's identity across restarts). ``symbols`` holds, per symbol, the event texts whose replay (one
"feed_batch" per symbol) rebuilds the radar's state exactly, newest event
time included (see ``retained``). ``memory`` holds the open symbols with
the severity last reported and the cooldowns; ``pending`` the transitions
not yet taken with ``poll()``. ``input`` says how far into an input the
state goes: the lines covered, their length in bytes and the SHA-256 of
those bytes (or of the first N0 lines, B0 bytes, of them), so that a run
resumes after them, and only on that input; and the digests of the first
and the last lines covered, so that a stream that cannot be read again from
its start (standard input) is placed by them.

The file is written to a temporary file of a new, unique name created
exclusively in the folder of the file's resolved path (no link is followed:
a ``path`` that is a symbolic link keeps pointing where it points), flushed
to disk and renamed over the old one, so a reader sees the old state or the
new one, never a mix; the new file keeps the old one's permissions (a new
state is readable by its owner only). A file that is not a state file, of another version,
truncated, altered, with a field of the wrong type or out of range (see
``state_body``) or otherwise unusable is refused whole with
``StateFileError``: nothing of it is loaded.
"""
from __future__ import annotations

import hashlib
import json
import os
import stat
import tempfile
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .state_body import check_body
from .transitions import Memory, Transition

if TYPE_CHECKING:
    from .core import Monitor

__all__ = ["FORMAT_VERSION", "OPTIONS", "TEMPORARY_SUFFIX", "InputMark", "LoadedState", "StateFileError",
           "load_state", "read_state", "temporary_prefix", "write_state"]

FORMAT_VERSION = 1
_MAGIC = b"quelta-radar-monitor-state"
# The monitor's options a state keeps (its constructor's keywords).
OPTIONS = ("check_every_ms", "cooldown_ms", "hysteresis", "escalate_by", "stale_after_ms")


class StateFileError(ValueError):
    """A state file that cannot be used; the message says why."""


@dataclass(frozen=True, slots=True)
class InputMark:
    """How far into an input a state goes: ``line`` lines covered,
    ``offset`` bytes. ``fingerprint`` is the SHA-256 (hex) of the input's
    first ``fingerprint_offset`` bytes (``fingerprint_line`` lines; None:
    all that is covered), which is less than all once the state went on
    with a stream that started inside what it covered (see ``overlap``).
    ``first`` is the digest of the first line and ``last`` those of the
    last lines covered (up to ``overlap.LAST_LINES``, oldest first), by
    which a stream that starts again inside them is placed, and the lines
    after the fingerprint's are checked."""

    line: int
    offset: int
    fingerprint: str
    first: str | None = None
    last: tuple[str, ...] = ()
    fingerprint_line: int | None = None
    fingerprint_offset: int | None = None

    @property
    def checked_line(self) -> int:
        return self.line if self.fingerprint_line is None else self.fingerprint_line

    @property
    def checked_offset(self) -> int:
        return self.offset if self.fingerprint_offset is None else self.fingerprint_offset


def _body(monitor: "Monitor", mark: InputMark | None) -> dict[str, Any]:
    return {
        "spec": monitor._spec_text,
        "options": {name: getattr(monitor, name) for name in OPTIONS},
        "event_time": monitor._event_time,
        "boundary": monitor._boundary,
        "check_ordinal": monitor.check_ordinal,
        "symbols": {symbol: retained.replay_texts() for symbol, retained in monitor._symbols.items()},
        "memory": monitor._memory.to_dict(),
        "pending": [transition.to_dict() for transition in monitor._pending],
        "input": None if mark is None else _mark_body(mark),
    }


def _mark_body(mark: InputMark) -> dict[str, Any]:
    body: dict[str, Any] = {"line": mark.line, "offset": mark.offset, "fingerprint": mark.fingerprint,
                            "first": mark.first, "last": list(mark.last)}
    if mark.fingerprint_line is not None:
        body["fingerprint_line"], body["fingerprint_offset"] = mark.fingerprint_line, mark.fingerprint_offset
    return body


def _sync_directory(path: str) -> None:
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except OSError:
        return  # not possible everywhere (Windows); the rename is still atomic
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def temporary_prefix(target: str) -> str:
    """The start of the names of the temporary files a save of ``target``
    (a resolved path) writes beside it."""
    return "." + os.path.basename(target) + "."


TEMPORARY_SUFFIX = ".tmp"


def write_state(path: str | os.PathLike[str], monitor: "Monitor", mark: InputMark | None = None) -> None:
    """Writes the state atomically: a unique temporary file, fsync, rename
    over the resolved target."""
    body = json.dumps(_body(monitor, mark), separators=(",", ":")).encode("utf-8")
    header = b"%s %d %s %d\n" % (_MAGIC, FORMAT_VERSION, hashlib.sha256(body).hexdigest().encode(), len(body))
    target = os.path.realpath(os.fspath(path))
    folder = os.path.dirname(target)
    # mkstemp creates the file exclusively (O_EXCL, and O_NOFOLLOW where
    # there is one) under a random name, readable by its owner only.
    descriptor, temporary = tempfile.mkstemp(prefix=temporary_prefix(target), suffix=TEMPORARY_SUFFIX,
                                             dir=folder)
    try:
        with open(descriptor, "wb") as out:
            out.write(header)
            out.write(body)
            out.flush()
            os.fsync(out.fileno())
        try:
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
        except FileNotFoundError:
            pass  # a new state
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    _sync_directory(folder)


def _read_body(path: str) -> dict[str, Any]:
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as err:
        raise StateFileError(f"cannot read state file {path}: {err.strerror or err}") from None
    header, newline, body = data.partition(b"\n")
    fields = header.split(b" ")
    if not newline or fields[0] != _MAGIC or len(fields) != 4:
        if data and _MAGIC.startswith(data[: len(_MAGIC)]) and not newline:
            raise StateFileError(f"state file {path} is truncated (no complete header)")
        raise StateFileError(f"{path} is not a quelta-radar monitor state file")
    if fields[1] != str(FORMAT_VERSION).encode():
        raise StateFileError(f"state file {path} is of format version {fields[1].decode('ascii', 'replace')}; "
                             f"this quelta-radar reads version {FORMAT_VERSION}")
    try:
        length = int(fields[3])
    except ValueError:
        raise StateFileError(f"state file {path} has a damaged header") from None
    if len(body) < length:
        raise StateFileError(f"state file {path} is truncated ({len(body)} of {length} bytes)")
    if len(body) > length or hashlib.sha256(body).hexdigest().encode() != fields[2]:
        raise StateFileError(f"state file {path} is corrupt (checksum mismatch)")
    try:
        value = json.loads(body)
    except ValueError:
        raise StateFileError(f"state file {path} is corrupt (not JSON)") from None
    if not isinstance(value, dict):
        raise StateFileError(f"state file {path} is corrupt (not a state)")
    return value


@dataclass(frozen=True, slots=True)
class LoadedState:
    """A monitor rebuilt from a state file, the input mark the file holds,
    and the options it was saved with (``OPTIONS``)."""

    monitor: "Monitor"
    mark: InputMark | None
    saved_options: dict[str, Any]


def read_state(path: str | os.PathLike[str], **options: Any) -> tuple["Monitor", InputMark | None]:
    """The monitor a state file describes and the input mark it holds.
    ``options`` (constructor keywords) replace the saved ones."""
    loaded = load_state(path, **options)
    return loaded.monitor, loaded.mark


def load_state(path: str | os.PathLike[str], **options: Any) -> LoadedState:
    """As :func:`read_state`, with the options the file was saved with."""
    from .core import Monitor

    path = os.fspath(path)
    body = _read_body(path)
    try:
        check_body(body)
        saved = {name: body["options"][name] for name in OPTIONS}
        monitor = Monitor(body["spec"], **(saved | options))
        monitor._replay({str(symbol): [str(text) for text in texts]
                         for symbol, texts in body["symbols"].items()})
        monitor._memory = Memory.from_dict(body["memory"])
        monitor._event_time = body["event_time"]
        monitor._boundary = body["boundary"]
        monitor.check_ordinal = body.get("check_ordinal", 0)  # states of earlier releases have none
        monitor._pending = [Transition.from_dict(item) for item in body["pending"]]
        mark = body["input"]
        input_mark = None if mark is None else InputMark(
            mark["line"], mark["offset"], mark["fingerprint"], mark.get("first"), tuple(mark.get("last", ())),
            mark.get("fingerprint_line"), mark.get("fingerprint_offset"))
    except (KeyError, TypeError, ValueError, AttributeError, IndexError) as err:
        raise StateFileError(f"state file {path} cannot be used: {err}") from None
    if options.get("check_every_ms", saved["check_every_ms"]) != saved["check_every_ms"] \
            and monitor.check_every_ms is not None and monitor._event_time is not None:
        monitor._boundary = monitor._event_time // monitor.check_every_ms
    return LoadedState(monitor, input_mark, saved)
