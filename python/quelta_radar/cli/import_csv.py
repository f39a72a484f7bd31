"""``import csv``: a recording from per-day CSV datasets (see
:mod:`quelta_radar.sources.datasets`)."""
from __future__ import annotations

import argparse
import os

from .common import CliError, add_unit_options

__all__ = ["add_arguments", "run"]

NAME = "import"
SYNOPSIS = "import csv FILE..."
SUMMARY = """build a recording from per-day CSV datasets (derivative_ticker,
liquidations, book_snapshot_5; gzip or plain), streamed"""
HELP = "build a recording from per-day CSV datasets"
DESCRIPTION = """\
Import per-day CSV datasets into a recording that replay, watch and serve
read. Three schemas are recognised by their header (columns by name, in
any order; an empty field is missing):

  derivative_ticker  exchange,symbol,timestamp,local_timestamp,funding_timestamp,
                     funding_rate,predicted_funding_rate,open_interest,last_price,
                     index_price,mark_price
  liquidations       exchange,symbol,timestamp,local_timestamp,id,side,price,amount
  book_snapshot_5    exchange,symbol,timestamp,local_timestamp,asks[0].price,
                     asks[0].amount, ... bids[4].amount

Files may be gzip-compressed or plain. Timestamps are microseconds (ts =
timestamp // 1000); events are named "EXCHANGE:SYMBOL" and written in ts
order across all files. Units as `live` writes them: open interest in base
units (--oi quote: notional), funding per hour over the interval learnt
from the spacing of funding_timestamp (--funding), liquidation quantities
in base units (--liquidation-qty quote: notional), books summed over their
5 levels a side (the live adapters sum 20). Quantities a venue gives in
contracts (every venue but binance-futures) need --markets FILE, the
venue's ccxt markets saved as JSON (exchange.load_markets()), and are
refused without it. --interval 1m resamples like `live`.

Rows that do not read and rows whose ts goes backwards in their file are
skipped, counted and reported with their line numbers; the import goes on.
The output is written through a temporary file and renamed when complete.

Example:
  quelta-radar import csv derivative_ticker_2024-06-01_BTCUSDT.csv.gz \\
      liquidations_2024-06-01_BTCUSDT.csv.gz -o day.jsonl.zst"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from .exchange import _interval

    parser.add_argument("format", choices=("csv",), help="the input format (csv)")
    parser.add_argument("files", nargs="+", metavar="FILE", help="CSV files, gzip-compressed or plain")
    parser.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="recording to write (.jsonl, .jsonl.gz, .jsonl.zst or .parquet)")
    parser.add_argument("--markets", metavar="FILE", help="ccxt markets as JSON, to convert contracts")
    parser.add_argument("--interval", type=_interval, default=None, metavar="DURATION|raw",
                        help="resample into one group of events per interval, e.g. 1m (default raw: every row)")
    add_unit_options(parser)
    parser.add_argument("--no-progress", action="store_true", help="no progress display")


def run(args: argparse.Namespace) -> int:
    from ..recording.files import RecordingWriter
    from ..sources.datasets import DatasetError, Markets, import_csv
    from ..sources.events import Event, record_line
    from .progress import make_progress

    for path in args.files:
        if not os.path.isfile(path):
            raise CliError(f"cannot read {path}: no such file")
    markets = None
    if args.markets:
        try:
            markets = Markets.load(args.markets)
        except (OSError, ValueError) as err:
            raise CliError(f"cannot read --markets {args.markets}: {err}") from None
    total = sum(os.path.getsize(path) for path in args.files)
    progress = make_progress(not args.no_progress, None, what="import", unit="event", counted="events")
    try:
        writer = RecordingWriter(args.output)
    except (OSError, ImportError) as err:
        raise CliError(f"cannot write {args.output}: {err}") from None
    count = [0]

    def write(name: str, event: Event) -> None:
        writer.write(record_line(name, event))
        count[0] += 1
        if count[0] % 65536 == 0:
            progress.advance(65536, count[0])

    try:
        with writer:
            report = import_csv(args.files, write, markets=markets, interval_ms=args.interval, oi=args.oi,
                                funding=args.funding, liquidation_qty_unit=args.liquidation_qty)
    except DatasetError as err:
        raise CliError(str(err)) from None
    except (OSError, UnicodeDecodeError, EOFError) as err:
        raise CliError(f"import: {err}") from None
    finally:
        progress.close()
    for line in report.lines():
        print(line)
    notes = []
    if report.incomplete:
        notes.append(f"{report.incomplete} ticker rows before open interest, funding and mark were all known")
    if report.funding_defaulted:
        notes.append(f"{report.funding_defaulted} funding rates converted with the default 8 h interval "
                     "(before the spacing of funding_timestamp was seen)")
    if report.dropped_late:
        notes.append(f"{report.dropped_late} events for intervals already closed, dropped")
    print(f"{args.output}: {report.events} events from {len(args.files)} files ({total} bytes)"
          + "".join(f"; {note}" for note in notes))
    return 0
