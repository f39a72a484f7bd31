"""Feed a radar from ccxt, offline: Bybit's recorded responses are parsed by
ccxt's own code (the exchange's HTTP fetch is replaced by the recording), then
the adapter writes radar events. Run from the repository root:

    python examples/sources_ccxt.py
"""
import json
from pathlib import Path

import ccxt

from quelta_radar import Radar
from quelta_radar.sources.ccxt import CcxtAdapter

DATA = Path(__file__).resolve().parent.parent / "tests" / "data" / "market-data" / "ccxt-bybit"


def recorded(name):
    return json.loads((DATA / name).read_text())


exchange = ccxt.bybit()
exchange.set_markets(list(recorded("bybit_markets_subset.json").values()))  # live: exchange.load_markets()


def answer_with(response):  # live: drop this, ccxt asks the exchange
    exchange.fetch = lambda *args, **kwargs: response


radar = Radar(json.dumps({"signals": [{"kind": "book_imbalance", "params": [0.2]},
                                      {"kind": "funding_flip", "params": [0.00001]}],
                          "threshold": 0}))
adapter = CcxtAdapter(radar, exchange, on_event=lambda name, event: print(name, event))

answer_with(recorded("bybit_fetchFundingRate.json")["httpResponse"])
adapter.funding_rate(exchange.fetch_funding_rate("BTC/USDT:USDT"))      # funding + mark: not joined yet
answer_with(recorded("bybit_fetchOpenInterest.json")["cases"][0]["httpResponse"])
adapter.open_interest(exchange.fetch_open_interest("BTC/USDT:USDT"))    # now all three: one event
answer_with(recorded("bybit_fetchOrderBook_fetchTicker.json")["fetchOrderBook"]["httpResponse"])
adapter.order_book(exchange.fetch_order_book("BTC/USDT:USDT"))

print(radar.command('{"cmd":"alerts"}'))
print(adapter.stats)
