"""The native batch scanner (quelta_radar._batch_scan) that the monitor reads
large "feed_batch" commands with: what it reads and refuses, against the
radar's own acceptance and the scans in Python (monitor/bulk.py), on a
table of batches and on generated ones; its arguments and module surface.
(test_monitor holds the monitor's three roads to each other.)"""
from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quelta_radar import Radar, _batch_scan
from quelta_radar.monitor.bulk import HeldBatch, held_by_native_scan, held_by_scans

SPEC = '{"signals":[{"kind":"oi_delta","params":[2,1]},{"kind":"liq_cluster","params":[2,5]}]}'
HEAD = '{"cmd":"feed_batch","symbol":"ÄÖ✓","events":['  # non-ASCII before the array: offsets are code points
DER = '{"kind":"derivatives","ts":%s,"open_interest":1,"funding_rate":0,"mark_price":2}'
BOOK = '{"kind":"orderbook","ts":%s,"bid_volume":1,"ask_volume":2,"best_bid":3,"best_ask":4}'
LIQ = '{"kind":"liquidation","ts":%s,"side":"sell","qty":1,"price":2}'
MIN, MAX = -9223372036854775808, 9223372036854775807


def command(inside: str) -> tuple[str, int, int]:
    text = HEAD + inside + "]}"
    return text, len(HEAD), len(text) - 2


READ = [
    pytest.param(
        ",".join([DER % 1, LIQ % 5, BOOK % 3, DER % 5, DER % 4, LIQ % 2, BOOK % 0]), 2,
        HeldBatch(3, 2, 2, 5, "liquidation",
                  [(5, '{"kind":"derivatives","ts":5,"open_interest":1,"funding_rate":0,"mark_price":2}'),
                   (4, '{"kind":"derivatives","ts":4,"open_interest":1,"funding_rate":0,"mark_price":2}')],
                  [(5, '{"kind":"liquidation","ts":5,"side":"sell","qty":1,"price":2}'),
                   (2, '{"kind":"liquidation","ts":2,"side":"sell","qty":1,"price":2}')],
                  (0, '{"kind":"orderbook","ts":0,"bid_volume":1,"ask_volume":2,"best_bid":3,"best_ask":4}')),
        id="mixed kinds, newest ts first carried by a liquidation, rings of 2"),
    pytest.param(
        '{"kind": "liquidation", "venue": "Zürich ✓", "ts": 7, "side": "buy", "qty": 1, "price": 2}, '
        '{"note": "日本", "kind": "derivatives", "ts": 6, "open_interest": 1, "funding_rate": 0, "mark_price": 2},'
        '{"kind": "derivatives", "ts": 8, "open_interest": 3, "funding_rate": 0, "mark_price": 2, "v": "é"}', 1,
        HeldBatch(2, 0, 1, 8, "derivatives",
                  [(8, '{"kind": "derivatives", "ts": 8, "open_interest": 3, "funding_rate": 0, "mark_price": 2, '
                       '"v": "é"}')],
                  [(7, '{"kind": "liquidation", "venue": "Zürich ✓", "ts": 7, "side": "buy", "qty": 1, "price": 2}')],
                  None),
        id="non-ASCII text in held and dropped events"),
    pytest.param(
        ",".join([DER % MIN, DER % MAX, DER % MIN]), 3,
        HeldBatch(3, 0, 0, MAX, "derivatives",
                  [(MIN, DER % MIN), (MAX, DER % MAX), (MIN, DER % MIN)], [], None),
        id="ts at the int64 limits"),
    pytest.param(
        '\n {\n  "ts" : 3 ,\n  "kind" : "orderbook" , "bid_volume":1,"ask_volume":2,"best_bid":3,"best_ask":4,'
        '"venue":"a: b, c"\n }\n', 5,
        HeldBatch(0, 1, 0, 3, "orderbook", [], [],
                  (3, '{\n  "ts" : 3 ,\n  "kind" : "orderbook" , "bid_volume":1,"ask_volume":2,"best_bid":3,'
                      '"best_ask":4,"venue":"a: b, c"\n }')),
        id="whitespace around every token, ts first, a colon and a comma in a string"),
    pytest.param(",".join([LIQ % 1, LIQ % 2, LIQ % 0]), 0, HeldBatch(0, 0, 3, 2, "liquidation", [], [], None),
                 id="rings that hold nothing"),
]

