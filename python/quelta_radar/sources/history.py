"""Recordings of real markets from exchange history, through ccxt's unified
history methods (extra ``[ccxt]``).

Per symbol and candle of the timeframe, one derivatives event at the
candle's close (ts = candle open + timeframe):

* ``mark_price``: the candle's close, from mark-price candles
  (``fetch_mark_ohlcv``) where the venue has them, else last-price candles
  (``fetch_ohlcv``, said in the report). The unfinished last candle is never
  written;
* ``open_interest``: the latest ``fetch_open_interest_history`` sample at or
  before the candle's ts, at the finest period the venue serves (5 minutes on
  bybit, binance and okx, which refuse 1-minute periods). The venues stamp a
  sample with the start of its sampling period, so a sample counts from the
  end of its period (:data:`OI_STAMPED_AT_PERIOD_START`);
* ``funding_rate``: the latest settled rate (``fetch_funding_rate_history``)
  at or before the candle's ts, per hour by default over the interval since
  the settlement before it (the spacing of the history's timestamps). This
  is the settled rate, not the predicted rate a live feed shows.

Liquidations (``fetch_liquidations``) are written as they come, where the
venue serves them. Units are those of the live adapters: the structures go
through :class:`~quelta_radar.sources.ccxt.CcxtAdapter`'s unit rules.

Every request is paginated by since/limit in windows of at most one page,
with ccxt's rate limiter on, retried with back-off on network and rate-limit
errors. The range is fetched a day at a time (all symbols), and each day's
events are handed over in ts order across symbols, with the ranges they
cover, so a recording can be written and resumed day by day
(:func:`fetch_recording`).
"""
from __future__ import annotations

import bisect
import logging
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from ..protocol import OK, is_error
from ..recording.coverage import Coverage, Ranges
from .ccxt import CcxtAdapter, MarketNotLoaded
from .emitter import DEFAULT_NAME_FORMAT, Sink, SinkError, number, to_ms
from .events import Event, Liquidation, feed_command, record_line
from .normalise import OpenInterest, interval_hours

import ccxt as _ccxt  # noqa: E402  (.ccxt above has said which extra to install if it is missing)

__all__ = ["DAY_MS", "HistoryError", "HistoryReport", "KindReport", "OI_STAMPED_AT_PERIOD_START", "fetch_history",
           "fetch_recording"]

LOG = logging.getLogger("quelta_radar.sources")

DAY_MS = 86_400_000
HOUR_MS = 3_600_000
DERIVATIVES = "derivatives"
LIQUIDATIONS = "liquidations"

# Open-interest periods tried in order (the finest the venue accepts is kept).
OI_PERIODS = ("5m", "15m", "30m", "1h", "4h", "1d")
# Venues whose open-interest history stamps each sample with the start of its
# period: a sample is taken as known at the end of its period. bybit's
# recorded answer at 17:12:34 carries an hourly sample stamped 17:00:00.
OI_STAMPED_AT_PERIOD_START: dict[str, bool] = {"bybit": True, "binance": True, "binanceusdm": True,
                                               "binancecoinm": True, "okx": True}
# Rows per request by venue and method (ccxt's documented maxima); others: 100.
PAGE_LIMITS: dict[str, dict[str, int]] = {
    "bybit": {"ohlcv": 1000, "oi": 200, "funding": 200, "liquidations": 1000},
    "binance": {"ohlcv": 1000, "oi": 500, "funding": 1000, "liquidations": 1000},
    "binanceusdm": {"ohlcv": 1000, "oi": 500, "funding": 1000, "liquidations": 1000},
    "binancecoinm": {"ohlcv": 1000, "oi": 500, "funding": 1000, "liquidations": 1000},
    "okx": {"ohlcv": 100, "oi": 100, "funding": 100, "liquidations": 100},
}
OI_LOOKBACK_MS = 2 * HOUR_MS        # samples fetched before a range, for its first candles
FUNDING_LOOKBACK_MS = 2 * DAY_MS    # settlements fetched before a range (two 8 h intervals and more)

_sleep = time.sleep  # waits between retries (tests replace it)


class HistoryError(RuntimeError):
    """The venue cannot give the history asked for (a method it lacks, a
    timeframe it refuses, a symbol it does not list, requests that keep
    failing); the message names what."""


