"""The cryptofeed adapter on cryptofeed's recorded Binance USD-M futures
session, replayed offline by cryptofeed's own ``playback`` into a radar, and
on hand-made funding, open-interest and liquidation messages parsed by
cryptofeed's Binance parser."""
from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("cryptofeed")
from cryptofeed.defines import L2_BOOK  # noqa: E402
from cryptofeed.raw_data_collection import playback  # noqa: E402
from cryptofeed.types import Funding  # noqa: E402
from cryptofeed.types import OpenInterest as CfOpenInterest  # noqa: E402

from quelta_radar import Radar  # noqa: E402
from quelta_radar.sources import Contract, record_line  # noqa: E402
from quelta_radar.sources.cryptofeed import CryptofeedAdapter  # noqa: E402
from recording_sink import Recorder  # noqa: E402

DATA = Path(__file__).parent / "data"
SESSION = DATA / "market-data" / "cryptofeed-sample"
RECORDED = [str(SESSION / name) for name in ("BINANCE_FUTURES.0", "BINANCE_FUTURES.http.0.0",
                                              "BINANCE_FUTURES.ws.1.0")]
HANDMADE = [str(SESSION / "BINANCE_FUTURES.0"), str(DATA / "handmade" / "BINANCE_FUTURES.ws.handmade")]
SPEC = '{"signals":[{"kind":"book_imbalance","params":[0.3]}],"threshold":0}'


def _replay(adapter: CryptofeedAdapter, files: list[str], callbacks: dict[str, Any] | None = None) -> None:
    # playback tells the recording's files apart by "ws" and "http" anywhere in
    # their paths, so they are named from their own folder, never through the
    # folders of the checkout (a checkout under ".../windows/" would skip them).
    with contextlib.chdir(SESSION):
        names = [os.path.join(".", os.path.relpath(name)) for name in files]
        playback("BINANCE_FUTURES", names, callbacks=callbacks or adapter.callbacks())


def test_recorded_binance_session_replays_into_a_radar():
    radar = Radar(SPEC)
    events: list[tuple[str, Any]] = []
    adapter = CryptofeedAdapter(radar, on_event=lambda name, event: events.append((name, event)))
    expected: list[tuple[str, int, float, float]] = []

    async def on_book(book: Any, receipt_timestamp: Any) -> None:
        # what the event must carry, computed from the book's own list of levels
        bids, asks = book.book.bids.to_list()[:20], book.book.asks.to_list()[:20]
        expected.append((book.symbol, round(book.timestamp * 1000), sum(float(s) for _, s in bids),
                         sum(float(s) for _, s in asks)))
        await adapter.on_book(book, receipt_timestamp)

    _replay(adapter, RECORDED, {L2_BOOK: on_book})
    assert adapter.stats.emitted == len(expected) == 756
    assert [(name.split(":")[1], e.ts, e.bid_volume, e.ask_volume) for name, e in events] == expected
    assert record_line(*events[0]) == (
        '{"symbol":"BINANCE_FUTURES:SUSHI-USDT-PERP","kind":"orderbook","ts":1626992741264,'
        '"bid_volume":33309.0,"ask_volume":40459.0,"best_bid":7.611,"best_ask":7.612}')
    assert radar.command('{"cmd":"alerts"}') == (
        '{"alerts":[{"symbol":"BINANCE_FUTURES:CTK-USDT-PERP","severity":1.0,"factors":{"book_imbalance(0.3)":1.0,'
        '"severity":1.0},"ts":1626992771044},{"symbol":"BINANCE_FUTURES:SUSHI-USDT-PERP","severity":0.28428423,'
        '"factors":{"book_imbalance(0.3)":0.28428423,"severity":0.28428423},"ts":1626992771042},'
        '{"symbol":"BINANCE_FUTURES:KEEP-USDT-PERP","severity":0.12291525,"factors":{"book_imbalance(0.3)":'
        '0.12291525,"severity":0.12291525},"ts":1626992770935},{"symbol":"BINANCE_FUTURES:AKRO-USDT-PERP",'
        '"severity":0.0048768200000000005,"factors":{"book_imbalance(0.3)":0.0048768200000000005,'
        '"severity":0.0048768200000000005},"ts":1626992770999}],"scanned":4}')