# (inside of the array, whether the radar accepts the command): each is left
# to the per-event road (None), also where the radar accepts it.
REFUSED = [
    pytest.param("", True, id="empty array"),
    pytest.param(" \n\t", True, id="whitespace only"),
    pytest.param(DER % (MAX + 1), False, id="ts above int64"),
    pytest.param(DER % (MIN - 1), False, id="ts below int64"),
    pytest.param(DER % "-0", False, id="ts -0 (a float)"),
    pytest.param(DER % "1e3", False, id="ts with an exponent"),
    pytest.param(DER % "1.0", False, id="ts with a fraction"),
    pytest.param(DER % '"5"', False, id="ts a string"),
    pytest.param('{"kind":"derivatives","kind":"orderbook","ts":1,"bid_volume":1,"ask_volume":2,"best_bid":3,'
                 '"best_ask":4}', True, id="kind held twice"),
    pytest.param(LIQ % '1,"ts":2', True, id="ts held twice"),
    pytest.param('{"kind":"liquidation","ts":1,"side":"sell","qty":1,"price":2,"a":"},{"}', True,
                 id="braces in a string"),
    pytest.param('{"a":"x}","kind":"liquidation","ts":1,"side":"sell","qty":1,"price":2},' + LIQ % 2, True,
                 id="a closing brace in a string"),
    pytest.param('{"kind":"liquidation","ts":1,"side":"sell","qty":1,"price":2,"a":"[x]"}', True,
                 id="brackets in a string"),
    pytest.param('{"kind":"liquidation","ts":1,"side":{"sell":null},"qty":1,"price":2}', True,
                 id="nested object"),
    pytest.param('{"kind":"liquidation","ts":1,"side":"sell","qty":1,"price":2,"v":[1]}', True, id="nested array"),
    pytest.param('["liquidation",1,"buy",1,2]', True, id="array form"),
    pytest.param('{"kind":"liquidation","ts":1,"side":"sell","qty":1,"price":2,"v":"caf\\u00e9"}', True,
                 id="escape"),
    pytest.param(LIQ % 1 + "," + '{"kind":"Orderbook","ts":2,"bid_volume":1,"ask_volume":2,"best_bid":3,'
                 '"best_ask":4}', False, id="unknown kind"),
]


@pytest.mark.parametrize("inside, capacity, expected", READ)
def test_flat_batches_are_read_as_the_scans_in_python_read_them(inside, capacity, expected):
    text, start, end = command(inside)
    assert Radar(SPEC).command(text) == '{"ok":true}'
    assert held_by_native_scan(text, start, end, capacity) == expected
    assert held_by_scans(text, start, end, capacity) == expected


@pytest.mark.parametrize("inside, accepted", REFUSED)
def test_other_batches_are_left_to_the_per_event_road(inside, accepted):
    text, start, end = command(inside)
    assert (Radar(SPEC).command(text) == '{"ok":true}') == accepted
    assert held_by_native_scan(text, start, end, 4) is None
    if accepted:
        assert held_by_scans(text, start, end, 4) is None


@pytest.mark.parametrize("args, error, message", [
    ((b"{}", 0, 2, 1), TypeError, "scan_flat_batch() argument 'text' must be a str"),
    (("{}", 0.0, 2, 1), TypeError, "scan_flat_batch() argument 'start' must be an int"),
    (("{}", 0, 2, None), TypeError, "scan_flat_batch() argument 'capacity' must be an int"),
    (("{}", 0, 2), TypeError, "scan_flat_batch() takes exactly 4 arguments (text, start, end, capacity)"),
    (("{}", -1, 2, 1), ValueError, "scan_flat_batch() argument 'start' is out of range"),
    (("{}", 0, 2 ** 70, 1), ValueError, "scan_flat_batch() argument 'end' is out of range"),
    (("{}", 0, 2, -1), ValueError, "scan_flat_batch() argument 'capacity' is out of range"),
    (("{}", 0, 3, 1), ValueError, "scan_flat_batch() needs 0 <= start <= end <= len(text)"),
    (("{}", 2, 1, 1), ValueError, "scan_flat_batch() needs 0 <= start <= end <= len(text)"),
])
def test_bad_arguments_raise_before_anything_is_read(args, error, message):
    with pytest.raises(error) as raised:
        _batch_scan.scan_flat_batch(*args)
    assert str(raised.value) == message


