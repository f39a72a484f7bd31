"""Feed the bundled sample market to a radar event by event, report each
symbol the first time it alerts, then score a one-off batch with "scan".

Run from anywhere: python examples/feed_and_alert.py
"""
import json
from pathlib import Path

from quelta_radar import Radar

HERE = Path(__file__).resolve().parent
radar = Radar((HERE / "spec.json").read_text(encoding="utf-8"))

alerted = set()
with open(HERE / "market.jsonl", encoding="utf-8") as lines:
    for number, line in enumerate(lines, start=1):
        event = json.loads(line)
        symbol = event.pop("symbol")  # the command names the symbol, not the event
        response = radar.command(json.dumps({"cmd": "feed", "symbol": symbol, "event": event}))
        if response != '{"ok":true}':
            print(f"line {number} refused: {response}")
        if number % 50:
            continue
        for alert in json.loads(radar.command('{"cmd": "alerts"}'))["alerts"]:
            if alert["symbol"] in alerted:
                continue
            alerted.add(alert["symbol"])
            scores = {k: v for k, v in alert["factors"].items() if k != "severity"}
            top = max(scores, key=scores.get)
            print(f"line {number:4}: {alert['symbol']:<12} severity {alert['severity']:.4f}, "
                  f"led by {top} = {scores[top]}")

# "scan" scores events handed over with the command, without touching the
# radar's own data: here one lopsided order book and one balanced one.
batch = {
    "AAA-PERP": [{"kind": "orderbook", "ts": 1, "bid_volume": 900.0, "ask_volume": 100.0,
                  "best_bid": 10.0, "best_ask": 10.01}],
    "BBB-PERP": [["orderbook", 1, 500.0, 480.0, 20.0, 20.02]],  # the array form
}
result = json.loads(radar.command(json.dumps({"cmd": "scan", "events": batch})))
print(f"scan: {[a['symbol'] for a in result['alerts']]} of {result['scanned']} symbols")
