"""The notification config: a TOML file of receivers, routes, silences and
delivery settings (see docs/notify.md for an example of each).

Paths in it (the outbox, secret files) are relative to the config file's
folder. Durations are texts like ``"30s"``, ``"5m"``, ``"1h"`` or numbers
of seconds (``10``, ``"0.5"``). Every error names the file and the key at fault, never a
secret's value.
"""
from __future__ import annotations

import os
import tomllib
from dataclasses import dataclass, field
from datetime import date, datetime, timezone
from pathlib import Path
from typing import Any

from ..timeunits import parse_seconds
from .http import check_url
from .receivers import (CommandReceiver, DiscordReceiver, Receiver, SlackReceiver, TelegramReceiver,
                        WebhookReceiver)
from .routing import KINDS, Route, Silence
from .secrets import Redactor, Secret, SecretError, read_secret

__all__ = ["NotifyConfig", "NotifyConfigError", "RetryPolicy", "load_config", "parse_until"]

_TOP = {"outbox", "receivers", "routes", "silences", "group_wait", "max_age", "timeout", "retry", "retention"}
_RECEIVER_KEYS = {
    "webhook": {"type", "url", "url_env", "url_file", "format", "timeout"},
    "slack": {"type", "url", "url_env", "url_file", "timeout"},  # "url" only to say where it must come from
    "discord": {"type", "url", "url_env", "url_file", "timeout"},
    "telegram": {"type", "token", "token_env", "token_file", "chat_id", "api", "timeout"},
    "command": {"type", "argv", "env", "timeout"},
}
_ROUTE_KEYS = {"receivers", "kinds", "symbols", "venues", "min_severity"}
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


class NotifyConfigError(ValueError):
    """A config that cannot be used; the message says where and why."""


@dataclass(frozen=True, slots=True)
class RetryPolicy:
    """Exponential back-off with jitter: the n-th retry waits about
    ``initial * 2**(n-1)`` seconds (at most ``maximum``), a random 50 to
    100 % of it; a receiver's Retry-After is waited in full. A message
    still undelivered ``max_age`` seconds after it was first tried goes
    to the dead letters."""

    initial: float = 1.0
    maximum: float = 300.0
    max_age: float = 3600.0


@dataclass(slots=True)
class NotifyConfig:
    path: Path
    outbox: Path
    receivers: dict[str, Receiver]
    routes: list[Route]
    silences: list[Silence]
    group_wait: float
    retry: RetryPolicy
    redact: Redactor = field(default_factory=Redactor)
    # Delivered notifications this much older (event time) than the newest
    # one leave the outbox; 0 keeps them all.
    retention: float = 7 * 86_400.0


def _seconds(value: Any, where: str, *, allow_zero: bool = True) -> float:
    if isinstance(value, bool):
        raise NotifyConfigError(f"{where}: expected a duration such as \"30s\", got {value!r}")
    if isinstance(value, int | float):
        seconds = float(value)
    elif isinstance(value, str):
        try:
            seconds = parse_seconds(value)
        except ValueError as err:
            raise NotifyConfigError(f"{where}: {err}") from None
    else:
        raise NotifyConfigError(f"{where}: expected a duration such as \"30s\", got {value!r}")
    if not seconds == seconds or seconds < 0 or (seconds == 0 and not allow_zero) or seconds > 1e9:
        raise NotifyConfigError(f"{where}: must be {'above' if not allow_zero else 'at least'} 0 seconds")
    return seconds


def parse_until(value: Any, where: str) -> int:
    """A silence's end: a TOML date-time or an ISO text (UTC unless it says
    otherwise) as milliseconds since 1970, or a whole number as it is (ts
    units, for --ts-unit raw)."""
    if isinstance(value, bool):
        raise NotifyConfigError(f"{where}: expected a time such as 2027-01-02T18:00:00Z, got {value!r}")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        text = value.strip()
        if text.lstrip("-").isdigit():
            return int(text)
        try:
            value = datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
        except ValueError:
            raise NotifyConfigError(f"{where}: not a time: {text!r} (example: 2027-01-02T18:00:00Z)") from None
    if isinstance(value, date) and not isinstance(value, datetime):
        value = datetime(value.year, value.month, value.day)
    if isinstance(value, datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=timezone.utc)
        delta = value - _EPOCH
        return int((delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000)
    raise NotifyConfigError(f"{where}: expected a time such as 2027-01-02T18:00:00Z, got {value!r}")


def _strings(value: Any, where: str, *, allow_empty: bool = False) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value) \
            or (not value and not allow_empty):
        raise NotifyConfigError(f"{where}: expected a list of texts")
    return tuple(value)


