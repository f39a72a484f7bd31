"""The receivers: where a message goes and how its answer reads.

* ``webhook``: a POST of the JSON document (one notification, or a group
  ``{"dedup_key", "dedup_keys", "notifications"}``) with an
  ``Idempotency-Key`` header equal to its ``dedup_key``; with
  ``format = "alertmanager"`` the alert-manager webhook payload (version 4).
* ``slack``: an incoming webhook, ``{"text": ...}``.
* ``discord``: a webhook, ``{"content": ...}``; a 429 carries
  ``{"retry_after": seconds}``.
* ``telegram``: the bot API's ``sendMessage``; a refusal reads
  ``{"ok": false, "parameters": {"retry_after": N}}``.
* ``command``: a program (an argv list, no shell) with the document on
  standard input, only the environment variables the config names; a
  non-zero exit status is a failure.

Every ``send`` returns an :class:`Outcome`, never raises for a failed
delivery, and its error text never holds a secret.
"""
from __future__ import annotations

import json
import os
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol

from .document import alertmanager_payload, group_key, message_text
from .http import HttpAnswer, HttpError, post, retry_after_header
from .secrets import Secret

__all__ = ["CommandReceiver", "DiscordReceiver", "Message", "Outcome", "Receiver", "SlackReceiver",
           "TelegramReceiver", "WebhookReceiver"]

_DISCORD_LIMIT = 2000
_TELEGRAM_LIMIT = 4096


@dataclass(frozen=True, slots=True)
class Message:
    """What one request carries: one notification, or a group of them in
    transition order."""

    docs: tuple[dict[str, Any], ...]
    ts_unit: str = "ms"

    @property
    def keys(self) -> list[str]:
        return [str(doc["dedup_key"]) for doc in self.docs]

    @property
    def key(self) -> str:
        return group_key(self.keys)

    def json_document(self) -> dict[str, Any]:
        if len(self.docs) == 1:
            return self.docs[0]
        return {"dedup_key": self.key, "dedup_keys": self.keys, "notifications": list(self.docs)}

    def text(self) -> str:
        return message_text(self.docs)


@dataclass(frozen=True, slots=True)
class Outcome:
    """A delivery's result: ``ok``, or the ``error`` and, when the receiver
    said so, the seconds to wait before the next request (``retry_after``)."""

    ok: bool
    detail: str
    retry_after: float | None = None


class Receiver(Protocol):
    name: str
    kind: str

    def send(self, message: Message) -> Outcome: ...


def _dumps(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _http_outcome(answer: HttpAnswer, retry_after: float | None = None) -> Outcome:
    if 200 <= answer.status < 300:
        return Outcome(True, f"HTTP {answer.status}")
    if 300 <= answer.status < 400:
        return Outcome(False, f"HTTP {answer.status} (redirects are not followed)")
    wait = retry_after if retry_after is not None else retry_after_header(answer)
    return Outcome(False, f"HTTP {answer.status}", wait if answer.status in (429, 503) else None)


def _json_body(answer: HttpAnswer) -> Any:
    try:
        return json.loads(answer.body)
    except ValueError:
        return None


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, int | float) or value != value or value < 0:
        return None
    return min(float(value), 86_400.0)


class _HttpReceiver:
    kind = "http"

    def __init__(self, name: str, url: Secret, timeout: float) -> None:
        self.name = name
        self._url = url
        self._timeout = timeout

    def _post(self, body: bytes, headers: dict[str, str] | None = None) -> HttpAnswer | Outcome:
        try:
            return post(self._url.reveal(), body, headers or {}, self._timeout)
        except HttpError as err:
            return Outcome(False, str(err))


class WebhookReceiver(_HttpReceiver):
    kind = "webhook"

    def __init__(self, name: str, url: Secret, timeout: float, *, alertmanager: bool = False) -> None:
        super().__init__(name, url, timeout)
        self.alertmanager = alertmanager

    def send(self, message: Message) -> Outcome:
        if self.alertmanager:
            payload = alertmanager_payload(message.docs, receiver=self.name, ts_unit=message.ts_unit)
        else:
            payload = message.json_document()
        answer = self._post(_dumps(payload), {"Idempotency-Key": message.key})
        return answer if isinstance(answer, Outcome) else _http_outcome(answer)


class SlackReceiver(_HttpReceiver):
    kind = "slack"

    def send(self, message: Message) -> Outcome:
        answer = self._post(_dumps({"text": message.text()}))
        return answer if isinstance(answer, Outcome) else _http_outcome(answer)


class DiscordReceiver(_HttpReceiver):
    kind = "discord"

    def send(self, message: Message) -> Outcome:
        text = message.text()
        if len(text) > _DISCORD_LIMIT:
            text = text[:_DISCORD_LIMIT - 1] + "…"
        answer = self._post(_dumps({"content": text, "allowed_mentions": {"parse": []}}))
        if isinstance(answer, Outcome):
            return answer
        retry_after = None
        if answer.status == 429:
            body = _json_body(answer)
            if isinstance(body, dict):
                retry_after = _number(body.get("retry_after"))
        return _http_outcome(answer, retry_after)


class TelegramReceiver:
    kind = "telegram"

    def __init__(self, name: str, token: Secret, chat_id: str, timeout: float,
                 api: str = "https://api.telegram.org") -> None:
        self.name = name
        self._token = token
        self._chat_id = chat_id
        self._timeout = timeout
        self._api = api.rstrip("/")

    def send(self, message: Message) -> Outcome:
        text = message.text()
        if len(text) > _TELEGRAM_LIMIT:
            text = text[:_TELEGRAM_LIMIT - 1] + "…"
        url = f"{self._api}/bot{self._token.reveal()}/sendMessage"
        body = _dumps({"chat_id": self._chat_id, "text": text, "disable_web_page_preview": True})
        try:
            answer = post(url, body, {}, self._timeout)
        except HttpError as err:
            return Outcome(False, str(err))
        reply = _json_body(answer)
        if isinstance(reply, dict) and reply.get("ok") is True and 200 <= answer.status < 300:
            return Outcome(True, f"HTTP {answer.status}")
        retry_after = None
        if isinstance(reply, dict):
            parameters = reply.get("parameters")
            if isinstance(parameters, dict):
                retry_after = _number(parameters.get("retry_after"))
        outcome = _http_outcome(answer, retry_after)
        if outcome.ok:  # a 2xx whose body does not say ok
            return Outcome(False, f"HTTP {answer.status} without \"ok\": true")
        if retry_after is not None:
            return Outcome(False, outcome.detail, retry_after)
        return outcome


class CommandReceiver:
    kind = "command"

    def __init__(self, name: str, argv: Sequence[str], env_names: Sequence[str], timeout: float) -> None:
        self.name = name
        self._argv = list(argv)
        self._env_names = list(env_names)
        self._timeout = timeout

    def send(self, message: Message) -> Outcome:
        env = {name: os.environ[name] for name in self._env_names if name in os.environ}
        try:
            done = subprocess.run(self._argv, input=_dumps(message.json_document()), env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=self._timeout, shell=False)
        except subprocess.TimeoutExpired:
            return Outcome(False, "timed out (the program was stopped)")
        except OSError as err:
            return Outcome(False, f"cannot run {self._argv[0]}: {err.strerror or type(err).__name__}")
        if done.returncode != 0:
            return Outcome(False, f"exit status {done.returncode}")
        return Outcome(True, "exit status 0")
