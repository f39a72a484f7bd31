"""``live``: watches an exchange through ccxt and prints the ranked table.

The ccxt adapter feeds the radar, resampled into one group of events per
interval (1 minute unless ``--interval raw``); the table is printed each time
event time passes a multiple of ``--every`` and once more at the end
(Ctrl-C, or after ``--rounds``). ``--record FILE`` writes every event the
radar was fed as one JSON line in the form ``replay`` reads, so a live
session can be replayed exactly.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from typing import IO, TYPE_CHECKING, Any

from ..protocol import ALERTS
from ..timeunits import format_ts
from .common import CliError, add_spec_options, clock_duration, one_line, radar_for
from .exchange import add_source_options, exchange_for, failure_message, source_symbols, watch_exchange
from .monitoring import add_monitor_options, monitor_options
from .notifying import add_notify_options, finish_notifier, open_notifier, with_notifier
from .report import Report

if TYPE_CHECKING:  # the monitor is imported when live runs, not when the command line starts
    from ..monitor import Monitor, Transition
    from ..notify import Notifier

__all__ = ["add_arguments", "run"]

NAME = "live"
SYNOPSIS = "live --exchange ID"
SUMMARY = """watch an exchange through ccxt (websockets, or REST polling) and
print the ranked alerts as time goes by"""
HELP = "watch an exchange through ccxt and print ranked alerts"
DESCRIPTION = """\
Watch an exchange live through ccxt (pip install 'quelta_radar[ccxt]'):
order books, tickers, funding rates, open interest and liquidations, as the
exchange offers them (websocket streams through ccxt.pro where it has them,
REST polling every --poll where not), normalised to one unit per
field and resampled into one group of events per --interval, so a lookback
of 60 in the spec means 60 intervals whatever the feed's rate.

The symbols are ccxt's unified symbols (e.g. BTC/USDT:USDT); events are
named "EXCHANGE:SYMBOL" (e.g. bybit:BTC/USDT:USDT). Without --symbols the
spec's "symbols" list is watched (names with or without the "EXCHANGE:"
prefix). A spec whose "venues" list is not empty must name the exchange.

Without --spec the built-in live spec is used (`quelta-radar spec show
--live`: scales for minute intervals, funding per hour and liquidations in
quote currency). Liquidation sizes are qty x price in quote currency
(--liquidation-qty quote, the default), so one liq_cluster scale fits a
$0.25 coin and BTC alike; --liquidation-qty base keeps the exchange's units.

The ranked table is printed whenever event time passes a multiple of --every
and at the end (Ctrl-C); --transitions adds one line per alert transition.
--record FILE writes every event fed to the radar as a JSON line that
`quelta-radar replay FILE` reads, giving the same table. --notify FILE
delivers every transition to the receivers of a notification config (see
docs/notify.md).

The radar is a monitor with the options of `watch` (--check-every, default
the interval; --cooldown, --hysteresis, --escalate, --stale-after).
--save-every is a duration of the clock; a plain number counts seconds.
--state FILE keeps its state in FILE (written every --save-every seconds,
at the end and on Ctrl-C): a restart from FILE knows what was open, so it
brings no storm of alerts opened again. What the exchange sent while live
was not running is lost; stderr says from when to when.

Failures say their cause (a name that does not resolve, a refused
connection). Network errors are retried with back-off; until the exchange
has answered once, --max-retries (default 5) failures in a row end the run
with exit status 2 and the cause; afterwards they are retried without end
unless --max-retries is given.

Examples:
  quelta-radar live --exchange bybit --symbols BTC/USDT:USDT,ETH/USDT:USDT
  quelta-radar live --exchange okx --spec spec.json --interval 5m --record okx.jsonl
  quelta-radar live --exchange binanceusdm --symbols BTC/USDT:USDT --interval raw
  quelta-radar live --exchange bybit --symbols BTC/USDT:USDT --transitions --state bybit.state

