"""The command protocol through the C++ probe: envelope and routing, the
handlers' errors, the byte form of the responses, and a seeded differential
run of whole commands against the reference oracle.

The probe's "command" mode runs each text on a fresh handle whose spec never
alerts; its "session" mode keeps one handle across requests.
"""
from __future__ import annotations

import json
import random

import pytest

MISSING_CMD = '{"error":"bad spec: missing \\"cmd\\"","ok":false}'
VERSION = '{"version":"0.2.0"}'
OK = '{"ok":true}'
EMPTY_SCAN = '{"alerts":[],"scanned":0}'

DERIV = '{"kind":"derivatives","ts":1,"open_interest":100,"funding_rate":0.0004,"mark_price":50}'
LIQ = '["liquidation",2,"sell",1.5,100]'

ENVELOPE = [
    ("", '{"error":"parse: EOF while parsing a value at line 1 column 0","ok":false}'),
    ("   \n ", '{"error":"parse: EOF while parsing a value at line 2 column 1","ok":false}'),
    ("{", '{"error":"parse: EOF while parsing an object at line 1 column 1","ok":false}'),
    ("X", '{"error":"parse: expected value at line 1 column 1","ok":false}'),
    ('{"cmd":"version",}', '{"error":"parse: trailing comma at line 1 column 18","ok":false}'),
    ('{"cmd":"version"} x', '{"error":"parse: trailing characters at line 1 column 19","ok":false}'),
    ('{"cmd":"version"}\n}', '{"error":"parse: trailing characters at line 2 column 1","ok":false}'),
    ('{"cmd":"version"}{}', '{"error":"parse: trailing characters at line 1 column 18","ok":false}'),
    ('{"cmd":"\\ud800"}', '{"error":"parse: unexpected end of hex escape at line 1 column 15","ok":false}'),
    ('{"cmd":"\\udc00"}', '{"error":"parse: lone leading surrogate in hex escape at line 1 column 14","ok":false}'),
    ("[]", MISSING_CMD),
    ('"feed"', MISSING_CMD),
    ("{}", MISSING_CMD),
    ("null", MISSING_CMD),
    ('{"cmd":5}', MISSING_CMD),
    ('{"cmd":null}', MISSING_CMD),
    ('{"cmd":["version"]}', MISSING_CMD),
    ('{"Cmd":"version"}', MISSING_CMD),
    ('[{"cmd":"version"}]', MISSING_CMD),
    ('{"cmd":"FEED"}', '{"error":"bad spec: unknown cmd: FEED","ok":false}'),
    ('{"cmd":""}', '{"error":"bad spec: unknown cmd: ","ok":false}'),
    ('{"cmd":" feed"}', '{"error":"bad spec: unknown cmd:  feed","ok":false}'),
    ('{"cmd":"feed\\u0000"}', '{"error":"bad spec: unknown cmd: feed\\u0000","ok":false}'),
    ('{"cmd":"a\\"b\\\\c\\n"}', '{"error":"bad spec: unknown cmd: a\\"b\\\\c\\n","ok":false}'),
    ('{"cmd":"v\\u00e9rsion"}', '{"error":"bad spec: unknown cmd: v\u00e9rsion","ok":false}'),
    ('{"cmd":"version"}', VERSION),
    (' \t\n\r{"cmd":"version"} \t\n\r', VERSION),
    ('{"cmd":"ver\\u0073ion"}', VERSION),
    ('{"cmd":"version","cmd":"reset"}', OK),
    ('{"cmd":"reset","cmd":"version"}', VERSION),
    ('{"cmd":5,"cmd":"version"}', VERSION),
    ('{"cmd":"version","cmd":5}', MISSING_CMD),
    ('{"cmd":"version","extra":[1,2,{"x":null}],"symbol":7,"events":null}', VERSION),
    ('{"cmd":"version","x":' + "[" * 126 + "]" * 126 + "}", VERSION),
    ('{"cmd":"version","x":' + "[" * 127 + "]" * 127 + "}",
     '{"error":"parse: recursion limit exceeded at line 1 column 148","ok":false}'),
    ("[" * 128 + "]" * 128, '{"error":"parse: recursion limit exceeded at line 1 column 128","ok":false}'),
]


