"""The history fetch through ccxt's real code path, offline: ccxt's own
recorded candle responses and hand-made open-interest and funding histories
(tests/data/handmade/history, written from the venues' API documentation),
answered by a replaced ``exchange.fetch`` that honours each request's time
window and limit (see history_venues.py)."""
from __future__ import annotations

import gzip
import json
import os
from pathlib import Path

import pytest

ccxt = pytest.importorskip("ccxt")

from history_venues import CASES, Venue, handmade, recorded  # noqa: E402
from quelta_radar.recording.coverage import Coverage, Ranges, sidecar_name  # noqa: E402
from quelta_radar.recording.files import read_lines  # noqa: E402
from quelta_radar.sources import history  # noqa: E402
from quelta_radar.sources.history import HistoryError, fetch_history, fetch_recording  # noqa: E402

NOW = 1_800_000_000_000
HOUR = 3_600_000
MINUTE = 60_000
FIVE_MINUTES = 300_000


def _collect(venue: Venue, **kw):
    got = []
    report = fetch_history(venue.exchange(**kw.pop("exchange", {})), [venue.symbol], kw.pop("since", venue.since),
                           kw.pop("until", venue.until), venue.timeframe,
                           on_chunk=lambda events, added: got.extend(events), now_ms=kw.pop("now_ms", NOW), **kw)
    return report, got


def _expected(venue_id: str) -> list[tuple[int, float, float, float]]:
    """(ts, open interest, hourly funding, mark) per recorded candle, worked
    out from the raw data as the venues document it."""
    venue = Venue(venue_id)
    data = recorded(venue_id)
    entry = next(e for e in data["entries"] if e["description"] == CASES[venue_id][1])
    tf = {"1h": HOUR, "1m": MINUTE}[venue.timeframe]
    size = float(data["markets"][venue.symbol].get("contractSize") or 1)
    raw = handmade(venue_id)
    if venue_id == "bybit":
        oi = [(int(r["timestamp"]), float(r["openInterest"])) for r in raw["open_interest"]]
        funding = [(int(r["fundingRateTimestamp"]), float(r["fundingRate"])) for r in raw["funding"]]
    elif venue_id == "binance":
        oi = [(int(r["timestamp"]), float(r["sumOpenInterest"])) for r in raw["open_interest"]]
        funding = [(int(r["fundingTime"]), float(r["fundingRate"])) for r in raw["funding"]]
    else:
        oi = [(int(r[0]), float(r[1]) * size) for r in raw["open_interest"]]  # contracts x 0.01 BTC
        funding = [(int(r["fundingTime"]), float(r["realizedRate"])) for r in raw["funding"]]
    rows = []
    for candle in entry["parsedResponse"]:
        ts = candle[0] + tf
        # a sample stamped at the start of its 5-minute period counts from the period's end
        open_interest = [value for stamp, value in sorted(oi) if stamp + FIVE_MINUTES <= ts][-1]
        settled = [(stamp, rate) for stamp, rate in sorted(funding) if stamp <= ts]
        hours = (settled[-1][0] - settled[-2][0]) / HOUR
        rows.append((ts, open_interest, settled[-1][1] / hours, candle[4]))
    return rows


def test_ccxt_parses_the_recorded_candles_as_recorded():
    for venue_id in CASES:
        data = recorded(venue_id)
        exchange = getattr(ccxt, venue_id)()
        exchange.set_markets(list(data["markets"].values()))
        for entry in data["entries"]:
            if entry["method"] == "fetchOHLCV":
                exchange.fetch = lambda *args, response=entry["httpResponse"], **kw: response
                assert exchange.fetch_ohlcv(*entry["input"]) == entry["parsedResponse"]


@pytest.mark.parametrize("venue_id", list(CASES))
def test_one_event_per_closed_candle_with_forward_filled_oi_and_funding_per_hour(venue_id):
    venue = Venue(venue_id)
    report, got = _collect(venue)
    events = [(event.ts, event.open_interest, event.funding_rate, event.mark_price) for _, event in got]
    assert events == pytest.approx(_expected(venue_id))
    assert {name for name, _ in got} == {f"{venue_id}:BTC/USDT:USDT"}
    assert report.candle_price == "mark" and report.incomplete == 0
    lines = report.lines()
    assert "5m periods, each counted from its period's end" in lines[1]
    assert lines[3] == ("BTC/USDT:USDT        liquidations         0 fetched (not served through ccxt: "
                        "liq_cluster scores 0 on this recording)")


