"""ccxt's unified structures into radar events (extra ``[ccxt]``).

:class:`CcxtAdapter` takes what ccxt's ``fetch_*`` and ``watch_*`` methods
return (open interest, funding rates, liquidations, order books, tickers)
and writes radar events into a sink, with the units of
:mod:`quelta_radar.sources.normalise`. Contract sizes and whether a contract
is inverse come from ``exchange.markets``, so the markets must be loaded
(``load_markets()``, or ``set_markets(...)`` offline).

Every structure's ``timestamp`` (exchange time, ms) is its event time. ccxt
records no receipt time of its own, so a structure without a timestamp is
skipped and counted unless the caller passes the receipt time it recorded
(``received_ms=``).

:meth:`CcxtAdapter.watch` drives a ccxt.pro exchange live: websocket streams
where the exchange has them, REST polling at a set period where it has not
(open interest on most venues), reconnecting with back-off after network
errors. ``adapter.health`` tells how the exchange is doing (connecting,
live, stalled, failed, with the last error and its cause), and
``on_error=`` is called with each failure as it happens. Until the exchange
has answered once, network errors are retried ``startup_retries`` times (5)
and then the watch ends with :class:`~quelta_radar.sources.health.SourceFailed`
naming the cause; once it has, they are retried ``max_retries`` times in a
row (default: for ever).
"""
from __future__ import annotations

import asyncio
import inspect
import logging
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from .emitter import Adapter, Emitter, Sink, contract_of, number, screened, to_ms
from .health import SourceError, SourceFailed, SourceHealth, describe_error
from .normalise import Contract, OpenInterest, book_summary, interval_hours, liquidation_qty
from .screen import amount, signed, time_ms

try:
    import ccxt as _ccxt
except ImportError:  # pragma: no cover - depends on the environment
    raise ImportError("quelta_radar.sources.ccxt needs ccxt: pip install 'quelta_radar[ccxt]'") from None

__all__ = ["CcxtAdapter", "DEFAULT_STARTUP_RETRIES", "MarketNotLoaded", "STREAMS", "SourceFailed",
           "StreamUnavailable"]

DEFAULT_STARTUP_RETRIES = 5

LOG = logging.getLogger("quelta_radar.sources")

# stream -> (websocket method, REST method) of a ccxt exchange
STREAMS: dict[str, tuple[str, str]] = {
    "order_book": ("watchOrderBook", "fetchOrderBook"),
    "ticker": ("watchTicker", "fetchTicker"),
    "open_interest": ("watchOpenInterest", "fetchOpenInterest"),
    "funding_rate": ("watchFundingRate", "fetchFundingRate"),
    "liquidations": ("watchLiquidations", "fetchLiquidations"),
}

# Funding intervals some venues state in their raw market entries: key -> hours per unit.
_MARKET_FUNDING_KEYS = (("fundingInterval", 1 / 60),       # minutes (bybit)
                        ("fundingIntervalHours", 1.0))     # hours


_sleep = asyncio.sleep  # waits between polls and retries (tests replace it)


