"""Typed results (parse_alerts, parse_scan_result) and the command builders."""
from __future__ import annotations

import json
import math
from fractions import Fraction

import pytest

from quelta_radar import Alert, Radar, ScanResult, commands, parse_alerts, parse_scan_result

SPEC = ('{"signals":[{"kind":"oi_delta","params":[1,0.5]},{"kind":"liq_cluster","params":[3,2]}],'
        '"threshold":0}')


def test_alerts_answer_reads_into_typed_alerts():
    radar = Radar(SPEC)
    radar.command(commands.feed("AAA", commands.derivatives(100, 100, 0.0001, 10)))
    radar.command(commands.feed("AAA", commands.derivatives(160, 120, 0.0001, 10)))
    radar.command(commands.feed("B\"B", commands.liquidation(7, "sell", -0.0, 1.0)))
    text = radar.command(commands.alerts())
    assert text == ('{"alerts":[{"symbol":"AAA","severity":0.2,"factors":{"liq_cluster(3,2)":0.0,'
                    '"oi_delta(1,0.5)":0.4,"severity":0.2},"ts":160},{"symbol":"B\\"B","severity":0.0,'
                    '"factors":{"liq_cluster(3,2)":-0.0,"oi_delta(1,0.5)":0.0,"severity":0.0},"ts":7}],'
                    '"scanned":2}')
    assert parse_scan_result(text) == ScanResult([
        Alert("AAA", 0.2, {"liq_cluster(3,2)": 0.0, "oi_delta(1,0.5)": 0.4}, 160),
        Alert('B"B', 0.0, {"liq_cluster(3,2)": -0.0, "oi_delta(1,0.5)": 0.0}, 7),
    ], 2)
    alerts = parse_alerts(text)
    assert list(alerts[0].factors) == ["liq_cluster(3,2)", "oi_delta(1,0.5)"]
    assert math.copysign(1.0, alerts[1].factors["liq_cluster(3,2)"]) == -1.0


def test_null_scores_read_as_nan_and_error_answers_raise():
    text = ('{"alerts":[{"symbol":"X","severity":null,"factors":{"a(1)":null,"severity":null},'
            '"ts":-9223372036854775808}],"scanned":1}')
    (alert,) = parse_alerts(text)
    assert math.isnan(alert.severity) and math.isnan(alert.factors["a(1)"])
    assert alert.ts == -9223372036854775808
    with pytest.raises(ValueError, match=r'^bad spec: missing "cmd"$'):
        parse_alerts(Radar(SPEC).command("{}"))
    with pytest.raises(ValueError, match="not an alerts or scan answer"):
        parse_scan_result('{"ok":true}')
    with pytest.raises(ValueError, match="not a radar answer"):
        parse_alerts("nonsense")


@pytest.mark.parametrize("value, written", [
    (0.1, "0.1"), (1.0, "1.0"), (-0.0, "-0.0"), (1e16, "1e+16"), (1e-05, "1e-05"),
    (5e-324, "5e-324"), (0.7000000000000001, "0.7000000000000001"), (12345678.9, "12345678.9"),
    (7, "7"), (-0, "0"), (2 ** 70, "1180591620717411303424"), (Fraction(1, 4), "0.25"),
])
def test_numbers_are_written_as_python_repr(value, written):
    text = commands.derivatives(1, value, 0.0, 1.0)
    assert text == ('{"kind":"derivatives","ts":1,"open_interest":' + written
                    + ',"funding_rate":0.0,"mark_price":1.0}')
    assert commands.feed("S", {"kind": "derivatives", "ts": 1, "open_interest": value,
                               "funding_rate": 0.0, "mark_price": 1.0}) == \
        '{"cmd":"feed","symbol":"S","event":' + text + "}"


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_nan_and_infinities_are_refused_with_the_place_named(bad):
    with pytest.raises(ValueError, match=r"^open_interest = (nan|inf|-inf): NaN and infinities have no JSON"):
        commands.derivatives(1, bad, 0.0, 1.0)
    with pytest.raises(ValueError, match=r"^events\[1\]\['qty'\] = "):
        commands.feed_batch("S", [commands.orderbook(1, 1, 2, 3, 4),
                                  {"kind": "liquidation", "ts": 2, "side": "buy", "qty": bad, "price": 1}])
    with pytest.raises(ValueError, match=r"^spec\['threshold'\] = "):
        commands.set_spec({"signals": [], "threshold": bad})


def test_wrong_types_are_refused():
    with pytest.raises(TypeError, match="ts must be a whole number"):
        commands.derivatives(1.0, 1, 1, 1)
    with pytest.raises(TypeError, match="symbol must be a str"):
        commands.feed(7, commands.orderbook(1, 1, 2, 3, 4))  # type: ignore[arg-type]
    with pytest.raises(ValueError, match='side must be "buy" or "sell"'):
        commands.liquidation(1, "long", 1, 1)
    with pytest.raises(ValueError, match="outside the 64-bit integer range"):
        commands.orderbook(2 ** 63, 1, 2, 3, 4)
    with pytest.raises(TypeError, match="must be a list of events"):
        commands.feed_batch("S", commands.orderbook(1, 1, 2, 3, 4))


def test_built_commands_drive_a_radar_like_hand_written_ones():
    built, written = Radar(SPEC), Radar(SPEC)
    pairs = [
        (commands.feed_batch("ÄÖ\n", [commands.derivatives(-5, 100, 1e-4, 10), ["derivatives", 3, 150, -1e-4, 9.5]]),
         '{"cmd":"feed_batch","symbol":"ÄÖ\\n","events":[{"kind":"derivatives","ts":-5,"open_interest":100,'
         '"funding_rate":0.0001,"mark_price":10},["derivatives",3,150,-0.0001,9.5]]}'),
        (commands.feed("x", commands.Json('["liquidation",4,"buy",1.5,100]')),
         '{"cmd":"feed","symbol":"x","event":["liquidation",4,"buy",1.5,100]}'),
        (commands.scan({"q": [commands.liquidation(1, "buy", 3, 1)], "r": []}),
         '{"cmd":"scan","events":{"q":[{"kind":"liquidation","ts":1,"side":"buy","qty":3,"price":1}],"r":[]}}'),
        (commands.set_spec(json.loads(SPEC) | {"limit": 1}), '{"cmd":"set_spec","spec":' + SPEC[:-1] + ',"limit":1}}'),
        (commands.feed("x", {"kind": "orderbook", "ts": 9, "bid_volume": 3, "ask_volume": 1,
                             "best_bid": 1, "best_ask": 2}),
         '{"cmd":"feed","symbol":"x","event":{"kind":"orderbook","ts":9,"bid_volume":3,"ask_volume":1,'
         '"best_bid":1,"best_ask":2}}'),
        (commands.alerts(), '{"cmd":"alerts"}'),
        (commands.reset(), '{"cmd":"reset"}'),
        (commands.version(), '{"cmd":"version"}'),
    ]
    for mine, theirs in pairs:
        assert built.command(mine) == written.command(theirs)
        assert built.command(commands.alerts()) == written.command('{"cmd":"alerts"}')