def test_bybit_events_written_out():
    _, got = _collect(Venue("bybit"))
    assert [history.record_line(name, event) for name, event in got] == [
        '{"symbol":"bybit:BTC/USDT:USDT","kind":"derivatives","ts":1706634000000,"open_interest":52437.5,'
        '"funding_rate":1.25e-05,"mark_price":43488.0}',
        '{"symbol":"bybit:BTC/USDT:USDT","kind":"derivatives","ts":1706637600000,"open_interest":52587.5,'
        '"funding_rate":1.25e-05,"mark_price":43376.1}',
        '{"symbol":"bybit:BTC/USDT:USDT","kind":"derivatives","ts":1706641200000,"open_interest":52737.5,'
        '"funding_rate":1.25e-05,"mark_price":43352.8}']


@pytest.mark.parametrize("options, expected", [
    ({"oi": "quote"}, (52437.5 * 43488.0, 1.25e-05)),
    ({"funding": "8h"}, (52437.5, 0.0001)),
    ({"funding": "raw"}, (52437.5, 0.0001)),
])
def test_unit_options_of_the_live_adapters(options, expected):
    _, got = _collect(Venue("bybit"), **options)
    first = got[0][1]
    assert (first.open_interest, first.funding_rate) == pytest.approx(expected)


def test_the_unfinished_last_candle_is_never_written_and_last_price_candles_are_said():
    venue = Venue("bybit")
    last_open = 1706637600000
    report, got = _collect(venue, now_ms=last_open + HOUR - 1, exchange={"mark": False})
    assert [event.ts for _, event in got] == [1706634000000, 1706637600000]
    assert report.candle_price == "last"
    assert {path for path in venue.paths() if "kline" in path} == {"/v5/market/kline"}
    assert report.lines()[0].endswith("(last-price candles: the venue has no mark-price candles in ccxt)")


@pytest.mark.parametrize("missing, method", [
    ("fetchOpenInterestHistory", "fetchOpenInterestHistory"),
    ("fetchFundingRateHistory", "fetchFundingRateHistory"),
])
def test_a_venue_without_a_history_method_is_an_error_naming_it(missing, method):
    venue = Venue("okx")
    exchange = venue.exchange()
    exchange.has = dict(exchange.has, **{missing: False})
    with pytest.raises(HistoryError, match=method):
        fetch_history(exchange, [venue.symbol], venue.since, venue.until, "1h", now_ms=NOW)
    assert venue.requests == []


def test_pagination_in_small_pages_gives_the_same_events(monkeypatch):
    _, whole = _collect(Venue("okx"))
    venue = Venue("okx")
    monkeypatch.setitem(history.PAGE_LIMITS, "okx", {"ohlcv": 1, "oi": 7, "funding": 1, "liquidations": 1})
    _, paged = _collect(venue)
    assert paged == whole
    candle_windows = [(int(q["before"]) + 1, int(q["after"]) + 1) for path, q in venue.requests
                      if path.endswith("candles")]
    assert candle_windows == [(1706630400000, 1706634000000), (1706634000000, 1706637600000),
                              (1706637600000, 1706641200000)]
    oi_requests = [q for path, q in venue.requests if "open-interest" in path]
    assert len(oi_requests) == 9  # 5 h of 5-minute samples (2 h before the range) in pages of 7


def test_network_and_rate_limit_errors_are_retried_with_back_off(monkeypatch):
    waits = []
    monkeypatch.setattr(history, "_sleep", waits.append)
    venue = Venue("bybit")
    venue.fail_next = 3
    _, got = _collect(venue)
    assert waits == [1.0, 2.0, 4.0]
    assert len(got) == 3
    venue = Venue("bybit")
    venue.fail_next = 100
    with pytest.raises(HistoryError, match="failed 6 times, last: bybit 429 Too Many Requests"):
        _collect(venue)


# -- resumable recordings --------------------------------------------------------


def _fetch_file(path: Path, since: int, until: int, venue: Venue | None = None, **kw):
    venue = venue or Venue("bybit")
    return fetch_recording(str(path), venue.exchange(), [venue.symbol], since, until, "1h", now_ms=NOW, **kw)


def _candle_starts(venue: Venue) -> list[int]:
    return [int(q["start"]) for path, q in venue.requests if path.endswith("kline")]


