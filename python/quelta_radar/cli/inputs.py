"""Reading the input files of the subcommands: a named file or standard
input for "-", as bytes (streams) or as one text."""
from __future__ import annotations

import io
import os
import stat
import sys
from typing import IO

from ..line_feed import decompressed
from .common import CliError

__all__ = ["BOM", "close_input", "input_size", "open_input", "read_text"]

BOM = "\ufeff"


def _describe(err: OSError) -> str:
    return err.strerror or str(err)


def open_input(path: str, label: str | None = None, *, decompress: bool = False) -> IO[bytes]:
    """The named file opened for binary reading, or standard input for "-".
    ``label`` names the file in messages (default: the path). With
    ``decompress``, a ``.gz`` or ``.zst`` file is read decompressed. A
    ``.parquet`` recording is always read as the text of its lines."""
    if path == "-":
        return sys.stdin.buffer
    if path.endswith(".parquet"):
        return _parquet_lines(path, label)
    try:
        stream: IO[bytes] = open(path, "rb")
    except OSError as err:
        raise CliError(f"cannot read {label or path}: {_describe(err)}") from None
    if decompress:
        try:
            return decompressed(stream, path)
        except ImportError as err:
            stream.close()
            raise CliError(str(err)) from None
    return stream


def _parquet_lines(path: str, label: str | None) -> IO[bytes]:
    from ..recording.parquet import open_lines

    try:
        return open_lines(path)
    except OSError as err:
        raise CliError(f"cannot read {label or path}: {_describe(err)}") from None
    except (ImportError, ValueError) as err:
        raise CliError(str(err)) from None


def close_input(stream: IO[bytes]) -> None:
    """Closes a stream from :func:`open_input` unless it is standard input."""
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
