"""The pure-Python source pieces: event texts, unit rules, joiner, resampler,
emitter filters and the spec's venue and symbol lists."""
from __future__ import annotations

import json
import logging
import math

import pytest

from quelta_radar import Radar
from quelta_radar.sources import (Contract, Derivatives, Emitter, Joiner, Liquidation, OpenInterest, Orderbook,
                                  Resampler, book_summary, event_json, feed_command, interval_hours, record_line,
                                  spec_filters)
from quelta_radar.sources.normalise import FundingIntervals, liquidation_qty
from recording_sink import Recorder


# -- event texts --------------------------------------------------------------

def test_event_texts_use_the_shortest_float_form():
    assert feed_command("bybit:BTC/USDT:USDT", Derivatives(1, 0.1 + 0.2, 1.25e-05, 68591.46)) == (
        '{"cmd":"feed","symbol":"bybit:BTC/USDT:USDT","event":{"kind":"derivatives","ts":1,'
        '"open_interest":0.30000000000000004,"funding_rate":1.25e-05,"mark_price":68591.46}}')
    assert event_json(Orderbook(5, 10.0, 4.0, 99.5, 99.0)) == (
        '{"kind":"orderbook","ts":5,"bid_volume":10.0,"ask_volume":4.0,"best_bid":99.5,"best_ask":99.0}')
    assert record_line('a"b', Liquidation(-7, "buy", 1.5, 1e22)) == (
        '{"symbol":"a\\"b","kind":"liquidation","ts":-7,"side":"buy","qty":1.5,"price":1e+22}')


@pytest.mark.parametrize("event, error, message", [
    (Derivatives(1, math.nan, 0.0, 1.0), ValueError,
     "open_interest = nan: NaN and infinities have no JSON form; the radar takes finite numbers only"),
    (Orderbook(1, 1.0, -math.inf, 1.0, 1.0), ValueError,
     "ask_volume = -inf: NaN and infinities have no JSON form; the radar takes finite numbers only"),
    (Liquidation(1, "short", 1.0, 1.0), ValueError, 'side must be "buy" or "sell", got \'short\''),  # type: ignore[arg-type]
    (Derivatives(1.0, 1.0, 0.0, 1.0), TypeError, "ts must be a whole number (int), got float: 1.0"),  # type: ignore[arg-type]
])
def test_event_texts_refuse_what_the_radar_cannot_read(event, error, message):
    with pytest.raises(error) as err:
        feed_command("x", event)
    assert str(err.value) == message


def test_event_texts_are_read_back_exactly_by_the_radar():
    radar = Radar('{"signals":[{"kind":"oi_delta","params":[1,1e-300]}],"threshold":-1}')
    value = 0.1 + 0.2
    assert radar.command(feed_command("s", Derivatives(1, value, 0.0, 1.0))) == '{"ok":true}'
    assert radar.command(feed_command("s", Derivatives(2, value * 3, 0.0, 1.0))) == '{"ok":true}'
    factor = next(iter(json.loads(radar.command('{"cmd":"alerts"}'))["alerts"][0]["factors"]))
    assert factor == "oi_delta(1,0)"


# -- unit rules ---------------------------------------------------------------

@pytest.mark.parametrize("contract, given, unit, mark, expected", [
    (Contract(), {"contracts": 62129.455}, "base", 68591.46, 62129.455),                # linear, size 1
    (Contract(0.01), {"contracts": 565474}, "base", 30000.0, 5654.74),                  # linear, 0.01 base a contract
    (Contract(100, inverse=True), {"contracts": 3}, "base", 50000.0, 0.006),            # inverse: 100 USD a contract
    (Contract(1, inverse=True), {"value": 1536179414.0}, "base", 96000.0, 1536179414.0 / 96000.0),
    (Contract(), {"base": 2.0}, "quote", 50000.0, 100000.0),
    (Contract(1, inverse=True), {"value": 1536179414.0}, "quote", 96000.0, 1536179414.0),
])
def test_open_interest_units(contract, given, unit, mark, expected):
    oi = OpenInterest.of(contract, **given)
    assert oi is not None and oi.in_unit(unit, mark) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("text, hours", [
    ("8h", 8.0), ("4H", 4.0), ("30m", 0.5), ("1d", 24.0), (1, 1.0), ("3600s", 1.0),
    ("", None), ("8x", None), ("0h", None), (None, None), (True, None), ("nan", None),
])
def test_interval_hours(text, hours):
    assert interval_hours(text) == hours


