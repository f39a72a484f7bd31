"""The seven commands through a Radar handle: an end-to-end session with
literal responses, and the rule that a failing command changes nothing."""
from __future__ import annotations

import json

import pytest

from quelta_radar import Radar

OK = '{"ok":true}'
EMPTY_SCAN = '{"alerts":[],"scanned":0}'

# oi_delta looks one step back with scale 0.2 and counts twice; funding_flip
# and book_imbalance count once each.
SPEC = {
    "signals": [
        {"kind": "oi_delta", "params": [1, 0.2], "weight": 2},
        {"kind": "funding_flip", "params": [0.001]},
        {"kind": "book_imbalance", "params": [0.5]},
    ],
    "threshold": 0.5,
    "limit": 2,
}


def events(ts: int) -> list:
    """Open interest 100 -> 110 (0.1 / 0.2 = 0.5), funding 0.0004 -> -0.0003
    (0.3, doubled for the flip: 0.6), book 300 / 100 (0.5 / 0.5 = 1):
    severity (0.5 * 2 + 0.6 + 1) / 4 = 0.65."""
    return [
        {"kind": "derivatives", "ts": ts, "open_interest": 100, "funding_rate": 0.0004, "mark_price": 50},
        ["derivatives", ts + 1, 110, -0.0003, 51],
        {"kind": "orderbook", "ts": ts + 2, "bid_volume": 300, "ask_volume": 100, "best_bid": 1, "best_ask": 2},
    ]


def cmd(**members) -> str:
    return json.dumps(members)


def alert(symbol: str, ts: int) -> str:
    return (f'{{"symbol":"{symbol}","severity":0.65,"factors":{{"book_imbalance(0.5)":1.0,'
            f'"funding_flip(0.001)":0.6,"oi_delta(1,0.2)":0.5,"severity":0.65}},"ts":{ts}}}')


def test_end_to_end_session():
    radar = Radar(json.dumps(SPEC))
    e = events(1)
    assert radar.command(cmd(cmd="version")) == '{"version":"0.2.0"}'
    assert radar.command(cmd(cmd="alerts")) == EMPTY_SCAN

    # BTC: one event by "feed", the rest by "feed_batch".
    assert radar.command(cmd(cmd="feed", symbol="BTC", event=e[0])) == OK
    assert radar.command(cmd(cmd="feed_batch", symbol="BTC", events=e[1:])) == OK
    assert radar.command(cmd(cmd="alerts")) == '{"alerts":[' + alert("BTC", 3) + '],"scanned":1}'

    # ETH ties with BTC and ranks after it by symbol; AAA ties too and ranks
    # first, so the limit of 2 drops ETH. ADA has only a balanced book.
    assert radar.command(cmd(cmd="feed_batch", symbol="ETH", events=events(20))) == OK
    assert radar.command(cmd(cmd="feed_batch", symbol="AAA", events=events(5))) == OK
    assert radar.command(cmd(cmd="feed", symbol="ADA", event=["orderbook", 4, 10, 10, 1, 2])) == OK
    assert radar.command(cmd(cmd="alerts")) == (
        '{"alerts":[' + alert("AAA", 7) + "," + alert("BTC", 3) + '],"scanned":4}')

    # A scan scores only its own batch and leaves the dataset alone.
    assert radar.command(cmd(cmd="scan", events={"ZZZ": events(100), "QQQ": []})) == (
        '{"alerts":[' + alert("ZZZ", 102) + '],"scanned":2}')
    assert radar.command(cmd(cmd="alerts")) == (
        '{"alerts":[' + alert("AAA", 7) + "," + alert("BTC", 3) + '],"scanned":4}')

    # A new spec empties the dataset; liq_cluster over the two newest of
    # 5, 7, 9 sums 16 and scores 16 / 20 = 0.8, exactly the threshold.
    new_spec = {"signals": [{"kind": "liq_cluster", "params": [2, 20]}], "threshold": 0.8}
    assert radar.command(cmd(cmd="set_spec", spec=new_spec)) == OK
    assert radar.command(cmd(cmd="alerts")) == EMPTY_SCAN
    liqs = [["liquidation", 30 - q, "sell", q, 100] for q in (5, 7, 9)]
    assert radar.command(cmd(cmd="feed_batch", symbol="BTC", events=liqs)) == OK
    assert radar.command(cmd(cmd="feed_batch", symbol="ETH", events=liqs[:2])) == OK
    assert radar.command(cmd(cmd="alerts")) == (
        '{"alerts":[{"symbol":"BTC","severity":0.8,"factors":{"liq_cluster(2,20)":0.8,"severity":0.8},'
        '"ts":25}],"scanned":2}')

    # "reset" forgets the data and keeps the spec.
    assert radar.command(cmd(cmd="reset")) == OK
    assert radar.command(cmd(cmd="alerts")) == EMPTY_SCAN
    assert radar.command(cmd(cmd="feed_batch", symbol="SOL", events=liqs)) == OK
    assert radar.command(cmd(cmd="alerts")) == (
        '{"alerts":[{"symbol":"SOL","severity":0.8,"factors":{"liq_cluster(2,20)":0.8,"severity":0.8},'
        '"ts":25}],"scanned":1}')


# --- a failing command changes nothing ---------------------------------------

