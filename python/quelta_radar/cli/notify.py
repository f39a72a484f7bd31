"""``notify``: the notification config's tools: a test message to every
receiver, silences, and a look into the outbox (with a resend of the dead
letters)."""
from __future__ import annotations

import argparse
import time
from datetime import datetime, timezone
from typing import TYPE_CHECKING

from .common import CliError
from .notifying import seconds_or_zero

if TYPE_CHECKING:  # imported when notify runs, not when the command line starts
    from ..notify import NotifyConfig

__all__ = ["add_arguments", "run"]

NAME = "notify"
SYNOPSIS = "notify ACTION"
SUMMARY = """test the receivers of a notification config (test FILE), mute
symbols (silence FILE), list its outbox and send its dead letters again
(outbox FILE)"""
HELP = "test receivers, silence symbols, look into the outbox"
DESCRIPTION = """\
Tools for a notification config (the TOML FILE given to --notify of watch,
serve and live; see docs/notify.md):

  notify test FILE                 send one test message to each receiver and
                                   say what answered (exit status 1 when one
                                   did not take it)
  notify silence FILE              list the silences (of the config and of the
                                   outbox)
  notify silence FILE PATTERN --until TIME [--comment TEXT]
                                   mute the symbols matching PATTERN (shell
                                   style: "DOGE*", "bybit:*") until TIME (UTC,
                                   such as 2027-01-02T18:00:00Z, compared with
                                   event time); a running watch takes it at its
                                   next transition
  notify silence FILE PATTERN --remove
                                   end the silences of PATTERN kept in the outbox
  notify outbox FILE               count what was delivered and what waits, and
                                   list the dead letters
  notify outbox FILE --retry       send the dead letters again, in order, and
                                   whatever else waits (up to --wait seconds)

Exit status: 0 done; 1 a receiver did not take the test message, or
something is left undelivered after --retry; 2 bad arguments or config."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    sub = parser.add_subparsers(dest="notify_command", metavar="ACTION", required=True)
    test = sub.add_parser("test", help="send one test message to each receiver")
    test.add_argument("config", metavar="FILE", help="the notification config (TOML)")
    silence = sub.add_parser("silence", help="list, add or remove silences")
    silence.add_argument("config", metavar="FILE", help="the notification config (TOML)")
    silence.add_argument("pattern", metavar="PATTERN", nargs="?", help='symbol pattern, e.g. "DOGE*"')
    silence.add_argument("--until", metavar="TIME", help="the end of the silence, e.g. 2027-01-02T18:00:00Z")
    silence.add_argument("--comment", default="", help="why (shown in the list)")
    silence.add_argument("--remove", action="store_true", help="end the silences of PATTERN")
    outbox = sub.add_parser("outbox", help="what was delivered, what waits, the dead letters")
    outbox.add_argument("config", metavar="FILE", help="the notification config (TOML)")
    outbox.add_argument("--retry", action="store_true", help="send the dead letters again, in order")
    outbox.add_argument("--wait", type=seconds_or_zero, default=60.0, metavar="DURATION",
                        help="with --retry: how long to wait for delivery (default 60s)")


def _config(path: str) -> NotifyConfig:
    from ..notify import NotifyConfigError, load_config

    try:
        return load_config(path)
    except NotifyConfigError as err:
        raise CliError(str(err)) from None


def _time(until: int) -> str:
    try:
        return datetime.fromtimestamp(until / 1000, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    except (OverflowError, OSError, ValueError):
        return str(until)


def run(args: argparse.Namespace) -> int:
    from ..notify import OutboxError

    try:
        if args.notify_command == "test":
            return _test(args)
        if args.notify_command == "silence":
            return _silence(args)
        return _outbox(args)
    except OutboxError as err:
        raise CliError(str(err)) from None


def _test(args: argparse.Namespace) -> int:
    from ..notify.notifier import Notifier

    config = _config(args.config)
    notifier = Notifier(config, start=False)
    try:
        outcomes = notifier.send_test()
    finally:
        notifier.close()
    failed = 0
    for name, outcome in outcomes.items():
        kind = config.receivers[name].kind
        if outcome.ok:
            print(f"{name} ({kind}): delivered ({outcome.detail})")
        else:
            failed += 1
            wait = "" if outcome.retry_after is None else f", retry after {outcome.retry_after:g} s"
            print(config.redact(f"{name} ({kind}): failed: {outcome.detail}{wait}"))
    return 1 if failed else 0


def _silence(args: argparse.Namespace) -> int:
    from ..notify import Outbox, Silence
    from ..notify.config import NotifyConfigError, parse_until

    config = _config(args.config)
    outbox = Outbox(config.outbox)
    try:
        if args.pattern is None:
            if args.until is not None or args.remove:
                raise CliError("notify silence: name the symbol PATTERN")
            rows = [("config", s) for s in config.silences] + [("outbox", s) for s in outbox.silences()]
            if not rows:
                print("no silences")
            for where, silence in rows:
                comment = f"  ({silence.comment})" if silence.comment else ""
                print(f"{silence.pattern}  until {_time(silence.until)}  [{where}]{comment}")
            return 0
        if args.remove:
            removed = outbox.remove_silences(args.pattern)
            print(f"{removed} silence(s) of {args.pattern} removed")
            return 0
        if args.until is None:
            raise CliError("notify silence: give --until TIME (e.g. 2027-01-02T18:00:00Z)")
        try:
            until = parse_until(args.until, "--until")
        except NotifyConfigError as err:
            raise CliError(str(err)) from None
        outbox.add_silence(Silence(args.pattern, until, args.comment))
        print(f"{args.pattern} silenced until {_time(until)}")
        return 0
    finally:
        outbox.close()


def _outbox(args: argparse.Namespace) -> int:
    from ..notify import Outbox
    from ..notify.notifier import Notifier

    config = _config(args.config)
    if args.retry:
        notifier = Notifier(config, start=False)
        try:
            revived = notifier.outbox.revive(list(config.receivers))
            waiting = notifier.pending()
            print(f"{revived} dead letter(s) to send again; {waiting} deliveries waiting", flush=True)
            start = time.monotonic()
            left = notifier.drain(args.wait)
            sent = sum(sender.sent for sender in notifier._senders)
            print(f"{sent} delivered in {time.monotonic() - start:.1f} s; {left} left; "
                  f"{notifier.outbox.dead_count()} in the dead letters")
            return 1 if left or notifier.outbox.dead_count() else 0
        finally:
            notifier.close()
    outbox = Outbox(config.outbox, create=False)
    try:
        print(f"outbox {config.outbox}: {outbox.notification_count()} notifications, "
              f"{outbox.delivered_count()} deliveries done, {outbox.pending_count()} waiting, "
              f"{outbox.dead_count()} dead letters")
        for receiver, symbol, kind, attempts, error in outbox.pending():
            print(config.redact(f"waiting  {receiver}  {symbol}  {kind}  {attempts} attempt(s)"
                                f"{'  last error: ' + error if error else ''}"))
        for dead in outbox.dead_letters():
            print(config.redact(f"dead     {dead.receiver}  {dead.symbol}  {dead.kind}  ts {dead.ts}  "
                                f"{dead.attempts} attempt(s)  {dead.last_error or ''}  key {dead.key}"))
    finally:
        outbox.close()
    return 0

