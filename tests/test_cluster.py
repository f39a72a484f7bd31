"""ShardedRadar answers exactly like one Radar, and says so loudly when a shard dies.

The main test is a seeded differential run: random command sequences (valid
and broken ones of every kind) go through a ShardedRadar with three shards and
through one plain Radar, and every response text must be identical.
"""
from __future__ import annotations

import json
import os
import random
import signal
import threading
import time

import pytest

ray = pytest.importorskip("ray")

from quelta_radar import Radar  # noqa: E402
from quelta_radar.cluster import ShardedRadar, ShardLostError  # noqa: E402


# local_ray (tests/conftest.py): a Ray of the tests' own on 127.0.0.1.


# ----- random command texts ------------------------------------------------------

SYMBOLS = ["BTC", "BTCUSD", "ETH", "SOL", "", "btc", "é", "Ünï", 'q"u\\o', "\t\u0001x",
           "日本", "😀", "zz", "Z" * 30, "A"]
FLOATS = ["0", "-0", "0.0", "-0.0", "1", "1.0", "100", "1e2", "2.5e-3", "12345678.9", "-3",
          "0.1", "0.7", "1e-320", "18446744073709551615", "9007199254740993", "-17.25", "3e15",
          "110", "95.5", "0.0004", "-0.0003", "250", "4E+1"]
TS = ["0", "-1", "5", "1712", "-9223372036854775808", "9223372036854775807", "42"]


def key(rng: random.Random, text: str) -> str:
    return json.dumps(text, ensure_ascii=rng.random() < 0.3)


def obj(rng: random.Random, members: list[tuple[str, str]]) -> str:
    """An object from raw member values, members in random order, random spacing."""
    members = list(members)
    rng.shuffle(members)
    sep = rng.choice([",", ", ", ",\n "])
    return "{" + sep.join(f"{key(rng, k)}:{v}" for k, v in members) + "}"


def good_event(rng: random.Random) -> str:
    f = lambda: rng.choice(FLOATS)  # noqa: E731
    kind = rng.choice(["derivatives", "derivatives", "orderbook", "liquidation"])
    if kind == "derivatives":
        fields = [("ts", rng.choice(TS)), ("open_interest", f()), ("funding_rate", f()),
                  ("mark_price", f())]
    elif kind == "orderbook":
        fields = [("ts", rng.choice(TS)), ("bid_volume", f()), ("ask_volume", f()),
                  ("best_bid", f()), ("best_ask", f())]
    else:
        side = rng.choice(['"buy"', '"sell"', '{"sell":null}', '{"buy":{}}'])
        fields = [("ts", rng.choice(TS)), ("side", side), ("qty", f()), ("price", f())]
    if rng.random() < 0.5:
        return "[" + ",".join([f'"{kind}"'] + [v for _, v in fields]) + "]"
    extra = [("venue", '"x"')] if rng.random() < 0.2 else []
    return obj(rng, [("kind", f'"{kind}"')] + fields + extra)


BAD_EVENTS = [
    '{"kind":"derivatives","ts":1,"open_interest":1,"funding_rate":1}',
    '{"kind":"trade","ts":1}', '["derivatives",1,2,3]', '["derivatives",1,2,3,4,5]',
    '{"kind":"liquidation","ts":1.0,"side":"buy","qty":1,"price":1}',
    '["liquidation",1,"short",1,1]', '{"kind":5}', "null", '"abc"', "[]",
    '["orderbook",18446744073709551615,1,1,1,1]',
]


def event(rng: random.Random, bad_rate: float) -> str:
    return rng.choice(BAD_EVENTS) if rng.random() < bad_rate else good_event(rng)


def events(rng: random.Random, n: int, bad_rate: float) -> str:
    return "[" + ",".join(event(rng, bad_rate) for _ in range(n)) + "]"


def symbol(rng: random.Random) -> str:
    return rng.choice(SYMBOLS) if rng.random() < 0.8 else "S" + str(rng.randrange(40))


def spec_value(rng: random.Random) -> str:
    kinds = [("oi_delta", 2), ("funding_flip", 1), ("book_imbalance", 1), ("liq_cluster", 2),
             ("oi_price_divergence", 2)]
    signals = []
    for kind, count in rng.sample(kinds, rng.randint(1, 4)):
        params = [rng.choice(["1", "2", "3", "0.2", "0.5", "0.001", "20", "0", "-1"])
                  for _ in range(count)]
        if rng.random() < 0.05:
            params.append("1")  # wrong count: refused
        weight = rng.choice(["1", "2", "0.5", "0", "-1" if rng.random() < 0.1 else "3"])
        signals.append(obj(rng, [("kind", f'"{kind}"'), ("params", "[" + ",".join(params) + "]"),
                                 ("weight", weight)]))
    if rng.random() < 0.05:
        signals.append(signals[0])  # duplicate: refused
    threshold = rng.choice(["0", "0", "-1", "0.05", "0.2", "0.2", "2"])
    limit = rng.choice(["null", "null", "100", "2", "5", "0" if rng.random() < 0.2 else "8"])
    sig = "[" + ",".join(signals) + "]"
    if rng.random() < 0.3:
        return "[[],[]," + sig + "," + threshold + "," + limit + "]"
    members = [("signals", sig), ("threshold", threshold)]
    if limit != "null" or rng.random() < 0.5:
        members.append(("limit", limit))
    return obj(rng, members)


