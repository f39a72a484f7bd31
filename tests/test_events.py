"""Event readers: one event, a list of events, and lists by symbol.

The table holds one row per message of the readers' catalogue (object and
array forms), with the precedence cases between them; the differential test
streams generated and damaged events through our readers and the reference
oracle and compares the messages and the records read.
"""
from __future__ import annotations

import json
import random

import pytest

from oracle_pieces import loose_match

DERIV = '"kind": "derivatives", "ts": 1, "open_interest": 2, "funding_rate": 0.5, "mark_price": 4'
BOOK = '"kind": "orderbook", "ts": 1, "bid_volume": 2, "ask_volume": 3, "best_bid": 4, "best_ask": 5'
LIQ_NO_SIDE = '"kind": "liquidation", "ts": 1, "qty": 2, "price": 3'

TYPE_ENUM = "expected internally tagged enum Event"
TAGS = "expected one of `derivatives`, `orderbook`, `liquidation`"
SHORT_D = "expected struct variant Event::Derivatives with 4 elements"
SHORT_O = "expected struct variant Event::Orderbook with 5 elements"
SHORT_L = "expected struct variant Event::Liquidation with 4 elements"
SIDES = "expected `buy` or `sell`"

# (text, message) for texts read by event_value that must fail.
FAILURES = [
    # the type of the event value
    ("null", f"invalid type: null, {TYPE_ENUM}"),
    ("true", f"invalid type: boolean `true`, {TYPE_ENUM}"),
    ("5", f"invalid type: integer `5`, {TYPE_ENUM}"),
    ("-5", f"invalid type: integer `-5`, {TYPE_ENUM}"),
    ("1.5", f"invalid type: floating point `1.5`, {TYPE_ENUM}"),
    ('"abc"', f'invalid type: string "abc", {TYPE_ENUM}'),
    # missing tag
    ("{}", "missing field `kind`"),
    ('{"ts": 1, "open_interest": "x"}', "missing field `kind`"),
    ("[]", "missing field `kind`"),
    # tag not a string / not a tag
    ('{"kind": 0}', "invalid type: integer `0`, expected variant identifier"),
    ('{"kind": null, "ts": "x"}', "invalid type: null, expected variant identifier"),
    ("[0, 1, 2, 3, 4]", "invalid type: integer `0`, expected variant identifier"),
    ('[["derivatives"], 1, 2, 3, 4]', "invalid type: sequence, expected variant identifier"),
    ('{"kind": {"derivatives": null}}', "invalid type: map, expected variant identifier"),
    ('{"kind": "trade"}', f"unknown variant `trade`, {TAGS}"),
    ('{"kind": "Derivatives", "ts": 1}', f"unknown variant `Derivatives`, {TAGS}"),
    ('["derivatives ", 1, 2, 3, 4]', f"unknown variant `derivatives `, {TAGS}"),
    ('{"kind": ""}', f"unknown variant ``, {TAGS}"),
    # a bad tag wins over bad fields, even those sorting before "kind"
    ('{"kind": 5, "open_interest": "x", "ts": "y"}', "invalid type: integer `5`, expected variant identifier"),
    ('{"bid_volume": null, "kind": "orderbok"}', f"unknown variant `orderbok`, {TAGS}"),
    # float fields given something else
    ('{"kind": "derivatives", "ts": 1, "open_interest": "1.5"}', 'invalid type: string "1.5", expected f64'),
    ('{"kind": "orderbook", "best_ask": null}', "invalid type: null, expected f64"),
    ('{"kind": "liquidation", "qty": true}', "invalid type: boolean `true`, expected f64"),
    ('["liquidation", 1, "buy", [], 1]', "invalid type: sequence, expected f64"),
    ('["orderbook", 1, 2, 3, 4, {}]', "invalid type: map, expected f64"),
    # ts
    ('{"kind": "derivatives", "ts": 1.5}', "invalid type: floating point `1.5`, expected i64"),
    ('{"kind": "derivatives", "ts": 1.0}', "invalid type: floating point `1.0`, expected i64"),
    ('{"kind": "derivatives", "ts": 1e3}', "invalid type: floating point `1000.0`, expected i64"),
    ('{"kind": "derivatives", "ts": -0}', "invalid type: floating point `-0.0`, expected i64"),
    ('["orderbook", 18446744073709551616, 1, 1, 1, 1]',
     "invalid type: floating point `1.8446744073709552e+19`, expected i64"),
    ('{"kind": "liquidation", "ts": -9223372036854775809}',
     "invalid type: floating point `-9.223372036854776e+18`, expected i64"),
    ('{"kind": "derivatives", "ts": 9223372036854775808}',
     "invalid value: integer `9223372036854775808`, expected i64"),
    ('["liquidation", 18446744073709551615, "buy", 1, 1]',
     "invalid value: integer `18446744073709551615`, expected i64"),
    ('{"kind": "derivatives", "ts": true}', "invalid type: boolean `true`, expected i64"),
    ('["derivatives", "5", 1, 2, 3]', 'invalid type: string "5", expected i64'),
    ('["derivatives", null, 1, 2, 3]', "invalid type: null, expected i64"),
    # side
    (f'{{{LIQ_NO_SIDE}, "side": "short"}}', f"unknown variant `short`, {SIDES}"),
    ('["liquidation", 1, "Buy", 1, 1]', f"unknown variant `Buy`, {SIDES}"),
    (f'{{{LIQ_NO_SIDE}, "side": {{}}}}', "invalid value: map, expected map with a single key"),
    ('["liquidation", 1, {"buy": null, "sell": null}, 1, 1]', "invalid value: map, expected map with a single key"),
    (f'{{{LIQ_NO_SIDE}, "side": {{"short": 1}}}}', f"unknown variant `short`, {SIDES}"),
    (f'{{{LIQ_NO_SIDE}, "side": {{"sell": 1}}}}', "invalid type: integer `1`, expected unit"),
    ('["liquidation", 1, {"buy": []}, 1, 1]', "invalid type: sequence, expected unit"),
    ('["liquidation", 1, {"buy": {"x": null}}, 1, 1]', "invalid type: map, expected unit"),
    ('["liquidation", 1, {"buy": false}, 1, 1]', "invalid type: boolean `false`, expected unit"),
    (f'{{{LIQ_NO_SIDE}, "side": 1}}', "invalid type: integer `1`, expected string or map"),
    ('["liquidation", 1, null, 1, 1]', "invalid type: null, expected string or map"),
    ('["liquidation", 1, ["buy"], 1, 1]', "invalid type: sequence, expected string or map"),
    # missing fields, in declared order after every value was read
    ('{"kind": "derivatives", "open_interest": 1, "funding_rate": 2}', "missing field `ts`"),
    ('{"kind": "derivatives", "ts": 1, "funding_rate": 2, "mark_price": 3}', "missing field `open_interest`"),
    ('{"kind": "orderbook", "ts": 1, "ask_volume": 2, "best_bid": 3, "best_ask": 4}', "missing field `bid_volume`"),
    ('{"kind": "orderbook", "ts": 1, "bid_volume": 1, "ask_volume": 2, "best_bid": 3}', "missing field `best_ask`"),
    (f"{{{LIQ_NO_SIDE}}}", "missing field `side`"),
    ('{"kind": "liquidation", "ts": 1, "side": "buy", "qty": 1}', "missing field `price`"),
    # field values in member (key) order, before missing fields
    ('{"kind": "derivatives", "ts": "y", "open_interest": "x"}', 'invalid type: string "x", expected f64'),
    ('{"kind": "derivatives", "mark_price": null, "open_interest": 1}', "invalid type: null, expected f64"),
    ('{"kind": "liquidation", "side": "short", "qty": "x"}', 'invalid type: string "x", expected f64'),
    # array length
    ('["derivatives"]', f"invalid length 0, {SHORT_D}"),
    ('["derivatives", 1, 2, 3]', f"invalid length 3, {SHORT_D}"),
    ('["orderbook", 1, 2, 3]', f"invalid length 3, {SHORT_O}"),
    ('["liquidation", 1, "sell"]', f"invalid length 2, {SHORT_L}"),
    ('["derivatives", 1, 2, 3, 4, "x"]', "invalid length 5, expected 4 elements in sequence"),
    ('["orderbook", 1, 2, 3, 4, 5, 6, 7]', "invalid length 7, expected 5 elements in sequence"),
    ('["liquidation", 1, "buy", 2, 3, null]', "invalid length 5, expected 4 elements in sequence"),
    # element values before length
    ('["derivatives", "x", 1, 2, 3, 4]', 'invalid type: string "x", expected i64'),
    ('["orderbook", 1, 2, "x"]', 'invalid type: string "x", expected f64'),
    # quotes and backslashes in refused strings
    ('{"kind": "a\\"b\\\\c"}', f'unknown variant `a"b\\c`, {TAGS}'),
    ('["derivatives", "a\\"b\\\\c", 1, 2, 3]', 'invalid type: string "a\\"b\\\\c", expected i64'),
]