Exit status: 0 done (--rounds); 2 bad arguments, spec or state file, or the
exchange failed (the cause is printed); 130 after Ctrl-C."""

def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_source_options(parser, required=True)
    parser.add_argument("--every", type=_every, metavar="DURATION",
                        help="print the table each time event time passes a multiple of this "
                             "(default: the interval, or 1m with --interval raw)")
    parser.add_argument("--record", metavar="FILE", help="write every event fed to the radar as JSON lines")
    parser.add_argument("--transitions", action="store_true",
                        help="also print each alert transition (opened, escalated, cleared) as it happens")
    parser.add_argument("--state", metavar="FILE",
                        help="keep the monitor's state in FILE and start from it when it exists")
    parser.add_argument("--save-every", type=clock_duration, default=10.0, metavar="DURATION",
                        help="time of the clock between saves of --state, e.g. 30s, 1m; a plain number "
                             "counts seconds (default 10s)")
    add_monitor_options(parser, check_every_default="the interval; with --interval raw, --every or 1m")
    add_spec_options(parser)
    add_notify_options(parser)
    parser.set_defaults(ts_unit="ms")


def _every(text: str) -> int:
    from .exchange import _duration

    return _duration(text)


def printable(symbol: str) -> str:
    """A symbol name as the terminal may show it: control characters (an
    exchange's escape sequences) escaped, as ``watch`` writes them."""
    return symbol if symbol.isprintable() else repr(symbol)[1:-1]


class _Session:
    """Follows the events written to the radar: records them, prints the
    table when event time passes a multiple of ``every``, saves the state
    now and then, and says what a resumed run lost."""

    def __init__(self, radar: Any, report: Report, every_ms: int, record: IO[str] | None) -> None:
        from ..sources import record_line

        self._record_line = record_line
        self._radar = radar
        self._report = report
        self._every = every_ms
        self._record = record
        self._next_table: int | None = None
        self.events = 0
        self.saver: _Saver | None = None
        self.resumed: tuple[str, int | None] | None = None  # the state file and its event time

    def on_event(self, name: str, event: Any) -> None:
        if self.resumed is not None:
            path, held = self.resumed
            self.resumed = None
            if held is not None:
                print(f"quelta-radar: resumed from {path}, which holds events up to {format_ts(held)}; "
                      f"what the exchange sent from then until {format_ts(event.ts)} was not received "
                      "and is lost", file=sys.stderr, flush=True)
        self.events += 1
        if self._record is not None:
            self._record.write(self._record_line(name, event) + "\n")
        mark = event.ts - event.ts % self._every
        if self._next_table is None:
            self._next_table = mark + self._every
        elif event.ts >= self._next_table:
            # called before the event is fed: the table of everything before its period
            self.table(f"at {format_ts(self._next_table)}", self.events - 1)
            self._next_table = mark + self._every
        if self.saver is not None:
            self.saver.maybe_save()

    def table(self, heading: str, events: int | None = None) -> None:
        count = self.events if events is None else events
        self._report.scan_result(f"{heading} ({count} events)", self._radar.command(ALERTS))


class _Saver:
    """Writes the monitor's state to its file every ``every_s`` seconds of
    the clock (state files are about restarts, which happen in wall time)."""

    def __init__(self, monitor: Monitor, path: str, every_s: float) -> None:
        self._monitor = monitor
        self._path = path
        self._every = every_s
        self._last = time.monotonic()

    def save(self) -> None:
        from ..monitor.state import write_state

        try:
            write_state(self._path, self._monitor)
        except OSError as err:
            raise CliError(f"cannot write the state file {self._path}: {err.strerror or err}") from None
        self._last = time.monotonic()

    def maybe_save(self) -> None:
        if time.monotonic() - self._last >= self._every:
            self.save()


def run(args: argparse.Namespace) -> int:
    every = args.every or args.interval or 60_000
    notifier = open_notifier(args, "ms")
    try:
        return _live(args, every, notifier)
    finally:
        finish_notifier(notifier, args.notify_drain)


def _live(args: argparse.Namespace, every: int, notifier: Notifier | None) -> int:
    from ..sources import spec_filters

    monitor, resumed = _monitor(args, args.interval or every, notifier)
    venues, spec_symbols = spec_filters(monitor.spec_json)
    symbols = source_symbols(args, venues, spec_symbols)
    exchange = exchange_for(args.exchange)

    from ..sources.ccxt import CcxtAdapter

    record = None
    if args.record:
        try:
            record = open(args.record, "w", encoding="utf-8")
        except OSError as err:
            raise CliError(f"cannot write {args.record}: {err.strerror or err}") from None
    session = _Session(monitor, Report(args.json, "ms"), every, record)
    if args.state is not None:
        session.saver = _Saver(monitor, args.state, args.save_every)
        session.saver.save()  # at once, so a state file that cannot be written stops the run early
        if resumed:
            session.resumed = (args.state, monitor.event_time)
    adapter = CcxtAdapter(monitor, exchange, interval_ms=args.interval, on_event=session.on_event,
                          symbols=spec_symbols or None, venues=venues or None,
                          liquidation_qty=args.liquidation_qty)
    import asyncio  # here, not at the top: the other subcommands start without it

    interrupted = False
    try:
        asyncio.run(watch_exchange(adapter, exchange, symbols, args))
    except KeyboardInterrupt:
        interrupted = True
        adapter.flush()
    except Exception as err:
        message = failure_message(args.exchange, err)
        if message is None:
            raise
        raise CliError(message) from None
    finally:
        if record is not None:
            record.close()
        if session.saver is not None:
            session.saver.save()
    session.table("end of live session" if not interrupted else "stopped")
    _print_stats(adapter.stats)
    return 130 if interrupted else 0


def _print_stats(stats: Any) -> None:
    print(f"{stats.emitted} events fed; skipped: {stats.no_time} without time, {stats.dropped_late} late, "
          f"{stats.incomplete} incomplete, {stats.filtered} filtered, {stats.unusable} unusable", file=sys.stderr)
    if stats.refused:
        fields = ", ".join(f"{count} {field}" for field, count in sorted(stats.refused.items()))
        print(f"{stats.refused_total} updates refused for a bad value: {fields}", file=sys.stderr)
    if stats.set_aside or stats.restarted:
        print(f"{stats.set_aside} updates set aside as stamped far ahead of the other symbols; "
              f"{stats.restarted} streams restarted after a gap too long to fill", file=sys.stderr)


def _monitor(args: argparse.Namespace, check_every_ms: int, notifier: Notifier | None) -> tuple[Monitor, bool]:
    """The monitor in the radar's place (it answers every command as the
    radar would): from --state when the file exists, else new; with
    --transitions it prints each transition as one flushed line, after
    giving it to the notifier of --notify."""
    from ..monitor import Monitor, StateFileError
    from ..monitor.state import read_state

    options = monitor_options(args)
    if args.check_every is None:
        options["check_every_ms"] = check_every_ms
    show = with_notifier(_show if args.transitions else None, notifier)
    if args.state is not None and os.path.exists(args.state):
        try:
            monitor, _ = read_state(args.state, on_transition=show, **options)
        except StateFileError as err:
            raise CliError(str(err)) from None
        return monitor, True
    _, spec_text = radar_for(args, "live")  # the spec checked, with its name in any message
    try:
        return Monitor(spec_text, on_transition=show, **options), False
    except ValueError as err:
        raise CliError(one_line(str(err))) from None


def _show(transition: Transition) -> None:
    was = "" if transition.previous_severity is None else f" (was {transition.previous_severity:.4f})"
    sys.stdout.write(f"{format_ts(transition.ts)}  {transition.kind:<9}  {printable(transition.symbol)}  "
                     f"{transition.severity:.4f}{was}\n")
    sys.stdout.flush()
