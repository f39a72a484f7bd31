"""The fast path against the general road.

Well-formed "feed", "feed_batch" and "scan" commands are read straight from
the text without a value tree. Whatever the fast path accepts must be exactly what the
general road accepts, with the same events applied; everything else must be
left to the general road. The probe's "fastpath" mode runs both roads on two
handles with the same history and compares the responses and the resulting
alerts.
"""
from __future__ import annotations

import json
import random

import pytest

from random_json import mutate

KINDS = {
    "derivatives": ["ts", "open_interest", "funding_rate", "mark_price"],
    "orderbook": ["ts", "bid_volume", "ask_volume", "best_bid", "best_ask"],
    "liquidation": ["ts", "side", "qty", "price"],
}
NUMBERS = ["0", "-0", "1", "-5", "2.5", "1e3", "-1.25e-3", "18446744073709551615", "9223372036854775807",
           "9223372036854775808", "-9223372036854775808", "1e400", "1.0", "0.1", "123456789.123456789", '"7"']


def event_text(rng: random.Random) -> str:
    kind = rng.choice(list(KINDS))
    fields = KINDS[kind]

    def value(field: str) -> str:
        if field == "side":
            return rng.choice(['"buy"', '"sell"', '"short"', '{"sell":null}', '"b\\u0075y"'])
        if field == "ts" and rng.random() < 0.7:
            return str(rng.randint(-5, 2**40))
        return rng.choice(NUMBERS)

    if rng.random() < 0.4:
        items = [json.dumps(kind)] + [value(f) for f in fields]
        if rng.random() < 0.1:
            items.pop()
        if rng.random() < 0.1:
            items.append("1")
        return "[" + ",".join(items) + "]"
    members = [f'"kind":{json.dumps(kind) if rng.random() < 0.95 else rng.choice(["5", chr(34) + "trade" + chr(34)])}']
    members += [f'"{f}":{value(f)}' for f in fields if rng.random() < 0.97]
    for _ in range(rng.randint(0, 2)):
        members.append(rng.choice(['"venue":"x"', '"symbol":7', '"qty":1.5', '"extra":[1,2]', '"n":null',
                                   '"t":true', '"ts":3', '"k\\u0069nd":"orderbook"', '"deep":{"a":{}}']))
    if rng.random() < 0.5:  # else "kind" first and the fields in declared order, as most senders write them
        rng.shuffle(members)
    return "{" + ",".join(members) + "}"


def command_text(rng: random.Random) -> str:
    symbol = rng.choice(['"BTC"', '"ETH-PERP"', '""', '"\\u00e9\\n"', '"A\\"B"', "5", '"SOL"'])
    if rng.random() < 0.5:
        members = ['"cmd":"feed"', f'"symbol":{symbol}', f'"event":{event_text(rng)}']
    else:
        events = ",".join(event_text(rng) for _ in range(rng.randint(0, 4)))
        members = ['"cmd":"feed_batch"', f'"symbol":{symbol}', f'"events":[{events}]']
    for _ in range(rng.randint(0, 2)):
        members.append(rng.choice(['"id":17', '"cmd":"feed"', '"meta":{"x":1}', '"note":"hi"', '"event":[]',
                                   '"c\\u006dd":"feed_batch"', '"cmd":"alerts"']))
    rng.shuffle(members)
    sep = rng.choice([",", ", ", " ,\n"])
    return rng.choice(["", " ", "\n"]) + "{" + sep.join(members) + "}" + rng.choice(["", " ", "\t\n"])


SYMBOL_KEYS = ['"BTC"', '"ETH-PERP"', '""', '"\\u00e9\\n"', '"A\\"B"', '"SOL"', '"b"', '"B"', '"\\u00e9"', '"\u00e9"']


def scan_text(rng: random.Random) -> str:
    symbols = rng.sample(SYMBOL_KEYS, k=rng.randint(0, 5))
    if symbols and rng.random() < 0.15:
        symbols.append(rng.choice(symbols))  # a repeated symbol
    if rng.random() < 0.5:
        symbols.sort()
    lists = ",".join(f'{s}:[{",".join(event_text(rng) for _ in range(rng.randint(0, 3)))}]' for s in symbols)
    members = ['"cmd":"scan"', '"events":{' + lists + "}"]
    for _ in range(rng.randint(0, 2)):
        members.append(rng.choice(['"id":17', '"cmd":"scan"', '"meta":{"x":1}', '"events":{}', '"symbol":"A"',
                                   '"cmd":"alerts"']))
    rng.shuffle(members)
    return rng.choice(["", " "]) + "{" + rng.choice([",", " , "]).join(members) + "}"