def test_funding_interval_comes_from_structure_market_spacing_then_default(caplog):
    hourly = FundingIntervals("hourly", 8.0)
    assert hourly.convert("a", 0.0008, given=4.0, market=8.0) == 0.0002
    assert hourly.convert("a", 0.0008, market=8.0) == 0.0001
    assert hourly.convert("b", 0.0008, funding_time=0, next_funding_time=2 * 3_600_000) == 0.0004
    with caplog.at_level(logging.WARNING, logger="quelta_radar.sources"):
        assert hourly.convert("c", 0.0008, next_funding_time=3_600_000) == 0.0001  # default 8 h
        assert hourly.convert("c", 0.0008, next_funding_time=3_600_000) == 0.0001
        assert hourly.convert("c", 0.0008, next_funding_time=5 * 3_600_000) == 0.0002  # spacing: 4 h
    assert [r.getMessage() for r in caplog.records] == [
        "c: no funding interval known, assuming 8 h until one is seen"]
    assert hourly.defaulted == 2
    assert FundingIntervals("8h", 8.0).convert("a", 0.0004, given=4.0) == 0.0008
    assert FundingIntervals("raw", 8.0).convert("a", 0.0004, given=4.0) == 0.0004


@pytest.mark.parametrize("unit, contract, given, expected", [
    ("base", Contract(), {"contracts": 120.0}, 120.0),
    ("base", Contract(1, inverse=True), {"contracts": 9600.0}, 0.1),
    ("quote", Contract(), {"contracts": 2.0}, 192000.0),
    ("quote", Contract(1, inverse=True), {"contracts": 9600.0}, 9600.0),
    ("base", Contract(), {"quote": 192000.0}, 2.0),
    ("quote", Contract(), {"base": 2.0}, 192000.0),
])
def test_liquidation_quantity_units(unit, contract, given, expected):
    assert liquidation_qty(unit, contract, price=96000.0, **given) == pytest.approx(expected, rel=1e-15)


def test_book_volumes_sum_the_top_levels_in_base_units():
    bids = [[100.0, 1.0], [99.0, 2.0], [98.0, 4.0]]
    asks = [[101.0, 8.0], [102.0, 16.0]]
    summary = book_summary(bids, asks, 2)
    assert (summary.bid_volume, summary.ask_volume, summary.best_bid, summary.best_ask) == (3.0, 24.0, 100.0, 101.0)
    inverse = book_summary([[100.0, 50.0]], [[200.0, 50.0]], 20, Contract(10, inverse=True))
    assert (inverse.bid_volume, inverse.ask_volume) == (5.0, 2.5)
    assert book_summary([], asks, 20) is None


# -- joiner -------------------------------------------------------------------

def test_joiner_emits_once_all_three_are_known_and_then_on_every_update():
    joiner = Joiner()
    oi = OpenInterest(base=10.0)
    assert joiner.update("s", 1, open_interest=oi) is None
    assert joiner.update("s", 2, funding_rate=0.0001) is None
    assert joiner.update("s", 3, mark_price=50.0) == Derivatives(3, 10.0, 0.0001, 50.0)
    assert joiner.update("s", 4, funding_rate=0.0002, mark_price=51.0) == Derivatives(4, 10.0, 0.0002, 51.0)
    assert joiner.update("s", 5) is None  # nothing updated: no event
    assert joiner.incomplete == 2


def test_joiner_converts_a_value_only_open_interest_with_the_current_mark():
    joiner = Joiner()
    assert joiner.update("inv", 1, open_interest=OpenInterest(quote=1000.0), funding_rate=0.0,
                         mark_price=50.0) == Derivatives(1, 20.0, 0.0, 50.0)  # a ticker with all three: one event
    assert joiner.update("inv", 2, mark_price=40.0) == Derivatives(2, 25.0, 0.0, 40.0)
    assert Joiner("quote").update("lin", 1, open_interest=OpenInterest(base=2.0), funding_rate=0.0,
                                  mark_price=50.0) == Derivatives(1, 100.0, 0.0, 50.0)


# -- emitter: names, filters, times -------------------------------------------

