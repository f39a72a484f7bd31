"""The ccxt adapter on real Bybit responses parsed by ccxt's own code, offline
(the exchange's ``fetch`` replaced by one that returns the recorded HTTP
response), and on hand-made liquidation messages parsed by ccxt's websocket
parser."""
from __future__ import annotations

import asyncio
import json
import logging
from pathlib import Path
from typing import Any

import pytest

ccxt = pytest.importorskip("ccxt")
import ccxt.pro  # noqa: E402

import quelta_radar.sources.ccxt  # noqa: E402
from quelta_radar.sources.ccxt import CcxtAdapter, StreamUnavailable  # noqa: E402
from recording_sink import Recorder  # noqa: E402

DATA = Path(__file__).parent / "data"
BYBIT = DATA / "market-data" / "ccxt-bybit"


def _load(name: str) -> Any:
    return json.loads((BYBIT / name).read_text())


def _bybit(cls: Any = None) -> Any:
    exchange = (cls or ccxt.bybit)()
    exchange.set_markets(list(_load("bybit_markets_subset.json").values()))
    return exchange


def _answering(exchange: Any, response: Any) -> Any:
    exchange.fetch = lambda *args, **kwargs: response
    return exchange


def _fetched(method: str, response: Any, *args: Any) -> Any:
    return getattr(_answering(_bybit(), response), method)(*args)


FUNDING = _load("bybit_fetchFundingRate.json")
OPEN_INTEREST = _load("bybit_fetchOpenInterest.json")["cases"]
BOOK_AND_TICKER = _load("bybit_fetchOrderBook_fetchTicker.json")


def test_ccxt_parses_the_recorded_responses_as_recorded():
    """The offline road is ccxt's real one: it gives ccxt's recorded parse."""
    funding = _fetched("fetch_funding_rate", FUNDING["httpResponse"], *FUNDING["input"])
    assert {k: funding[k] for k in FUNDING["parsedResponse"]} == FUNDING["parsedResponse"]
    for case in OPEN_INTEREST:
        oi = _fetched("fetch_open_interest", case["httpResponse"], *case["input"])
        assert {k: oi[k] for k in case["parsedResponse"]} == case["parsedResponse"]


def test_linear_funding_and_open_interest_join_into_one_event_in_base_units_per_hour():
    sink = Recorder()
    adapter = CcxtAdapter(sink, _bybit())
    adapter.funding_rate(_fetched("fetch_funding_rate", FUNDING["httpResponse"], *FUNDING["input"]))
    assert sink.texts == [] and adapter.stats.incomplete == 1  # no open interest yet
    linear = OPEN_INTEREST[0]
    adapter.open_interest(_fetched("fetch_open_interest", linear["httpResponse"], *linear["input"]))
    # 62129.455 BTC (the amount, size 1); 0.0001 per "8h" -> 1.25e-05 per hour; the OI's own time
    assert sink.texts == [
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"derivatives","ts":1739725200000,'
        '"open_interest":62129.455,"funding_rate":1.25e-05,"mark_price":68591.46}}']


@pytest.mark.parametrize("oi, expected", [
    ("base", 1536179414.0 / 96000.0),  # the value (USD) divided by the mark price: BTC
    ("quote", 1536179414.0),
])
def test_inverse_open_interest_given_only_as_value_uses_the_mark_price(oi, expected):
    sink = Recorder()
    adapter = CcxtAdapter(sink, _bybit(), oi=oi, funding="raw")
    inverse = OPEN_INTEREST[1]
    adapter.open_interest(_fetched("fetch_open_interest", inverse["httpResponse"], *inverse["input"]))
    # hand-made: the recordings hold no funding structure of the inverse contract
    adapter.funding_rate({"symbol": "BTC/USD:BTC", "fundingRate": 0.0001, "markPrice": 96000.0,
                          "timestamp": 1739725201000, "interval": "8h"})
    assert sink.texts == [
        '{"cmd":"feed","symbol":"bybit:BTC/USD:BTC","event":{"kind":"derivatives","ts":1739725201000,'
        f'"open_interest":{expected!r},"funding_rate":0.0001,"mark_price":96000.0}}}}']


