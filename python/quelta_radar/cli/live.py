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
import inspect
import sys
from typing import IO, Any

from ..protocol import ALERTS
from ..timeunits import format_ts, parse_duration, parse_seconds
from .common import CliError, add_spec_options, one_line, positive_int, radar_for
from .report import Report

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

The ranked table is printed whenever event time passes a multiple of --every
and at the end (Ctrl-C); --transitions adds one line per alert transition.
--record FILE writes every event fed to the radar as a JSON line that
`quelta-radar replay FILE` reads, giving the same table.

Examples:
  quelta-radar live --exchange bybit --symbols BTC/USDT:USDT,ETH/USDT:USDT
  quelta-radar live --exchange okx --spec spec.json --interval 5m --record okx.jsonl
  quelta-radar live --exchange binanceusdm --symbols BTC/USDT:USDT --interval raw"""

def _duration(text: str) -> int:
    """An option value that must be a positive duration (30s, 1m, 1.5h) in ms."""
    try:
        value = parse_duration(text, "ms")
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be longer than zero: {text}")
    return value


def _seconds(text: str) -> float:
    """An option value that must read as a duration of the clock, in seconds."""
    try:
        return parse_seconds(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _interval(text: str) -> int | None:
    return None if text == "raw" else _duration(text)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--exchange", required=True, metavar="ID",
                        help="ccxt exchange id, e.g. bybit, okx, binanceusdm")
    parser.add_argument("--symbols", metavar="A,B",
                        help="comma-separated ccxt symbols (default: the spec's symbols)")
    parser.add_argument("--interval", type=_interval, default=60_000, metavar="DURATION|raw",
                        help="resampling interval, e.g. 30s, 1m, 5m (default 1m); raw: every update as it comes")
    parser.add_argument("--every", type=_duration, metavar="DURATION",
                        help="print the table each time event time passes a multiple of this "
                             "(default: the interval, or 1m with --interval raw)")
    parser.add_argument("--record", metavar="FILE", help="write every event fed to the radar as JSON lines")
    parser.add_argument("--poll", type=_seconds, default=60.0, metavar="DURATION",
                        help="period of REST polling for streams without websockets, e.g. 30s, 2m; "
                             "a plain number counts seconds (default 1m)")
    parser.add_argument("--transitions", action="store_true",
                        help="also print each alert transition (opened, escalated, cleared) as it happens; "
                             "a monitor checks whenever event time passes a multiple of the interval")
    parser.add_argument("--rounds", type=positive_int, metavar="N",
                        help="poll everything by REST N times, then stop (no websockets; a quick look)")
    add_spec_options(parser)


def _exchange(exchange_id: str) -> Any:
    try:
        import ccxt
    except ImportError:
        raise CliError("live needs ccxt: pip install 'quelta_radar[ccxt]'") from None
    try:
        import ccxt.pro as pro
    except ImportError:  # pragma: no cover - ccxt ships ccxt.pro
        pro = None
    cls = getattr(pro, exchange_id, None) if pro is not None else None
    if cls is None:
        cls = getattr(ccxt, exchange_id, None) if exchange_id in ccxt.exchanges else None
    if cls is None:
        raise CliError(f"unknown exchange {exchange_id!r} (see ccxt.exchanges for the ids)")
    return cls({"enableRateLimit": True})


def _symbols(args: argparse.Namespace, spec_symbols: list[str]) -> list[str]:
    if args.symbols:
        symbols = [s.strip() for s in args.symbols.split(",") if s.strip()]
    else:
        prefix = args.exchange + ":"
        symbols = [s[len(prefix):] if s.startswith(prefix) else s for s in spec_symbols]
    if not symbols:
        raise CliError("name the symbols to watch with --symbols (or list them in the spec's \"symbols\")")
    return list(dict.fromkeys(symbols))


class _Session:
    """Follows the events written to the radar: records them and prints the
    table when event time passes a multiple of ``every``."""

    def __init__(self, radar: Any, report: Report, every_ms: int, record: IO[str] | None) -> None:
        from ..sources import record_line

        self._record_line = record_line
        self._radar = radar
        self._report = report
        self._every = every_ms
        self._record = record
        self._next_table: int | None = None
        self.events = 0

    def on_event(self, name: str, event: Any) -> None:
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

    def table(self, heading: str, events: int | None = None) -> None:
        count = self.events if events is None else events
        self._report.scan_result(f"{heading} ({count} events)", self._radar.command(ALERTS))


def run(args: argparse.Namespace) -> int:
    from ..sources import spec_filters

    if args.poll <= 0:
        raise CliError(f"--poll must be above 0 seconds: {args.poll}")
    radar, spec_text = radar_for(args)
    venues, spec_symbols = spec_filters(spec_text)
    if venues and args.exchange.lower() not in {v.lower() for v in venues}:
        raise CliError(f"the spec's venues ({', '.join(venues)}) do not include {args.exchange}")
    symbols = _symbols(args, spec_symbols)
    outside = [s for s in symbols if spec_symbols and s not in spec_symbols
               and f"{args.exchange}:{s}" not in spec_symbols]
    if outside:
        raise CliError(f"the spec's symbols do not include {', '.join(outside)}")
    exchange = _exchange(args.exchange)
    import ccxt

    from ..sources.ccxt import CcxtAdapter, MarketNotLoaded, StreamUnavailable

    record = None
    if args.record:
        try:
            record = open(args.record, "w", encoding="utf-8")
        except OSError as err:
            raise CliError(f"cannot write {args.record}: {err.strerror or err}") from None
    every = args.every or args.interval or 60_000
    if args.transitions:
        radar = _monitor(spec_text, args.interval or every)
    session = _Session(radar, Report(args.json, "ms"), every, record)
    adapter = CcxtAdapter(radar, exchange, interval_ms=args.interval, on_event=session.on_event,
                          symbols=spec_symbols or None, venues=venues or None)
    import asyncio  # here, not at the top: the other subcommands start without it

    interrupted = False
    try:
        asyncio.run(_watch(adapter, exchange, symbols, args))
    except KeyboardInterrupt:
        interrupted = True
        adapter.flush()
    except (MarketNotLoaded, StreamUnavailable) as err:  # a symbol the exchange does not list, a stream it lacks
        raise CliError(str(err)) from None
    except ccxt.BaseError as err:
        raise CliError(f"{args.exchange}: {type(err).__name__}: {one_line(str(err))}") from None
    finally:
        if record is not None:
            record.close()
    session.table("end of live session" if not interrupted else "stopped")
    stats = adapter.stats
    print(f"{stats.emitted} events fed; skipped: {stats.no_time} without time, {stats.dropped_late} late, "
          f"{stats.incomplete} incomplete, {stats.filtered} filtered, {stats.unusable} unusable", file=sys.stderr)
    return 130 if interrupted else 0


def _monitor(spec_text: str, check_every_ms: int) -> Any:
    """A monitor in the radar's place: it answers every command as the radar
    would and prints each transition as one flushed line."""
    from ..monitor import Monitor, Transition

    def show(transition: Transition) -> None:
        was = "" if transition.previous_severity is None else f" (was {transition.previous_severity:.4f})"
        sys.stdout.write(f"{format_ts(transition.ts)}  {transition.kind:<9}  {transition.symbol}  "
                         f"{transition.severity:.4f}{was}\n")
        sys.stdout.flush()

    return Monitor(spec_text, check_every_ms=check_every_ms, on_transition=show)


async def _watch(adapter: Any, exchange: Any, symbols: list[str], args: argparse.Namespace) -> None:
    try:
        await adapter.watch(symbols, poll_s=args.poll, rounds=args.rounds)
    finally:
        close = getattr(exchange, "close", None)
        if close is not None:
            result = close()
            if inspect.iscoroutine(result):
                await result