@pytest.mark.parametrize("suffix", [".jsonl", ".jsonl.gz", ".jsonl.zst", ".parquet"])
def test_resuming_fetches_only_what_is_missing_and_never_writes_an_event_twice(tmp_path, suffix, monkeypatch):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    if suffix == ".jsonl.zst":
        pytest.importorskip("zstandard")
    monkeypatch.setattr(history, "DAY_MS", HOUR)  # one chunk per candle: a stop between chunks is possible
    whole = tmp_path / f"whole{suffix}"
    _fetch_file(whole, 1706630400000, 1706641200000)
    expected = list(read_lines(str(whole)))
    assert len(expected) == 3

    parts = tmp_path / f"parts{suffix}"
    _fetch_file(parts, 1706634000000, 1706637600000)            # the middle hour
    later = Venue("bybit")
    _fetch_file(parts, 1706634000000, 1706641200000, later)    # and the next: appended
    assert _candle_starts(later) == [1706637600000]
    earlier = Venue("bybit")
    _fetch_file(parts, 1706630400000, 1706641200000, earlier)  # and the one before: rewritten
    assert _candle_starts(earlier) == [1706630400000]
    assert list(read_lines(str(parts))) == expected
    again = Venue("bybit")
    report, _ = _fetch_file(parts, 1706630400000, 1706641200000, again)
    assert (again.requests, report.events) == ([], 0)
    assert list(read_lines(str(parts))) == expected
    os.unlink(parts)  # a removed recording starts afresh, whatever its sidecar said
    _fetch_file(parts, 1706630400000, 1706641200000)
    assert list(read_lines(str(parts))) == expected
    assert not os.path.exists(str(parts) + ".partial")


def test_an_interrupted_fetch_resumes_after_its_last_written_chunk(tmp_path, monkeypatch):
    monkeypatch.setattr(history, "DAY_MS", HOUR)
    whole = tmp_path / "whole.jsonl"
    _fetch_file(whole, 1706630400000, 1706641200000)
    path = tmp_path / "cut.jsonl"
    venue = Venue("bybit")
    exchange = venue.exchange()
    answer = exchange.fetch

    def fetch(url, *args, **kw):
        if "kline" in url and "start=1706634000000" in url:
            raise ccxt.ExchangeError("stopped (offline test)")  # not retried
        return answer(url, *args, **kw)

    exchange.fetch = fetch
    with pytest.raises(ccxt.ExchangeError):
        fetch_recording(str(path), exchange, [venue.symbol], 1706630400000, 1706641200000, "1h", now_ms=NOW)
    assert len(list(read_lines(str(path)))) == 1
    rest = Venue("bybit")
    _fetch_file(path, 1706630400000, 1706641200000, rest)
    assert _candle_starts(rest) == [1706634000000, 1706637600000]
    assert path.read_bytes() == whole.read_bytes()


def test_a_stop_inside_a_write_is_settled_on_the_next_run(tmp_path):
    path = tmp_path / "r.jsonl.gz"
    _fetch_file(path, 1706630400000, 1706634000000)
    good = path.read_bytes()
    coverage = Coverage.open(str(path), json.loads(Path(sidecar_name(str(path))).read_text())["settings"])
    coverage.begin("append", {("BTC/USDT:USDT", "derivatives"): Ranges([(1706634000000, 1706637600000)])},
                   1706637600000)
    with open(path, "ab") as out:  # the append got half way
        out.write(gzip.compress(b'{"symbol":"bybit:BTC/USDT:USDT","kind":"deriv')[:20])
    venue = Venue("bybit")
    _fetch_file(path, 1706630400000, 1706637600000, venue)
    assert _candle_starts(venue) == [1706634000000]
    assert [json.loads(line)["ts"] for line in read_lines(str(path))] == [1706634000000, 1706637600000]
    assert path.read_bytes().startswith(good)


@pytest.mark.parametrize("setup, message", [
    ("other settings", "was fetched with timeframe '1h', not '1m'; write to another file"),
    ("no sidecar", "exists without r.jsonl.covered.json, so what it covers is unknown"),
    ("edited", r"has changed since it was fetched \(1 bytes, r.jsonl.covered.json says 142\)"),
])
def test_a_recording_that_cannot_be_resumed_is_refused(tmp_path, setup, message):
    from quelta_radar.recording.coverage import CoverageError

    path = tmp_path / "r.jsonl"
    _fetch_file(path, 1706630400000, 1706634000000)
    if setup == "no sidecar":
        os.unlink(sidecar_name(str(path)))
    if setup == "edited":
        path.write_text("\n")
    venue = Venue("bybit")
    with pytest.raises(CoverageError, match=message):
        fetch_recording(str(path), venue.exchange(), [venue.symbol], 1706630400000, 1706641200000,
                        "1m" if setup == "other settings" else "1h", now_ms=NOW)