def command(rng: random.Random) -> str:
    roll = rng.random()
    if roll < 0.28:
        text = obj(rng, [("cmd", '"feed"'), ("symbol", key(rng, symbol(rng))),
                         ("event", event(rng, 0.08))])
    elif roll < 0.50:
        text = obj(rng, [("cmd", '"feed_batch"'), ("symbol", key(rng, symbol(rng))),
                         ("events", events(rng, rng.randrange(6), 0.05))])
    elif roll < 0.62:
        batch = [(symbol(rng), events(rng, rng.randrange(4), 0.003))
                 for _ in range(rng.randrange(30))]
        if batch and rng.random() < 0.2:
            batch.append((batch[0][0], events(rng, 1, 0.0)))  # a repeated key: the last wins
        members = ",".join(f"{key(rng, s)}:{e}" for s, e in batch)
        text = obj(rng, [("cmd", '"scan"'), ("events", "{" + members + "}")])
    elif roll < 0.77:
        text = '{"cmd":"alerts"}'
    elif roll < 0.78:
        text = obj(rng, [("cmd", '"reset"'), ("extra", "[1,{}]")])
    elif roll < 0.80:
        text = '{"cmd":"version"}'
    elif roll < 0.82:
        text = obj(rng, [("cmd", '"set_spec"'), ("spec", spec_value(rng))])
    else:
        text = rng.choice([
            "", "{", "[]", "{}", '{"cmd":5}', '{"cmd":"FEED"}', '{"cmd":"feed"}',
            '{"cmd":"feed","symbol":"A"}', '{"cmd":"feed_batch","symbol":"A","events":{}}',
            '{"cmd":"scan","events":[]}', '{"cmd":"scan","events":null}', '{"cmd":"scan"}',
            '{"cmd":"set_spec"}', '{"cmd":"set_spec","spec":{}}', '{"cmd":"alerts"} x',
            '{"cmd":"scan","events":{"A":[],"B":"x"}}', '{"cmd":"feed","symbol":"A","event":[1e400]}',
            '{"cmd":"version","cmd":"reset"}', '{"cmd":"alerts",}',
        ])
    if text and rng.random() < 0.05:
        text = text[:rng.randrange(len(text))]  # damaged
    return text


BASE_SPEC = ('{"signals":[{"kind":"oi_delta","params":[1,0.2],"weight":2},'
             '{"kind":"funding_flip","params":[0.001]},{"kind":"book_imbalance","params":[0.5]},'
             '{"kind":"liq_cluster","params":[2,20]}],"threshold":0,"limit":6}')


@pytest.mark.parametrize("scan_on,seeds", [("driver", range(4)), ("shards", range(4, 8))])
def test_differential_run_matches_one_radar(local_ray, scan_on, seeds):
    sharded = ShardedRadar(BASE_SPEC, shards=3, scan_on=scan_on)
    plain = Radar(BASE_SPEC)
    compared = alerts_seen = 0
    for seed in seeds:
        rng = random.Random(seed)
        sequence = [command(rng) for _ in range(500)]
        position = 0
        while position < len(sequence):
            # Alternate between one command at a time and grouped sequences.
            size = rng.choice([1, 1, 1, 5, 20])
            chunk = sequence[position:position + size]
            expected = [plain.command(c) for c in chunk]
            got = [sharded.command(c) for c in chunk] if size == 1 else sharded.commands(chunk)
            for c, want, have in zip(chunk, expected, got):
                assert have == want, f"seed {seed}, command {c!r}"
                compared += 1
                alerts_seen += want.count('"symbol":')
            position += size
    assert compared == 2000
    assert alerts_seen > 1000  # the run really ranked and merged alerts
    # Every call of every shard ran on the thread that created its handle.
    for index in range(sharded.shards):
        owner, threads = ray.get(sharded.shard_actor(index).threads.remote())
        assert threads == [owner]
    sharded.close()


