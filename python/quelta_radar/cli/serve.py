"""``serve``: follows a JSON-lines feed with a monitor and shows it live on
a web page (the ``dashboard`` extra: pip install 'quelta_radar[dashboard]')."""
from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from ..dashboard import require_server
from .common import CliError, add_spec_options, add_ts_unit_option, clock_duration, one_line, positive_int
from .inputs import close_input, open_input
from .exchange import add_source_options
from .monitoring import above_zero, add_monitor_options, monitor_options, spec_text
from .notifying import add_notify_options, finish_notifier, open_notifier

if TYPE_CHECKING:  # the monitor is imported when serve runs, not when the command line starts
    from ..monitor import Check, Monitor

__all__ = ["add_arguments", "run"]

_TOKEN = re.compile(r"[A-Za-z0-9._~-]{8,}")  # characters that need no quoting in an address
TOKEN_VARIABLE = "QUELTA_RADAR_TOKEN"

NAME = "serve"
SYNOPSIS = "serve FILE|-"
SUMMARY = """follow a JSON-lines feed and show it live on a web page:
ranked alerts, sparklines, transitions, a panel per symbol"""
HELP = "show a JSON-lines feed live on a web page"
DESCRIPTION = """\
Follow a JSON-lines feed (the lines of `replay` and `watch`) with a monitor
and serve one web page that follows it live, without reloading:

  * a table of the symbols (the alerting ones, or all of them): rank,
    severity, the top factors as bars with their scores, a sparkline of the
    severity over the recent checks, and beside them the market: price,
    open interest and its change over the spec's lookback and over the
    last hour, funding per hour and a year, the liquidated longs and shorts
    of the recent window in quote currency, the book's bid/ask ratio, the
    time of the symbol's latest event (UTC) and how long it has been open;
  * the log of transitions (opened, escalated, cleared), newest first;
  * a detail panel per symbol (click its row) with the severity and each
    factor's score over the recent checks;
  * the feed's health, and browser notifications and a tone on "opened"
    (off until clicked on).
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
from --token-file FILE (its first line), else from the environment
variable QUELTA_RADAR_TOKEN, else one is generated (--token TOKEN works too,
but every user of the machine can read a command line). The address
printed at the start carries a one-time code, not the token: opening it
sets a cookie and leads to the plain address, so the browser's history
never holds the token; once the code is spent the next address is printed.
Scripts send the token as "Authorization: Bearer TOKEN". Anyone who can
reach the address and has the token can read the page, so prefer an SSH
tunnel to a loopback address over a public one.

Hostile clients: a connection must send its request head within
--header-timeout of its first byte and may wait idle for a request at most
--idle-timeout; at most --max-connections are open in all (fewer when the
descriptor limit leaves less room) and --max-per-address from one client
address; more are answered 503 and closed. Faults go to stderr, one line per
kind per minute.

Feed health: the header shows how long ago the last input line came (wall
time) and the event time of the newest data; the badge says "stalled" when
no line came for --stalled-after (a file that has ended says "input ended").

The monitor options are those of `watch` (see `quelta-radar watch -h`), and
so is --notify FILE (deliver every transition to the config's receivers; see
docs/notify.md).

--exchange ID (instead of FILE) shows a live exchange straight away,
watched through ccxt as `live` watches it (--symbols, --interval, --poll,
--rounds, --liquidation-qty and --max-retries as there; the built-in
live spec, `spec show --live`, without --spec). With a FILE,
--liquidation-qty says what its liquidation quantities count: base (the
default; the page shows qty x price) or quote (qty as it stands):

  quelta-radar serve --exchange bybit --symbols BTC/USDT:USDT,ETH/USDT:USDT

A failure of the exchange is printed with its cause; the page stays up with
what it has.

Exit status: 0 stopped by Ctrl-C or SIGTERM; 1 some lines were refused;
2 bad arguments, bad spec, the address cannot be used, or the web server
library is missing."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", nargs="?",
                        help='JSON-lines file, or "-" for standard input (gzip and zstd data are read '
                             'decompressed)')
    add_spec_options(parser, json_help=None)
    add_ts_unit_option(parser)
    add_monitor_options(parser)
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1: this machine only)")
    parser.add_argument("--port", type=_port, default=8765,
                        help="port to listen on (default 8765; 0 picks a free one)")
    access = parser.add_mutually_exclusive_group()
    access.add_argument("--token-file", metavar="FILE",
                        help="read the secret every request must carry from FILE's first line (required "
                             f"off loopback: else ${TOKEN_VARIABLE}, else a generated one)")
    access.add_argument("--token", type=_token,
                        help="the secret on the command line (visible to every local user: prefer "
                             "--token-file)")
    parser.add_argument("--header-timeout", type=clock_duration, default=10.0, metavar="SECONDS",
                        help="close a connection whose request head takes longer (default 10s)")
    parser.add_argument("--idle-timeout", type=clock_duration, default=60.0, metavar="SECONDS",
                        help="close a connection waiting idle for a request this long (default 60s)")
    parser.add_argument("--max-connections", type=positive_int, default=512, metavar="N",
                        help="open connections in all (default 512, fewer if the descriptor limit says so)")
    parser.add_argument("--max-per-address", type=positive_int, default=32, metavar="N",
                        help="open connections from one client address (default 32)")
    parser.add_argument("--stalled-after", type=clock_duration, metavar="SECONDS",
                        help='the badge says "stalled" when no input line came for this long (default 30s; '
                             "with --exchange at least two --interval)")
    parser.add_argument("--speed", type=above_zero, metavar="X",
                        help="play a file at X times the pace of its event times (needs --ts-unit "
                             "ms or s)")
    add_notify_options(parser, drain=False)
    source = parser.add_argument_group("a live exchange instead of FILE (as `live` watches it)")
    add_source_options(source, required=False)
    # What liquidation quantities count: for --exchange quote by default, as
    # `live`; for a FILE base (the page shows qty x price) unless given.
    parser.set_defaults(liquidation_qty=None)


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
    from ..dashboard.guard import Limits
    from ..dashboard.run import serve
    from ..monitor import Monitor

    if args.speed is not None and args.ts_unit == "raw":
        raise CliError("--speed needs times in ms or s (--ts-unit ms or s)")
    options = monitor_options(args)
    text, name = spec_text(args, "live" if args.exchange is not None else "default")
    page = {"host": args.host, "port": args.port, "token": _given_token(args),
            "limits": Limits(header_timeout=args.header_timeout, idle_timeout=args.idle_timeout,
                             max_connections=args.max_connections, max_per_address=args.max_per_address),
            "stalled_after": _stalled_after(args)}
    notifier = open_notifier(args, args.ts_unit)

    def open_monitor(on_check: Callable[[Check], None]) -> Monitor:
        from .specs import override_set_spec_lines

        try:
            monitor = Monitor(text, on_check=on_check, on_transition=notifier, **options)
        except ValueError as err:
            raise CliError(f"{name}: {one_line(str(err))}") from None
        override_set_spec_lines(monitor, args.threshold, args.limit)  # as replay and watch do
        return monitor

    try:
        if args.exchange is not None:
            return _serve_exchange(args, serve, open_monitor, text, page)
        if args.file is None:
            raise CliError("give the FILE to follow (or - for standard input), or --exchange ID")
        stream = open_input(args.file)
        source = "standard input" if args.file == "-" else args.file
        try:
            return serve(open_monitor, stream, speed=args.speed, ts_unit=args.ts_unit, source=source,
                         liquidation_qty=args.liquidation_qty or "base", **page)
        except OSError as err:
            raise CliError(f"cannot listen on {args.host} port {args.port}: {err.strerror or err}") from None
        finally:
            close_input(stream)
    finally:
        finish_notifier(notifier, 0.0)


def _stalled_after(args: argparse.Namespace) -> float:
    """--stalled-after, or 30 s (a resampled exchange is quiet between
    intervals: at least two of them)."""
    if args.stalled_after is not None:
        return float(args.stalled_after)
    interval = getattr(args, "interval", None) if args.exchange is not None else None
    return max(30.0, 2 * interval / 1000) if isinstance(interval, int) else 30.0


def _given_token(args: argparse.Namespace) -> str | None:
    """The token of --token-file, --token (with a warning) or the
    environment; None when none is given."""
    if args.token is not None:
        print("quelta-radar: warning: --token shows the token to every user of this machine (ps); "
              f"use --token-file FILE or ${TOKEN_VARIABLE}", file=sys.stderr, flush=True)
        return str(args.token)
    if args.token_file is not None:
        try:
            with open(args.token_file, encoding="utf-8") as file:
                text = file.readline().strip()
        except (OSError, UnicodeDecodeError) as err:
            reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
            raise CliError(f"cannot read the token file {args.token_file}: {reason}") from None
        where = f"the token file {args.token_file}"
        if os.name == "posix" and os.stat(args.token_file).st_mode & 0o077:
            print(f"quelta-radar: warning: {where} can be read by other users (chmod 600 it)",
                  file=sys.stderr, flush=True)
    else:
        text = os.environ.get(TOKEN_VARIABLE, "")
        if not text:
            return None
        where = f"${TOKEN_VARIABLE}"
    if not _TOKEN.fullmatch(text):
        raise CliError(f"{where}: the token must be at least 8 characters of A-Z, a-z, 0-9, '-', '_', '.', '~'")
    return text


def _serve_exchange(args: argparse.Namespace, serve: Any, open_monitor: Any, spec: str,
                    page: dict[str, Any]) -> int:
    """The page over a live exchange: the source feeds a pipe in its own
    thread, and the dashboard follows the pipe as it follows a file."""
    import sys

    from .exchange import PipedSource

    if args.file is not None:
        raise CliError(f"give FILE or --exchange, not both (FILE {args.file!r} with --exchange {args.exchange})")
    if args.speed is not None:
        raise CliError("--speed paces a recording; a live exchange comes at its own pace")
    if args.ts_unit != "ms":
        raise CliError("a live exchange gives times in ms: leave --ts-unit out")
    liquidation_qty = args.liquidation_qty or "quote"
    source = PipedSource(args, spec, sys.stderr, liquidation_qty=liquidation_qty)
    source.start()
    try:
        status = serve(open_monitor, source.stream, ts_unit="ms", source=f"{args.exchange} (live)",
                       liquidation_qty=liquidation_qty, **page)
    except OSError as err:
        raise CliError(f"cannot listen on {args.host} port {args.port}: {err.strerror or err}") from None
    finally:
        source.stop()
        source.stream.close()
    return 2 if source.failure is not None else int(status)
