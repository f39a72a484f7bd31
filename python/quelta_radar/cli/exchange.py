"""A live exchange as a source, for ``live`` and ``serve --exchange``: the
options that choose it (--exchange, --symbols, --interval, --poll,
--rounds, --max-retries), the ccxt exchange they name, and the messages
that tell a failure's cause."""
from __future__ import annotations

import argparse
import inspect
import threading
from typing import IO, Any

from ..timeunits import parse_duration, parse_seconds
from .common import CliError, not_negative_int, one_line, positive_int

__all__ = ["PipedSource", "add_source_options", "exchange_for", "failure_message", "source_symbols",
           "watch_exchange"]

STARTUP_RETRIES = 5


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


def add_source_options(parser: argparse.ArgumentParser | argparse._ArgumentGroup, *, required: bool) -> None:
    parser.add_argument("--exchange", required=required, metavar="ID",
                        help="ccxt exchange id, e.g. bybit, okx, binanceusdm")
    parser.add_argument("--symbols", metavar="A,B",
                        help="comma-separated ccxt symbols (default: the spec's symbols)")
    parser.add_argument("--interval", type=_interval, default=60_000, metavar="DURATION|raw",
                        help="resampling interval, e.g. 30s, 1m, 5m (default 1m); raw: every update as it comes")
    parser.add_argument("--poll", type=_seconds, default=60.0, metavar="DURATION",
                        help="period of REST polling for streams without websockets, e.g. 30s, 2m; "
                             "a plain number counts seconds (default 1m)")
    parser.add_argument("--rounds", type=positive_int, metavar="N",
                        help="poll everything by REST N times, then stop (no websockets; a quick look)")
    parser.add_argument("--liquidation-qty", choices=("quote", "base"), default="quote",
                        help="liquidation sizes in quote currency, qty x price, so one liq_cluster scale fits "
                             "every symbol (default), or in base units as the exchange counts them")
    parser.add_argument("--max-retries", type=not_negative_int, metavar="N",
                        help="network errors retried in a row (with back-off: 1 s, 2 s, 4 s ... up to "
                             f"a minute) before giving up with exit status 2 and the cause (default: "
                             f"{STARTUP_RETRIES} until the exchange has answered once, then without end)")


def exchange_for(exchange_id: str, command: str = "live") -> Any:
    """The ccxt.pro exchange of that id (or the REST one where ccxt.pro has
    none)."""
    try:
        import ccxt
    except ImportError:
        raise CliError(f"{command} needs ccxt: pip install 'quelta_radar[ccxt]'") from None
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


def source_symbols(args: argparse.Namespace, spec_venues: list[str], spec_symbols: list[str]) -> list[str]:
    """The ccxt symbols to watch: --symbols, else the spec's (refused when
    the spec's venues or symbols leave them out)."""
    if args.poll <= 0:
        raise CliError(f"--poll must be above 0 seconds: {args.poll}")
    if spec_venues and args.exchange.lower() not in {v.lower() for v in spec_venues}:
        raise CliError(f"the spec's venues ({', '.join(spec_venues)}) do not include {args.exchange}")
    if args.symbols:
        symbols = [s.strip() for s in args.symbols.split(",") if s.strip()]
    else:
        prefix = args.exchange + ":"
        symbols = [s[len(prefix):] if s.startswith(prefix) else s for s in spec_symbols]
    if not symbols:
        raise CliError("name the symbols to watch with --symbols (or list them in the spec's \"symbols\")")
    symbols = list(dict.fromkeys(symbols))
    outside = [s for s in symbols if spec_symbols and s not in spec_symbols
               and f"{args.exchange}:{s}" not in spec_symbols]
    if outside:
        raise CliError(f"the spec's symbols do not include {', '.join(outside)}")
    return symbols


def failure_message(exchange_id: str, error: BaseException) -> str | None:
    """The one-line message of an error that ends a live source (with its
    cause), or None for an error that is not the source's."""
    import ccxt

    from ..sources.ccxt import MarketNotLoaded, SourceFailed, StreamUnavailable
    from ..sources.health import describe_error

    if isinstance(error, (MarketNotLoaded, StreamUnavailable)):
        return str(error)
    if isinstance(error, SourceFailed):
        return f"{exchange_id}: {one_line(str(error))}"
    if isinstance(error, ccxt.BaseError):
        return f"{exchange_id}: {one_line(describe_error(error))}"
    return None


async def watch_exchange(adapter: Any, exchange: Any, symbols: list[str], args: argparse.Namespace) -> None:
    """The adapter's watch with the options' polling and retries; the
    exchange is closed at the end."""
    retries = args.max_retries
    try:
        await adapter.watch(symbols, poll_s=args.poll, rounds=args.rounds,
                            startup_retries=STARTUP_RETRIES if retries is None else retries, max_retries=retries)
    finally:
        close = getattr(exchange, "close", None)
        if close is not None:
            result = close()
            if inspect.iscoroutine(result):
                await result


class PipedSource:
    """A live exchange feeding a pipe in a thread of its own (with its own
    event loop): every event becomes one "feed" command line, as ``replay``
    and the dashboard read them. ``stream`` is the pipe's reading end; it
    ends when the watch ends (after --rounds, or on a failure, whose cause
    is printed to ``err``)."""

    def __init__(self, args: argparse.Namespace, spec_json: str, err: IO[str], **adapter_options: Any) -> None:
        import os

        from ..sources import spec_filters

        venues, spec_symbols = spec_filters(spec_json)
        self._symbols = source_symbols(args, venues, spec_symbols)
        self._exchange = exchange_for(args.exchange, "serve --exchange")
        self._args = args
        self._err = err
        self._options: dict[str, Any] = dict(adapter_options, interval_ms=args.interval,
                                             symbols=spec_symbols or None, venues=venues or None)
        read_end, write_end = os.pipe()
        self.stream: IO[bytes] = os.fdopen(read_end, "rb")
        self._out = os.fdopen(write_end, "w", encoding="utf-8")
        self.failure: str | None = None
        self._loop: Any = None
        self._task: Any = None
        self._thread: threading.Thread | None = None

    def command(self, text: str) -> str:
        """The adapter's sink: one line per command, written at once."""
        self._out.write(text + "\n")
        self._out.flush()
        return '{"ok":true}'

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="live source", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import asyncio

        from ..sources.ccxt import CcxtAdapter

        async def main() -> None:
            self._task = asyncio.current_task()
            adapter = CcxtAdapter(self, self._exchange, **self._options)
            await watch_exchange(adapter, self._exchange, self._symbols, self._args)

        try:
            self._loop = asyncio.new_event_loop()
            self._loop.run_until_complete(main())
        except asyncio.CancelledError:
            pass
        except BaseException as error:  # the page keeps what it has; the cause goes to stderr
            self.failure = failure_message(self._args.exchange, error) or describe(error)
            print(f"quelta-radar: {self.failure}", file=self._err, flush=True)
        finally:
            if self._loop is not None:
                self._loop.close()
            try:
                self._out.close()
            except OSError:  # the reader has gone
                pass

    def stop(self) -> None:
        loop, task = self._loop, self._task
        if loop is not None and task is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:  # the loop closed meanwhile
                pass
        if self._thread is not None:
            self._thread.join(timeout=5.0)


def describe(error: BaseException) -> str:
    from ..sources.health import describe_error

    return describe_error(error)
