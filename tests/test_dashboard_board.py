"""The dashboard's board: what the page receives for each check."""
from __future__ import annotations

import json

import pytest

from quelta_radar.dashboard.board import Board
from quelta_radar.monitor import Check, Transition
from quelta_radar.results import Alert

NO_DATA = -(2**63)


def alert(symbol: str, severity: float, ts: int = 100) -> Alert:
    return Alert(symbol, severity, {"a(1)": severity * 2, "b(2)": 0.0}, ts)


def check(ts: int, view: list[Alert], threshold: float = 0.5, transitions: tuple[Transition, ...] = ()) -> Check:
    return Check(ts, [a for a in view if a.severity >= threshold], view, list(transitions))


def test_check_messages_carry_rows_new_sparklines_and_transitions() -> None:
    board = Board(history=3)
    first = board.apply(check(1000, [alert("AAA", 0.2, 900), alert("BBB", 0.1, NO_DATA)]))
    no_market = '"price":null,"oi":null,"oi_lookback":null,"oi_hour":null,"funding":null,' \
                '"liq_long":null,"liq_short":null,"book_ratio":null'
    assert first == ('{"type":"check","seq":1,"ts":1000,"scanned":2,"factors":["a(1)","b(2)"],'
                     '"alerts":[],"spark_new":{},"transitions":[],"alerting":0,"threshold":null,"limit":null,'
                     '"lookback":null,"liq_window":null,"rows":['
                     '{"symbol":"AAA","severity":0.2,"factors":[0.4,0.0],"ts":900,"since":null,' + no_market + '},'
                     '{"symbol":"BBB","severity":0.1,"factors":[0.2,0.0],"ts":null,"since":null,' + no_market + '}],'
                     '"gone":[],"order":["AAA","BBB"]}')
    opened = Transition("opened", "AAA", 0.6, {"a(1)": 1.2, "b(2)": 0.0}, 2000, None)
    second = json.loads(board.apply(check(2000, [alert("AAA", 0.6, 1900), alert("BBB", 0.1, NO_DATA)],
                                          transitions=(opened,))))
    # A symbol that starts alerting comes with its recent severities, from
    # before it alerted too; the page appends to it from then on.
    assert second["alerts"] == [{"symbol": "AAA", "severity": 0.6, "factors": [1.2, 0.0], "ts": 1900,
                                 "since": 2000}]
    assert second["spark_new"] == {"AAA": [0.2, 0.6]}
    assert second["transitions"] == [{"kind": "opened", "symbol": "AAA", "severity": 0.6, "previous": None,
                                      "ts": 2000, "factors": {"a(1)": 1.2, "b(2)": 0.0}}]
    third = json.loads(board.apply(check(3000, [alert("AAA", 0.7), alert("BBB", 0.912345678)])))
    assert third["spark_new"] == {"BBB": [0.1, 0.1, 0.9123]}  # sparklines to four decimals
    assert third["alerts"][1]["severity"] == 0.912345678  # the table's numbers exact
    assert [row["since"] for row in third["alerts"]] == [2000, 3000]  # BBB: no "opened" seen, alerting since 3000
    fourth = json.loads(board.apply(check(4000, [alert("AAA", 0.7), alert("BBB", 0.9)])))
    assert fourth["spark_new"] == {}
    snapshot = json.loads(board.snapshot())
    assert snapshot["spark"] == {"AAA": [0.6, 0.7, 0.7], "BBB": [0.1, 0.9123, 0.9]}  # the last 3 checks
    assert snapshot["seq"] == 4 and snapshot["log"] == second["transitions"]


def test_open_since_follows_opened_and_cleared_transitions() -> None:
    board = Board()
    opened = Transition("opened", "AAA", 0.6, {}, 1000, None)
    board.apply(check(1000, [alert("AAA", 0.6)], transitions=(opened,)))
    rows = json.loads(board.apply(check(2000, [alert("AAA", 0.6)])))["alerts"]
    assert rows[0]["since"] == 1000
    cleared = Transition("cleared", "AAA", 0.3, {}, 3000, 0.6)
    board.apply(check(3000, [alert("AAA", 0.3)], transitions=(cleared,)))
    rows = json.loads(board.apply(check(4000, [alert("AAA", 0.55)])))["alerts"]
    assert rows[0]["since"] == 4000  # back above the threshold without a new "opened" (cooldown)


def test_no_data_times_go_out_as_null() -> None:
    board = Board()
    message = json.loads(board.apply(check(NO_DATA, [alert("AAA", 0.9, NO_DATA)])))
    assert message["ts"] is None and message["alerts"][0]["ts"] is None
    assert json.loads(board.symbol("AAA"))["points"] == [[None, 0.9, [1.8, 0.0]]]


def test_symbol_detail_and_forgetting_symbols_no_check_lists() -> None:
    board = Board(history=2)
    opened = Transition("opened", "AAA", 0.6, {}, 1000, None)
    board.apply(check(1000, [alert("AAA", 0.6), alert("ZZZ", 0.1)], transitions=(opened,)))
    detail = json.loads(board.symbol("AAA"))
    assert detail == {"symbol": "AAA", "unit": "ms", "factors": ["a(1)", "b(2)"],
                      "points": [[1000, 0.6, [1.2, 0.0]]],
                      "transitions": [{"kind": "opened", "symbol": "AAA", "severity": 0.6, "previous": None,
                                       "ts": 1000, "factors": {}}]}
    assert board.symbol("nope") is None
    for ts in (2000, 3000, 4000):  # after a reset only ZZZ is fed again
        board.apply(check(ts, [alert("ZZZ", 0.1)]))
    assert board.symbol("AAA") is None and board.symbol("ZZZ") is not None


def test_status_and_text_that_needs_escaping() -> None:
    board = Board(source="feed.jsonl")
    assert board.status(lines=10, refused=1, ended=True) == (
        '{"type":"status","lines":10,"refused":1,"ended":true}')
    board.apply(check(1, [alert('<b>"x"\n</b>', 0.9)]))
    snapshot = board.snapshot()
    assert "\n" not in snapshot  # one event-stream data line
    assert json.loads(snapshot)["alerts"][0]["symbol"] == '<b>"x"\n</b>'
    assert json.loads(snapshot)["status"] == {"lines": 10, "refused": 1, "ended": True}


@pytest.mark.parametrize("history,log_size", [(1, 10), (10, 0)])
def test_sizes_are_checked(history: int, log_size: int) -> None:
    with pytest.raises(ValueError):
        Board(history=history, log_size=log_size)
