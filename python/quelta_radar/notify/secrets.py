"""Secrets of receivers (webhook addresses with tokens, bot tokens): read
from an environment variable or a file the config names, never written
anywhere.

A :class:`Secret` shows as its source (``$DESK_URL``, ``file secrets/desk``),
never as its value, and :class:`Redactor` replaces every known secret value
in a text before it reaches a log line, the outbox or an error message.
"""
from __future__ import annotations

import os
from pathlib import Path

__all__ = ["Redactor", "Secret", "SecretError", "read_secret"]


class SecretError(ValueError):
    """A secret that cannot be read; the message names its source only."""


class Secret:
    """A value that is used, never shown: ``str`` and ``repr`` give its
    source; :meth:`reveal` gives the value to the code that sends."""

    __slots__ = ("_value", "source")

    def __init__(self, value: str, source: str) -> None:
        self._value = value
        self.source = source

    def reveal(self) -> str:
        return self._value

    def __repr__(self) -> str:
        return f"<secret from {self.source}>"

    __str__ = __repr__


def read_secret(*, env: str | None, file: str | None, base: Path, what: str) -> Secret:
    """The secret of an environment variable (``env``) or of a file
    (``file``, relative to ``base``; its text without surrounding blanks)."""
    if (env is None) == (file is None):
        raise SecretError(f"{what}: give exactly one of the environment variable or the file")
    if env is not None:
        value = os.environ.get(env)
        if not value:
            raise SecretError(f"{what}: the environment variable {env} is not set")
        return Secret(value.strip(), f"${env}")
    assert file is not None
    path = base / file
    try:
        value = path.read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else type(err).__name__
        raise SecretError(f"{what}: cannot read the file {file}: {reason}") from None
    if not value:
        raise SecretError(f"{what}: the file {file} is empty")
    return Secret(value, f"file {file}")


class Redactor:
    """Replaces the known secret values (and their longer parts, such as
    the path of a webhook address) in texts meant for people or files."""

    def __init__(self, secrets: list[Secret] | None = None) -> None:
        self._values: list[str] = []
        for secret in secrets or []:
            self.add(secret)

    def add(self, secret: Secret) -> None:
        value = secret.reveal()
        pieces = {value}
        if "://" in value:  # an address: its path and query hold the token
            rest = value.split("://", 1)[1]
            if "/" in rest:
                pieces.add(rest[rest.index("/"):])
        self._values.extend(piece for piece in pieces if len(piece) >= 4)
        self._values.sort(key=len, reverse=True)

    def __call__(self, text: str) -> str:
        for value in self._values:
            if value in text:
                text = text.replace(value, "***")
        return text