@pytest.mark.parametrize("make, seed, count, fast_road, shares", [
    (command_text, 4242, 6000, "fast", (15, 6)),
    (scan_text, 1919, 3000, "fast scan", (15, 5)),
])
def test_fast_path_agrees_with_the_general_road(probe, scaled_rounds, make, seed, count, fast_road, shares):
    rng = random.Random(seed)
    roads = {fast_road: 0, "general": 0}
    rounds = scaled_rounds(count)
    for n in range(rounds):
        text = make(rng)
        if n % 4 == 3:
            text = mutate(rng, text)
        answer = probe.ask("fastpath", text)
        assert answer["ok"], (text, answer)
        roads[answer["out"]] += 1
    # Both roads are exercised in earnest (judged on the full run: a run
    # scaled down for valgrind is too short for the shares).
    if rounds == count:
        assert roads[fast_road] > rounds // shares[0] and roads["general"] > rounds // shares[1], roads


@pytest.mark.parametrize("text, road", [
    ('{"cmd":"feed","symbol":"A","event":["derivatives",2,110,-0.0003,55]}', "fast"),
    ('{"event":{"ts":2,"kind":"liquidation","side":"sell","qty":1,"price":2},"symbol":"A","cmd":"feed"}', "fast"),
    ('{"cmd":"feed_batch","symbol":"A","events":[]}', "fast"),
    ('{"cmd":"feed","cmd":"feed","symbol":"A","event":["derivatives",2,110,-0.0003,55]}', "general"),
    ('{"cmd":"feed","symbol":"A","event":["derivatives",2,110,-0.0003,55],"x":[1]}', "general"),
    ('{"cmd":"feed","symbol":"A","event":["derivatives",2.0,110,-0.0003,55]}', "general"),
    ('{"cmd":"feed","symbol":"A","event":["liquidation",2,{"buy":null},1,2]}', "general"),
    ('{"cmd":"feed","symbol":"A","event":["derivatives",2,110,-0.0003,55]} x', "general"),
    ('{"cmd":"alerts"}', "general"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"orderbook","ts":2,"bid_volume":1,"ask_volume":2,"best_bid":3,'
     '"best_ask":4}}', "fast"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"liquidation","ts" :2,"side":"buy","q\\u0074y":1,"price":2}}', "fast"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"liquidation","ts":2,"side":"buy","qty":1,"qty":1,"price":2}}',
     "general"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"liquidation","ts":2,"side":"buy","qty":1,"price":2,"ts":3}}',
     "general"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"derivatives","ts":2,"open_interest":1,"funding_rate":0,'
     '"mark_price":5,"open_interest":1}}', "general"),
    ('{"cmd":"feed","symbol":"A","event":{"kind":"derivatives","ts":2,"funding_rate":0,"mark_price":5,'
     '"open_interest":1}}', "fast"),
    ('{"cmd":"scan","events":{}}', "fast scan"),
    ('{"events":{"B":[["derivatives",2,110,-0.0003,55]],"A":[],"\\u00e9":[]},"cmd":"scan"}', "fast scan"),
    ('{"cmd":"scan","events":{"A":[],"B":[],"A":[["derivatives",2,110,-0.0003,55]]}}', "general"),
    ('{"cmd":"scan","events":{"\u00e9":[],"\\u00e9":[]}}', "general"),
    ('{"cmd":"scan","events":{"A":[["derivatives",2,110,-0.0003]]}}', "general"),
    ('{"cmd":"scan","events":[]}', "general"),
    ('{"cmd":"scan"}', "general"),
    ('{"cmd":"scan","events":{"A":[]},"x":{}}', "general"),
])
def test_roads_of_typical_commands(probe, text, road):
    answer = probe.ask("fastpath", text)
    assert answer["ok"] and answer["out"] == road, answer


# ---- every event field against every kind of JSON value, on both roads

# A valid value for every field; the tag is the "kind" member (object form)
# or the first element (array form).
GOOD = {
    "derivatives": {"kind": '"derivatives"', "ts": "2", "open_interest": "110", "funding_rate": "-0.0003",
                    "mark_price": "55"},
    "orderbook": {"kind": '"orderbook"', "ts": "2", "bid_volume": "300", "ask_volume": "100", "best_bid": "99.5",
                  "best_ask": "99.0"},
    "liquidation": {"kind": '"liquidation"', "ts": "2", "side": '"sell"', "qty": "25", "price": "43010.0"},
}
# One of each kind of JSON value.
VALUE_KINDS = {
    "text": '"x"', "text of a tag": '"orderbook"', "text of a side": '"buy"',
    "unsigned": "7", "unsigned beyond i64": "9223372036854775808", "negative": "-7", "float": "2.5",
    "minus zero": "-0", "exponent": "1e3", "null": "null", "true": "true", "false": "false",
    "empty array": "[]", "array": '[1,"buy"]', "empty object": "{}", "object": '{"a":1,"b":2}',
    "one-member object": '{"buy":null}',
}
FIELD_CASES = [(kind, field, value_kind) for kind, fields in GOOD.items() for field in fields
               for value_kind in VALUE_KINDS]