@dataclass(slots=True)
class KindReport:
    """What was fetched of one kind of data for one symbol."""

    symbol: str
    kind: str             # "candles", "open interest", "funding", "liquidations"
    fetched: int = 0      # rows the venue gave (within the ranges fetched)
    first_ms: int | None = None
    last_ms: int | None = None
    note: str = ""        # what the venue does not serve, the source used, ...

    def add(self, stamp: int) -> None:
        self.fetched += 1
        self.first_ms = stamp if self.first_ms is None else min(self.first_ms, stamp)
        self.last_ms = stamp if self.last_ms is None else max(self.last_ms, stamp)

    def line(self) -> str:
        from ..timeunits import format_ts

        span = (f" from {format_ts(self.first_ms, 'ms')} to {format_ts(self.last_ms, 'ms')}"
                if self.first_ms is not None and self.last_ms is not None else "")
        note = f" ({self.note})" if self.note else ""
        return f"{self.symbol:<20} {self.kind:<14} {self.fetched:>7} fetched{span}{note}"


@dataclass(slots=True)
class HistoryReport:
    """The outcome of a fetch: events handed over, one report per symbol and
    kind, and the candles without open interest or funding known at their ts
    (not written)."""

    events: int = 0
    kinds: list[KindReport] = field(default_factory=list)
    candle_price: str = "mark"   # "mark" or "last"
    incomplete: int = 0
    requests: int = 0

    def lines(self) -> list[str]:
        return [kind.line() for kind in self.kinds]


@dataclass(slots=True)
class _Plan:
    candles: str          # ccxt method
    period: dict[str, str]
    liquidations: bool
    limits: dict[str, int]
    stamped_at_start: bool


class _Discard:
    def command(self, text: str) -> str:
        return OK


class _HistoryAdapter(CcxtAdapter):
    """The live adapter's unit rules, for one snapshot built from history."""

    def snapshot(self, symbol: str, ts: int, oi: Mapping[str, Any], rate: float, interval_h: float | None,
                 mark: float) -> None:
        name = self._emitter.accept(self.venue, symbol)
        if name is None:
            return
        amount = OpenInterest.of(self._contract(symbol), contracts=number(oi.get("openInterestAmount")),
                                 value=number(oi.get("openInterestValue")))
        if amount is None:
            self._emitter.stats.unusable += 1
            return
        self._emitter.derivatives(name, ts, open_interest=amount, funding_rate=rate, mark_price=mark,
                                  funding={"given": interval_h, "market": self._market_funding_hours(symbol)})


def _stamp(row: Any) -> int | None:
    if isinstance(row, (list, tuple)):
        return to_ms(row[0]) if row else None
    return to_ms(row.get("timestamp")) if isinstance(row, Mapping) else None


class _Fetcher:
    def __init__(self, exchange: Any, report: HistoryReport, max_tries: int, max_backoff_s: float) -> None:
        self.exchange = exchange
        self.report = report
        self.max_tries = max_tries
        self.max_backoff_s = max_backoff_s

    def call(self, what: str, method: Callable[..., Any], *args: Any) -> Any:
        delay = 1.0
        tries = 0
        while True:
            tries += 1
            self.report.requests += 1
            try:
                return method(*args)
            except _ccxt.NetworkError as err:  # rate limits, timeouts, unavailability included
                if tries >= self.max_tries:
                    raise HistoryError(f"{self.exchange.id}: {what} failed {tries} times, last: {err}") from None
                LOG.warning("%s: %s failed (%s); retrying in %g s", self.exchange.id, what, err, delay)
                _sleep(delay)
                delay = min(delay * 2, self.max_backoff_s)

    def paged(self, what: str, fetch: Callable[[int, int, int], list[Any]], start: int, end: int,
              step_ms: int | None, limit: int) -> list[Any]:
        """Rows with a stamp in [start, end): windows of ``limit`` steps of
        ``step_ms`` (one page each, whichever end of a window the venue serves
        first); without a step (rows at any time), one window paged from the
        newest stamp on while pages come full."""
        rows: list[Any] = []
        window = step_ms * limit if step_ms else end - start
        window_start = start
        while window_start < end:
            window_end = min(end, window_start + window)
            cursor = window_start
            while cursor < window_end:
                page = self.call(what, fetch, cursor, limit, window_end - 1) or []
                stamps = [(s, row) for row in page if (s := _stamp(row)) is not None]
                kept = [(s, row) for s, row in stamps if cursor <= s < window_end]
                rows.extend(row for _, row in kept)
                if step_ms is not None or len(page) < limit or not kept:
                    break  # a window of ``limit`` steps fits one page
                newest = max(s for s, _ in kept)
                if newest + 1 <= cursor:
                    break
                cursor = newest + 1
            window_start = window_end
        rows.sort(key=lambda row: _stamp(row) or 0)
        unique: list[Any] = []
        for row in rows:
            if not unique or _stamp(unique[-1]) != _stamp(row):
                unique.append(row)
        return unique