@pytest.mark.parametrize("text, expected", ENVELOPE)
def test_envelope(probe, text, expected):
    assert probe.ask("command", text)["message"] == expected


HANDLER_ERRORS = [
    # the symbol is looked up before the event
    ('{"cmd":"feed"}', "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed","symbol":1,"event":' + DERIV + "}", "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed","symbol":null,"event":' + DERIV + "}", "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed","event":' + DERIV + "}", "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed","symbol":"S"}', "bad spec: missing \\\"event\\\""),
    ('{"cmd":"feed","symbol":"S","events":[' + DERIV + "]}", "bad spec: missing \\\"event\\\""),
    ('{"cmd":"feed","symbol":"S","event":null}',
     "parse: invalid type: null, expected internally tagged enum Event"),
    ('{"cmd":"feed","symbol":"S","event":{"kind":"derivatives","ts":1}}', "parse: missing field `open_interest`"),
    ('{"cmd":"feed_batch","events":[]}', "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed_batch","symbol":["S"],"events":[]}', "bad spec: missing string \\\"symbol\\\""),
    ('{"cmd":"feed_batch","symbol":"S"}', "bad spec: missing \\\"events\\\""),
    ('{"cmd":"feed_batch","symbol":"S","event":' + DERIV + "}", "bad spec: missing \\\"events\\\""),
    ('{"cmd":"feed_batch","symbol":"S","events":{}}', "parse: invalid type: map, expected a sequence"),
    ('{"cmd":"feed_batch","symbol":"S","events":null}', "parse: invalid type: null, expected a sequence"),
    ('{"cmd":"feed_batch","symbol":"S","events":[' + DERIV + ',{"kind":"liquidation"},' + LIQ + "]}",
     "parse: missing field `ts`"),
    ('{"cmd":"scan"}', "bad spec: missing \\\"events\\\""),
    ('{"cmd":"scan","events":null}', "parse: invalid type: null, expected a map"),
    ('{"cmd":"scan","events":[]}', "parse: invalid type: sequence, expected a map"),
    ('{"cmd":"scan","events":{"a":[],"b":"x"}}', "parse: invalid type: string \\\"x\\\", expected a sequence"),
    ('{"cmd":"scan","events":{"a":[' + LIQ + '],"b":[["trade"]]}}',
     "parse: unknown variant `trade`, expected one of `derivatives`, `orderbook`, `liquidation`"),
    ('{"cmd":"set_spec"}', "bad spec: missing \\\"spec\\\""),
    ('{"cmd":"set_spec","spec":null}', "parse: invalid type: null, expected struct RadarSpec"),
    ('{"cmd":"set_spec","spec":{}}', "parse: missing field `signals`"),
    ('{"cmd":"set_spec","spec":"{\\"signals\\":[]}"}',
     "parse: invalid type: string \\\"{\\\\\\\"signals\\\\\\\":[]}\\\", expected struct RadarSpec"),
    ('{"cmd":"set_spec","spec":{"signals":[]}}', "bad spec: at least one signal is required"),
    ('{"cmd":"set_spec","spec":{"signals":[{"kind":"oi_delta","params":[1,2]}],"limit":0}}',
     "bad spec: limit must be greater than zero"),
]


@pytest.mark.parametrize("text, display", HANDLER_ERRORS)
def test_handler_errors(probe, text, display):
    assert probe.ask("command", text)["message"] == '{"error":"' + display + '","ok":false}'