class MarketNotLoaded(KeyError):
    """A symbol that is not in ``exchange.markets``: the markets are not
    loaded, or the exchange does not list it."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class StreamUnavailable(RuntimeError):
    """The exchange offers neither a websocket stream nor a REST method for
    a stream that was asked for."""


def _snake(method: str) -> str:
    return "".join("_" + c.lower() if c.isupper() else c for c in method)


def _items(structures: Mapping[str, Any] | Iterable[Any] | None) -> Iterable[Any]:
    if structures is None:
        return ()
    if isinstance(structures, Mapping):
        return structures.values()
    return structures


class CcxtAdapter(Adapter):
    """Writes ccxt structures of one exchange into ``sink`` as radar events.

    Options (all keywords): ``oi`` ("base" or "quote"), ``funding``
    ("hourly", "8h" or "raw"), ``liquidation_qty`` ("base" or "quote"),
    ``depth`` (book levels summed, default 20), ``default_funding_hours``
    (8.0), ``interval_ms`` (resample into one group per interval; default:
    emit at once), ``lateness_ms``, ``symbols`` and ``venues`` (filters),
    ``name_format`` (default "{venue}:{symbol}"), ``on_event`` (called with
    the name and event of every event written), ``on_error`` (called with
    a :class:`~quelta_radar.sources.health.SourceError` for each failure of
    a live watch) and ``stall_after_s`` (a live source silent this long is
    "stalled", default 120)."""

    def __init__(self, sink: Sink, exchange: Any, *, on_error: Callable[[SourceError], None] | None = None,
                 stall_after_s: float = 120.0, **options: Any) -> None:
        if not hasattr(exchange, "id") or not hasattr(exchange, "markets"):
            raise TypeError("exchange must be a ccxt exchange object")
        self.health = SourceHealth(on_error, stall_after_s)
        self.exchange = exchange
        self.venue: str = exchange.id
        self._emitter = Emitter(sink, venue=self.venue, **options)
        self._contracts: dict[str, Contract] = {}
        self._funding_hours: dict[str, float | None] = {}

    # -- market metadata --------------------------------------------------
    def _market(self, symbol: str) -> Mapping[str, Any]:
        markets = self.exchange.markets
        if not markets or symbol not in markets:
            raise MarketNotLoaded(f"{self.venue}: market {symbol!r} is not loaded; call exchange.load_markets() "
                           "(or set_markets) first")
        market: Mapping[str, Any] = markets[symbol]
        return market

    def _contract(self, symbol: str) -> Contract:
        contract = self._contracts.get(symbol)
        if contract is None:
            market = self._market(symbol)
            contract = contract_of(market.get("contractSize"), market.get("inverse"))
            self._contracts[symbol] = contract
        return contract

    def _market_funding_hours(self, symbol: str) -> float | None:
        """The funding interval the market entry states (read once per symbol)."""
        if symbol in self._funding_hours:
            return self._funding_hours[symbol]
        hours = None
        info = self._market(symbol).get("info")
        if isinstance(info, Mapping):
            for key, hours_per_unit in _MARKET_FUNDING_KEYS:
                count = number(info.get(key))
                if count:
                    hours = interval_hours(count * hours_per_unit)
                    break
        self._funding_hours[symbol] = hours
        return hours

    def _name(self, structure: Mapping[str, Any], symbol: str | None = None) -> tuple[str, str] | None:
        symbol = symbol or structure.get("symbol")
        if not symbol:
            self._emitter.stats.unusable += 1
            return None
        name = self._emitter.accept(self.venue, symbol)
        return (name, symbol) if name is not None else None

    def _ts(self, structure: Mapping[str, Any], received_ms: int | None) -> int | None:
        ts = time_ms(structure.get("timestamp"))
        return ts if ts is not None else received_ms

    # -- structures -------------------------------------------------------
    @screened
    def open_interest(self, structure: Mapping[str, Any], *, received_ms: int | None = None) -> None:
        """One open-interest structure (``fetch_open_interest``)."""
        named = self._name(structure)
        if named is None:
            return
        name, symbol = named
        oi = OpenInterest.of(self._contract(symbol),
                             contracts=amount(structure.get("openInterestAmount"), "open_interest"),
                             value=amount(structure.get("openInterestValue"), "open_interest"))
        if oi is None:
            self._emitter.stats.unusable += 1
            return
        self._emitter.derivatives(name, self._ts(structure, received_ms), open_interest=oi)

    def open_interests(self, structures: Mapping[str, Any] | Iterable[Any], **kw: Any) -> None:
        for structure in _items(structures):
            self.open_interest(structure, **kw)

    @screened
    def funding_rate(self, structure: Mapping[str, Any], *, received_ms: int | None = None) -> None:
        """One funding-rate structure (``fetch_funding_rate``); its mark price
        counts as the symbol's mark price too."""
        named = self._name(structure)
        if named is None:
            return
        name, symbol = named
        rate = signed(structure.get("fundingRate"), "funding_rate")
        mark = amount(structure.get("markPrice"), "mark_price")
        if rate is None and mark is None:
            self._emitter.stats.unusable += 1
            return
        hints = {"given": interval_hours(structure.get("interval")),
                 "market": self._market_funding_hours(symbol),
                 "funding_time": to_ms(structure.get("fundingTimestamp")),
                 "next_funding_time": to_ms(structure.get("nextFundingTimestamp"))}
        self._emitter.derivatives(name, self._ts(structure, received_ms), funding_rate=rate, mark_price=mark,
                                  funding=hints)

    def funding_rates(self, structures: Mapping[str, Any] | Iterable[Any], **kw: Any) -> None:
        for structure in _items(structures):
            self.funding_rate(structure, **kw)

    @screened
    def ticker(self, structure: Mapping[str, Any], *, received_ms: int | None = None) -> None:
        """One ticker: its mark price, and the open interest and funding rate
        where the venue's ticker carries them (in ``info``, as on bybit); a
        ticker with all three is one derivatives event."""
        named = self._name(structure)
        if named is None:
            return
        name, symbol = named
        info = structure.get("info")
        if not isinstance(info, Mapping):
            info = {}
        mark = amount(structure.get("markPrice"), "mark_price")
        if mark is None:
            mark = amount(info.get("markPrice"), "mark_price")
        oi = OpenInterest.of(self._contract(symbol), contracts=amount(info.get("openInterest"), "open_interest"),
                             value=amount(info.get("openInterestValue"), "open_interest"))
        rate = signed(info.get("fundingRate"), "funding_rate")
        if mark is None and oi is None and rate is None:
            self._emitter.stats.unusable += 1
            return
        hints = {"market": self._market_funding_hours(symbol),
                 "next_funding_time": to_ms(info.get("nextFundingTime"))}
        self._emitter.derivatives(name, self._ts(structure, received_ms), open_interest=oi, funding_rate=rate,
                                  mark_price=mark, funding=hints)

    def tickers(self, structures: Mapping[str, Any] | Iterable[Any], **kw: Any) -> None:
        for structure in _items(structures):
            self.ticker(structure, **kw)

    @screened
    def liquidation(self, structure: Mapping[str, Any], *, received_ms: int | None = None) -> None:
        """One liquidation structure. ``side`` is the side of the liquidation
        order as ccxt unifies it: "sell" means a long was liquidated."""
        named = self._name(structure)
        if named is None:
            return
        name, symbol = named
        price = amount(structure.get("price"), "price")
        contracts = amount(structure.get("contracts"), "qty")
        base = amount(structure.get("baseValue"), "qty")
        quote = amount(structure.get("quoteValue"), "qty")
        qty = None
        if price:
            qty = liquidation_qty(self._emitter.units.liquidation_qty, self._contract(symbol), price=price,
                                  contracts=contracts, base=base, quote=quote)
        side = structure.get("side")
        self._emitter.liquidation(name, self._ts(structure, received_ms),
                                  side.lower() if isinstance(side, str) else None, qty, price)

    def liquidations(self, structures: Mapping[str, Any] | Iterable[Any], **kw: Any) -> None:
        for structure in _items(structures):
            self.liquidation(structure, **kw)

    @screened
    def order_book(self, structure: Mapping[str, Any], symbol: str | None = None, *,
                   received_ms: int | None = None) -> None:
        """One order book: volumes of the top ``depth`` levels in base units."""
        named = self._name(structure, symbol)
        if named is None:
            return
        name, symbol = named
        summary = book_summary(structure.get("bids") or (), structure.get("asks") or (),
                               self._emitter.units.depth, self._contract(symbol))
        self._emitter.book(name, self._ts(structure, received_ms), summary)

    def order_books(self, structures: Mapping[str, Any] | Iterable[Any], **kw: Any) -> None:
        for structure in _items(structures):
            self.order_book(structure, **kw)

    # -- live -------------------------------------------------------------
    def _plan(self, streams: Sequence[str] | None, poll_only: bool) -> tuple[list[str], list[str]]:
        """Which streams are watched by websocket and which are polled."""
        has = getattr(self.exchange, "has", {}) or {}
        wanted = list(streams) if streams is not None else list(STREAMS)
        unknown = [s for s in wanted if s not in STREAMS]
        if unknown:
            raise ValueError(f"unknown stream {unknown[0]!r}; streams are {', '.join(STREAMS)}")
        watched: list[str] = []
        polled: list[str] = []
        for stream in wanted:
            ws, rest = STREAMS[stream]
            if has.get(ws) and not poll_only and hasattr(self.exchange, _snake(ws)):
                watched.append(stream)
            elif has.get(rest) and hasattr(self.exchange, _snake(rest)):
                polled.append(stream)
            elif streams is not None and poll_only and has.get(ws):
                raise StreamUnavailable(f"{self.venue} has {stream.replace('_', ' ')} only as a websocket stream "
                                        f"({ws}), and rounds= polls by REST only")
            elif streams is not None:
                raise StreamUnavailable(f"{self.venue} has no {stream.replace('_', ' ')} stream: neither "
                                        f"{ws} nor {rest} is available in ccxt; leave {stream!r} out of streams")
        if not watched and not polled:
            raise StreamUnavailable(f"{self.venue} offers none of the streams {', '.join(wanted)}")
        return watched, polled

    def _dispatch(self, stream: str, symbol: str, data: Any) -> None:
        if stream == "order_book":
            self.order_book(data, symbol)
        elif stream == "ticker":
            self.ticker(data)
        elif stream == "open_interest":
            self.open_interest(data)
        elif stream == "funding_rate":
            self.funding_rate(data)
        else:
            self.liquidations(data)

    async def _call(self, method: str, symbol: str) -> Any:
        result = getattr(self.exchange, _snake(method))(symbol)
        if inspect.isawaitable(result):
            result = await result
        return result

    async def _retrying(self, what: str, call: Callable[[], Any], backoff: list[float],
                        max_backoff_s: float) -> Any:
        """``call()`` again after network errors, waiting 1, 2, 4 ... up to
        ``max_backoff_s`` seconds between tries, as many times in a row as
        the phase allows (see the module text); any other error of the
        exchange ends the watch. Every failure is reported to the health."""
        attempt = 0
        while True:
            try:
                result = await call()
            except _ccxt.NetworkError as err:
                attempt += 1
                limit = self._startup_retries if self.health.last_answer_s is None else self._max_retries
                if limit is not None and attempt > limit:
                    report = SourceError(what, describe_error(err), attempt, None, err)
                    self.health.error(report)
                    raise SourceFailed(report) from err
                report = SourceError(what, describe_error(err), attempt, backoff[0], err)
                self.health.error(report)
                LOG.warning("%s: %s", self.venue, report)
                await _sleep(backoff[0])
                backoff[0] = min(backoff[0] * 2, max_backoff_s)
            except _ccxt.BaseError as err:
                self.health.error(SourceError(what, describe_error(err), attempt + 1, None, err))
                raise
            else:
                backoff[0] = 1.0
                self.health.answered()
                return result

    async def _watch_stream(self, stream: str, symbol: str, max_backoff_s: float) -> None:
        method = STREAMS[stream][0]
        backoff = [1.0]
        while True:
            data = await self._retrying(f"{method}({symbol})", lambda: self._call(method, symbol), backoff,
                                        max_backoff_s)
            self._dispatch(stream, symbol, data)

    async def _poll(self, streams: list[str], symbols: list[str], poll_s: float, rounds: int | None,
                    max_backoff_s: float) -> None:
        backoff = [1.0]
        done = 0
        while rounds is None or done < rounds:
            for symbol in symbols:
                for stream in streams:
                    method = STREAMS[stream][1]
                    data = await self._retrying(f"{method}({symbol})", lambda: self._call(method, symbol),
                                                backoff, max_backoff_s)
                    self._dispatch(stream, symbol, data)
            done += 1
            if rounds is None or done < rounds:
                await _sleep(poll_s)

    _startup_retries: int | None = DEFAULT_STARTUP_RETRIES
    _max_retries: int | None = None

    async def watch(self, symbols: Iterable[str], *, streams: Sequence[str] | None = None,
                    poll_s: float = 60.0, rounds: int | None = None, max_backoff_s: float = 60.0,
                    startup_retries: int | None = DEFAULT_STARTUP_RETRIES, max_retries: int | None = None) -> None:
        """Feed the sink from the exchange until cancelled.

        ``streams``: any of "order_book", "ticker", "open_interest",
        "funding_rate", "liquidations" (default: all the exchange offers;
        one it offers neither by websocket nor by REST raises
        :class:`StreamUnavailable`). Streams without a websocket method are
        polled by REST every ``poll_s`` seconds. ``rounds``: poll every
        stream by REST that many times and return (no websockets; for
        samples and tests). Network errors are retried with back-off
        (1 s doubling up to ``max_backoff_s``): ``startup_retries`` times in
        a row until the exchange has answered once, ``max_retries`` times in
        a row afterwards (None: for ever); then :class:`SourceFailed` ends
        the watch. Other errors end it at once. Open intervals are flushed
        when the watch ends."""
        symbol_list = list(symbols)
        if not symbol_list:
            raise ValueError("watch needs at least one symbol")
        for name, value in (("startup_retries", startup_retries), ("max_retries", max_retries)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
                raise ValueError(f"{name} must be a whole number of at least 0 or None, got {value!r}")
        self._startup_retries, self._max_retries = startup_retries, max_retries
        if not self.exchange.markets:
            await self._retrying("load_markets", self._load_markets, [1.0], max_backoff_s)
        for symbol in symbol_list:
            self._market(symbol)
        watched, polled = self._plan(streams, rounds is not None)
        tasks = [asyncio.ensure_future(self._watch_stream(s, sym, max_backoff_s))
                 for s in watched for sym in symbol_list]
        if polled:
            tasks.append(asyncio.ensure_future(self._poll(polled, symbol_list, poll_s, rounds, max_backoff_s)))
        try:
            if rounds is not None:
                await asyncio.gather(*tasks)
            else:
                done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
                for task in done:
                    task.result()
        except BaseException as err:
            if not isinstance(err, (asyncio.CancelledError, KeyboardInterrupt)) and self.health.status != "failed":
                self.health.error(SourceError("watch", describe_error(err), 1, None, err))
            raise
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            self.flush()

    async def _load_markets(self) -> Any:
        result = self.exchange.load_markets()
        if inspect.isawaitable(result):
            result = await result
        return result

