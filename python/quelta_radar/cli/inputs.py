"""Reading the input files of the subcommands: a named file or standard
input for "-", as bytes (streams) or as one text; gzip and zstd data are
read decompressed (see :mod:`quelta_radar.compressed`)."""
from __future__ import annotations

import io
import os
import stat
import sys
from typing import IO

from ..compressed import decompressed, decompressed_when_read
from .common import CliError

__all__ = ["BOM", "close_input", "input_size", "open_input", "read_text"]

BOM = "\ufeff"


def _describe(err: OSError) -> str:
    return err.strerror or str(err)


def open_input(path: str, label: str | None = None) -> IO[bytes]:
    """The named file opened for binary reading, or standard input for "-",
    read decompressed when its first bytes are those of gzip or zstd data
    (whatever its name). A Parquet recording (``.parquet``, or a file that
    starts with Parquet's magic number) is read as the text of its lines.
    ``label`` names the file in messages (default: the path). A file that
    grows is looked at once, when it is opened; a pipe when it is first read."""
    label = label or path
    stdin = path == "-"
    if not stdin and (path.endswith(".parquet") or _starts_with(path, PARQUET_MAGIC)):
        return _parquet_lines(path, label)
    try:
        stream: IO[bytes] = sys.stdin.buffer if stdin else open(path, "rb")
    except OSError as err:
        raise CliError(f"cannot read {label}: {_describe(err)}") from None
    try:
        if not _is_regular(stream):  # a pipe's first bytes may come much later
            return decompressed_when_read(stream, close_source=not stdin)
        return decompressed(stream, close_source=not stdin)
    except ImportError as err:
        close_input(stream)
        raise CliError(str(err)) from None
    except OSError as err:
        close_input(stream)
        raise CliError(f"cannot read {label}: {_describe(err)}") from None


PARQUET_MAGIC = b"PAR1"


def _starts_with(path: str, magic: bytes) -> bool:
    """Whether the regular file ``path`` starts with ``magic`` (a pipe is
    never looked into: what is read from it would be gone)."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        with open(path, "rb", buffering=0) as probe:
            return probe.read(len(magic)) == magic
    except OSError:
        return False  # said when the file is opened


def _parquet_lines(path: str, label: str | None) -> IO[bytes]:
    from ..recording.parquet import open_lines

    try:
        return open_lines(path)
    except OSError as err:
        raise CliError(f"cannot read {label or path}: {_describe(err)}") from None
    except (ImportError, ValueError) as err:
        raise CliError(str(err)) from None


def _is_regular(stream: IO[bytes]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return False


def close_input(stream: IO[bytes]) -> None:
    """Closes a stream from :func:`open_input` (standard input stays open)."""
    if stream is not sys.stdin.buffer:
        stream.close()


def input_size(stream: IO[bytes]) -> int | None:
    """Size in bytes of a regular file, None for pipes, terminals and
    decompressed streams."""
    if not isinstance(stream, (io.BufferedReader, io.FileIO)):
        return None
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def read_text(path: str, label: str | None = None) -> str:
    """The whole file (or standard input for "-") as text; a leading byte
    order mark is dropped. ``label`` names the file in messages."""
    label = label or path
    stream = open_input(path, label)
    try:
        data = stream.read()
    except OSError as err:
        raise CliError(f"cannot read {label}: {_describe(err)}") from None
    finally:
        close_input(stream)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise CliError(f"{label} is not UTF-8 text (byte {err.start + 1})") from None
    return text[1:] if text.startswith(BOM) else text