def test_the_fetch_command_writes_the_recording_and_one_line_per_symbol_and_kind(tmp_path, monkeypatch, capsys):
    from quelta_radar.cli import fetch as fetch_command
    from quelta_radar.cli import main

    venue = Venue("bybit")
    monkeypatch.setattr(fetch_command, "_exchange", lambda exchange_id: venue.exchange())
    exchange = venue.exchange()
    monkeypatch.setattr(type(exchange), "milliseconds", lambda self: NOW)
    out = tmp_path / "bybit.jsonl"
    argv = ["fetch", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT", "--since", "2024-01-30T16:00",
            "--until", "2024-01-30T19:00", "--timeframe", "1h", "-o", str(out), "--no-progress"]
    assert main(argv) == 0
    assert capsys.readouterr().out.splitlines() == [
        "BTC/USDT:USDT        candles              3 fetched from 2024-01-30T16:00:00.000Z to "
        "2024-01-30T18:00:00.000Z",
        "BTC/USDT:USDT        open interest       61 fetched from 2024-01-30T14:00:00.000Z to "
        "2024-01-30T19:00:00.000Z (5m periods, each counted from its period's end)",
        "BTC/USDT:USDT        funding              3 fetched from 2024-01-30T00:00:00.000Z to "
        "2024-01-30T16:00:00.000Z",
        "BTC/USDT:USDT        liquidations         0 fetched (not served through ccxt: liq_cluster scores 0 on "
        "this recording)",
        f"{out}: 3 events written from mark-price candles, 3 requests"]
    assert len(out.read_text().splitlines()) == 3
    assert main(argv) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"{out}: 0 events written from mark-price candles, 0 requests"


def test_liquidations_where_served_are_merged_in_ts_order_in_the_unit_asked(monkeypatch):
    """A venue with fetchLiquidations: ccxt's unified liquidation structures
    (hand-made, as ccxt's parsers return them), paged oldest first."""
    structures = [{"symbol": "BTC/USDT:USDT", "contracts": qty, "contractSize": 1.0, "price": price,
                   "baseValue": qty, "quoteValue": qty * price, "side": side, "timestamp": ts}
                  for ts, side, qty, price in [(1706633000000, "sell", 0.5, 43400.0),
                                               (1706634000000, "buy", 2.0, 43500.0),
                                               (1706640000000, "sell", 1.25, 43300.0)]]
    asked = []

    def fetch_liquidations(symbol, since, limit, params):
        asked.append((since, limit, params["until"]))
        return [s for s in structures if since <= s["timestamp"] <= params["until"]][:limit]

    monkeypatch.setitem(history.PAGE_LIMITS, "bybit", dict(history.PAGE_LIMITS["bybit"], liquidations=2))
    for unit, expected_qty in (("base", [0.5, 2.0, 1.25]), ("quote", [0.5 * 43400.0, 2.0 * 43500.0, 1.25 * 43300.0])):
        venue = Venue("bybit")
        exchange = venue.exchange()
        exchange.has = dict(exchange.has, fetchLiquidations=True)
        exchange.fetch_liquidations = fetch_liquidations
        got = []
        report = fetch_history(exchange, [venue.symbol], venue.since, venue.until, "1h", liquidation_qty=unit,
                               on_chunk=lambda events, added: got.extend(events), now_ms=NOW)
        kinds = [(type(event).__name__, event.ts) for _, event in got]
        assert kinds == [("Liquidation", 1706633000000), ("Derivatives", 1706634000000),
                         ("Liquidation", 1706634000000), ("Derivatives", 1706637600000),
                         ("Liquidation", 1706640000000), ("Derivatives", 1706641200000)]
        assert [event.qty for _, event in got if type(event).__name__ == "Liquidation"] == expected_qty
        assert report.lines()[3] == ("BTC/USDT:USDT        liquidations         3 fetched from "
                                     "2024-01-30T16:43:20.000Z to 2024-01-30T18:40:00.000Z")
    assert asked[:2] == [(1706630400000, 2, 1706641199999), (1706634000001, 2, 1706641199999)]
