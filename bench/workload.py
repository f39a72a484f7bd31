"""The benchmark workload shared by the suites: one spec with all five
signals and a generator of realistic mixed events."""
from __future__ import annotations

import json
import random

SPEC = json.dumps({
    "signals": [
        {"kind": "oi_delta", "params": [5, 0.05], "weight": 2},
        {"kind": "funding_flip", "params": [0.001]},
        {"kind": "book_imbalance", "params": [0.5]},
        {"kind": "liq_cluster", "params": [10, 100]},
        {"kind": "oi_price_divergence", "params": [5, 0.02]},
    ],
    "threshold": 0.3,
    "limit": 20,
})


def derivatives_event(rng: random.Random, ts: int) -> dict:
    return {"kind": "derivatives", "ts": ts, "open_interest": round(rng.uniform(1e4, 2e4), 2),
            "funding_rate": round(rng.uniform(-1e-3, 1e-3), 6), "mark_price": round(rng.uniform(100, 200), 2)}


def mixed_event(rng: random.Random, ts: int) -> dict:
    """60% derivatives snapshots, 25% order books, 15% liquidations."""
    pick = rng.random()
    if pick < 0.6:
        return derivatives_event(rng, ts)
    if pick < 0.85:
        return {"kind": "orderbook", "ts": ts, "bid_volume": round(rng.uniform(10, 500), 3),
                "ask_volume": round(rng.uniform(10, 500), 3), "best_bid": 99.5, "best_ask": 99.6}
    return {"kind": "liquidation", "ts": ts, "side": rng.choice(["buy", "sell"]),
            "qty": round(rng.uniform(0.1, 50), 3), "price": round(rng.uniform(100, 200), 2)}