def test_events_reach_the_shards_exactly_as_written(local_ray):
    # "-0" is the float negative zero, "0" an integer: only the first keeps the
    # liq_cluster sum at negative zero, so only text slicing gets both right.
    sharded, plain = ShardedRadar(BASE_SPEC, shards=3, scan_on="shards"), Radar(BASE_SPEC)
    scan = ('{"cmd":"scan","events":{"NEG":[["liquidation",1,"buy",-0,1],'
            '{"kind":"liquidation","ts":2,"side":"sell","qty":-0,"price":1}],'
            '"POS":[["liquidation",1,"buy",0,1]],"BIG":[["derivatives",3,9007199254740993,'
            '18446744073709551615,1e-320],["derivatives",4,9007199254740992,-0,4E+1]]}}')
    feeds = ['{"cmd":"feed_batch","symbol":"NEG","events":[["liquidation",1,"buy",-0,1]]}',
             '{"cmd":"feed_batch","symbol":"POS","events":[["liquidation",1,"buy",0,1]]}']
    for cmd in [scan, *feeds, '{"cmd":"alerts"}']:
        answer = sharded.command(cmd)
        assert answer == plain.command(cmd)
        if '"NEG"' in answer:
            assert '"symbol":"NEG","severity":0.0,"factors":{"book_imbalance(0.5)":0.0,' \
                   '"funding_flip(0.001)":0.0,"liq_cluster(2,20)":-0.0,' in answer
    sharded.close()


def test_constructor_and_arguments_fail_like_radar(local_ray):
    for bad in ["", "{}", '{"signals":[]}', '{"signals":[{"kind":"oi_delta","params":[1]}]}']:
        with pytest.raises(ValueError) as plain_error:
            Radar(bad)
        with pytest.raises(ValueError) as sharded_error:
            ShardedRadar(bad, shards=2)
        assert str(sharded_error.value) == str(plain_error.value)
    with pytest.raises(ValueError, match="shards must be at least 1"):
        ShardedRadar(BASE_SPEC, shards=0)

    sharded = ShardedRadar(BASE_SPEC, shards=2)
    with pytest.raises(TypeError) as error:
        sharded.command(5)  # type: ignore[arg-type]
    assert str(error.value) == "'int' object is not an instance of 'str'"
    # Bound to the creating thread, like a Radar handle.
    failures: list[BaseException] = []
    worker = threading.Thread(target=lambda: _record(failures, sharded.command, '{"cmd":"alerts"}'))
    worker.start()
    worker.join()
    assert len(failures) == 1 and isinstance(failures[0], RuntimeError)
    assert sharded.command('{"cmd":"alerts"}') == '{"alerts":[],"scanned":0}'
    # A grouped call that meets a non-str has applied what came before it.
    feeds = [json.dumps({"cmd": "feed", "symbol": s, "event": ["liquidation", 1, "buy", 1, 1]})
             for s in ["A", "B", "C", "D"]]
    with pytest.raises(TypeError):
        sharded.commands([*feeds, None])  # type: ignore[list-item]
    assert sharded.command('{"cmd":"alerts"}').endswith('"scanned":4}')
    sharded.close()


def _record(failures: list[BaseException], call, *args) -> None:
    try:
        call(*args)
    except BaseException as exc:  # noqa: BLE001
        failures.append(exc)


def _feed_all(radars, symbols, only=lambda symbol: True):
    for r in range(2):
        for i, sym in enumerate(symbols):
            if not only(sym):
                continue
            cmd = json.dumps({"cmd": "feed_batch", "symbol": sym, "events": [
                ["derivatives", 10 * r + i, 100 + 7 * i + r * i * i, 0.0004 * (-1) ** r, 50],
                ["orderbook", 10 * r + i, 300, 100 + 13 * i, 1, 2]]})
            for radar in radars:
                assert radar.command(cmd) == '{"ok":true}'


# Spec texts whose limit sits where only a careful reader finds it.
LIMIT_SPECS = [
    '[[],[],[["oi_delta",[1,0.2]],["book_imbalance",[0.5]]],0,2]',
    '{"\\u006cimit":2,"signals":[["oi_delta",[1,0.2]],["book_imbalance",[0.5]]]}',
    '{"note":' + "[" * 3000 + "]" * 3000 + ',"signals":[["oi_delta",[1,0.2]],'
    '["book_imbalance",[0.5]]],"limit":3}',
    '{"note":' + "7" * 5000 + ',"signals":[["oi_delta",[1,0.2]],["book_imbalance",[0.5]]],"limit":4}',
    '{"note":[1e400,' + "[" * 100_000 + "]" * 100_000 + '],"signals":[["oi_delta",[1,0.2]]],"limit":5}',
]