def test_emitter_names_filters_and_counts_updates_without_time():
    sink = Recorder()
    emitter = Emitter(sink, symbols=["bybit:ETH/USDT:USDT", "BTC/USDT:USDT"], venues=["Bybit"])
    names = [emitter.accept(venue, symbol) for venue, symbol in [
        ("bybit", "BTC/USDT:USDT"), ("bybit", "ETH/USDT:USDT"), ("bybit", "SOL/USDT:USDT"), ("okx", "BTC/USDT:USDT")]]
    assert names == ["bybit:BTC/USDT:USDT", "bybit:ETH/USDT:USDT", None, None]
    assert emitter.stats.filtered == 2
    emitter.liquidation("x", None, "sell", 1.0, 2.0)
    emitter.derivatives("x", None, mark_price=1.0)
    assert emitter.stats.no_time == 2 and sink.texts == []
    assert Emitter(sink, name_format="{symbol}@{venue}").name("okx", "BTC-USDT") == "BTC-USDT@okx"
    with pytest.raises(ValueError, match="name_format '{exchange}' must use only {venue} and {symbol}"):
        Emitter(sink, name_format="{exchange}")
    with pytest.raises(TypeError, match="sink must have a command"):
        Emitter(object())  # type: ignore[arg-type]


@pytest.mark.parametrize("option, message", [
    ({"oi": "contracts"}, "oi must be \"base\" or \"quote\", got 'contracts'"),
    ({"funding": "4h"}, "funding must be \"hourly\", \"8h\" or \"raw\", got '4h'"),
    ({"liquidation_qty": "usd"}, "liquidation_qty must be \"base\" or \"quote\", got 'usd'"),
    ({"depth": 0}, "depth must be a whole number of at least 1, got 0"),
    ({"interval_ms": 0}, "interval_ms must be a whole number of at least 1, got 0"),
    ({"interval_ms": 1000, "lateness_ms": -1}, "lateness_ms must be a whole number of at least 0, got -1"),
])
def test_emitter_refuses_bad_options(option, message):
    with pytest.raises(ValueError) as err:
        Emitter(Recorder(), **option)
    assert str(err.value) == message


# -- resampler ----------------------------------------------------------------

def _resample(events, interval_ms=60, lateness_ms=None, flush=True):
    out: list[tuple[str, object]] = []
    resampler = Resampler(lambda name, event: out.append((name, event)), interval_ms, lateness_ms)
    for name, event in events:
        resampler.add(name, event)
    if flush:
        resampler.flush()
    return out, resampler


def test_resampler_groups_by_interval_repeats_quiet_ones_and_drops_late_events():
    events = [
        ("a", Derivatives(5, 10.0, 0.1, 100.0)),
        ("a", Liquidation(7, "sell", 2.0, 99.0)),
        ("a", Derivatives(30, 11.0, 0.1, 101.0)),
        ("a", Orderbook(40, 1.0, 2.0, 100.0, 101.0)),
        ("a", Liquidation(50, "buy", 3.0, 98.0)),
        ("b", Orderbook(70, 5.0, 5.0, 9.0, 10.0)),        # b starts in the second interval
        ("a", Derivatives(20, 99.0, 9.9, 999.0)),        # older than the interval's last: not the snapshot
        ("a", Derivatives(200, 12.0, 0.2, 102.0)),       # watermark 140: closes [0,60) and [60,120)
        ("a", Liquidation(100, "sell", 1.0, 1.0)),       # interval [60,120) closed: dropped
    ]
    out, resampler = _resample(events)
    assert out == [
        ("a", Derivatives(60, 11.0, 0.1, 101.0)),
        ("a", Liquidation(60, "buy", 5.0, 98.0)),        # summed; the larger side
        ("a", Orderbook(60, 1.0, 2.0, 100.0, 101.0)),
        ("a", Derivatives(120, 11.0, 0.1, 101.0)),       # quiet interval: previous snapshot repeated
        ("a", Liquidation(120, "sell", 0.0, 98.0)),      # and zero liquidations
        ("b", Liquidation(120, "sell", 0.0, 0.0)),
        ("b", Orderbook(120, 5.0, 5.0, 9.0, 10.0)),
        ("a", Derivatives(180, 11.0, 0.1, 101.0)),       # closed by flush()
        ("a", Liquidation(180, "sell", 0.0, 98.0)),
        ("b", Liquidation(180, "sell", 0.0, 0.0)),
        ("a", Derivatives(240, 12.0, 0.2, 102.0)),
        ("a", Liquidation(240, "sell", 0.0, 98.0)),
        ("b", Liquidation(240, "sell", 0.0, 0.0)),
    ]
    assert resampler.dropped_late == 1