@pytest.mark.parametrize("depth, bids, asks", [(20, "261.26", "184.006"), (1, "172.404", "108.998")])
def test_order_book_volumes_are_the_top_levels_summed(depth, bids, asks):
    sink = Recorder()
    book = BOOK_AND_TICKER["fetchOrderBook"]
    CcxtAdapter(sink, _bybit(), depth=depth).order_book(
        _fetched("fetch_order_book", book["httpResponse"], *book["input"]))
    assert sink.texts == [
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"orderbook","ts":1706803948569,'
        f'"bid_volume":{bids},"ask_volume":{asks},"best_bid":42544.7,"best_ask":42548.0}}}}']


def test_a_ticker_with_all_three_is_one_event_and_needs_a_time():
    sink = Recorder()
    adapter = CcxtAdapter(sink, _bybit())
    recorded = BOOK_AND_TICKER["fetchTicker"]
    ticker = _fetched("fetch_ticker", recorded["httpResponse"], *recorded["input"])
    adapter.ticker(ticker)  # ccxt gives this ticker no timestamp
    assert sink.texts == [] and adapter.stats.no_time == 1
    # the receipt time a caller recorded; here the response's own "time" member
    adapter.ticker(ticker, received_ms=int(recorded["httpResponse"]["time"]))
    # funding interval from the market (480 minutes): -0.00046295 / 8
    assert sink.texts == [
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"derivatives","ts":1707905549267,'
        '"open_interest":225766.793,"funding_rate":-5.786875e-05,"mark_price":51444.4}}']


HANDMADE_LIQUIDATIONS = json.loads((DATA / "handmade" / "bybit_liquidations.json").read_text())["messages"]


@pytest.mark.parametrize("unit, quantities", [
    ("base", ["0.25", "0.05", "0.1"]),                 # inverse: 9600 contracts of 1 USD at 96000
    ("quote", ["24144.5", "4830.075", "9600.0"]),
])
def test_liquidations_sides_follow_the_order_and_quantities_the_unit(unit, quantities):
    """Bybit sends the side of the liquidated position; ccxt's parser turns it
    into the side of the liquidation order ("Buy" position -> "sell")."""
    exchange = _bybit(ccxt.pro.bybit)
    sink = Recorder()
    adapter = CcxtAdapter(sink, exchange, liquidation_qty=unit)
    adapter.liquidations([exchange.parse_ws_liquidation(item) for message in HANDMADE_LIQUIDATIONS
                          for item in message["data"]])
    assert sink.texts == [
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"liquidation","ts":1739502302929,'
        f'"side":"sell","qty":{quantities[0]},"price":96578.0}}}}',
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"liquidation","ts":1739502303100,'
        f'"side":"buy","qty":{quantities[1]},"price":96601.5}}}}',
        '{"cmd":"feed","symbol":"bybit:BTC/USD:BTC","event":{"kind":"liquidation","ts":1739502303250,'
        f'"side":"sell","qty":{quantities[2]},"price":96000.0}}}}']


def test_unknown_market_says_to_load_markets():
    with pytest.raises(KeyError, match="market 'ETH/USDT:USDT' is not loaded; call exchange.load_markets"):
        CcxtAdapter(Recorder(), _bybit()).open_interest({"symbol": "ETH/USDT:USDT", "openInterestAmount": 1.0,
                                                         "timestamp": 1})


# -- watch --------------------------------------------------------------------

def _router(calls: list[str], failures: int = 0) -> Any:
    """A replacement for the exchange's HTTP fetch that answers with the
    recorded responses (tickers answer with the recorded funding response,
    itself a tickers answer) and fails ``failures`` times first."""
    answers = {"/v5/market/open-interest": OPEN_INTEREST[0]["httpResponse"],
               "/v5/market/tickers": FUNDING["httpResponse"],
               "/v5/market/orderbook": BOOK_AND_TICKER["fetchOrderBook"]["httpResponse"]}
    left = [failures]

    async def fetch(url: str, *args: Any, **kwargs: Any) -> Any:
        calls.append(url.split("?")[0].split(".com")[1])
        if left[0]:
            left[0] -= 1
            raise ccxt.NetworkError("connection reset (simulated)")
        return next(answer for path, answer in answers.items() if path in url)

    return fetch


