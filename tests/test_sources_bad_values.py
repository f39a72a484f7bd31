"""Bad exchange values are refused at each adapter's door, counted per field
and logged once per symbol and field, and never reach a sink or the
resampler: recorded Bybit responses with one value spoiled, parsed by ccxt's
own code, and hand-made Binance messages played back through cryptofeed's
parser."""
from __future__ import annotations

import asyncio
import contextlib
import copy
import json
import logging
import shutil
from pathlib import Path
from typing import Any

import pytest

ccxt = pytest.importorskip("ccxt")
import ccxt.pro  # noqa: E402

from quelta_radar import Radar  # noqa: E402
from quelta_radar.sources import Derivatives, Liquidation, Resampler  # noqa: E402
from quelta_radar.sources.ccxt import CcxtAdapter  # noqa: E402
from recording_sink import Recorder  # noqa: E402

DATA = Path(__file__).parent / "data"
BYBIT = DATA / "market-data" / "ccxt-bybit"


def _load(name: str) -> Any:
    return json.loads((BYBIT / name).read_text())


FUNDING = _load("bybit_fetchFundingRate.json")
OPEN_INTEREST = _load("bybit_fetchOpenInterest.json")["cases"][0]
BOOK = _load("bybit_fetchOrderBook_fetchTicker.json")["fetchOrderBook"]
LIQUIDATION = '{"T": 1739502302929, "s": "BTCUSDT", "S": "Buy", "v": %s, "p": %s}'


def _exchange(cls: Any = None) -> Any:
    exchange = (cls or ccxt.bybit)()
    exchange.set_markets(list(_load("bybit_markets_subset.json").values()))
    return exchange


def _fetched(method: str, recorded: dict[str, Any], spoil: Any = None) -> Any:
    """ccxt's parse of the recorded response, with ``spoil`` applied to it."""
    response = copy.deepcopy(recorded["httpResponse"])
    if spoil is not None:
        spoil(response)
    exchange = _exchange()
    exchange.fetch = lambda *args, **kwargs: response
    return getattr(exchange, method)(*recorded["input"])


def _set(key: str, value: Any) -> Any:
    return lambda response: response["result"]["list"][0].__setitem__(key, value)


def _bid(level: Any) -> Any:
    return lambda response: response["result"]["b"].__setitem__(0, level)


def _liquidation(qty: str, price: str = '"96578.00"', symbol: str = "BTCUSDT") -> Any:
    exchange = _exchange(ccxt.pro.bybit)
    return exchange.parse_ws_liquidation(json.loads(LIQUIDATION.replace("BTCUSDT", symbol) % (qty, price)))


@pytest.mark.parametrize("feed, field", [
    (lambda a: a.funding_rate(_fetched("fetch_funding_rate", FUNDING, _set("fundingRate", "NaN"))), "funding_rate"),
    (lambda a: a.funding_rate(_fetched("fetch_funding_rate", FUNDING, _set("fundingRate", "1e400"))),
     "funding_rate"),
    (lambda a: a.funding_rate(_fetched("fetch_funding_rate", FUNDING, _set("markPrice", "-68591.46"))),
     "mark_price"),
    (lambda a: a.funding_rate(_fetched("fetch_funding_rate", FUNDING, _set("markPrice", "-inf"))), "mark_price"),
    (lambda a: a.open_interest(_fetched("fetch_open_interest", OPEN_INTEREST, _set("openInterest", "-62129.455"))),
     "open_interest"),
    (lambda a: a.order_book(_fetched("fetch_order_book", BOOK, _bid(["NaN", "172.404"]))), "book"),
    (lambda a: a.order_book(_fetched("fetch_order_book", BOOK, _bid(["42544.7", "-172.404"]))), "book"),
    (lambda a: a.order_book(_fetched("fetch_order_book", BOOK, _bid(["42544.7"]))), "book"),
    (lambda a: a.order_book({"symbol": "BTC/USDT:USDT", "timestamp": 1, "bids": [None], "asks": [[1, 1]]}), "book"),
    (lambda a: a.liquidation(_liquidation("NaN")), "qty"),
    (lambda a: a.liquidation(_liquidation("1" + "0" * 400)), "qty"),  # 10^400, an int no float holds
    (lambda a: a.liquidation(_liquidation('"0.25"', '"-96578"')), "price"),
    (lambda a: a.liquidation(_liquidation('"0.25"', symbol="\\ud800BTC")), "symbol"),  # a lone surrogate
    (lambda a: a.liquidation(_exchange(ccxt.pro.bybit).parse_ws_liquidation(
        {"T": 9223372036854775807, "s": "BTCUSDT", "S": "Buy", "v": "0.25", "p": "96578.00"})), "ts"),
])
@pytest.mark.parametrize("interval_ms", [None, 1000])
def test_ccxt_refuses_a_bad_value_counts_it_and_carries_on(feed, field, interval_ms, caplog):
    radar = Radar('{"signals":[{"kind":"book_imbalance","params":[0.3]}],"threshold":0}')
    adapter = CcxtAdapter(radar, _exchange(), interval_ms=interval_ms)
    with caplog.at_level(logging.WARNING, logger="quelta_radar.sources"):
        feed(adapter)
        feed(adapter)  # counted again, logged once
    assert adapter.stats.refused == {field: 2} and adapter.stats.emitted == 0
    assert len(caplog.records) == 1 and f"update refused, {field} = " in caplog.records[0].getMessage()
    # the adapter carries on: the recorded, unspoiled responses make their events
    adapter.funding_rate(_fetched("fetch_funding_rate", FUNDING))
    adapter.open_interest(_fetched("fetch_open_interest", OPEN_INTEREST))
    adapter.order_book(_fetched("fetch_order_book", BOOK))
    adapter.flush()
    assert adapter.stats.emitted >= 2 and radar.command('{"cmd":"alerts"}').startswith('{"alerts":[{"symbol":')


