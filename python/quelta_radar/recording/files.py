"""Writing recordings: JSON lines, plain or compressed (by the name's
ending: ``.gz``, ``.zst``), or Parquet (``.parquet``).

A new recording is written to a temporary file beside the target and
renamed over it when complete, so a run that stops half way leaves the old
file (or none) and never half a recording. JSON-lines recordings can be
extended at their end (:func:`append_lines`): a compressed one gets a new
gzip member or zstd frame, which every reader takes as the continuation of
the stream. Events that belong before a recording's end go in through
:func:`rewrite_merged`, which writes the merged recording anew. Parquet
recordings are always written anew.
"""
from __future__ import annotations

import gzip
import heapq
import os
import re
from collections.abc import Iterable, Iterator
from types import TracebackType
from typing import IO, Any

from ..compressed import decompressed
from .parquet import ParquetRows, open_lines

__all__ = ["RecordingWriter", "append_lines", "is_parquet", "line_ts", "open_writer", "read_lines",
           "rewrite_merged", "temporary_name"]

_TS = re.compile(r'"ts":(-?[0-9]+)[,}]')


def is_parquet(path: str) -> bool:
    return path.endswith(".parquet")


def temporary_name(path: str) -> str:
    """The one temporary name of a recording being written (a write cut short
    leaves at most this file behind, and the next write reuses it)."""
    return path + ".partial"


def line_ts(line: str) -> int:
    """The ts of an event line as written by this package."""
    found = _TS.search(line)
    if found is None:
        raise ValueError(f"no ts in recording line: {line[:80]}")
    return int(found.group(1))


class RecordingWriter:
    """Lines into a new recording; :meth:`commit` renames it into place,
    :meth:`discard` (or leaving the ``with`` block by an exception) removes it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.lines = 0
        self._temporary = temporary_name(path)
        self._raw: IO[bytes] = open(self._temporary, "wb")
        self._rows: ParquetRows | None = None
        self._text: Any = None
        try:
            if is_parquet(path):
                self._rows = ParquetRows(self._raw)
            elif path.endswith(".gz"):
                self._text = gzip.GzipFile(fileobj=self._raw, mode="wb", mtime=0)
            elif path.endswith(".zst"):
                try:
                    import zstandard
                except ImportError:
                    raise ImportError(".zst output needs zstandard: pip install 'quelta_radar[zstd]'") from None
                self._text = zstandard.ZstdCompressor().stream_writer(self._raw, closefd=False)
            else:
                self._text = self._raw
        except BaseException:
            self._raw.close()
            os.unlink(self._temporary)
            raise
        self._pending: list[str] = []
        self._done = False
        self._closed = False

    def write(self, line: str) -> None:
        """One line, without its line end."""
        self.lines += 1
        if self._rows is not None:
            self._rows.add(line)
            return
        self._pending.append(line)
        if len(self._pending) >= 4096:
            self._drain()

    def _drain(self) -> None:
        if self._pending:
            self._text.write(("\n".join(self._pending) + "\n").encode("utf-8"))
            self._pending = []

    def close(self) -> int:
        """Finishes the temporary file (without renaming it): its size."""
        if not self._closed:
            self._closed = True
            self._close()
        return os.path.getsize(self._temporary)

    def _close(self) -> None:
        if self._rows is not None:
            self._rows.close()
        else:
            self._drain()
            if self._text is not self._raw:
                self._text.close()
        self._raw.flush()
        os.fsync(self._raw.fileno())
        self._raw.close()

    def commit(self) -> None:
        if self._done:
            return
        self._done = True
        try:
            self.close()
        except BaseException:
            _remove(self._temporary)
            raise
        os.replace(self._temporary, self.path)

    def discard(self) -> None:
        if self._done:
            return
        self._done = True
        try:
            if not self._closed:
                self._raw.close()
        finally:
            _remove(self._temporary)

    def __enter__(self) -> "RecordingWriter":
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 trace: TracebackType | None) -> None:
        if kind is None:
            self.commit()
        else:
            self.discard()


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def open_writer(path: str) -> RecordingWriter:
    return RecordingWriter(path)


def read_lines(path: str) -> Iterator[str]:
    """The lines of a recording (any format), without line ends."""
    stream: IO[bytes] = open_lines(path) if is_parquet(path) else decompressed(open(path, "rb"))
    with stream:
        pending = b""
        while True:
            data = stream.read(1 << 18)
            if not data:
                break
            data = pending + data
            cut = data.rfind(b"\n")
            if cut < 0:
                pending = data
                continue
            pending = data[cut + 1:]
            for raw in data[:cut].split(b"\n"):
                yield raw.decode("utf-8")
        if pending:
            yield pending.decode("utf-8")


def append_lines(path: str, lines: Iterable[str]) -> int:
    """Adds lines at the end of a JSON-lines recording (a new gzip member or
    zstd frame when compressed); the number of bytes the file grew by."""
    if is_parquet(path):
        raise ValueError("Parquet recordings are rewritten, never appended to")
    text = "".join(line + "\n" for line in lines).encode("utf-8")
    if not text:
        return 0
    if path.endswith(".gz"):
        data = gzip.compress(text, mtime=0)
    elif path.endswith(".zst"):
        import zstandard

        data = zstandard.ZstdCompressor().compress(text)
    else:
        data = text
    with open(path, "ab") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    return len(data)


def rewrite_merged(path: str, lines: list[str], writer: RecordingWriter | None = None) -> RecordingWriter:
    """The recording at ``path`` merged with ``lines`` (in ts order) by ts,
    its own lines first among equal ts, written to a new recording that is
    returned uncommitted (commit it to rename it into place)."""
    existing = read_lines(path) if os.path.exists(path) else iter(())
    out = writer or RecordingWriter(path)
    try:
        keyed_old = ((line_ts(line), 0, line) for line in existing if line)
        keyed_new = ((line_ts(line), 1, line) for line in lines)
        for _, _, line in heapq.merge(keyed_old, keyed_new):
            out.write(line)
    except BaseException:
        out.discard()
        raise
    return out