def test_resampler_lateness_keeps_an_interval_open_for_late_stamps():
    events = [("a", Derivatives(65, 1.0, 0.0, 1.0)), ("a", Derivatives(59, 2.0, 0.0, 1.0))]
    strict, strict_resampler = _resample(events, lateness_ms=0)
    assert strict_resampler.dropped_late == 1 and strict[0] == ("a", Derivatives(120, 1.0, 0.0, 1.0))
    tolerant, tolerant_resampler = _resample(events)  # default lateness: one interval
    assert tolerant_resampler.dropped_late == 0
    assert tolerant[:2] == [("a", Derivatives(60, 2.0, 0.0, 1.0)), ("a", Liquidation(60, "sell", 0.0, 1.0))]


def test_resampled_stream_replays_to_the_same_events_and_the_same_radar():
    """Windows close by event time alone: the output of a run is a function
    of the events, so feeding a recording again (in another process, at
    another speed, with a flush at the end) gives exactly the same events."""
    events = []
    for i in range(400):
        ts = i * 7_919 % 3_000_000 + i * 1000  # out of order within a few minutes
        events.append(("s%d" % (i % 3), Derivatives(ts, 1000.0 + i, 0.0001 * (i % 5 - 2), 100.0 + i % 7)))
        if i % 11 == 0:
            events.append(("s%d" % (i % 3), Liquidation(ts, "sell" if i % 2 else "buy", 1.0 + i, 99.0)))
    live, live_resampler = _resample(events, 60_000, flush=False)
    replayed, _ = _resample(events, 60_000, flush=False)
    assert live == replayed and live_resampler.dropped_late > 0

    spec = ('{"signals":[{"kind":"oi_delta","params":[5,0.01]},{"kind":"funding_flip","params":[0.0001]},'
            '{"kind":"liq_cluster","params":[3,100]}],"threshold":0}')
    live_radar, replay_radar = Radar(spec), Radar(spec)
    lines: list[str] = []
    emitter = Emitter(live_radar, interval_ms=60_000, funding="raw",
                      on_event=lambda name, event: lines.append(record_line(name, event)))
    for name, event in events:
        if isinstance(event, Derivatives):
            emitter.derivatives(name, event.ts, open_interest=OpenInterest(base=event.open_interest),
                                funding_rate=event.funding_rate, mark_price=event.mark_price)
        else:
            emitter.liquidation(name, event.ts, event.side, event.qty, event.price)
    emitter.flush()
    assert emitter.stats.dropped_late == live_resampler.dropped_late
    assert emitter.stats.emitted == len(lines)
    assert lines[:len(live)] == [record_line(name, event) for name, event in live]  # flush closes the rest
    for line in lines:  # as `quelta-radar replay` feeds a recorded line
        symbol = json.loads(line)["symbol"]
        assert replay_radar.command('{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":' + line + "}") == (
            '{"ok":true}')
    assert live_radar.command('{"cmd":"alerts"}') == replay_radar.command('{"cmd":"alerts"}')


# -- the spec's venues and symbols --------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ('{"venues":["bybit","okx"],"symbols":["BTC/USDT:USDT"],"signals":[]}', (["bybit", "okx"], ["BTC/USDT:USDT"])),
    ('{"signals":[{"kind":"oi_delta","params":[1e999999,0.5]}]}', ([], [])),   # numbers are never converted
    ('[["bybit"],["\\u00e9\\ud83d\\ude00"],[]]', (["bybit"], ["\u00e9\U0001F600"])),
    ('[[],[],[],0.5]', ([], [])),
    ('{"symbols":["a"],"symbols":["b"],"signals":[]}', ([], ["b"])),
])
def test_spec_filters(text, expected):
    assert spec_filters(text) == expected


YEAR_MS = 365 * 24 * 3_600_000


def _resampled(**options: int) -> tuple[Resampler, list[tuple[str, str, int, float]]]:
    out: list[tuple[str, str, int, float]] = []

    def keep(name: str, event: object) -> None:
        value = event.open_interest if isinstance(event, Derivatives) else getattr(event, "qty", 0.0)
        out.append((name, type(event).__name__[0], event.ts, value))  # type: ignore[attr-defined]

    return Resampler(keep, 1000, **options), out


