"""Delivery of alert transitions to where a desk acts: webhooks, chat
channels, programs; at least once, in order per symbol, de-duplicated by
key, with nothing lost across a crash (see docs/notify.md).

>>> from quelta_radar import Monitor
>>> from quelta_radar.notify import Notifier
>>> notifier = Notifier.from_file("notify.toml")
>>> monitor = Monitor(spec_json, check_every_ms=60_000, on_transition=notifier)

One module per concern: ``config`` (the TOML file), ``secrets``,
``receivers`` (webhook, slack, discord, telegram, command) over ``http``,
``routing`` (routes and silences), ``document`` (keys, payloads, texts),
``outbox`` (SQLite), ``dispatch`` (the senders: retries, order, dead
letters), ``process`` and ``worker`` (the senders in a delivery process of
their own: the parent's handle, the process's entry) and ``notifier`` (the
monitor's callback).
"""
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .config import NotifyConfig, NotifyConfigError, RetryPolicy, load_config
    from .document import dedup_key
    from .notifier import Notifier
    from .outbox import DeadLetter, Outbox, OutboxError
    from .receivers import Message, Outcome
    from .routing import Route, Silence

__all__ = ["DeadLetter", "Message", "Notifier", "NotifyConfig", "NotifyConfigError", "Outbox", "OutboxError",
           "Outcome", "RetryPolicy", "Route", "Silence", "dedup_key", "load_config"]

# Each name is imported on first use, so the delivery process (which needs
# the config, the outbox and the senders) does not import the notifier and
# the monitor behind it.
_HOMES = {"NotifyConfig": "config", "NotifyConfigError": "config", "RetryPolicy": "config",
          "load_config": "config", "dedup_key": "document", "Notifier": "notifier", "DeadLetter": "outbox",
          "Outbox": "outbox", "OutboxError": "outbox", "Message": "receivers", "Outcome": "receivers",
          "Route": "routing", "Silence": "routing"}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'quelta_radar.notify' has no attribute {name!r}")
    import importlib

    return getattr(importlib.import_module(f".{home}", __name__), name)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_HOMES))