ALL_SPEC = {**SPEC, "threshold": 0, "limit": None}  # every symbol shows in "alerts"
BAD_EVENT = {"kind": "liquidation", "ts": 99, "side": "short", "qty": 1, "price": 1}
GOOD_LIQ = ["liquidation", 99, "buy", 1, 1]

FAILING = [
    "",
    '{"cmd":"feed","symbol":"BTC","event":' + json.dumps(GOOD_LIQ) + "} x",
    '{"cmd":"feed","symbol":"BTC","event":' + json.dumps(GOOD_LIQ),
    cmd(symbol="BTC", event=GOOD_LIQ),
    cmd(cmd="Feed", symbol="BTC", event=GOOD_LIQ),
    cmd(cmd="feed", event=GOOD_LIQ),
    cmd(cmd="feed", symbol=7, event=GOOD_LIQ),
    cmd(cmd="feed", symbol="BTC"),
    cmd(cmd="feed", symbol="NEW", event=BAD_EVENT),
    cmd(cmd="feed", symbol="BTC", event=["liquidation", 99, "buy", 1]),
    cmd(cmd="feed_batch", events=[GOOD_LIQ]),
    cmd(cmd="feed_batch", symbol="BTC"),
    cmd(cmd="feed_batch", symbol="BTC", events={"x": GOOD_LIQ}),
    cmd(cmd="feed_batch", symbol="BTC", events=[GOOD_LIQ, BAD_EVENT]),
    cmd(cmd="feed_batch", symbol="NEW", events=[GOOD_LIQ, GOOD_LIQ, BAD_EVENT]),
    cmd(cmd="feed_batch", symbol="BTC", events=[GOOD_LIQ] * 5 + [["derivatives", 1, 2, 3]]),
    cmd(cmd="scan"),
    cmd(cmd="scan", events={"BTC": [GOOD_LIQ], "ETH": [BAD_EVENT]}),
    cmd(cmd="scan", events=[[GOOD_LIQ]]),
    cmd(cmd="set_spec"),
    cmd(cmd="set_spec", spec={"signals": [{"kind": "oi_delta", "params": [9, 1]}], "threshold": None}),
    cmd(cmd="set_spec", spec={"signals": [{"kind": "oi_delta", "params": [9, 1]}], "limit": 0}),
    cmd(cmd="set_spec", spec={"signals": [{"kind": "oi_delta", "params": [9]}]}),
    cmd(cmd="set_spec", spec={"signals": [{"kind": "oi_delta", "params": [9, 1]}, ["oi_delta", [9, 1]]]}),
]


@pytest.fixture
def fed_radar() -> Radar:
    radar = Radar(json.dumps(ALL_SPEC))
    assert radar.command(cmd(cmd="feed_batch", symbol="BTC", events=events(1))) == OK
    assert radar.command(cmd(cmd="feed", symbol="ETH", event=["liquidation", 5, "sell", 2, 3])) == OK
    return radar


@pytest.mark.parametrize("text", FAILING)
def test_failing_command_changes_nothing(fed_radar, text):
    before = fed_radar.command('{"cmd":"alerts"}')
    response = fed_radar.command(text)
    assert response.startswith('{"error":"') and response.endswith('","ok":false}')
    assert fed_radar.command('{"cmd":"alerts"}') == before
    # The spec is unchanged too: a fresh symbol gets the old signals.
    rescan = cmd(cmd="scan", events={"X": events(1)})
    assert fed_radar.command(rescan) == '{"alerts":[' + alert("X", 3) + '],"scanned":1}'


def test_fed_radar_baseline(fed_radar):
    # What the atomicity checks compare against: both symbols, the old spec.
    assert fed_radar.command('{"cmd":"alerts"}') == (
        '{"alerts":[' + alert("BTC", 3) + ',{"symbol":"ETH","severity":0.0,"factors":{"book_imbalance(0.5)":0.0,'
        '"funding_flip(0.001)":0.0,"oi_delta(1,0.2)":0.0,"severity":0.0},"ts":5}],"scanned":2}')


def test_set_spec_with_the_same_spec_still_empties_the_dataset(fed_radar):
    assert fed_radar.command(cmd(cmd="set_spec", spec=ALL_SPEC)) == OK
    assert fed_radar.command('{"cmd":"alerts"}') == EMPTY_SCAN


def test_empty_batch_creates_no_state_and_symbols_are_exact(fed_radar):
    assert fed_radar.command(cmd(cmd="reset")) == OK
    assert fed_radar.command(cmd(cmd="feed_batch", symbol="S", events=[])) == OK
    assert fed_radar.command('{"cmd":"alerts"}') == EMPTY_SCAN
    for symbol in ("", "btc", "BTC"):
        assert fed_radar.command(cmd(cmd="feed", symbol=symbol, event=GOOD_LIQ)) == OK
    zero = (',"severity":0.0,"factors":{"book_imbalance(0.5)":0.0,"funding_flip(0.001)":0.0,'
            '"oi_delta(1,0.2)":0.0,"severity":0.0},"ts":99}')
    assert fed_radar.command('{"cmd":"alerts"}') == (
        '{"alerts":[{"symbol":""' + zero + ',{"symbol":"BTC"' + zero + ',{"symbol":"btc"' + zero
        + '],"scanned":3}')
