"""Feed a radar from cryptofeed, offline: cryptofeed's recorded Binance USD-M
futures session is replayed by cryptofeed's own playback, and the adapter's
callbacks write order-book events resampled to one per second. Run from the
repository root:

    python examples/sources_cryptofeed.py

Live, the same callbacks go to a FeedHandler:

    fh = FeedHandler()
    fh.add_feed(BinanceFutures(symbols=["BTC-USDT-PERP"], channels=[L2_BOOK, FUNDING, OPEN_INTEREST,
                LIQUIDATIONS], callbacks=adapter.callbacks()))
    fh.run()
"""
import contextlib
import glob
import json
from pathlib import Path

from cryptofeed.raw_data_collection import playback

from quelta_radar import Radar
from quelta_radar.sources.cryptofeed import CryptofeedAdapter

SESSION = Path(__file__).resolve().parent.parent / "tests" / "data" / "market-data" / "cryptofeed-sample"

radar = Radar(json.dumps({"signals": [{"kind": "book_imbalance", "params": [0.3]}], "threshold": 0.1}))
adapter = CryptofeedAdapter(radar, interval_ms=1000)
# playback tells a recording's files apart by "ws" and "http" anywhere in their
# paths: name them from their own folder.
with contextlib.chdir(SESSION):
    playback("BINANCE_FUTURES", sorted(glob.glob("./BINANCE_FUTURES.*")), callbacks=adapter.callbacks())
adapter.flush()  # the recording is over: close the last intervals

for alert in json.loads(radar.command('{"cmd":"alerts"}'))["alerts"]:
    print(f"{alert['symbol']:<36} severity {alert['severity']:.3f}")
print(adapter.stats)
