"""``fetch``: a recording of a real market from an exchange's history,
through ccxt's unified history methods (see
:mod:`quelta_radar.sources.history`)."""
from __future__ import annotations

import argparse
import sys
from datetime import datetime, timezone
from typing import Any

from .common import CliError, add_unit_options, positive_int

__all__ = ["add_arguments", "parse_moment", "run"]

NAME = "fetch"
SYNOPSIS = "fetch -o FILE"
SUMMARY = """build a recording from an exchange's history through ccxt
(mark candles, open interest, funding, liquidations); resumable"""
HELP = "build a recording from an exchange's history through ccxt"
DESCRIPTION = """\
Fetch a market's history through ccxt (pip install 'quelta_radar[ccxt]')
into a recording that replay, watch and serve read: per symbol one
derivatives event per candle of --timeframe, at the candle's close (ts =
candle open + timeframe), with the candle's close as mark price (mark-price
candles where the venue has them, else last-price candles, said at the
end), the latest open interest sample at or before that time (at the finest
period the venue serves, 5 minutes on bybit, binance and okx) and the latest
settled funding rate at or before it (per hour by default, over the
interval between settlements: the settled rate, not the predicted rate a
live feed shows); liquidations where the venue serves them through ccxt.
Units are those of `live`. Events are written in ts order across symbols.

The range is candle opens from --since up to --until (default: now; the
unfinished last candle is never written). Requests go through ccxt's rate
limiter, paginated, retried with back-off on network and rate-limit errors.
The fetch is resumable: FILE.covered.json beside the recording says which
ranges of which symbols it covers, and running the same command again
fetches only what is missing (a longer range, more symbols, or the rest of
an interrupted run), never writing an event twice. Later events are
appended (a new gzip member or zstd frame for .gz and .zst files); earlier
ones rewrite the file. A .parquet output (pip install
'quelta_radar[parquet]') is written whole at the end, or when the fetch
stops on an error or Ctrl-C, with the days completed.

At the end one line per symbol and data kind says what was fetched, its
range and what the venue does not serve.

Examples:
  quelta-radar fetch --exchange bybit --symbols BTC/USDT:USDT,ETH/USDT:USDT --since 2024-06-01 \\
      -o june.jsonl.zst
  quelta-radar fetch --exchange okx --symbols BTC/USDT:USDT --since 2024-06-01 --until 2024-06-08 \\
      --timeframe 5m -o okx.parquet"""


def parse_moment(text: str) -> int:
    """A time as ms since 1970: a whole number of ms, or an ISO date or date
    and time (UTC unless it says otherwise)."""
    if text.lstrip("-").isdigit():
        return int(text)
    try:
        moment = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a date: {text!r} (examples: 2024-06-01, 2024-06-01T12:00, "
                                         "or ms since 1970)") from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    return int(moment.timestamp() * 1000)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--exchange", required=True, metavar="ID", help="ccxt exchange id, e.g. bybit, okx, binance")
    parser.add_argument("--symbols", required=True, metavar="A,B", help="comma-separated ccxt symbols")
    parser.add_argument("--since", required=True, type=parse_moment, metavar="DATE",
                        help="first candle open (UTC date, date and time, or ms)")
    parser.add_argument("--until", type=parse_moment, metavar="DATE", help="end of the range, excluded (default: now)")
    parser.add_argument("--timeframe", default="1m", metavar="TF",
                        help="candle timeframe as ccxt names it (default 1m)")
    parser.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="recording to write or extend (.jsonl, .jsonl.gz, .jsonl.zst or .parquet)")
    add_unit_options(parser)
    parser.add_argument("--retries", type=positive_int, default=6, metavar="N",
                        help="tries per request on network and rate-limit errors (default 6)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


def _exchange(exchange_id: str) -> Any:
    try:
        import ccxt
    except ImportError:
        raise CliError("fetch needs ccxt: pip install 'quelta_radar[ccxt]'") from None
    if exchange_id not in ccxt.exchanges:
        raise CliError(f"unknown exchange {exchange_id!r} (see ccxt.exchanges for the ids)")
    return getattr(ccxt, exchange_id)({"enableRateLimit": True})


def run(args: argparse.Namespace) -> int:
    import logging

    from ..recording.coverage import CoverageError
    from .progress import Progress, make_progress

    symbols = list(dict.fromkeys(s.strip() for s in args.symbols.split(",") if s.strip()))
    if not symbols:
        raise CliError("--symbols names no symbol")
    if args.until is not None and args.until <= args.since:
        raise CliError("--until must come after --since")
    exchange = _exchange(args.exchange)
    try:
        from ..sources.ccxt import MarketNotLoaded
        from ..sources.history import HistoryError, fetch_recording
    except ImportError as err:
        raise CliError(str(err)) from None
    logging.basicConfig(format="%(message)s", level=logging.WARNING)
    done = [0]
    shown: list[Progress] = []

    def on_progress(finished: int, total: int) -> None:
        if not shown:  # the number of days is known once the range is
            shown.append(make_progress(not args.no_progress, total, what="fetch", unit="day", counted="days done"))
        shown[0].advance(finished - done[0], finished)
        done[0] = finished

    try:
        report, coverage = fetch_recording(args.output, exchange, symbols, args.since, args.until, args.timeframe,
                                           oi=args.oi, funding=args.funding, liquidation_qty=args.liquidation_qty,
                                           max_tries=args.retries, on_progress=on_progress)
    except CoverageError as err:
        raise CliError(str(err)) from None
    except (HistoryError, MarketNotLoaded, ValueError, OSError, ImportError) as err:
        raise CliError(f"fetch: {err}") from None
    finally:
        for progress in shown:
            progress.close()
    for line in report.lines():
        print(line)
    source = "mark-price" if report.candle_price == "mark" else "last-price"
    missing = f"; {report.incomplete} candles without open interest or funding known at their ts (not written)" \
        if report.incomplete else ""
    print(f"{args.output}: {report.events} events written from {source} candles, {report.requests} requests{missing}")
    sys.stdout.flush()
    return 0