@pytest.mark.parametrize("spec", LIMIT_SPECS, ids=["array-form", "escaped-key", "deep-member",
                                                   "5000-digits", "deeper-than-python"])
def test_merge_cuts_to_the_spec_limit(local_ray, spec):
    symbols = [f"S{i}" for i in range(12)]
    plain, sharded = Radar(spec), ShardedRadar(spec, shards=3)
    _feed_all([plain, sharded], symbols)
    answer = sharded.command('{"cmd":"alerts"}')
    assert answer == plain.command('{"cmd":"alerts"}')
    assert answer.endswith('"scanned":12}')
    # set_spec reads the limit from the command, in the value reader's way.
    change = '{"cmd":"set_spec","spec":{"limit":9,"signals":[["oi_delta",[1,0.2]]],"limit":1}}'
    assert sharded.command(change) == plain.command(change) == '{"ok":true}'
    _feed_all([plain, sharded], symbols)
    assert sharded.command('{"cmd":"alerts"}') == plain.command('{"cmd":"alerts"}')
    assert sharded.command('{"cmd":"alerts"}').count('"symbol":') == 1
    sharded.close()


@pytest.mark.posix
def test_lost_shard_raises_until_rebuilt_by_replay(local_ray):
    symbols = [f"SYM{i}" for i in range(24)]
    plain, sharded = Radar(BASE_SPEC), ShardedRadar(BASE_SPEC, shards=3)
    assert {sharded.shard_of(s) for s in symbols} == {0, 1, 2}
    _feed_all([plain, sharded], symbols)
    assert sharded.command('{"cmd":"alerts"}') == plain.command('{"cmd":"alerts"}')

    victim = 1
    os.kill(ray.get(sharded.shard_actor(victim).pid.remote()), signal.SIGKILL)
    with pytest.raises(ShardLostError, match=r"^shard 1 of 3 is gone \(") as lost:
        _wait_for_loss(sharded)
    assert lost.value.lost == [1] and lost.value.shards == 3

    # Whatever needs the lost shard keeps failing, and changes nothing anywhere.
    doomed = next(s for s in symbols if sharded.shard_of(s) == victim)
    survivor = next(s for s in symbols if sharded.shard_of(s) != victim)
    for cmd in ['{"cmd":"alerts"}', '{"cmd":"reset"}',
                '{"cmd":"set_spec","spec":{"signals":[["funding_flip",[1]]]}}',
                json.dumps({"cmd": "feed", "symbol": doomed, "event": ["liquidation", 1, "buy", 1, 1]})]:
        with pytest.raises(ShardLostError, match="^shard 1 of 3 is gone"):
            sharded.command(cmd)
    # What needs no lost shard still works: failing commands, feeds of live
    # shards, and scans (they read no stored state).
    feed = json.dumps({"cmd": "feed", "symbol": survivor, "event": ["liquidation", 9, "buy", 3, 1]})
    scan = json.dumps({"cmd": "scan", "events": {doomed: [], survivor: []}})
    for cmd in ['{"cmd":"feed"}', feed, scan]:
        assert sharded.command(cmd) == plain.command(cmd)

    assert sharded.lost_shards() == [1]
    assert sharded.restart_lost_shards() == [1]
    assert sharded.lost_shards() == []
    _feed_all([sharded], symbols, only=lambda s: sharded.shard_of(s) == victim)
    assert sharded.command('{"cmd":"alerts"}') == plain.command('{"cmd":"alerts"}')
    sharded.close()


def _wait_for_loss(sharded: ShardedRadar, cmd: str = '{"cmd":"alerts"}') -> None:
    """Sends ``cmd`` until the loss shows: a kill takes a moment to land, and
    calls that reach the shard before it does are still answered."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        sharded.command(cmd)
        time.sleep(0.05)
    raise AssertionError("the killed shard was never reported")


def test_ray_kill_is_reported_by_the_next_command(local_ray):
    sharded = ShardedRadar(BASE_SPEC, shards=3, scan_on="shards")
    symbol = next(f"K{i}" for i in range(100) if sharded.shard_of(f"K{i}") == 2)
    feed = json.dumps({"cmd": "feed", "symbol": symbol, "event": ["liquidation", 1, "buy", 1, 1]})
    ray.kill(sharded.shard_actor(2))
    with pytest.raises(ShardLostError, match=r"^shard 2 of 3 is gone \(actor killed\)"):
        _wait_for_loss(sharded, feed)
    with pytest.raises(ShardLostError, match="^shard 2 of 3 is gone"):
        sharded.command(json.dumps({"cmd": "scan", "events": {symbol: []}}))
    assert sharded.restart_lost_shards() == [2]
    assert sharded.command('{"cmd":"alerts"}') == '{"alerts":[],"scanned":0}'
    sharded.close()