@pytest.mark.parametrize("text, start, end", [
    ('{"kind":"orderbook","ts":1,"v":"\ud800"}', 0, 35),  # a lone surrogate: no UTF-8 form
    ('{"kind":"orderbook","ts":1}', 0, 26),  # cut before its "}"
    ('{"kind":"orderbook","ts":1}', 1, 27),  # cut after its "{"
    ('{"kind":"orderbook","ts":1},', 0, 28),  # a comma after the last event
    ("é" * 40, 3, 39),
])
def test_texts_that_are_no_list_of_flat_events_answer_none(text, start, end):
    assert _batch_scan.scan_flat_batch(text, start, end, 3) is None


def test_module_surface():
    assert _batch_scan.__all__ == ["scan_flat_batch"]
    assert _batch_scan.scan_flat_batch.__text_signature__ == "($module, text, start, end, capacity, /)"


# -- generated batches ----------------------------------------------------------

FIELDS = {"derivatives": ("open_interest", "funding_rate", "mark_price"),
          "orderbook": ("bid_volume", "ask_volume", "best_bid", "best_ask"),
          "liquidation": ("side", "qty", "price")}
_TEXT = st.text(st.sampled_from('ab:, {}[]"\\é✓日\n'), max_size=6)
_SCALAR = st.one_of(st.integers(-5, 5).map(str), st.sampled_from(["1.5", "-0", "2e3", "true", "null"]))
_EXTRA = st.one_of(_TEXT.map(lambda s: json.dumps(s, ensure_ascii=False)), _SCALAR,
                   st.sampled_from(['{"sell":null}', "[1, 2]", "{}", '"\\u00e9"']))
_TS = st.one_of(st.integers(-50, 50), st.sampled_from([MIN, MAX, MAX + 1, MIN - 1])).map(str) \
    | st.sampled_from(["-0", "1.0", "1e3", '"7"'])
_SPACE = st.sampled_from(["", " ", "\n ", "\t"])


@st.composite
def _event(draw: Any) -> str:
    kind = draw(st.sampled_from(["derivatives", "orderbook", "liquidation"]))
    ts = draw(st.integers(-50, 50).map(str)) if draw(st.booleans()) else draw(_TS)
    members = [('"kind"', '"%s"' % kind), ('"ts"', ts)]
    members += [('"%s"' % name, '"sell"' if name == "side" else draw(st.sampled_from(["1", "2.5", "-0.0"])))
                for name in FIELDS[kind]]
    if draw(st.integers(0, 3)) == 0:  # an extra member, anywhere
        at = draw(st.integers(0, len(members)))
        members.insert(at, (json.dumps(draw(_TEXT), ensure_ascii=False), draw(_EXTRA)))
    if draw(st.integers(0, 9)) == 0:  # a member held twice
        members.append(draw(st.sampled_from(members)))
    if draw(st.integers(0, 9)) == 0:
        return '["%s",%s,%s]' % (kind, ts, ",".join(value for _, value in members[2:]))
    space = draw(_SPACE)
    return "{" + space + ("," + space).join(key + draw(_SPACE) + ":" + space + value for key, value in members) \
        + space + "}"


def test_generated_batches_read_as_the_scans_in_python_read_them():
    """On every generated batch the radar accepts, the native scan reads what
    the scans in Python read (both None or equal); on the others it answers
    without a fault."""
    seen = {"read": 0, "left": 0}

    @settings(max_examples=300, deadline=None, database=None, derandomize=True,
              suppress_health_check=[HealthCheck.too_slow])
    @given(st.lists(_event(), max_size=12), st.integers(0, 4), _SPACE)
    def check(events: list[str], capacity: int, space: str) -> None:
        text, start, end = command(space + ("," + space).join(events) + space)
        native = held_by_native_scan(text, start, end, capacity)
        if Radar(SPEC).command(text) == '{"ok":true}':
            assert native == held_by_scans(text, start, end, capacity)
            seen["read" if native is not None else "left"] += 1

    check()
    # Both roads were taken often (what is generated moves with the
    # test's place on disk and the library's version: 24 to 77 reads and
    # 41 to 90 left to the per-event road over 25 seeds).
    assert seen["read"] > 10 and seen["left"] > 10