def _optional_text(table: dict[str, Any], key: str, where: str) -> str | None:
    value = table.get(key)
    if value is not None and (not isinstance(value, str) or not value):
        raise NotifyConfigError(f"{where}.{key}: expected a text")
    return value


def _secret(table: dict[str, Any], stem: str, where: str, base: Path, *, literal: bool) -> Secret:
    given = [key for key in (stem, f"{stem}_env", f"{stem}_file") if key in table]
    if not literal and stem in table:
        raise NotifyConfigError(f"{where}.{stem}: secrets come from {stem}_env (an environment variable) "
                                f"or {stem}_file (a file), not from the config itself")
    if len(given) != 1:
        choices = f"{stem}_env or {stem}_file" + (f" (or {stem})" if literal else "")
        raise NotifyConfigError(f"{where}: give one of {choices}")
    if given[0] == stem:
        value = _optional_text(table, stem, where)
        assert value is not None
        return Secret(value, f"{where}.{stem}")
    env = _optional_text(table, f"{stem}_env", where)
    file = _optional_text(table, f"{stem}_file", where)
    try:
        return read_secret(env=env, file=file, base=base, what=where)
    except SecretError as err:
        raise NotifyConfigError(str(err)) from None


def _url(table: dict[str, Any], where: str, base: Path, *, literal: bool) -> Secret:
    secret = _secret(table, "url", where, base, literal=literal)
    reason = check_url(secret.reveal())
    if reason is not None:
        raise NotifyConfigError(f"{where}: the URL of {secret.source} cannot be used: {reason}")
    return secret


def _receiver(name: str, table: Any, base: Path, default_timeout: float, redact: Redactor) -> Receiver:
    where = f"receivers.{name}"
    if not isinstance(table, dict):
        raise NotifyConfigError(f"{where}: expected a table")
    kind = table.get("type")
    if kind not in _RECEIVER_KEYS:
        raise NotifyConfigError(f"{where}.type: expected one of {', '.join(sorted(_RECEIVER_KEYS))}, "
                                f"got {kind!r}")
    unknown = sorted(set(table) - _RECEIVER_KEYS[kind])
    if unknown:
        raise NotifyConfigError(f"{where}: unknown key {unknown[0]!r} for a {kind} receiver")
    timeout = _seconds(table.get("timeout", default_timeout), f"{where}.timeout", allow_zero=False)
    if kind == "command":
        argv = _strings(table.get("argv"), f"{where}.argv")
        env = _strings(table.get("env", []), f"{where}.env", allow_empty=True)
        return CommandReceiver(name, argv, env, timeout)
    if kind == "telegram":
        token = _secret(table, "token", where, base, literal=False)
        redact.add(token)
        chat_id = table.get("chat_id")
        if isinstance(chat_id, int) and not isinstance(chat_id, bool):
            chat_id = str(chat_id)
        if not isinstance(chat_id, str) or not chat_id:
            raise NotifyConfigError(f"{where}.chat_id: expected a chat id")
        api = _optional_text(table, "api", where) or "https://api.telegram.org"
        reason = check_url(api)
        if reason is not None:
            raise NotifyConfigError(f"{where}.api: {reason}")
        return TelegramReceiver(name, token, chat_id, timeout, api)
    url = _url(table, where, base, literal=kind == "webhook")
    redact.add(url)
    if kind == "slack":
        return SlackReceiver(name, url, timeout)
    if kind == "discord":
        return DiscordReceiver(name, url, timeout)
    form = table.get("format", "document")
    if form not in ("document", "alertmanager"):
        raise NotifyConfigError(f"{where}.format: expected \"document\" or \"alertmanager\", got {form!r}")
    return WebhookReceiver(name, url, timeout, alertmanager=form == "alertmanager")