def test_resampled_session_gives_one_group_per_second_and_replays_exactly():
    live_radar = Radar(SPEC)
    lines: list[str] = []
    adapter = CryptofeedAdapter(live_radar, interval_ms=1000,
                                on_event=lambda name, event: lines.append(record_line(name, event)))
    _replay(adapter, RECORDED)
    adapter.flush()
    records = [json.loads(line) for line in lines]
    assert {r["ts"] % 1000 for r in records} == {0}
    books = [r for r in records if r["kind"] == "orderbook"]
    assert len({(r["symbol"], r["ts"]) for r in books}) == len(books)  # at most one book per interval
    assert {r["kind"] for r in records} == {"orderbook", "liquidation"}
    assert all(r["qty"] == 0.0 for r in records if r["kind"] == "liquidation")
    assert adapter.stats.dropped_late == 0
    replay_radar = Radar(SPEC)
    for line, record in zip(lines, records):  # as `quelta-radar replay` feeds a recorded line
        assert replay_radar.command('{"cmd":"feed","symbol":' + json.dumps(record["symbol"]) + ',"event":'
                                    + line + "}") == '{"ok":true}'
    assert replay_radar.command('{"cmd":"alerts"}') == live_radar.command('{"cmd":"alerts"}')


def test_handmade_funding_open_interest_and_liquidations(caplog):
    sink = Recorder()
    adapter = CryptofeedAdapter(sink)
    with caplog.at_level(logging.WARNING, logger="quelta_radar.sources"):
        _replay(adapter, HANDMADE)
    symbol = '{"cmd":"feed","symbol":"BINANCE_FUTURES:SUSHI-USDT-PERP","event":'
    # Binance's mark-price stream gives no funding interval: 8 h assumed, with one warning
    assert sink.texts == [
        symbol + '{"kind":"derivatives","ts":1626992742500,"open_interest":2500000.5,"funding_rate":1.25e-05,'
                 '"mark_price":7.61}}',
        symbol + '{"kind":"liquidation","ts":1626992743000,"side":"sell","qty":120.0,"price":7.58}}',
        symbol + '{"kind":"derivatives","ts":1626992744000,"open_interest":2500000.5,"funding_rate":1.5e-05,'
                 '"mark_price":7.62}}',
        symbol + '{"kind":"derivatives","ts":1626992745500,"open_interest":2500100.0,"funding_rate":1.5e-05,'
                 '"mark_price":7.62}}',
        symbol + '{"kind":"liquidation","ts":1626992746000,"side":"buy","qty":40.0,"price":7.65}}',
    ]
    assert [r.getMessage() for r in caplog.records] == [
        "BINANCE_FUTURES:SUSHI-USDT-PERP: no funding interval known, assuming 8 h until one is seen"]
    assert adapter.stats.incomplete == 1 and adapter.stats.funding_defaulted == 2


@pytest.mark.parametrize("options, symbols", [
    ({"symbols": ["SUSHI-USDT-PERP", "BINANCE_FUTURES:CTK-USDT-PERP"]},
     {"BINANCE_FUTURES:SUSHI-USDT-PERP", "BINANCE_FUTURES:CTK-USDT-PERP"}),
    ({"venues": ["okx"]}, set()),
    ({"venues": ["binance_futures"], "name_format": "{symbol}"},
     {"SUSHI-USDT-PERP", "CTK-USDT-PERP", "AKRO-USDT-PERP", "KEEP-USDT-PERP"}),
])
def test_filters_and_names(options, symbols):
    sink = Recorder()
    _replay(adapter := CryptofeedAdapter(sink, **options), RECORDED)
    assert {json.loads(text)["symbol"] for text in sink.texts} == symbols
    assert adapter.stats.filtered + adapter.stats.emitted == 756


def test_contract_sizes_and_receipt_time():
    """A venue that counts contracts (OKX: 'oi' in contracts of ctVal) and an
    update without exchange time (the receipt time cryptofeed recorded)."""
    sink = Recorder()
    adapter = CryptofeedAdapter(sink, funding="raw", contracts={"BTC-USDT-PERP": Contract(0.01),
                                                                "BTC-USD-PERP": Contract(100, inverse=True)})
    async def run() -> None:
        for symbol in ("BTC-USDT-PERP", "BTC-USD-PERP"):
            await adapter.on_funding(Funding("OKX", symbol, Decimal("40000"), Decimal("0.0001"), None,
                                             1630338003.0), 1630338003.5)
            await adapter.on_open_interest(CfOpenInterest("OKX", symbol, Decimal("565474"), None), "1630338004.25")
        await adapter.on_open_interest(CfOpenInterest("OKX", "BTC-USDT-PERP", Decimal("1"), None), None)

    asyncio.run(run())
    assert [json.loads(t)["event"]["open_interest"] for t in sink.texts] == [5654.74, 1413.685]
    assert {json.loads(t)["event"]["ts"] for t in sink.texts} == {1630338004250}
    assert adapter.stats.no_time == 1