def test_a_derived_value_that_overflows_is_refused():
    """Open interest given as a value, over a mark price of 1e-300: its base
    amount overflows to infinity though both parts are finite."""
    sink = Recorder()
    adapter = CcxtAdapter(sink, _exchange())
    adapter.funding_rate({"symbol": "BTC/USD:BTC", "fundingRate": 0.0001, "markPrice": 1e-300,
                          "timestamp": 1739725201000, "interval": "8h"})
    adapter.open_interest({"symbol": "BTC/USD:BTC", "openInterestValue": 1e10, "timestamp": 1739725201000})
    assert sink.texts == [] and adapter.stats.refused == {"open_interest": 1}


def test_the_resampler_stores_nothing_bad():
    events: list[tuple[str, Any]] = []
    resampler = Resampler(lambda name, event: events.append((name, event)), 1000)
    resampler.add("A", Liquidation(100, "sell", 1e308, 1.0))
    for bad in (Derivatives(100, float("nan"), 0.0, 1.0), Liquidation(100, "sell", -1.0, 1.0),
                Liquidation(150, "sell", 1e308, 1.0)):  # the last one would overflow the interval's sum
        with pytest.raises(ValueError):
            resampler.add("A", bad)
    resampler.add("B", Derivatives(2500, 5.0, 0.0, 1.0))  # an unrelated symbol's updates go on
    resampler.flush()
    assert [(name, type(e).__name__, e.ts, getattr(e, "qty", None)) for name, e in events] == [
        ("A", "Liquidation", 1000, 1e308), ("A", "Liquidation", 2000, 0.0), ("A", "Liquidation", 3000, 0.0),
        ("B", "Derivatives", 3000, None), ("B", "Liquidation", 3000, 0.0)]


pytest.importorskip("cryptofeed")
from cryptofeed.raw_data_collection import playback  # noqa: E402

from quelta_radar.sources.cryptofeed import CryptofeedAdapter  # noqa: E402

SESSION = DATA / "market-data" / "cryptofeed-sample"
MARK = ('{"stream":"sushiusdt@markPrice","data":{"e":"markPriceUpdate","E":%d,"s":"SUSHIUSDT","p":"%s",'
        '"i":"7.60900000","P":"7.61200000","r":"%s","T":1627027200000}}')
OI = '{"openInterest":"%s","symbol":"SUSHIUSDT","time":%d}'
FORCE = ('{"stream":"sushiusdt@forceOrder","data":{"e":"forceOrder","E":%d,"o":{"s":"SUSHIUSDT","S":"SELL",'
         '"o":"LIMIT","f":"IOC","q":"%s","p":"%s","ap":"7.5900","X":"FILLED","l":"120","z":"120","T":%d}}}')


def test_cryptofeed_refuses_bad_values_parsed_by_its_binance_parser(tmp_path, caplog):
    messages = [MARK % (1626992742000, "7.61", "NaN"), MARK % (1626992742100, "1e400", "0.0001"),
                OI % ("-2500000.5", 1626992742500), FORCE % (1626992743000, "Infinity", "7.58", 1626992742990),
                FORCE % (1626992743100, "120", "-7.58", 1626992742990),
                MARK % (1626992744000, "7.62", "0.00012"), OI % ("2500100", 1626992745500),
                FORCE % (1626992746000, "40", "7.65", 1626992745990)]
    folder = tmp_path / "feed"
    folder.mkdir()
    shutil.copy(SESSION / "BINANCE_FUTURES.0", folder)
    lines = ["wss://fstream.binance.com/stream?streams=sushiusdt@markPrice/sushiusdt@forceOrder <-> 1626992741.0"]
    lines += [f"{1626992742.01 + i}: {m}" for i, m in enumerate(messages)]
    (folder / "BINANCE_FUTURES.ws.bad").write_text("\n".join(lines) + "\n")
    sink = Recorder()
    adapter = CryptofeedAdapter(sink, funding="raw")
    with contextlib.chdir(folder), caplog.at_level(logging.WARNING, logger="quelta_radar.sources"):
        playback("BINANCE_FUTURES", ["./BINANCE_FUTURES.0", "./BINANCE_FUTURES.ws.bad"],
                 callbacks=adapter.callbacks())
    assert adapter.stats.refused == {"funding_rate": 1, "mark_price": 1, "open_interest": 1, "qty": 1, "price": 1}
    symbol = '{"cmd":"feed","symbol":"BINANCE_FUTURES:SUSHI-USDT-PERP","event":'
    assert sink.texts == [
        symbol + '{"kind":"derivatives","ts":1626992745500,"open_interest":2500100.0,"funding_rate":0.00012,'
                 '"mark_price":7.62}}',
        symbol + '{"kind":"liquidation","ts":1626992746000,"side":"sell","qty":40.0,"price":7.65}}']
    assert len([r for r in caplog.records if "update refused" in r.getMessage()]) == 5