@pytest.mark.parametrize("text, expected", [
    ('{"cmd":"reset","symbol":1,"events":null,"spec":5}', OK),
    ('{"cmd":"alerts","events":{"x":[]}}', EMPTY_SCAN),
    ('{"cmd":"scan","events":{}}', EMPTY_SCAN),
    ('{"cmd":"scan","events":{"b":[],"a":[' + LIQ + '],"":[]}}', '{"alerts":[],"scanned":3}'),
    ('{"cmd":"feed","symbol":"","event":' + DERIV + "}", OK),
    ('{"cmd":"feed_batch","symbol":"S","events":[]}', OK),
    ('{"cmd":"feed_batch","symbol":"S","events":[' + DERIV + "," + LIQ + "]}", OK),
    ('{"cmd":"set_spec","spec":{"signals":[["funding_flip",[0.5]]]}}', OK),
])
def test_successful_commands(probe, text, expected):
    assert probe.ask("command", text)["message"] == expected


def _session(probe, *commands: str) -> list[str]:
    assert probe.ask("reset_session", "")["ok"]
    return [probe.ask("session", c)["message"] for c in commands]


def _book(ts: int, bid: int, ask: int) -> str:
    return f'["orderbook",{ts},{bid},{ask},1,2]'


def test_scan_result_forms(probe):
    # book_imbalance with scale 1 scores |bid - ask| / (bid + ask); the
    # liq_cluster signal (window 0, weight 0) scores negative zero once a
    # liquidation is held and positive zero before, and leaves the severity
    # equal to the book score.
    spec = ('{"signals":[{"kind":"book_imbalance","params":[1]},'
            '{"kind":"liq_cluster","params":[0,20],"weight":0}],"threshold":0}')
    events = {
        "ONE": f'[{_book(7, 1, 0)},["liquidation",5,"buy",3,10]]',
        "TINY": f"[{_book(1, 100000001, 99999999)}]",
        "SMALL": f"[{_book(1, 100001, 99999)}]",
        "SEVEN": f"[{_book(1, 85, 15)}]",
        "EMPTY": "[]",
        'q\\"b\\\\t\\t\\u0001\u00e9': f"[{_book(3, 5, 5)}]",
    }
    scan = '{"cmd":"scan","events":{' + ",".join(f'"{k}":{v}' for k, v in events.items()) + "}}"

    def alert(symbol: str, book: str, liq: str, severity: str, ts: str) -> str:
        return (f'{{"symbol":"{symbol}","severity":{severity},"factors":{{"book_imbalance(1)":{book},'
                f'"liq_cluster(0,20)":{liq},"severity":{severity}}},"ts":{ts}}}')

    expected = ('{"alerts":['
                + alert("ONE", "1.0", "-0.0", "1.0", "7") + ","
                + alert("SEVEN", "0.7000000000000001", "0.0", "0.7000000000000001", "1") + ","
                + alert("SMALL", "0.00001", "0.0", "0.00001", "1") + ","
                + alert("TINY", "1e-8", "0.0", "1e-8", "1") + ","
                + alert("EMPTY", "0.0", "0.0", "0.0", "-9223372036854775808") + ","
                + alert('q\\"b\\\\t\\t\\u0001\u00e9', "0.0", "0.0", "0.0", "3")
                + '],"scanned":6}')
    assert _session(probe, '{"cmd":"set_spec","spec":' + spec + "}", scan) == [OK, expected]


