"""Feed a few market events to a radar and print its alerts."""
import json

from quelta_radar import Radar

radar = Radar(json.dumps({"signals": [
    {"kind": "oi_delta", "params": [1, 0.2], "weight": 2},
    {"kind": "funding_flip", "params": [0.001]},
    {"kind": "book_imbalance", "params": [0.5]}], "threshold": 0.5}))
radar.command(json.dumps({"cmd": "feed_batch", "symbol": "BTC-PERP", "events": [
    {"kind": "derivatives", "ts": 1, "open_interest": 100, "funding_rate": 0.0004, "mark_price": 64000},
    {"kind": "derivatives", "ts": 2, "open_interest": 110, "funding_rate": -0.0003, "mark_price": 64100},
    {"kind": "orderbook", "ts": 3, "bid_volume": 300, "ask_volume": 100, "best_bid": 64099.5, "best_ask": 64100.5}]}))
radar.command(json.dumps({"cmd": "feed", "symbol": "ETH-PERP",
                          "event": ["orderbook", 3, 120, 100, 3100.0, 3100.5]}))
print(radar.command('{"cmd": "alerts"}'))
