"""A deterministic synthetic market, written as JSON lines for ``replay``.

Every line is one event object carrying a "symbol" member, for example::

    {"symbol":"Q001-PERP","kind":"derivatives","ts":1717200000000,
     "open_interest":152340.0,"funding_rate":8.12e-05,"mark_price":24.113}

Most symbols are quiet: random-walk prices, small open-interest changes,
balanced order books, funding that keeps one sign, and rare small
liquidations. Five named symbols carry one planted anomaly each, starting at
staggered minutes of the second half of the run and lasting to its end:

=============  =======================  =========================================
symbol         signal it should trip    what happens from its onset on
=============  =======================  =========================================
OIJUMP-PERP    oi_delta                 open interest jumps by a third, keeps building
FLIP-PERP      funding_flip             funding turns from positive to strongly negative
SKEW-PERP      book_imbalance           bids outweigh asks about seven to one
CASCADE-PERP   liq_cluster              five minutes of large forced sells, price sliding
DIVERGE-PERP   oi_price_divergence      open interest falls while the price climbs
=============  =======================  =========================================

The output depends only on the arguments: one ``random.Random(seed)`` drives
everything, the arithmetic is limited to additions and multiplications of
IEEE doubles (no library functions whose last bit could vary by platform),
and numbers are written with fixed significant digits and ``repr``.
"""
from __future__ import annotations

import json
import random
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any

__all__ = ["EPOCH_MS", "MINUTE_MS", "PLANTED", "generate", "write"]

EPOCH_MS = 1_717_200_000_000  # 2024-06-01 00:00:00 UTC, in milliseconds
MINUTE_MS = 60_000

# Planted symbol -> the signal kind its anomaly trips.
PLANTED: dict[str, str] = {
    "OIJUMP-PERP": "oi_delta",
    "FLIP-PERP": "funding_flip",
    "SKEW-PERP": "book_imbalance",
    "CASCADE-PERP": "liq_cluster",
    "DIVERGE-PERP": "oi_price_divergence",
}

# Price levels a quiet symbol starts near (scaled by 0.8 to 1.2).
_BASE_PRICES = (0.25, 1.8, 7.5, 24.0, 96.0, 310.0, 2450.0, 61000.0)

_CASCADE_MINUTES = 5


def _noise(rng: random.Random) -> float:
    """Roughly standard normal: twelve uniforms minus six (sums only)."""
    total = 0.0
    for _ in range(12):
        total += rng.random()
    return total - 6.0


def _sig(value: float, digits: int) -> float:
    """value rounded to a number of significant digits (correctly rounded)."""
    return float(f"{value:.{digits}g}")


@dataclass
class _Symbol:
    name: str
    anomaly: str | None  # signal kind of the planted anomaly, or None
    onset: int  # minute the anomaly starts (unused when quiet)
    price: float
    open_interest: float
    funding: float  # the level funding varies around; it keeps its sign
    depth: float

    def active(self, minute: int) -> bool:
        return self.anomaly is not None and minute >= self.onset


def _make_symbols(rng: random.Random, count: int, minutes: int) -> list[_Symbol]:
    planted = list(PLANTED.items())
    order = list(range(len(planted)))
    rng.shuffle(order)
    symbols = []
    for slot, (name, kind) in zip(order, planted):
        onset = int(minutes * (0.45 + 0.1 * slot))
        symbols.append(_new_symbol(rng, name, kind, onset, funding_sign=1.0))
    for index in range(1, count - len(planted) + 1):
        sign = -1.0 if rng.random() < 0.2 else 1.0
        symbols.append(_new_symbol(rng, f"Q{index:03d}-PERP", None, 0, funding_sign=sign))
    symbols.sort(key=lambda s: s.name)
    return symbols


def _new_symbol(rng: random.Random, name: str, kind: str | None, onset: int,
                funding_sign: float) -> _Symbol:
    price = rng.choice(_BASE_PRICES) * (0.8 + 0.4 * rng.random())
    return _Symbol(
        name=name, anomaly=kind, onset=onset, price=price,
        open_interest=20_000.0 + 2_000_000.0 * rng.random(),
        funding=funding_sign * (0.00005 + 0.00005 * rng.random()),
        depth=500.0 + 5_000.0 * rng.random(),
    )


