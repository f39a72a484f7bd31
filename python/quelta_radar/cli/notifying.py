"""--notify FILE (and --notify-drain) for the subcommands that run a
monitor: ``watch``, ``serve`` and ``live``."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING

from ..timeunits import parse_seconds
from .common import CliError

if TYPE_CHECKING:  # imported when a run notifies, not when the command line starts
    from ..monitor import Transition
    from ..notify import Notifier

__all__ = ["add_notify_options", "finish_notifier", "open_notifier", "with_notifier"]


def add_notify_options(parser: argparse.ArgumentParser, *, drain: bool = True) -> None:
    parser.add_argument("--notify", metavar="FILE",
                        help="deliver every transition to the receivers of the TOML config FILE (webhooks, "
                             "chat, programs), through its outbox; see docs/notify.md")
    if drain:
        parser.add_argument("--notify-drain", type=seconds_or_zero, default=10.0, metavar="DURATION",
                            help="with --notify: at the end of the input wait up to this long for delivery "
                                 "(default 10s; 0: do not wait); what is left stays in the outbox")


def seconds_or_zero(text: str) -> float:
    """An option value that must read as a duration of the clock, 0 or
    above, in seconds (10, 0.5, 30s, 5m, 250ms)."""
    try:
        return parse_seconds(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def open_notifier(args: argparse.Namespace, ts_unit: str,
                  line: Callable[[], int | None] | None = None) -> Notifier | None:
    """The notifier of --notify (None without it); CliError for a config or
    outbox that cannot be used."""
    if getattr(args, "notify", None) is None:
        return None
    from ..notify import Notifier, NotifyConfigError, OutboxError, load_config

    try:
        # Delivery in a process of its own: requests and answers share no
        # interpreter with the monitor.
        return Notifier(load_config(args.notify), ts_unit=ts_unit, line=line, deliver="process")
    except (NotifyConfigError, OutboxError) as err:
        raise CliError(str(err)) from None


def with_notifier(show: Callable[[Transition], None] | None,
                  notifier: Notifier | None) -> Callable[[Transition], None] | None:
    """One ``on_transition``: the notifier first (the outbox has the
    transition before anything else happens), then ``show``."""
    if notifier is None:
        return show
    if show is None:
        return notifier

    def both(transition: Transition) -> None:
        notifier(transition)
        show(transition)

    return both


def finish_notifier(notifier: Notifier | None, drain: float) -> None:
    """Waits up to ``drain`` seconds for delivery, says what is left, stops
    (a request still under way is not waited for: its message stays in the
    outbox and goes again, under the same key, with the next run)."""
    if notifier is None:
        return
    try:
        left = notifier.drain(drain) if drain > 0 else notifier.pending()
        if notifier.delivery_ended():
            notifier.reporter.say("the delivery process ended before the run did (its reason is above)")
        if left:
            sys.stdout.flush()
            notifier.reporter.say(f"{left} deliveries left in the outbox {notifier.config.outbox} (sent by the next "
                                  f"run, or `quelta-radar notify outbox {notifier.config.path} --retry`)")
        dead = notifier.outbox.dead_count()
        if dead:
            notifier.reporter.say(f"{dead} messages in the dead letters (`quelta-radar notify outbox "
                                  f"{notifier.config.path}` lists them)")
    finally:
        notifier.close(timeout=0.2)

