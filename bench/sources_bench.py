"""Cost per event of the market-source adapters, beside the engine's own feed.

Each adapter case writes into a sink that only counts (so the adapter's own
work is timed: structure reading, units, joining, resampling, the command
text); the peer is the engine's "feed" of the same event text on a Radar.
ccxt and cryptofeed cases run only when those libraries are installed.
"""
from __future__ import annotations

import sys
from collections.abc import Callable
from decimal import Decimal
from pathlib import Path

from quelta_radar import Radar
from quelta_radar.sources import Derivatives, OpenInterest, feed_command
from quelta_radar.sources.emitter import Emitter

SPEC = ('{"signals":[{"kind":"oi_delta","params":[60,0.5]},{"kind":"book_imbalance","params":[0.5]},'
        '{"kind":"liq_cluster","params":[10,100]}],"threshold":0.5}')
HINTS = {"given": 8.0}  # the funding interval, as a structure states it
MARKETS = Path(__file__).resolve().parent.parent / "tests" / "data" / "market-data" / "ccxt-bybit"


class CountingSink:
    def __init__(self) -> None:
        self.count = 0

    def command(self, text: str) -> str:
        self.count += 1
        return '{"ok":true}'


Case = tuple[str, Callable[[], None], str]  # name, one call, the feed text of the event it makes


def _engine_feed(text: str) -> Callable[[], None]:
    radar = Radar(SPEC)
    return lambda: radar.command(text)


def _emitter_cases() -> list[Case]:
    derivatives = Emitter(CountingSink())
    resampled = Emitter(CountingSink(), interval_ms=60_000)
    ts = [1712000000000]
    oi = OpenInterest(base=15234.5)

    def joined() -> None:
        ts[0] += 1000
        derivatives.derivatives("bybit:BTC/USDT:USDT", ts[0], open_interest=oi, funding_rate=0.0001,
                                mark_price=67012.5, funding=HINTS)

    def resample() -> None:
        ts[0] += 1000
        resampled.derivatives("bybit:BTC/USDT:USDT", ts[0], open_interest=oi, funding_rate=0.0001,
                              mark_price=67012.5, funding=HINTS)

    text = feed_command("bybit:BTC/USDT:USDT", Derivatives(1712000000000, 15234.5, 1.25e-05, 67012.5))
    return [("sources: join OI+funding+mark", joined, text),
            ("sources: same, resampled at 1m", resample, text)]


def _ccxt_cases() -> list[Case]:
    try:
        import ccxt
    except ImportError:
        return []
    import json

    from quelta_radar.sources.ccxt import CcxtAdapter

    exchange = ccxt.bybit()
    exchange.set_markets(list(json.loads((MARKETS / "bybit_markets_subset.json").read_text()).values()))
    adapter = CcxtAdapter(CountingSink(), exchange)
    funding = {"symbol": "BTC/USDT:USDT", "fundingRate": 0.0001, "markPrice": 68591.46,
               "timestamp": 1730730080834, "interval": "8h", "fundingTimestamp": 1730736000000}
    adapter.open_interest({"symbol": "BTC/USDT:USDT", "openInterestAmount": 62129.455, "timestamp": 1730730080000})
    book = {"symbol": "BTC/USDT:USDT", "timestamp": 1706803948569,
            "bids": [[42544.7 - i, 1.0 + i] for i in range(25)], "asks": [[42548.0 + i, 2.0 + i] for i in range(25)]}
    sample_book = feed_command("x", Derivatives(1, 1.0, 1.0, 1.0)).replace(
        '"kind":"derivatives","ts":1,"open_interest":1.0,"funding_rate":1.0,"mark_price":1.0',
        '"kind":"orderbook","ts":1706803948569,"bid_volume":325.0,"ask_volume":350.0,'
        '"best_bid":42544.7,"best_ask":42548.0')
    return [("ccxt: funding-rate structure", lambda: adapter.funding_rate(funding),
             feed_command("bybit:BTC/USDT:USDT", Derivatives(1730730080834, 62129.455, 1.25e-05, 68591.46))),
            ("ccxt: order book (20 of 25 levels)", lambda: adapter.order_book(book), sample_book)]


def _cryptofeed_cases() -> list[Case]:
    try:
        from cryptofeed.types import OrderBook
    except ImportError:
        return []
    from quelta_radar.sources.cryptofeed import CryptofeedAdapter

    adapter = CryptofeedAdapter(CountingSink())
    book = OrderBook("BINANCE_FUTURES", "BTC-USDT-PERP",
                     bids={Decimal(60000 - i): Decimal(1 + i) for i in range(50)},
                     asks={Decimal(60001 + i): Decimal(2 + i) for i in range(50)})
    book.timestamp = 1626992741.264
    callback = adapter.on_book

    def one() -> None:
        coroutine = callback(book, 1626992741.3)
        try:
            coroutine.send(None)  # the callback never awaits: run it without a loop
        except StopIteration:
            pass

    text = ('{"cmd":"feed","symbol":"BINANCE_FUTURES:BTC-USDT-PERP","event":{"kind":"orderbook",'
            '"ts":1626992741264,"bid_volume":230.0,"ask_volume":250.0,"best_bid":60000.0,"best_ask":60001.0}}')
    return [("cryptofeed: L2 book callback", one, text)]


def cases() -> list[Case]:
    return _emitter_cases() + _ccxt_cases() + _cryptofeed_cases()


def measure(best_time: Callable[[Callable[[], None], int, int], float], quick: bool) -> list[tuple[str, float, float]]:
    """(case, adapter seconds per event, engine feed seconds per event)."""
    n = 5_000 if quick else 50_000
    out = []
    for name, call, text in cases():
        out.append((name, best_time(call, 5, n), best_time(_engine_feed(text), 5, n)))
    return out


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from run import best_time  # the suite's timer (run.py passes it in when it runs these cases)

    for name, ours, engine in measure(best_time, "--quick" in sys.argv):
        print(f"{name:<36} {ours * 1e6:8.2f} us   engine feed {engine * 1e6:6.2f} us")