def test_session_state_survives_failures_and_follows_the_commands(probe):
    spec = '{"signals":[{"kind":"liq_cluster","params":[2,4]}],"threshold":0.5,"limit":1}'
    # A sums 1 + 2 and scores 0.75; B scores 3.5 / 4 = 0.875 and the limit
    # keeps it alone.
    one = ('{"alerts":[{"symbol":"B","severity":0.875,"factors":{"liq_cluster(2,4)":0.875,"severity":0.875},'
           '"ts":9}],')
    answers = _session(
        probe,
        '{"cmd":"set_spec","spec":' + spec + "}",
        '{"cmd":"feed_batch","symbol":"A","events":[["liquidation",1,"buy",1,1],["liquidation",2,"buy",2,1]]}',
        '{"cmd":"feed_batch","symbol":"B","events":[["liquidation",9,"buy",3.5,1]]}',
        '{"cmd":"alerts"}',
        '{"cmd":"feed_batch","symbol":"B","events":[["liquidation",10,"buy",1,1],["liquidation"]]}',
        '{"cmd":"set_spec","spec":{"signals":[]}}',
        '{"cmd":"scan","events":{"B":[["liquidation",1,"buy",4,1]]}}',
        '{"cmd":"alerts"}',
        '{"cmd":"reset"}',
        '{"cmd":"alerts"}',
    )
    assert answers == [
        OK, OK, OK,
        one + '"scanned":2}',
        '{"error":"parse: invalid length 0, expected struct variant Event::Liquidation with 4 elements","ok":false}',
        '{"error":"bad spec: at least one signal is required","ok":false}',
        '{"alerts":[{"symbol":"B","severity":1.0,"factors":{"liq_cluster(2,4)":1.0,"severity":1.0},"ts":1}],'
        '"scanned":1}',
        one + '"scanned":2}',
        OK,
        EMPTY_SCAN,
    ]


# --- differential run against the reference oracle ---------------------------

EVENTS = [
    DERIV, LIQ, '["orderbook",3,10,4,99.5,99]', '{"kind":"liquidation","ts":-1,"side":{"sell":null},"qty":1,"price":2}',
    '["derivatives",5,1e3,-0.5,2.5]', '{"kind":"orderbook","ts":9223372036854775807,"bid_volume":0,"ask_volume":0,'
    '"best_bid":1,"best_ask":2,"venue":"x"}',
]
SPECS = [
    '{"signals":[{"kind":"oi_delta","params":[1,0.2]}],"threshold":0.5}',
    '{"signals":[["liq_cluster",[3,10],2],{"kind":{"funding_flip":null},"params":[0.001]}],"limit":3}',
    '[[],["BTC"],[{"kind":"book_imbalance","params":[0.5]}],0.25,null]',
]


def _seed_commands(rng: random.Random) -> list[str]:
    def events(n: int) -> str:
        return "[" + ",".join(rng.choice(EVENTS) for _ in range(n)) + "]"

    return [
        '{"cmd":"version"}',
        '{"cmd":"alerts"}',
        '{"cmd":"reset","x":[1,{"y":null}]}',
        f'{{"cmd":"feed","symbol":"BTC","event":{rng.choice(EVENTS)}}}',
        f'{{"event":{rng.choice(EVENTS)},"symbol":"ETH","cmd":"feed"}}',
        f'{{"cmd":"feed_batch","symbol":"SOL","events":{events(3)}}}',
        f'{{"cmd":"scan","events":{{"A":{events(2)},"B":[],"C":{events(1)}}}}}',
        f'{{"cmd":"set_spec","spec":{rng.choice(SPECS)}}}',
    ]


DAMAGE = ['"', "{", "}", "[", "]", ",", ":", "\\", "0", "-", "1.5e", "null", "tru", " ", "\n", "x", "\u00e9"]


def _damage(text: str, rng: random.Random) -> str:
    i = rng.randrange(len(text) + 1)
    how = rng.randrange(4)
    if how == 0:
        return text[:i]
    if how == 1:
        return text[:i] + text[i + 1:]
    if how == 2:
        return text[:i] + rng.choice(DAMAGE) + text[i:]
    return text[:i] + rng.choice(DAMAGE) + text[i + 1:]


def test_commands_match_the_oracle(probe, oracle, scaled_rounds):
    rng = random.Random(20240611)
    rounds = scaled_rounds(500)
    compared = 0
    mismatches = []
    for _ in range(rounds):
        for base in _seed_commands(rng):
            text = base
            for _ in range(rng.randrange(3)):
                text = _damage(text, rng)
            want = oracle.ask("command", text)
            if want["expect"] is None:
                continue
            got = probe.ask("command", text)["message"]
            compared += 1
            if got != want["expect"]:
                mismatches.append((text, want["expect"], got))
    assert not mismatches[:5], f"{len(mismatches)} of {compared} differ"
    assert compared > 6 * rounds