def _route(index: int, table: Any, receivers: dict[str, Receiver]) -> Route:
    where = f"routes[{index}]"
    if not isinstance(table, dict):
        raise NotifyConfigError(f"{where}: expected a table")
    unknown = sorted(set(table) - _ROUTE_KEYS)
    if unknown:
        raise NotifyConfigError(f"{where}: unknown key {unknown[0]!r}")
    names = _strings(table.get("receivers"), f"{where}.receivers")
    missing = [name for name in names if name not in receivers]
    if missing:
        raise NotifyConfigError(f"{where}.receivers: no receiver named {missing[0]!r}")
    kinds = _strings(table.get("kinds", list(KINDS)), f"{where}.kinds")
    bad = [kind for kind in kinds if kind not in KINDS]
    if bad:
        raise NotifyConfigError(f"{where}.kinds: {bad[0]!r} is not one of {', '.join(KINDS)}")
    minimum = table.get("min_severity", 0.0)
    if isinstance(minimum, bool) or not isinstance(minimum, int | float) or not minimum == minimum:
        raise NotifyConfigError(f"{where}.min_severity: expected a number")
    return Route(names, kinds, _strings(table.get("symbols", ["*"]), f"{where}.symbols"),
                 _strings(table.get("venues", []), f"{where}.venues", allow_empty=True), float(minimum))


def _silence(index: int, table: Any) -> Silence:
    where = f"silences[{index}]"
    if not isinstance(table, dict) or set(table) - {"symbols", "until", "comment"}:
        raise NotifyConfigError(f"{where}: expected a table of symbols, until and comment")
    pattern = table.get("symbols")
    if not isinstance(pattern, str) or not pattern:
        raise NotifyConfigError(f"{where}.symbols: expected a symbol pattern such as \"DOGE*\"")
    comment = table.get("comment", "")
    if not isinstance(comment, str):
        raise NotifyConfigError(f"{where}.comment: expected a text")
    if "until" not in table:
        raise NotifyConfigError(f"{where}.until: missing")
    return Silence(pattern, parse_until(table["until"], f"{where}.until"), comment)


def load_config(path: str | os.PathLike[str]) -> NotifyConfig:
    """The config of a TOML file; NotifyConfigError when it cannot be used."""
    path = Path(path)
    try:
        with open(path, "rb") as stream:
            data = tomllib.load(stream)
    except OSError as err:
        raise NotifyConfigError(f"cannot read {path}: {err.strerror or err}") from None
    except tomllib.TOMLDecodeError as err:
        raise NotifyConfigError(f"{path}: not valid TOML: {err}") from None
    try:
        return _config(path, data)
    except NotifyConfigError as err:
        raise NotifyConfigError(f"{path}: {err}") from None


def _config(path: Path, data: dict[str, Any]) -> NotifyConfig:
    unknown = sorted(set(data) - _TOP)
    if unknown:
        raise NotifyConfigError(f"unknown key {unknown[0]!r} (known: {', '.join(sorted(_TOP))})")
    base = path.parent
    timeout = _seconds(data.get("timeout", 10.0), "timeout", allow_zero=False)
    tables = data.get("receivers")
    if not isinstance(tables, dict) or not tables:
        raise NotifyConfigError("receivers: define at least one receiver ([receivers.NAME] with a type)")
    redact = Redactor()
    receivers = {str(name): _receiver(str(name), table, base, timeout, redact) for name, table in tables.items()}
    routes_data = data.get("routes", [])
    silences_data = data.get("silences", [])
    if not isinstance(routes_data, list) or not isinstance(silences_data, list):
        raise NotifyConfigError("routes and silences are arrays of tables ([[routes]], [[silences]])")
    routes = [_route(index, table, receivers) for index, table in enumerate(routes_data)]
    silences = [_silence(index, table) for index, table in enumerate(silences_data)]
    retry_data = data.get("retry", {})
    if not isinstance(retry_data, dict) or set(retry_data) - {"initial", "max"}:
        raise NotifyConfigError("retry: expected a table of initial and max")
    retry = RetryPolicy(_seconds(retry_data.get("initial", 1.0), "retry.initial", allow_zero=False),
                        _seconds(retry_data.get("max", 300.0), "retry.max", allow_zero=False),
                        _seconds(data.get("max_age", "1h"), "max_age", allow_zero=False))
    outbox = data.get("outbox", path.stem + ".outbox")
    if not isinstance(outbox, str) or not outbox:
        raise NotifyConfigError("outbox: expected a file name")
    return NotifyConfig(path, base / outbox, receivers, routes, silences,
                        _seconds(data.get("group_wait", 0.0), "group_wait"), retry, redact,
                        _seconds(data.get("retention", "7d"), "retention"))