def _plan(exchange: Any, symbols: Sequence[str], timeframe: str) -> _Plan:
    has = getattr(exchange, "has", {}) or {}
    venue = exchange.id
    if has.get("fetchMarkOHLCV"):
        candles = "fetch_mark_ohlcv"
    elif has.get("fetchOHLCV"):
        candles = "fetch_ohlcv"
    else:
        raise HistoryError(f"{venue} serves no candles: neither fetchMarkOHLCV nor fetchOHLCV is available in ccxt")
    timeframes = getattr(exchange, "timeframes", None) or {}
    if timeframes and timeframe not in timeframes:
        raise HistoryError(f"{venue} has no {timeframe!r} candles; its timeframes are {', '.join(timeframes)}")
    if not has.get("fetchOpenInterestHistory"):
        raise HistoryError(f"{venue} serves no open interest history: fetchOpenInterestHistory is not available "
                           "in ccxt")
    if not has.get("fetchFundingRateHistory"):
        raise HistoryError(f"{venue} serves no funding rate history: fetchFundingRateHistory is not available "
                           "in ccxt")
    for symbol in symbols:
        market = (exchange.markets or {}).get(symbol)
        if market is None:
            raise MarketNotLoaded(f"{venue} does not list {symbol!r}")
        if not market.get("contract"):
            raise HistoryError(f"{venue} {symbol} is not a derivatives contract (no open interest or funding)")
    return _Plan(candles, {}, bool(has.get("fetchLiquidations")),
                 PAGE_LIMITS.get(venue, {"ohlcv": 100, "oi": 100, "funding": 100, "liquidations": 100}),
                 OI_STAMPED_AT_PERIOD_START.get(venue, True))


