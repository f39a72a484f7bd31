"""The delivery process: the senders of a config's receivers, in a process
of their own, so that their work (requests, answers, the outbox's marks)
takes nothing from the interpreter that runs the monitor.

    python -m quelta_radar.notify.worker CONFIG [--ts-unit ms|s]

Started by :class:`~quelta_radar.notify.process.DeliveryProcess`. Its
standard input is the parent's: any bytes wake the senders (the parent has
committed notifications to the outbox), the end of it stops them, whether
the parent closed it or died. A request under way is then given up: its
message stays undelivered in the outbox and goes again, under the same key,
with the next run; the process ends at once, as if killed, which the
outbox's transactions are made for. Ctrl-C is the parent's to act on:
this process ignores it and ends when its input ends.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys

from .config import NotifyConfigError, load_config
from .dispatch import Reporter, senders_for

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m quelta_radar.notify.worker",
        description="Delivers the outbox of a notify config until its standard input ends "
                    "(started by quelta-radar's --notify; not a command to run by hand).")
    parser.add_argument("config", help="the TOML config (docs/notify.md)")
    parser.add_argument("--ts-unit", choices=("ms", "s"), default="ms", help="what the events' ts counts")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        config = load_config(args.config)
    except NotifyConfigError as err:
        print(f"quelta-radar: notify: {err}", file=sys.stderr, flush=True)
        return 2
    senders = senders_for(config, Reporter(config.redact), args.ts_unit)
    for sender in senders:
        sender.start()
    stdin = sys.stdin.fileno()
    while True:
        try:
            woken = os.read(stdin, 4096)
        except OSError:
            woken = b""
        if not woken:
            # At once, without waiting for a request under way (its message
            # stays undelivered in the outbox): a process ended here is like
            # one killed, which the outbox's transactions are made for.
            sys.stderr.flush()
            os._exit(0)
        for sender in senders:
            sender.wake()


if __name__ == "__main__":
    sys.exit(main())