# (text, record) for texts read by event_value that succeed.
SUCCESSES = [
    (f"{{{DERIV}}}",
     "Derivatives { ts: 1, open_interest: 2.0, funding_rate: 0.5, mark_price: 4.0 }"),
    ('{"kind": "orderbook", "ts": 5, "bid_volume": 10, "ask_volume": 4, "best_bid": 99.5, '
     '"best_ask": 99.0, "venue": "x", "symbol": 7}',
     "Orderbook { ts: 5, bid_volume: 10.0, ask_volume: 4.0, best_bid: 99.5, best_ask: 99.0 }"),
    ('["liquidation", 7, "buy", 1.5, 100]',
     "Liquidation { ts: 7, side: Buy, qty: 1.5, price: 100.0 }"),
    (f'{{{LIQ_NO_SIDE}, "side": {{"sell": null}}}}',
     "Liquidation { ts: 1, side: Sell, qty: 2.0, price: 3.0 }"),
    ('["liquidation", -1, {"sell": {}}, -0, -2]',
     "Liquidation { ts: -1, side: Sell, qty: -0.0, price: -2.0 }"),
    # unknown members and fields of other variants are ignored, whatever they hold
    (f'{{{BOOK}, "open_interest": "x", "side": 5, "kind2": null, "": []}}',
     "Orderbook { ts: 1, bid_volume: 2.0, ask_volume: 3.0, best_bid: 4.0, best_ask: 5.0 }"),
    ('["derivatives", -9223372036854775808, 18446744073709551615, -1e-7, 1e300]',
     "Derivatives { ts: -9223372036854775808, open_interest: 1.8446744073709552e19, "
     "funding_rate: -1e-7, mark_price: 1e300 }"),
    ('["orderbook", 9223372036854775807, 0, -0.0, 0.1, 0]',
     "Orderbook { ts: 9223372036854775807, bid_volume: 0.0, ask_volume: -0.0, best_bid: 0.1, best_ask: 0.0 }"),
]