FAST_SPEC = json.dumps({"signals": [["oi_delta", [1, 0.2]], ["funding_flip", [0.001]], ["book_imbalance", [0.5]],
                                    ["liq_cluster", [3, 10]], ["oi_price_divergence", [1, 0.2]]], "threshold": 0})


def event_forms(kind: str, field: str, value: str) -> list[str]:
    members = dict(GOOD[kind], **{field: value})
    obj = "{" + ",".join(f'"{k}":{v}' for k, v in members.items()) + "}"
    arr = "[" + ",".join(members.values()) + "]"
    return [obj, arr]


@pytest.fixture(scope="module")
def module_radar():
    from quelta_radar import Radar
    radar = Radar(FAST_SPEC)
    # The same history as the probe's handles in "fastpath" mode.
    radar.command('{"cmd":"feed","symbol":"A","event":["derivatives",1,100,0.0004,50]}')
    return radar


@pytest.mark.parametrize("kind, field, value_kind", FIELD_CASES)
def test_every_field_with_every_value_kind(probe, module_radar, kind, field, value_kind):
    for event in event_forms(kind, field, VALUE_KINDS[value_kind]):
        feed = f'{{"cmd":"feed","symbol":"A","event":{event}}}'
        batch = f'{{"cmd":"feed_batch","symbol":"A","events":[{GOOD_EVENT},{event}]}}'
        answers = {}
        for name, text in (("feed", feed), ("feed_batch", batch)):
            answer = probe.ask("fastpath", text)
            # ok: the fast road took it only where the general road answers
            # {"ok":true} and leaves the same alerts.
            assert answer["ok"], (text, answer)
            answers[name] = answer["message"]
            # The module runs the fast road first: the same text.
            assert module_radar.command(text) == answer["message"], text
        assert answers["feed"] == answers["feed_batch"], event
        scan = probe.ask("command", f'{{"cmd":"scan","events":{{"A":[{event}]}}}}')["message"]
        if answers["feed"] == '{"ok":true}':
            assert scan == '{"alerts":[],"scanned":1}', (event, scan)  # the probe's quiet spec
        else:
            assert scan == answers["feed"], event


GOOD_EVENT = '["orderbook",3,300,100,99.5,99.0]'


@pytest.mark.parametrize("event, error", [
    ('{"kind":"liquidation","ts":1,"side":null,"qty":1,"price":1}',
     '{"error":"parse: invalid type: null, expected string or map","ok":false}'),
    ('{"kind":"liquidation","ts":1,"side":true,"qty":1,"price":1}',
     '{"error":"parse: invalid type: boolean `true`, expected string or map","ok":false}'),
    ('{"kind":"liquidation","ts":1,"side":false,"qty":1,"price":1}',
     '{"error":"parse: invalid type: boolean `false`, expected string or map","ok":false}'),
    ('{"side":null,"ts":1,"qty":1,"price":1,"kind":"liquidation"}',
     '{"error":"parse: invalid type: null, expected string or map","ok":false}'),
    ('{"kind":null,"ts":1,"side":"buy","qty":1,"price":1}',
     '{"error":"parse: invalid type: null, expected variant identifier","ok":false}'),
    ('{"kind":true,"ts":1,"open_interest":1,"funding_rate":1,"mark_price":1}',
     '{"error":"parse: invalid type: boolean `true`, expected variant identifier","ok":false}'),
    ('{"kind":"derivatives","ts":null,"open_interest":1,"funding_rate":1,"mark_price":1}',
     '{"error":"parse: invalid type: null, expected i64","ok":false}'),
    ('{"kind":"orderbook","ts":1,"bid_volume":1,"ask_volume":false,"best_bid":1,"best_ask":1}',
     '{"error":"parse: invalid type: boolean `false`, expected f64","ok":false}'),
])
def test_a_literal_where_text_or_a_number_is_required_is_refused(module_radar, event, error):
    before = module_radar.command('{"cmd":"alerts"}')
    assert module_radar.command(f'{{"cmd":"feed","symbol":"A","event":{event}}}') == error
    assert module_radar.command(f'{{"cmd":"feed_batch","symbol":"A","events":[{event}]}}') == error
    assert module_radar.command(f'{{"cmd":"feed_batch","symbol":"B","events":[{GOOD_EVENT},{event}]}}') == error
    assert module_radar.command('{"cmd":"alerts"}') == before
