"""``import csv`` on small hand-made files of the three per-day schemas
(tests/data/handmade/csv): columns by name, empty fields missing, µs
timestamps, funding over the spacing of funding_timestamp, contracts only
with markets, bad rows and backwards ts counted with their line numbers."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

from cli_runner import run

DATA = Path(__file__).parent / "data"
CSV = DATA / "handmade" / "csv"
TICKER = str(CSV / "derivative_ticker_2024-06-01_BTCUSDT.csv")
LIQUIDATIONS = str(CSV / "liquidations_2024-06-01_BTCUSDT.csv.gz")
BOOKS = str(CSV / "book_snapshot_5_2024-06-01_BTCUSDT.csv")
OKX_TICKER = str(CSV / "derivative_ticker_2024-06-01_BTC-USDT-SWAP.csv")


def test_three_schemas_merge_into_one_recording_in_ts_order(tmp_path):
    out = tmp_path / "day.jsonl"
    proc = run("import", "csv", TICKER, LIQUIDATIONS, BOOKS, "-o", str(out), "--no-progress")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"{TICKER}: derivative_ticker, 6 rows; 1 rows that do not read (lines 5); "
        "1 rows with ts going backwards, skipped (lines 6)",
        f"{LIQUIDATIONS}: liquidations, 3 rows; 1 rows that do not read (lines 4)",
        f"{BOOKS}: book_snapshot_5, 2 rows; books of 5 levels a side (live sums 20)",
        f"{out}: 8 events from 3 files (1674 bytes); 1 funding rates converted with the default 8 h interval "
        "(before the spacing of funding_timestamp was seen)"]
    name = '{"symbol":"binance-futures:BTCUSDT",'
    assert out.read_text().splitlines() == [
        # 0.0001 over the default 8 h (no spacing seen yet); ts = timestamp // 1000
        name + '"kind":"derivatives","ts":1717200000100,"open_interest":80000.5,"funding_rate":1.25e-05,'
               '"mark_price":67495.3}',
        # the 5 levels summed: bids 2+1+0.75+0.5+0.25, asks 1.5+0.5+0.25+1+2
        name + '"kind":"orderbook","ts":1717200000500,"bid_volume":4.5,"ask_volume":5.25,"best_bid":67500.1,'
               '"best_ask":67500.2}',
        # empty open interest: the last one is kept; 0.00011 over the 8 h between funding times
        name + '"kind":"derivatives","ts":1717200001200,"open_interest":80000.5,"funding_rate":1.375e-05,'
               '"mark_price":67496.0}',
        name + '"kind":"liquidation","ts":1717200001500,"side":"sell","qty":0.25,"price":67400.5}',
        name + '"kind":"orderbook","ts":1717200002000,"bid_volume":7.0,"ask_volume":5.0,"best_bid":67501.1,'
               '"best_ask":67501.2}',
        name + '"kind":"derivatives","ts":1717200002300,"open_interest":80010.25,"funding_rate":1.375e-05,'
               '"mark_price":67496.0}',
        name + '"kind":"liquidation","ts":1717200002500,"side":"buy","qty":1.5,"price":67600.0}',
        name + '"kind":"derivatives","ts":1717200065000,"open_interest":80020.0,"funding_rate":1.5e-05,'
               '"mark_price":67505.5}']


def test_resampled_to_one_group_per_minute_like_live(tmp_path):
    out = tmp_path / "day.jsonl"
    proc = run("import", "csv", TICKER, LIQUIDATIONS, "-o", str(out), "--interval", "1m", "--no-progress")
    assert proc.returncode == 0, proc.stderr
    events = [json.loads(line) for line in out.read_text().splitlines()]
    assert [(e["kind"], e["ts"]) for e in events] == [
        ("derivatives", 1717200060000), ("liquidation", 1717200060000),
        ("derivatives", 1717200120000), ("liquidation", 1717200120000)]
    assert events[1]["qty"] == 1.75 and events[1]["side"] == "buy"
    assert events[3]["qty"] == 0.0


@pytest.mark.parametrize("markets, expected", [
    (None, "quelta-radar: okex-swap BTC-USDT-SWAP: quantities in contracts; BTC-USDT-SWAP needs --markets FILE "
           "(ccxt markets) to convert them to base units\n"),
    ("okx", 2663107.3 * 0.01),  # ctVal 0.01 BTC
])
def test_contracts_convert_with_the_venues_markets_and_are_refused_without(tmp_path, markets, expected):
    out = tmp_path / "okx.jsonl"
    args = ["import", "csv", OKX_TICKER, "-o", str(out), "--no-progress"]
    if markets:
        market_file = tmp_path / "markets.json"
        recorded = json.loads((DATA / "market-data" / "ccxt-history" / "okx_history.json").read_text())
        market_file.write_text(json.dumps(recorded["markets"]))
        args += ["--markets", str(market_file)]
    proc = run(*args)
    if markets is None:
        assert (proc.returncode, proc.stderr) == (2, expected)
        assert not out.exists() and not (tmp_path / "okx.jsonl.partial").exists()
    else:
        assert proc.returncode == 0, proc.stderr
        assert json.loads(out.read_text())["open_interest"] == pytest.approx(expected)


def test_a_file_of_no_known_schema_is_refused(tmp_path):
    other = tmp_path / "trades.csv"
    other.write_text("exchange,symbol,timestamp,local_timestamp,id,price\nbinance-futures,BTCUSDT,1,1,1,1\n")
    proc = run("import", "csv", str(other), "-o", str(tmp_path / "x.jsonl"))
    assert proc.returncode == 2
    assert proc.stderr == (f"quelta-radar: {other}: the header is none of derivative_ticker, liquidations, "
                           "book_snapshot_5 (it reads exchange,symbol,timestamp,local_timestamp,id,price...)\n")