LIST_CASES = [
    # (mode, text, ok, message or out)
    ("events_value", "[]", True, "[]"),
    ("events_value", f'[{{{DERIV}}}, ["liquidation", 2, "sell", 1, 1]]', True,
     "[Derivatives { ts: 1, open_interest: 2.0, funding_rate: 0.5, mark_price: 4.0 }, "
     "Liquidation { ts: 2, side: Sell, qty: 1.0, price: 1.0 }]"),
    ("events_value", "{}", False, "invalid type: map, expected a sequence"),
    ("events_value", '"x"', False, 'invalid type: string "x", expected a sequence'),
    ("events_value", "null", False, "invalid type: null, expected a sequence"),
    # the first bad element alone, no index added
    ("events_value", f'[{{{DERIV}}}, {{{DERIV}}}, {{"kind": "x"}}, 5]', False, f"unknown variant `x`, {TAGS}"),
    ("lists_value", "{}", True, "0"),
    ("lists_value", '{"": [], "BTC": [], "btc": []}', True, "3"),
    ("lists_value", "[]", False, "invalid type: sequence, expected a map"),
    ("lists_value", "7", False, "invalid type: integer `7`, expected a map"),
    ("lists_value", '{"a": "x"}', False, 'invalid type: string "x", expected a sequence'),
    # members in ascending key order: "A" before "B" whatever the text order
    ("lists_value", '{"B": [null], "A": [[]]}', False, "missing field `kind`"),
    ("lists_value", '{"B": [[]], "A": [null]}', False, f"invalid type: null, {TYPE_ENUM}"),
]


@pytest.mark.parametrize("text,message", FAILURES, ids=[t for t, _ in FAILURES])
def test_event_refused(probe, text, message):
    answer = probe.ask("event_value", text)
    assert (answer["ok"], answer["message"]) == (False, message)


@pytest.mark.parametrize("text,record", SUCCESSES, ids=[t for t, _ in SUCCESSES])
def test_event_read(probe, text, record):
    answer = probe.ask("event_value", text)
    assert (answer["ok"], answer["out"]) == (True, record)


@pytest.mark.parametrize("mode,text,ok,result", LIST_CASES, ids=[f"{m}:{t}" for m, t, _, _ in LIST_CASES])
def test_lists(probe, mode, text, ok, result):
    answer = probe.ask(mode, text)
    assert answer["ok"] is ok
    assert (answer["out"] if ok else answer["message"]) == result


# ---------------------------------------------------------------- differential

FIELDS = {
    "derivatives": ["ts", "open_interest", "funding_rate", "mark_price"],
    "orderbook": ["ts", "bid_volume", "ask_volume", "best_bid", "best_ask"],
    "liquidation": ["ts", "side", "qty", "price"],
}
NUMBERS = ["0", "-1", "7", "1.5", "-0", "-0.0", "1.0", "1e3", "2.5e-8", "1e-7", "1e20", "-1e300",
           "9223372036854775807", "9223372036854775808", "-9223372036854775808",
           "-9223372036854775809", "18446744073709551615", "18446744073709551616", "123456789012345678901234"]