def fetch_history(exchange: Any, symbols: Iterable[str], since_ms: int, until_ms: int | None = None,
                  timeframe: str = "1m", sink: Sink | None = None, *,
                  oi: str = "base", funding: str = "hourly", liquidation_qty: str = "base",
                  default_funding_hours: float = 8.0, name_format: str = DEFAULT_NAME_FORMAT,
                  covered: Callable[[str, str], Ranges] | None = None,
                  on_chunk: Callable[[list[tuple[str, Event]], dict[tuple[str, str], Ranges]], None] | None = None,
                  on_progress: Callable[[int, int], None] | None = None,
                  now_ms: int | None = None, max_tries: int = 6, max_backoff_s: float = 60.0) -> HistoryReport:
    """Fetches ``symbols`` of a ccxt ``exchange`` from ``since_ms`` to
    ``until_ms`` (default: now; candle opens in [since, until)) and feeds the
    events to ``sink`` in ts order, a day at a time.

    ``covered(symbol, kind)`` gives the ranges already fetched (kind
    "derivatives" or "liquidations"), which are skipped. ``on_chunk(events,
    added)`` hears each day's events (``(name, event)`` in ts order) and the
    ranges they cover. ``on_progress(done, total)`` counts days (from 0 before the first). ``oi``,
    ``funding``, ``liquidation_qty``, ``default_funding_hours`` and
    ``name_format`` are the live adapters' options. HistoryError when the
    venue lacks candles, open interest history or funding rate history, or
    requests keep failing."""
    symbol_list = list(dict.fromkeys(symbols))
    if not symbol_list:
        raise ValueError("fetch_history needs at least one symbol")
    report = HistoryReport()
    fetcher = _Fetcher(exchange, report, max_tries, max_backoff_s)
    exchange.enableRateLimit = True
    if not exchange.markets:
        fetcher.call("load_markets", exchange.load_markets)
    plan = _plan(exchange, symbol_list, timeframe)
    report.candle_price = "mark" if plan.candles == "fetch_mark_ohlcv" else "last"
    tf_ms = int(exchange.parse_timeframe(timeframe)) * 1000
    now = int(exchange.milliseconds()) if now_ms is None else now_ms
    start = since_ms - since_ms % tf_ms
    stop = min(until_ms if until_ms is not None else now, now - tf_ms + 1)  # a candle must have closed
    stop = max(start, stop + (-stop % tf_ms))  # candle opens in [start, stop)
    chunk = DAY_MS + (-DAY_MS % tf_ms) if tf_ms <= DAY_MS else tf_ms

    events: list[tuple[int, int, int, str, Event]] = []
    order = {symbol: index for index, symbol in enumerate(symbol_list)}

    def collect(name: str, event: Event) -> None:
        kind_order = 1 if isinstance(event, Liquidation) else 0
        events.append((event.ts, order[current_symbol[0]], kind_order, name, event))

    current_symbol = [symbol_list[0]]
    adapter = _HistoryAdapter(_Discard(), exchange, oi=oi, funding=funding, liquidation_qty=liquidation_qty,
                              default_funding_hours=default_funding_hours, name_format=name_format,
                              on_event=collect)
    reports = {(symbol, kind): KindReport(symbol, kind) for symbol in symbol_list
               for kind in ("candles", "open interest", "funding", "liquidations")}
    for symbol in symbol_list:
        if report.candle_price == "last":
            reports[(symbol, "candles")].note = "last-price candles: the venue has no mark-price candles in ccxt"
        if not plan.liquidations:
            reports[(symbol, "liquidations")].note = ("not served through ccxt: liq_cluster scores 0 on this "
                                                      "recording")
    report.kinds = list(reports.values())

    def done(symbol: str, kind: str) -> Ranges:
        return covered(symbol, kind) if covered is not None else Ranges()

    chunks = list(range(start, stop, chunk))
    if on_progress is not None:
        on_progress(0, len(chunks))
    for index, chunk_start in enumerate(chunks):
        chunk_end = min(stop, chunk_start + chunk)
        added: dict[tuple[str, str], Ranges] = {}
        events.clear()
        for symbol in symbol_list:
            current_symbol[0] = symbol
            need = done(symbol, DERIVATIVES).missing(chunk_start, chunk_end)
            for a, b in need.spans:
                _derivatives(fetcher, adapter, plan, reports, report, symbol, timeframe, tf_ms, a, b, now)
            if need:
                added[(symbol, DERIVATIVES)] = need
            need = done(symbol, LIQUIDATIONS).missing(chunk_start, chunk_end)
            if need and plan.liquidations:
                for a, b in need.spans:
                    rows = fetcher.paged(f"fetchLiquidations({symbol})",
                                         lambda s, n, u: exchange.fetch_liquidations(symbol, s, n, {"until": u}),
                                         a, b, None, plan.limits["liquidations"])
                    for row in rows:
                        stamp = _stamp(row)
                        if stamp is not None:
                            reports[(symbol, "liquidations")].add(stamp)
                        adapter.liquidation(row)
            if need:
                added[(symbol, LIQUIDATIONS)] = need
        events.sort(key=lambda item: item[:3])
        ordered = [(name, event) for _, _, _, name, event in events]
        if sink is not None:
            for name, event in ordered:
                answer = sink.command(feed_command(name, event))
                if is_error(answer):
                    raise SinkError(f"the sink refused an event of {name}: {answer}")
        report.events += len(ordered)
        if on_chunk is not None and added:
            on_chunk(ordered, added)
        if on_progress is not None:
            on_progress(index + 1, len(chunks))
    return report


def _oi_rows(fetcher: _Fetcher, plan: _Plan, symbol: str, start: int, end: int) -> tuple[str, list[Any]]:
    exchange = fetcher.exchange
    period = plan.period.get(symbol)
    candidates = [period] if period else list(OI_PERIODS)
    for candidate in candidates:
        try:
            rows = fetcher.paged(f"fetchOpenInterestHistory({symbol}, {candidate})",
                                 lambda s, n, u: exchange.fetch_open_interest_history(symbol, candidate, s, n,
                                                                                      {"until": u}),
                                 start, end, int(exchange.parse_timeframe(candidate)) * 1000, plan.limits["oi"])
        except _ccxt.BadRequest as err:
            if period is None and "timeframe" in str(err).lower() and candidate != candidates[-1]:
                continue
            raise
        plan.period[symbol] = candidate
        return candidate, rows
    raise HistoryError(f"{exchange.id}: fetchOpenInterestHistory({symbol}) accepts none of the periods "
                       f"{', '.join(OI_PERIODS)}")


