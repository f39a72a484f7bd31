"""What the subcommands share: the fatal-error type, reading input files
and the response documents of the radar."""
from __future__ import annotations

import json
import os
import re
import sys
from typing import IO, Any

__all__ = [
    "OK",
    "CliError",
    "error_document",
    "input_size",
    "is_error",
    "is_syntax_error",
    "loads_exact",
    "one_line",
    "open_input",
    "read_text",
]

OK = '{"ok":true}'
_BOM = "\ufeff"
_POSITION = re.compile(r" at line \d+ column \d+\Z")


class CliError(Exception):
    """A problem that stops the run: printed as one line, exit status 2."""


def one_line(text: str) -> str:
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _describe(err: OSError) -> str:
    return err.strerror or str(err)


def open_input(path: str, label: str | None = None) -> IO[bytes]:
    """The named file opened for binary reading, or standard input for "-".
    ``label`` names the file in messages (default: the path)."""
    if path == "-":
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as err:
        raise CliError(f"cannot read {label or path}: {_describe(err)}") from None


def input_size(stream: IO[bytes]) -> int | None:
    """Size in bytes of a regular file, None for pipes and terminals."""
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError):
        return None
    import stat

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
        if stream is not sys.stdin.buffer:
            stream.close()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise CliError(f"{label} is not UTF-8 text (byte {err.start + 1})") from None
    return text[1:] if text.startswith(_BOM) else text


def is_error(response: str) -> bool:
    return response.startswith('{"error":')


def is_syntax_error(response: str) -> bool:
    """An error document whose message carries a text position: the command
    text itself was not well-formed JSON."""
    return is_error(response) and _POSITION.search(json.loads(response)["error"]) is not None


def error_document(message: str) -> str:
    """An error document, in the radar's own form, for failures found before
    a text reaches the radar."""
    return json.dumps({"error": message, "ok": False}, separators=(",", ":"))


def _int_or_negative_zero(literal: str) -> int | float:
    return -0.0 if literal == "-0" else int(literal)


def loads_exact(text: str) -> Any:
    """json.loads, except that "-0" stays the float negative zero as the
    radar reads it (so a value written back reads the same)."""
    return json.loads(text, parse_int=_int_or_negative_zero)
