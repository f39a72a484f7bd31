"""Offline venues for the history fetch: a ccxt exchange whose ``fetch``
answers from recorded candles (ccxt's own recorded responses) and hand-made
open-interest and funding histories, the way each venue's API documents its
answers (time window and limit as requested, newest or oldest first), so
ccxt's real request building and parsing run and pagination is real."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlparse

import ccxt

DATA = Path(__file__).parent / "data"
RECORDED = DATA / "market-data" / "ccxt-history"
HANDMADE = DATA / "handmade" / "history"

# venue -> (symbol, recorded candle entry, timeframe, fetched range [since, until))
CASES = {
    "bybit": ("BTC/USDT:USDT", "swap ohlcv with since and limit", "1h", 1706630400000, 1706641200000),
    "binance": ("BTC/USDT:USDT", "swap ohlcv", "1m", 1712738460000, 1712738640000),
    "okx": ("BTC/USDT:USDT", "spot ohlcv with limit and since", "1h", 1706630400000, 1706641200000),
}


def recorded(venue: str) -> Any:
    return json.loads((RECORDED / f"{venue}_history.json").read_text())


def handmade(venue: str) -> Any:
    return json.loads((HANDMADE / f"{venue}_history_handmade.json").read_text())


def _window(rows: list[Any], stamp: Any, low: int | None, high: int | None, limit: int,
            newest_first: bool) -> list[Any]:
    kept = [row for row in rows if (low is None or stamp(row) >= low) and (high is None or stamp(row) <= high)]
    kept.sort(key=stamp, reverse=newest_first)
    return kept[:limit]


class Venue:
    """One venue's offline answers; ``requests`` lists (path, query) asked."""

    def __init__(self, venue: str) -> None:
        self.venue = venue
        symbol, entry, self.timeframe, self.since, self.until = CASES[venue]
        self.symbol = symbol
        data = recorded(venue)
        self.markets = data["markets"]
        self.candles = next(e for e in data["entries"] if e["description"] == entry)["httpResponse"]
        self.history = handmade(venue)
        self.requests: list[tuple[str, dict[str, str]]] = []
        self.fail_next = 0  # answers that fail with a network error first

    def exchange(self, *, mark: bool = True) -> Any:
        exchange = getattr(ccxt, self.venue)()
        exchange.set_markets(list(self.markets.values()))
        exchange.fetch = self.fetch
        exchange.rateLimit = 0  # ccxt's limiter stays on (the fetch turns it on), with no wait offline
        if not mark:
            exchange.has = dict(exchange.has, fetchMarkOHLCV=False)
        return exchange

    def fetch(self, url: str, method: str = "GET", headers: Any = None, body: Any = None) -> Any:
        parsed = urlparse(url)
        query = {key: values[0] for key, values in parse_qs(parsed.query).items()}
        self.requests.append((parsed.path, query))
        if self.fail_next:
            self.fail_next -= 1
            raise ccxt.RateLimitExceeded(f"{self.venue} 429 Too Many Requests (offline test)")
        return getattr(self, "_" + self.venue)(parsed.path, query)

    def paths(self) -> list[str]:
        return [path for path, _ in self.requests]

    # -- bybit v5: startTime/endTime (start/end for klines) inclusive, newest first
    def _bybit(self, path: str, q: dict[str, str]) -> Any:
        limit = int(q.get("limit", 200))
        if path.endswith("kline"):
            rows = _window(self.candles["result"]["list"], lambda r: int(r[0]), int(q["start"]),
                           int(q["end"]) if "end" in q else None, limit, True)
            return dict(self.candles, result=dict(self.candles["result"], list=rows))
        if path == "/v5/market/open-interest":
            rows = _window(self.history["open_interest"], lambda r: int(r["timestamp"]), int(q["startTime"]),
                           int(q["endTime"]), limit, True)
            return {"retCode": 0, "retMsg": "OK", "result": {"symbol": "BTCUSDT", "category": "linear",
                                                              "list": rows, "nextPageCursor": ""},
                    "retExtInfo": {}, "time": 1706700000000}
        if path == "/v5/market/funding/history":
            rows = _window(self.history["funding"], lambda r: int(r["fundingRateTimestamp"]), int(q["startTime"]),
                           int(q["endTime"]), limit, True)
            return {"retCode": 0, "retMsg": "OK", "result": {"category": "linear", "list": rows},
                    "retExtInfo": {}, "time": 1706700000000}
        raise AssertionError(f"unexpected request {path}")

    # -- binance USD-M: startTime/endTime inclusive, oldest first
    def _binance(self, path: str, q: dict[str, str]) -> Any:
        limit = int(q.get("limit", 500))
        low, high = int(q["startTime"]), int(q["endTime"])
        if path in ("/fapi/v1/markPriceKlines", "/fapi/v1/klines"):
            return _window(self.candles, lambda r: int(r[0]), low, high, limit, False)
        if path == "/futures/data/openInterestHist":
            return _window(self.history["open_interest"], lambda r: int(r["timestamp"]), low, high, limit, False)
        if path == "/fapi/v1/fundingRate":
            return _window(self.history["funding"], lambda r: int(r["fundingTime"]), low, high, limit, False)
        raise AssertionError(f"unexpected request {path}")

    # -- okx: before/after (begin/end) exclusive, newest first
    def _okx(self, path: str, q: dict[str, str]) -> Any:
        limit = int(q.get("limit", 100))
        if path.endswith("candles"):
            rows = _window(self.candles["data"], lambda r: int(r[0]), int(q["before"]) + 1,
                           int(q["after"]) - 1, limit, True)
            return dict(self.candles, data=rows)
        if path == "/api/v5/rubik/stat/contracts/open-interest-history":
            rows = _window(self.history["open_interest"], lambda r: int(r[0]), int(q["begin"]) + 1,
                           int(q["end"]) - 1, limit, True)
            return {"code": "0", "data": rows, "msg": ""}
        if path == "/api/v5/public/funding-rate-history":
            rows = _window(self.history["funding"], lambda r: int(r["fundingTime"]), int(q["before"]) + 1,
                           int(q["after"]) - 1, limit, True)
            return {"code": "0", "data": rows, "msg": ""}
        raise AssertionError(f"unexpected request {path}")
