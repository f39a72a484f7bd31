"""``serve``: follows a JSON-lines feed with a monitor and shows it live on
a web page (the ``dashboard`` extra: pip install 'quelta_radar[dashboard]')."""
from __future__ import annotations

import argparse
import re
from collections.abc import Callable
from typing import TYPE_CHECKING

from ..dashboard import require_server
from .common import CliError, add_spec_options, add_ts_unit_option, one_line
from .inputs import close_input, open_input
from .monitoring import above_zero, add_monitor_options, monitor_options, spec_text

if TYPE_CHECKING:  # the monitor is imported when serve runs, not when the command line starts
    from ..monitor import Check, Monitor

__all__ = ["add_arguments", "run"]

_TOKEN = re.compile(r"[A-Za-z0-9._~-]{8,}")  # characters that need no quoting in an address

NAME = "serve"
SYNOPSIS = "serve FILE|-"
SUMMARY = """follow a JSON-lines feed and show it live on a web page:
ranked alerts, sparklines, transitions, a panel per symbol"""
HELP = "show a JSON-lines feed live on a web page"
DESCRIPTION = """\
Follow a JSON-lines feed (the lines of `replay` and `watch`) with a monitor
and serve one web page that follows it live, without reloading:

  * the ranked alerts: symbol, severity, the top factors as small bars, a
    sparkline of the severity over the recent checks, the time of the
    symbol's latest event (UTC) and how long it has been open;
  * the log of transitions (opened, escalated, cleared), newest first;
  * a detail panel per symbol (click its row) with the severity and each
    factor's score over the recent checks.
The table sorts by a click on a column heading and has a filter box. The page
follows the browser's light or dark setting and needs no network: its files
ship with the package.

  quelta-radar serve examples/market.jsonl --speed 60
  tail -f feed.jsonl | quelta-radar serve -

--speed X plays a file at X times the pace of its own event times (a
recording of an hour plays in a minute at 60), so it looks like a live day;
without it the file is read as fast as it goes. At the end of the input the
monitor checks once more and the page stays up with the final state until
Ctrl-C.

Access: the page is read-only. On a loopback address (the default
127.0.0.1) it needs nothing more. On any other address it needs a token:
--token, or one is generated; the address printed at the start carries it
(?token=...), and every request without it is refused. Anyone who can reach
the address and has the token can read the page, so prefer an SSH tunnel to
a loopback address over a public one.

The monitor options are those of `watch` (see `quelta-radar watch -h`).

Exit status: 0 stopped by Ctrl-C or SIGTERM; 1 some lines were refused;
2 bad arguments, bad spec, the address cannot be used, or the web server
library is missing."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE",
                        help='JSON-lines file, or "-" for standard input (gzip and zstd data are read '
                             'decompressed)')
    add_spec_options(parser, json_help=None)
    add_ts_unit_option(parser)
    add_monitor_options(parser)
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1: this machine only)")
    parser.add_argument("--port", type=_port, default=8765,
                        help="port to listen on (default 8765; 0 picks a free one)")
    parser.add_argument("--token", type=_token,
                        help="secret every request must carry (required off loopback: generated "
                             "when not given)")
    parser.add_argument("--speed", type=above_zero, metavar="X",
                        help="play a file at X times the pace of its event times (needs --ts-unit "
                             "ms or s)")


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be 0 to 65535: {text}")
    return value


def _token(text: str) -> str:
    if not _TOKEN.fullmatch(text):
        raise argparse.ArgumentTypeError("must be at least 8 characters of A-Z, a-z, 0-9, '-', '_', '.', '~'")
    return text


def run(args: argparse.Namespace) -> int:
    try:
        require_server()
    except ImportError as err:
        raise CliError(str(err)) from None
    from ..dashboard.run import serve
    from ..monitor import Monitor

    if args.speed is not None and args.ts_unit == "raw":
        raise CliError("--speed needs times in ms or s (--ts-unit ms or s)")
    options = monitor_options(args)
    text, name = spec_text(args)

    def open_monitor(on_check: Callable[[Check], None]) -> Monitor:
        try:
            return Monitor(text, on_check=on_check, **options)
        except ValueError as err:
            raise CliError(f"{name}: {one_line(str(err))}") from None

    stream = open_input(args.file)
    source = "standard input" if args.file == "-" else args.file
    try:
        return serve(open_monitor, stream, host=args.host, port=args.port, token=args.token,
                     speed=args.speed, ts_unit=args.ts_unit, source=source)
    except OSError as err:
        raise CliError(f"cannot listen on {args.host} port {args.port}: {err.strerror or err}") from None
    finally:
        close_input(stream)
