"""The dashboard's market columns, read from what a monitor holds, and the
board's counts and detail points across a new spec."""
from __future__ import annotations

import dataclasses
import json

import pytest

from quelta_radar import commands
from quelta_radar.dashboard.board import Board
from quelta_radar.dashboard.market import MarketRow, MarketTracker, MarketUpdate
from quelta_radar.monitor import Check, Monitor
from quelta_radar.results import Alert

MINUTE = 60_000
SPEC = json.dumps({"signals": [{"kind": "oi_delta", "params": [3, 0.1]},
                               {"kind": "liq_cluster", "params": [2, 100]},
                               {"kind": "book_imbalance", "params": [0.5]}], "threshold": 0.1})

# AAA: open interest every 20 minutes, then 10 minutes later; three
# liquidations; one order book.
EVENTS = [
    commands.derivatives(0, 100.0, 0.0001, 50.0),
    commands.liquidation(1 * MINUTE, "sell", 2.0, 10.0),
    commands.derivatives(20 * MINUTE, 110.0, 0.0002, 51.0),
    commands.liquidation(21 * MINUTE, "buy", 1.0, 12.0),
    commands.derivatives(40 * MINUTE, 120.0, -0.0003, 52.0),
    commands.orderbook(41 * MINUTE, 300.0, 100.0, 51.9, 52.1),
    commands.derivatives(60 * MINUTE, 150.0, 0.0004, 53.0),
    commands.liquidation(61 * MINUTE, "sell", 3.0, 11.0),
    commands.derivatives(70 * MINUTE, 165.0, 0.0005, 54.0),
]


def follow(tracker: MarketTracker) -> tuple[Monitor, list[MarketUpdate]]:
    updates: list[MarketUpdate] = []
    monitor: Monitor | None = None

    def on_check(check: Check) -> None:
        assert monitor is not None
        updates.append(tracker.observe(monitor, [alert.symbol for alert in check.view]))

    monitor = Monitor(SPEC, check_every_ms=MINUTE, on_check=on_check)
    for event in EVENTS:
        assert monitor.command(commands.feed("AAA", event)) == '{"ok":true}'
    monitor.check()
    return monitor, updates


def test_the_columns_from_planted_events() -> None:
    monitor, updates = follow(MarketTracker())
    row = updates[-2].changed["AAA"]  # the check after the last event
    # Lookback 3 derivatives events: the ring holds 110, 120, 150, 165.
    # The hour before ts 70m reaches back to the sample at 0 (open interest 100).
    # The liquidation window is 2: a buy of 1 at 12 (a short), a sell of 3 at 11 (a long).
    assert row == MarketRow(price=54.0, open_interest=165.0, oi_lookback=(165 - 110) / 110,
                            oi_hour=(165 - 100) / 100, funding=0.0005, liq_long=33.0, liq_short=12.0,
                            book_ratio=3.0)
    rows_by_check = [u.changed["AAA"] for u in updates if "AAA" in u.changed]
    assert [r.oi_hour for r in rows_by_check if r.open_interest == 120.0][-1] is None  # 40 minutes of history
    assert [r.oi_hour for r in rows_by_check if r.open_interest == 150.0][-1] == 0.5  # exactly an hour
    assert updates[-1].changed == {} and updates[-1].gone == []  # nothing new: no row goes out
    assert (updates[-1].threshold, updates[-1].limit, updates[-1].lookback, updates[-1].liq_window) == (0.1, None, 3, 2)
    tracker = MarketTracker()  # a new one: the hour's history is its own, the rest the monitor's
    assert tracker.observe(monitor, ["AAA"]).changed == {"AAA": dataclasses.replace(row, oi_hour=None)}
    monitor.command(commands.set_spec(json.loads(SPEC)))  # empties the dataset
    assert tracker.observe(monitor, []).gone == ["AAA"]


def test_quote_quantities_are_taken_as_they_stand() -> None:
    _, updates = follow(MarketTracker(liquidation_qty="quote"))
    row = updates[-2].changed["AAA"]
    assert (row.liq_long, row.liq_short) == (3.0, 1.0)


@pytest.mark.parametrize("unit,hour", [
    ("s", (165 - 150) / 150),  # read as seconds, 70m is 4,200,000 s: the hour before reaches the 60m sample
    ("raw", None),  # no hour in raw ts
])
def test_the_hour_follows_the_time_unit(unit: str, hour: float | None) -> None:
    _, updates = follow(MarketTracker(ts_unit=unit))
    assert updates[-2].changed["AAA"].oi_hour == hour


def alert(symbol: str, severity: float, factors: dict[str, float]) -> Alert:
    return Alert(symbol, severity, factors, 1)


def test_the_count_is_of_symbols_at_or_above_the_threshold_not_the_limit() -> None:
    board = Board()
    view = [alert(s, 0.9 - i / 10, {"a(1)": 0.5}) for i, s in enumerate(("AAA", "BBB", "CCC", "DDD"))]
    update = MarketUpdate({"AAA": MarketRow(price=1.5)}, [], threshold=0.65, limit=1, lookback=None, liq_window=None)
    message = json.loads(board.apply(Check(1000, view[:1], view, []), update))
    assert (message["alerting"], len(message["alerts"]), message["limit"]) == (3, 1, 1)
    assert [row["symbol"] for row in message["rows"]] == ["AAA", "BBB", "CCC", "DDD"]
    assert message["rows"][0]["price"] == 1.5 and message["rows"][1]["price"] is None
    again = json.loads(board.apply(Check(2000, view[:1], view, []), None))
    assert again["rows"] == [] and "order" not in again  # nothing changed: no row goes out


def test_after_a_new_spec_older_points_keep_their_factor_names() -> None:
    board = Board()
    old = {"a(1)": 0.25, "b(2)": 0.75}
    board.apply(Check(1000, [], [alert("AAA", 0.5, old)], []))
    board.apply(Check(2000, [], [], []))  # the "set_spec" line empties the dataset
    new = {"a(1)": 0.5, "c(3)": 1.0}
    board.apply(Check(3000, [], [alert("AAA", 0.75, new)], []))
    detail = json.loads(board.symbol("AAA"))  # type: ignore[arg-type]
    assert detail["factors"] == ["a(1)", "c(3)"]
    assert detail["points"] == [[1000, 0.5, [0.25, None]], [3000, 0.75, [0.5, 1.0]]]