def _derivatives(fetcher: _Fetcher, adapter: _HistoryAdapter, plan: _Plan, reports: dict[tuple[str, str], KindReport],
                 report: HistoryReport, symbol: str, timeframe: str, tf_ms: int, start: int, end: int,
                 now: int) -> None:
    """The derivatives events of the candles opening in [start, end)."""
    exchange = fetcher.exchange
    candle_method = getattr(exchange, plan.candles)
    candles = fetcher.paged(f"{plan.candles}({symbol}, {timeframe})",
                            lambda s, n, u: candle_method(symbol, timeframe, s, n, {"until": u}),
                            start, end, tf_ms, plan.limits["ohlcv"])
    candles = [c for c in candles if (to_ms(c[0]) or 0) + tf_ms <= now]
    for candle in candles:
        reports[(symbol, "candles")].add(int(candle[0]))
    if not candles:
        return
    period, oi_rows = _oi_rows(fetcher, plan, symbol, start - OI_LOOKBACK_MS, end + 1)
    period_ms = int(exchange.parse_timeframe(period)) * 1000
    shift = period_ms if plan.stamped_at_start else 0
    oi_report = reports[(symbol, "open interest")]
    oi_report.note = f"{period} periods" + (", each counted from its period's end" if shift else "")
    for row in oi_rows:
        oi_report.add(_stamp(row) or 0)
    oi_known = [(_stamp(row) or 0) + shift for row in oi_rows]
    rates = fetcher.paged(f"fetchFundingRateHistory({symbol})",
                          lambda s, n, u: exchange.fetch_funding_rate_history(symbol, s, n, {"until": u}),
                          start - FUNDING_LOOKBACK_MS, end + 1, HOUR_MS, plan.limits["funding"])
    rates = [row for row in rates if number(row.get("fundingRate")) is not None]
    for row in rates:
        reports[(symbol, "funding")].add(_stamp(row) or 0)
    settled = [_stamp(row) or 0 for row in rates]
    spacing = [interval_hours((settled[i] - settled[i - 1]) / HOUR_MS) if i else
               (interval_hours((settled[1] - settled[0]) / HOUR_MS) if len(settled) > 1 else None)
               for i in range(len(settled))]
    for candle in candles:
        ts = int(candle[0]) + tf_ms
        at_oi = bisect.bisect_right(oi_known, ts) - 1
        at_rate = bisect.bisect_right(settled, ts) - 1
        mark = number(candle[4])
        if at_oi < 0 or at_rate < 0 or mark is None:
            report.incomplete += 1
            continue
        rate = number(rates[at_rate].get("fundingRate"))
        assert rate is not None
        adapter.snapshot(symbol, ts, oi_rows[at_oi], rate, spacing[at_rate], mark)


def fetch_recording(path: str, exchange: Any, symbols: Iterable[str], since_ms: int, until_ms: int | None = None,
                    timeframe: str = "1m", **options: Any) -> tuple[HistoryReport, Coverage]:
    """:func:`fetch_history` into the recording at ``path`` (``.jsonl``,
    ``.gz``, ``.zst`` or ``.parquet``), resumable: what the recording's
    sidecar says is covered is not fetched again. Each day is written as it
    is fetched (JSON lines; a Parquet file is written once at the end, or
    when the fetch stops on an exception, with the days completed)."""
    settings = {"exchange": exchange.id, "timeframe": timeframe,
                "oi": options.get("oi", "base"), "funding": options.get("funding", "hourly"),
                "liquidation_qty": options.get("liquidation_qty", "base"),
                "name_format": options.get("name_format", DEFAULT_NAME_FORMAT)}
    coverage = Coverage.open(path, settings)
    held: list[str] = []
    held_added: dict[tuple[str, str], Ranges] = {}
    parquet = path.endswith(".parquet")

    def write(events: list[tuple[str, Event]], added: dict[tuple[str, str], Ranges]) -> None:
        lines = [record_line(name, event) for name, event in events]
        if not parquet:
            coverage.write(lines, added)
            return
        held.extend(lines)
        for key, ranges in added.items():
            held_added[key] = held_added.get(key, Ranges()).union(ranges)

    try:
        report = fetch_history(exchange, symbols, since_ms, until_ms, timeframe, None,
                               covered=coverage.covered, on_chunk=write, **options)
    finally:
        if parquet and held_added:
            coverage.write(held, held_added)
    return report, coverage
