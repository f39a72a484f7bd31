"""cryptofeed callbacks into radar events (extra ``[cryptofeed]``).

:meth:`CryptofeedAdapter.callbacks` gives the callback map that cryptofeed's
``FeedHandler.add_feed(..., callbacks=...)`` and
``cryptofeed.raw_data_collection.playback`` take. cryptofeed's times are
float seconds; events get whole milliseconds. The exchange's own time
(``timestamp``) is used where the venue gives one, else the receipt time
cryptofeed records (and replays from a recording).

cryptofeed hands quantities over as the venue counts them. Base units are the
default (Binance USD-M futures, Bybit linear); a venue that counts contracts
(OKX, Binance COIN-M, inverse contracts in general) needs its contract sizes
in ``contracts=``: a mapping from cryptofeed symbol (e.g. "BTC-USDT-PERP")
or emitted name to a :class:`~quelta_radar.sources.Contract`.
"""
from __future__ import annotations

from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from .emitter import Adapter, Emitter, Sink, screened_async, to_ms
from .health import SourceError, SourceHealth, describe_error
from .normalise import LINEAR, BookSummary, Contract, OpenInterest, book_summary, liquidation_qty
from .screen import amount, signed, time_ms

try:
    from cryptofeed.defines import FUNDING, L2_BOOK, LIQUIDATIONS, OPEN_INTEREST
except ImportError:  # pragma: no cover - depends on the environment
    raise ImportError("quelta_radar.sources.cryptofeed needs cryptofeed: "
                      "pip install 'quelta_radar[cryptofeed]'") from None

__all__ = ["CryptofeedAdapter"]

Callback = Callable[[Any, Any], Awaitable[None]]


class CryptofeedAdapter(Adapter):
    """Writes cryptofeed updates into ``sink`` as radar events.

    Options (keywords): those of :class:`~quelta_radar.sources.ccxt.CcxtAdapter`
    (``oi``, ``funding``, ``liquidation_qty``, ``depth``,
    ``default_funding_hours``, ``interval_ms``, ``lateness_ms``, ``symbols``,
    ``venues``, ``name_format``, ``on_event``, ``on_error``,
    ``stall_after_s``) and ``contracts`` (contract sizes, see the module
    text). cryptofeed keeps its connections itself: ``health`` is "live"
    from the first update, "stalled" after ``stall_after_s`` seconds
    without one, and :meth:`error` reports what cryptofeed's own handlers
    catch. Names are "{venue}:{symbol}" with
    cryptofeed's exchange id and symbol, e.g. "BINANCE_FUTURES:BTC-USDT-PERP".
    """

    def __init__(self, sink: Sink, *, contracts: Mapping[str, Contract] | None = None,
                 on_error: Callable[[SourceError], None] | None = None, stall_after_s: float = 120.0,
                 **options: Any) -> None:
        self.health = SourceHealth(on_error, stall_after_s)
        self._emitter = Emitter(sink, **options)
        self._contracts = dict(contracts or {})

    def callbacks(self) -> dict[str, Callback]:
        """``{OPEN_INTEREST, FUNDING, LIQUIDATIONS, L2_BOOK: async callback}``."""
        return {OPEN_INTEREST: self.on_open_interest, FUNDING: self.on_funding,
                LIQUIDATIONS: self.on_liquidation, L2_BOOK: self.on_book}

    # -- helpers ----------------------------------------------------------
    def error(self, what: str, error: BaseException, *, fatal: bool = False) -> None:
        """Report a failure that cryptofeed met (from its exception handler,
        say) to the health and the ``on_error`` callback."""
        self.health.error(SourceError(what, describe_error(error), 1, None if fatal else 0.0, error))

    def _named(self, update: Any) -> tuple[str, Contract] | None:
        self.health.answered()
        symbol = str(update.symbol)
        name = self._emitter.accept(str(update.exchange), symbol)
        if name is None:
            return None
        contract = self._contracts.get(symbol) or self._contracts.get(name) or LINEAR
        return name, contract

    @staticmethod
    def _ts(update: Any, receipt_timestamp: Any) -> int | None:
        ts = time_ms(getattr(update, "timestamp", None), unit_seconds=True)
        return ts if ts is not None else time_ms(receipt_timestamp, unit_seconds=True)

    # -- callbacks --------------------------------------------------------
    @screened_async
    async def on_open_interest(self, update: Any, receipt_timestamp: Any) -> None:
        named = self._named(update)
        if named is None:
            return
        name, contract = named
        contracts = amount(update.open_interest, "open_interest")
        oi = OpenInterest.of(contract, contracts=contracts) if contracts is not None else None
        if oi is None:
            self._emitter.stats.unusable += 1
            return
        self._emitter.derivatives(name, self._ts(update, receipt_timestamp), open_interest=oi)

    @screened_async
    async def on_funding(self, update: Any, receipt_timestamp: Any) -> None:
        """A funding update; its mark price (Binance has one, OKX has none)
        counts as the symbol's mark price."""
        named = self._named(update)
        if named is None:
            return
        name, _ = named
        rate = signed(update.rate, "funding_rate")
        mark = amount(update.mark_price, "mark_price")
        if rate is None and mark is None:
            self._emitter.stats.unusable += 1
            return
        hints = {"next_funding_time": to_ms(update.next_funding_time, unit_seconds=True)}
        self._emitter.derivatives(name, self._ts(update, receipt_timestamp), funding_rate=rate, mark_price=mark,
                                  funding=hints)

    @screened_async
    async def on_liquidation(self, update: Any, receipt_timestamp: Any) -> None:
        """A liquidation; cryptofeed's side is the liquidation order's side
        as the venue reports it ("sell": a long was liquidated, on Binance
        and OKX)."""
        named = self._named(update)
        if named is None:
            return
        name, contract = named
        price = amount(update.price, "price")
        contracts = amount(update.quantity, "qty")
        qty = None
        if price:
            qty = liquidation_qty(self._emitter.units.liquidation_qty, contract, price=price, contracts=contracts)
        side = str(update.side).lower() if update.side is not None else None
        self._emitter.liquidation(name, self._ts(update, receipt_timestamp), side, qty, price)

    @screened_async
    async def on_book(self, update: Any, receipt_timestamp: Any) -> None:
        named = self._named(update)
        if named is None:
            return
        name, contract = named
        self._emitter.book(name, self._ts(update, receipt_timestamp),
                           _book_summary(update.book, self._emitter.units.depth, contract))


def _levels(side: Any, depth: int) -> Any:
    """The top ``depth`` (price, size) levels of a cryptofeed book side (a
    sorted dict, best level first)."""
    return (side.index(i) for i in range(min(depth, len(side))))


def _book_summary(book: Any, depth: int, contract: Contract) -> BookSummary | None:
    return book_summary(_levels(book.bids, depth), _levels(book.asks, depth), depth, contract)