def test_one_far_ahead_clock_is_set_aside_and_never_stalls_the_others():
    resampler, out = _resampled()
    for name in "ABC":
        resampler.add(name, Derivatives(500, 100.0, 0.0, 1.0))
    resampler.add("A", Derivatives(500 + 100 * YEAR_MS, 100.0, 0.0, 1.0))  # a hundred years ahead
    for ts, oi in ((1500, 100.0), (2500, 300.0)):  # B's open interest triples
        for name in "ABC":
            resampler.add(name, Derivatives(ts, oi if name == "B" else 100.0, 0.0, 1.0))
    resampler.flush()
    assert (resampler.set_aside, resampler.restarted, resampler.dropped_late) == (1, 0, 0)
    assert [row for row in out if row[1] == "D"] == [
        (name, "D", end, 300.0 if (name, end) == ("B", 3000) else 100.0)
        for end in (1000, 2000, 3000) for name in "ABC"]


def test_a_clock_that_really_moved_is_taken_once_most_symbols_agree_and_long_gaps_restart():
    resampler, out = _resampled()
    for name in "ABC":
        resampler.add(name, Derivatives(500, 1.0, 0.0, 1.0))
    later = 10_000_000  # 2.8 hours on, beyond the tolerance: an outage, every clock moved
    resampler.add("A", Derivatives(later, 2.0, 0.0, 1.0))  # one of three: set aside
    resampler.add("B", Derivatives(later + 1, 2.0, 0.0, 1.0))  # two of three agree: taken
    resampler.add("C", Derivatives(later + 2, 2.0, 0.0, 1.0))
    resampler.add("A", Derivatives(later + 3, 2.0, 0.0, 1.0))
    resampler.flush()
    # 10,000 quiet intervals are not filled: each stream restarts at its next data
    assert (resampler.set_aside, resampler.restarted) == (1, 3)
    assert out == [("A", "D", 1000, 1.0), ("A", "L", 1000, 0.0), ("B", "D", 1000, 1.0), ("B", "L", 1000, 0.0),
                   ("C", "D", 1000, 1.0), ("C", "L", 1000, 0.0),
                   ("A", "D", 10_001_000, 2.0), ("A", "L", 10_001_000, 0.0),
                   ("B", "D", 10_001_000, 2.0), ("B", "L", 10_001_000, 0.0),
                   ("C", "D", 10_001_000, 2.0), ("C", "L", 10_001_000, 0.0)]


@pytest.mark.parametrize("far", [500 + 100 * YEAR_MS, 1_717_200_000_000_000, 2**63 - 2000])
def test_a_lone_symbol_jumping_far_ahead_fills_a_bounded_gap(far):
    """Alone, a symbol's clock has nothing to be held to; its gap (a century,
    microseconds read as ms, the end of the 64-bit range) is bounded."""
    resampler, out = _resampled(max_gap_intervals=3)
    resampler.add("A", Derivatives(500, 1.0, 0.0, 1.0))
    resampler.add("A", Derivatives(2500, 1.0, 0.0, 1.0))  # one quiet interval: filled
    resampler.add("A", Derivatives(far, 2.0, 0.0, 1.0))
    resampler.flush()
    end = far - far % 1000 + 1000
    assert out == [("A", "D", 1000, 1.0), ("A", "L", 1000, 0.0), ("A", "D", 2000, 1.0), ("A", "L", 2000, 0.0),
                   ("A", "D", 3000, 1.0), ("A", "L", 3000, 0.0), ("A", "D", end, 2.0), ("A", "L", end, 0.0)]
    assert resampler.restarted == 1
    with pytest.raises(ValueError, match="ts = 9223372036854775807"):
        resampler.add("A", Derivatives(2**63 - 1, 2.0, 0.0, 1.0))  # its interval would end past 64 bits


def test_a_first_update_far_ahead_is_taken_back_once_most_symbols_run_behind_it():
    resampler, out = _resampled()
    resampler.add("A", Derivatives(500 + 100 * YEAR_MS, 1.0, 0.0, 1.0))  # the first update: nothing to hold it to
    for ts in (500, 1500, 2500):
        for name in "BC":
            resampler.add(name, Derivatives(ts, 2.0, 0.0, 1.0))
        resampler.add("A", Derivatives(ts, 3.0, 0.0, 1.0))
    resampler.flush()
    # B's first update was late (one of two clocks behind); C's made a majority and took the watermark back
    assert (resampler.dropped_late, resampler.set_aside) == (1, 1)
    assert [row for row in out if row[1] == "D"] == [
        ("A", "D", 1000, 3.0), ("C", "D", 1000, 2.0), ("A", "D", 2000, 3.0), ("C", "D", 2000, 2.0),
        ("B", "D", 2000, 2.0), ("A", "D", 3000, 3.0), ("C", "D", 3000, 2.0), ("B", "D", 3000, 2.0)]