def _step(rng: random.Random, sym: _Symbol, minute: int) -> None:
    """Moves price, open interest and funding by one minute."""
    price_drift = 0.0
    oi_drift = 0.0
    if sym.active(minute):
        since = minute - sym.onset
        if sym.anomaly == "oi_delta":
            oi_drift = 0.35 if since == 0 else 0.015
        elif sym.anomaly == "oi_price_divergence":
            price_drift, oi_drift = 0.006, -0.015
        elif sym.anomaly == "liq_cluster" and since < _CASCADE_MINUTES:
            price_drift, oi_drift = -0.01, -0.004
        elif sym.anomaly == "funding_flip" and since == 0:
            sym.funding = -0.0015
    sym.price *= 1.0 + price_drift + 0.0015 * _noise(rng)
    sym.open_interest *= 1.0 + oi_drift + 0.002 * _noise(rng)


def _minute_events(rng: random.Random, sym: _Symbol, minute: int) -> list[tuple[int, dict[str, Any]]]:
    start = EPOCH_MS + minute * MINUTE_MS
    events: list[tuple[int, dict[str, Any]]] = [(start, {
        "symbol": sym.name, "kind": "derivatives", "ts": start,
        "open_interest": _sig(sym.open_interest, 6),
        "funding_rate": _sig(sym.funding * (1.0 + 0.05 * _noise(rng)), 3),
        "mark_price": _sig(sym.price, 6),
    })]
    bid = sym.depth * (1.0 + 0.08 * _noise(rng))
    ask = sym.depth * (1.0 + 0.08 * _noise(rng))
    if sym.active(minute) and sym.anomaly == "book_imbalance":
        bid, ask = bid * 6.0, ask * 0.85
    spread = sym.price * 0.0001
    events.append((start + 500, {
        "symbol": sym.name, "kind": "orderbook", "ts": start + 500,
        "bid_volume": _sig(bid, 5), "ask_volume": _sig(ask, 5),
        "best_bid": _sig(sym.price - spread, 6), "best_ask": _sig(sym.price + spread, 6),
    }))
    cascade = (sym.active(minute) and sym.anomaly == "liq_cluster"
               and minute - sym.onset < _CASCADE_MINUTES)
    if cascade:
        count = 4 + int(4 * rng.random())
    else:
        count = 1 if rng.random() < 0.04 else 0
    for _ in range(count):
        ts = start + 1000 + int(58_000 * rng.random())
        if cascade:
            side, qty = "sell", 15.0 + 45.0 * rng.random()
        else:
            side, qty = ("buy" if rng.random() < 0.5 else "sell"), 0.2 + 3.0 * rng.random()
        events.append((ts, {
            "symbol": sym.name, "kind": "liquidation", "ts": ts, "side": side,
            "qty": _sig(qty, 4), "price": _sig(sym.price, 6),
        }))
    return events


def generate(symbols: int, minutes: int, seed: int) -> Iterator[str]:
    """Yields the lines (without line ends) of a market of ``symbols`` symbols
    (the five planted ones included, so at least 5) over ``minutes`` minutes."""
    if symbols < len(PLANTED):
        raise ValueError(f"symbols must be at least {len(PLANTED)} (the planted anomalies)")
    if minutes < 1:
        raise ValueError("minutes must be at least 1")
    rng = random.Random(seed)
    market = _make_symbols(rng, symbols, minutes)
    for minute in range(minutes):
        batch: list[tuple[int, dict[str, Any]]] = []
        for sym in market:
            if minute > 0:
                _step(rng, sym, minute)
            batch.extend(_minute_events(rng, sym, minute))
        batch.sort(key=lambda item: item[0])  # stable: ties keep symbol order
        for _, event in batch:
            yield json.dumps(event, separators=(",", ":"))


def write(out: IO[bytes], symbols: int, minutes: int, seed: int) -> int:
    """Writes the market to a binary stream, one line per event ("\\n" line
    ends on every platform). Returns the number of lines."""
    count = 0
    for line in generate(symbols, minutes, seed):
        out.write(line.encode("utf-8") + b"\n")
        count += 1
    return count