SIDES_JSON = ['"buy"', '"sell"', '{"buy": null}', '{"sell": {}}']
ODD = ["null", "true", "false", '"abc"', '""', '"buy"', '"Sell"', '"a\\"b"', '"\\\\"', "[]", "[1]", "{}",
       '{"x": 1}', '{"buy": null, "sell": null}', '{"sell": 1}', '{"sell": []}', '{"short": null}',
       '{"buy": {"a": 1}}', '"tab\\there"', '"\\u00e9t\\u00e9"', '"\\u001b"']
TAGS_JSON = ['"derivatives"', '"orderbook"', '"liquidation"', '"Orderbook"', '"trade"', "0", "null", "[]", "{}"]
EXTRA_KEYS = ["symbol", "venue", "kind2", "", "ts ", "open_interest", "side", "best_ask", "qty", "zzz", "a"]


def good_value(rng: random.Random, field: str) -> str:
    if field == "side":
        return rng.choice(SIDES_JSON)
    if field == "ts":
        return rng.choice(["0", "-1", "1700000000000", "9223372036854775807", "-9223372036854775808"])
    return rng.choice(["0", "1", "-2", "0.5", "1e-7", "43000.25", "1e20", "-0"])


def any_value(rng: random.Random, field: str) -> str:
    roll = rng.random()
    if roll < 0.7:
        return good_value(rng, field)
    if roll < 0.85:
        return rng.choice(NUMBERS)
    return rng.choice(ODD)


def gen_event(rng: random.Random) -> str:
    variant = rng.choice(list(FIELDS))
    fields = FIELDS[variant]
    tag = f'"{variant}"' if rng.random() < 0.9 else rng.choice(TAGS_JSON)
    damaged = rng.random() < 0.6
    values = [any_value(rng, f) if damaged else good_value(rng, f) for f in fields]
    if rng.random() < 0.5:  # array form
        items = [tag] + values
        if damaged and rng.random() < 0.3:
            cut = rng.randint(0, len(items) + 2)
            items = items[:cut] if cut <= len(items) else items + [rng.choice(ODD + NUMBERS)] * (cut - len(items))
        return "[" + ", ".join(items) + "]"
    members = [f'"{f}": {v}' for f, v in zip(fields, values)]
    if damaged and rng.random() < 0.4:
        del members[rng.randrange(len(members))]
    if rng.random() < 0.3:
        members.append(f'"{rng.choice(EXTRA_KEYS)}": {rng.choice(ODD + NUMBERS)}')
    if not damaged or rng.random() < 0.9:
        members.append(f'"kind": {tag}')
    rng.shuffle(members)
    return "{" + ", ".join(members) + "}"


def gen_case(rng: random.Random) -> tuple[str, str]:
    roll = rng.random()
    if roll < 0.6:
        return "event_value", gen_event(rng)
    if roll < 0.8:
        return "events_value", "[" + ", ".join(gen_event(rng) for _ in range(rng.randint(0, 4))) + "]"
    symbols = rng.sample(["BTC", "ETH", "", "btc", "BTCUSD", "SOL"], rng.randint(0, 4))
    lists = ", ".join(
        f"{json.dumps(s)}: [" + ", ".join(gen_event(rng) for _ in range(rng.randint(0, 3))) + "]" for s in symbols)
    return "lists_value", "{" + lists + "}"


def agrees(answer: dict, reference: dict, mode: str) -> bool:
    if reference["ok"]:
        # lists_value: the probe writes only the number of symbols
        return answer["ok"] and (mode == "lists_value" or answer["out"] == reference["out"])
    if answer["ok"]:
        return False
    if reference["expect"] is not None:
        return answer["message"] == reference["expect"]
    return loose_match(answer["message"], reference["loose"])


def test_differential_against_oracle(probe, oracle, scaled_rounds):
    rng = random.Random(20240611)
    cases = [("event_value", t) for t, _ in FAILURES + SUCCESSES]
    cases += [(m, t) for m, t, _, _ in LIST_CASES]
    cases += [gen_case(rng) for _ in range(scaled_rounds(3000))]
    mismatches = []
    failed = 0
    for mode, text in cases:
        reference = oracle.ask(mode, text)
        assert reference.get("skip") != "input", text
        answer = probe.ask(mode, text)
        failed += not reference["ok"]
        if not agrees(answer, reference, mode):
            mismatches.append((mode, text, answer, reference))
    assert not mismatches, mismatches[:5]
    # the generator reaches both outcomes in good measure
    assert len(cases) // 5 < failed < len(cases) * 4 // 5
