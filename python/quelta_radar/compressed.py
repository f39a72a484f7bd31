"""Reading compressed recordings: gzip and zstandard, recognised by their
first bytes (their magic numbers) whatever the file is called.

:func:`decompressed` looks at the first bytes of a stream without taking
them (a plain stream goes on unchanged, from its first byte) and, for
compressed data, hands back a stream of the decompressed bytes. Damaged or
cut-short compressed data ends the reading with an ``OSError`` that says
so, as any other failed read does. zstandard is an optional library (the
``zstd`` extra): a zstd stream without it raises ImportError naming it.
"""
from __future__ import annotations

import errno
import io
from typing import IO, Any, cast

__all__ = ["GZIP_MAGIC", "ZSTD_MAGIC", "compression_of", "decompressed", "decompressed_when_read"]

GZIP_MAGIC = b"\x1f\x8b"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_ZSTD_EXTRA = ".zst input needs zstandard: pip install 'quelta_radar[zstd]'"


def compression_of(head: bytes) -> str | None:
    """"gzip" or "zstd" when ``head`` (a stream's first bytes) starts with
    their magic number, else None."""
    if head.startswith(GZIP_MAGIC):
        return "gzip"
    if head.startswith(ZSTD_MAGIC):
        return "zstd"
    return None


def _head(stream: IO[bytes]) -> bytes:
    """The stream's first bytes, left in it (at least four unless it ends)."""
    peek = cast(Any, stream).peek
    head = bytes(peek(len(ZSTD_MAGIC)))
    if 0 < len(head) < len(ZSTD_MAGIC) and (GZIP_MAGIC.startswith(head[:2]) or ZSTD_MAGIC.startswith(head)):
        # A pipe may hand over fewer bytes at first; the buffer keeps what it has.
        head = bytes(peek(len(ZSTD_MAGIC)))
    return head


def decompressed(stream: IO[bytes], name: str = "", *, close_source: bool = True) -> IO[bytes]:
    """``stream`` itself when its data is not compressed, else a stream of
    its decompressed bytes (gzip, or zstd through zstandard), whatever its
    ``name`` (taken for callers that have one; the bytes decide). ``stream``
    should offer ``peek`` (files opened with ``open(path, "rb")`` and
    ``sys.stdin.buffer`` do; another is buffered). Closing the
    decompressed stream closes ``stream`` too unless ``close_source`` is
    false."""
    if not hasattr(stream, "peek"):
        stream = cast(IO[bytes], io.BufferedReader(cast(Any, stream)))
    kind = compression_of(_head(stream))
    if kind is None:
        return stream
    if kind == "gzip":
        import gzip

        reader: Any = gzip.GzipFile(fileobj=stream, mode="rb")
        damaged: tuple[type[BaseException], ...] = (EOFError, gzip.BadGzipFile)
    else:
        try:
            import zstandard
        except ImportError:
            raise ImportError(_ZSTD_EXTRA) from None
        reader = zstandard.ZstdDecompressor().stream_reader(stream, read_across_frames=True, closefd=False)
        damaged = (EOFError, zstandard.ZstdError)
    return cast(IO[bytes], _Decompressed(reader, stream, kind, damaged, close_source))


def decompressed_when_read(stream: IO[bytes], *, close_source: bool = True) -> IO[bytes]:
    """:func:`decompressed`, decided at the first read rather than now: for
    a pipe or a terminal, whose first bytes may come much later (a server
    starts before its feed), so opening never waits for them."""
    return cast(IO[bytes], _WhenRead(stream, close_source))


class _WhenRead:
    """A stream that looks at its first bytes when it is first read."""

    def __init__(self, stream: IO[bytes], close_source: bool) -> None:
        self._source = stream
        self._close_source = close_source
        self._stream: IO[bytes] | None = None
        self.closed = False

    def _opened(self) -> Any:
        if self._stream is None:
            try:
                self._stream = decompressed(self._source, close_source=self._close_source)
            except ImportError as err:
                raise OSError(errno.EIO, str(err)) from None
        return self._stream

    def read(self, size: int = -1) -> bytes:
        return bytes(self._opened().read(size))

    def read1(self, size: int = -1) -> bytes:
        stream = self._opened()
        return bytes(getattr(stream, "read1", stream.read)(size))

    def readline(self, size: int = -1) -> bytes:
        return bytes(self._opened().readline(size))

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        """The source's descriptor while its bytes are read as they are (to
        wait for input on it); OSError once they are decompressed (what the
        descriptor offers is then not what is read)."""
        if self._stream is not None and self._stream is not self._source:
            raise OSError(errno.EBADF, "decompressed input has no descriptor of its own")
        return self._source.fileno()

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        if self._stream is not None:
            self._stream.close()
        elif self._close_source:
            self._source.close()

    def __enter__(self) -> _WhenRead:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Decompressed:
    """The decompressed bytes, read as from a binary file: ``read``,
    ``read1``, ``readline``; damaged data raises OSError."""

    def __init__(self, reader: Any, source: IO[bytes], kind: str,
                 damaged: tuple[type[BaseException], ...], close_source: bool) -> None:
        # gzip's reader is buffered already; zstandard's reads blocks only.
        self._reader = reader
        self._stream: Any = reader if kind == "gzip" else io.BufferedReader(_RawView(reader), 1 << 16)
        self._source = source
        self._kind = kind
        self._damaged = damaged
        self._close_source = close_source
        self.closed = False

    def _fail(self, err: BaseException) -> OSError:
        return OSError(errno.EIO, f"{self._kind} data damaged or cut short ({err})")

    def read(self, size: int = -1) -> bytes:
        try:
            return bytes(self._stream.read(size))
        except self._damaged as err:
            raise self._fail(err) from None

    def read1(self, size: int = -1) -> bytes:
        try:
            return bytes(self._stream.read1(size))
        except self._damaged as err:
            raise self._fail(err) from None

    def readline(self, size: int = -1) -> bytes:
        try:
            return bytes(self._stream.readline(size))
        except self._damaged as err:
            raise self._fail(err) from None

    def readable(self) -> bool:
        return True

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self._reader.close()
        if self._close_source:
            self._source.close()

    def __enter__(self) -> _Decompressed:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _RawView(io.RawIOBase):
    """zstandard's reader as a raw stream, for a buffer to read lines from."""

    def __init__(self, reader: Any) -> None:
        self._reader = reader

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        data = self._reader.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)