def test_watch_polls_by_rest_and_retries_network_errors_with_back_off(monkeypatch, caplog):
    sleeps: list[float] = []

    async def no_wait(seconds: float) -> None:
        sleeps.append(seconds)

    monkeypatch.setattr(quelta_radar.sources.ccxt, "_sleep", no_wait)
    exchange = _bybit(ccxt.pro.bybit)
    exchange.enableRateLimit = False
    calls: list[str] = []
    exchange.fetch = _router(calls, failures=3)
    sink = Recorder()
    adapter = CcxtAdapter(sink, exchange)
    with caplog.at_level(logging.WARNING, logger="quelta_radar.sources"):
        asyncio.run(adapter.watch(["BTC/USDT:USDT"], streams=["order_book", "open_interest", "funding_rate"],
                                  rounds=2, poll_s=5.0))
    assert calls[:4] == ["/v5/market/orderbook"] * 4 and len(calls) == 9
    assert sleeps == [1.0, 2.0, 4.0, 5.0]  # back-off doubles, then the polling period
    assert ("bybit: fetchOrderBook(BTC/USDT:USDT) failed (try 1): NetworkError: connection reset (simulated); "
            "retrying in 1 s") in caplog.text
    # round 1: book; open interest (not joined yet); funding -> derivatives. Round 2: all three.
    assert [(json.loads(t)["event"]["kind"], json.loads(t)["event"]["ts"]) for t in sink.texts] == [
        ("orderbook", 1706803948569), ("derivatives", 1730730080834),
        ("orderbook", 1706803948569), ("derivatives", 1739725200000), ("derivatives", 1730730080834)]
    assert adapter.stats.incomplete == 1


def test_watch_reports_its_health_connecting_live_stalled_failed(monkeypatch):
    """Two failures while connecting, then answers (live), then the exchange
    goes away for good: stalled while retried, failed when the retries run out."""
    async def no_wait(seconds: float) -> None:
        return None

    monkeypatch.setattr(quelta_radar.sources.ccxt, "_sleep", no_wait)
    exchange = _bybit(ccxt.pro.bybit)
    exchange.enableRateLimit = False
    calls: list[str] = []
    answer = _router(calls, failures=2)

    async def fetch(url: str, *args: Any, **kwargs: Any) -> Any:
        if len(calls) >= 5:  # two failures and three answers (one round), then nothing
            calls.append(url)
            raise ccxt.NetworkError("connection reset (simulated)")
        return await answer(url, *args, **kwargs)

    exchange.fetch = fetch
    seen: list[tuple[str, int, float | None, str]] = []
    adapter = CcxtAdapter(Recorder(), exchange,
                          on_error=lambda report: seen.append((report.what, report.attempt, report.retry_in_s,
                                                               adapter.status)))
    assert adapter.status == "connecting" and adapter.last_error is None
    with pytest.raises(quelta_radar.sources.ccxt.SourceFailed) as failed:
        asyncio.run(adapter.watch(["BTC/USDT:USDT"], streams=["order_book", "open_interest", "funding_rate"],
                                  rounds=3, max_retries=2))
    book = "fetchOrderBook(BTC/USDT:USDT)"
    assert seen == [(book, 1, 1.0, "connecting"), (book, 2, 2.0, "connecting"),
                    (book, 1, 1.0, "stalled"), (book, 2, 2.0, "stalled"), (book, 3, None, "failed")]
    assert adapter.status == "failed"
    assert str(failed.value) == f"{book} failed after 3 tries: NetworkError: connection reset (simulated)"
    assert str(adapter.last_error) == (f"{book} failed (try 3): NetworkError: connection reset (simulated); "
                                       "giving up")


def test_a_live_source_that_stops_answering_is_stalled_after_a_quiet_time():
    from quelta_radar.sources.health import SourceHealth

    now = [0.0]
    health = SourceHealth(stall_after_s=120.0, clock=lambda: now[0])
    health.answered()
    now[0] = 119.0
    assert health.status == "live"  # a quiet market: the exchange still answers
    now[0] = 121.0
    assert health.status == "stalled"


@pytest.mark.parametrize("pro, rounds, message", [
    (False, None, "bybit has no liquidations stream: neither watchLiquidations nor fetchLiquidations is available "
                  "in ccxt; leave 'liquidations' out of streams"),
    (True, 1, "bybit has liquidations only as a websocket stream (watchLiquidations), and rounds= polls by REST only"),
])
def test_watch_names_a_stream_the_exchange_lacks(pro, rounds, message):
    exchange = _bybit(ccxt.pro.bybit if pro else ccxt.bybit)
    with pytest.raises(StreamUnavailable) as err:
        asyncio.run(CcxtAdapter(Recorder(), exchange).watch(["BTC/USDT:USDT"], streams=["liquidations"],
                                                            rounds=rounds))
    assert str(err.value) == message
