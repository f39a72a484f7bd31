"""Monitor: answers as a Radar, event-time checks, transitions, set_spec
with history, and the exact warm restart through its state file."""
from __future__ import annotations

import json
import random
from pathlib import Path
from typing import Any

import pytest

from quelta_radar import Monitor, Radar, StateFileError, commands, parse_alerts
from quelta_radar.monitor.state import FORMAT_VERSION

ALL_SIGNALS = [
    {"kind": "oi_delta", "params": [3, 1]},
    {"kind": "funding_flip", "params": [0.001]},
    {"kind": "book_imbalance", "params": [1]},
    {"kind": "liq_cluster", "params": [3, 100]},
    {"kind": "oi_price_divergence", "params": [3, 0.5]},
]
SPEC_ALL = json.dumps({"signals": ALL_SIGNALS, "threshold": 0})  # window 4
# One book_imbalance signal at scale 1: the severity is the book's imbalance.
SPEC_BOOK = '{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.3,"limit":1}'


def book(ts: int, severity: float) -> str:
    """An order book whose imbalance (and so severity under SPEC_BOOK) is ``severity``."""
    return commands.orderbook(ts, 50 * (1 + severity), 50 * (1 - severity), 1, 2)


def random_command(rng: random.Random, ts: int) -> str:
    symbol = rng.choice(["A", "B", "C", "", "ÄÖ"])
    kind = rng.randrange(12)
    if kind < 4:
        return commands.feed(symbol, commands.derivatives(ts, rng.uniform(50, 150), rng.uniform(-1e-3, 1e-3),
                                                          rng.uniform(5, 15)))
    if kind == 4:
        return commands.feed(symbol, ["liquidation", ts, "sell", rng.uniform(0, 50), 10.0])
    if kind == 5:
        return commands.feed_batch(symbol, [book(ts, rng.random()), commands.liquidation(ts - 3, "buy", 7, 1)])
    return rng.choice([
        commands.alerts(), commands.reset(), commands.version(),
        commands.scan({"A": [book(1, 0.5)], "Q": []}),
        commands.set_spec(json.loads(SPEC_ALL) | {"threshold": 0.2, "limit": 2}),
        '{"cmd":"set_spec","spec":{"signals":[]}}', '{"cmd":"feed","symbol":"A","event":{"kind":"orderbook"}}',
        '{"cmd":"feed_batch","symbol":"A","events":[' + book(ts, 0.1) + ',{"ts":1}]}',
        '{"cmd":"nope"}', "not json", '{"cmd":"feed","symbol":"A","event":["liquidation",1,"buy",-0,1]}',
    ])


def test_answers_are_those_of_a_radar_with_the_same_spec():
    rng = random.Random(7)
    monitor, radar = Monitor(SPEC_ALL, check_every_ms=10), Radar(SPEC_ALL)
    checks = 0
    for ts in range(600):
        command = random_command(rng, ts)
        assert monitor.command(command) == radar.command(command), command
        if ts % 25 == 0:
            assert monitor.command(commands.alerts()) == radar.command(commands.alerts())
        check = monitor.last_check
        if check is not None and check.ts == ts:  # a check after this command: its alerts are "alerts"
            assert check.alerts == parse_alerts(radar.command(commands.alerts()))
            checks += 1
    assert checks > 30


def test_the_view_sees_symbols_below_the_threshold_and_beyond_the_limit():
    monitor = Monitor(SPEC_BOOK, check_every_ms=10, hysteresis=0.05)
    for symbol in ("A", "B"):
        monitor.command(commands.feed(symbol, book(1, 0.5)))
    monitor.command(commands.feed("A", book(10, 0.5)))
    assert [(t.kind, t.symbol, t.severity) for t in monitor.poll()] == [("opened", "A", 0.5), ("opened", "B", 0.5)]
    check = monitor.last_check
    assert check is not None and check.ts == 10
    assert [a.symbol for a in check.alerts] == ["A"]  # the user's limit of 1
    assert [(a.symbol, a.severity, a.factors) for a in check.view] == \
        [("A", 0.5, {"book_imbalance(1)": 0.5}), ("B", 0.5, {"book_imbalance(1)": 0.5})]
    # Between threshold - hysteresis and the threshold: invisible in "alerts", still open.
    monitor.command(commands.feed("B", book(20, 0.26)))
    assert monitor.poll() == [] and [a.symbol for a in monitor.last_check.alerts] == ["A"]
    monitor.command(commands.feed("B", book(30, 0.24)))
    (cleared,) = monitor.poll()
    assert (cleared.kind, cleared.symbol, cleared.severity, cleared.previous_severity, cleared.ts) == \
        ("cleared", "B", 0.24000000000000002, 0.5, 30)


def test_one_check_after_a_command_that_crosses_a_boundary_never_inside_a_batch():
    checks = []
    monitor = Monitor(SPEC_BOOK, check_every_ms=10, on_check=checks.append)
    for ts in (1, 9, 10, 15, 3, 19):
        monitor.command(commands.feed("A", book(ts, 0.1)))
    assert [c.ts for c in checks] == [10]
    monitor.command(commands.feed_batch("A", [book(ts, 0.9 if ts == 25 else 0.0) for ts in (21, 25, 34, 41, 42)]))
    assert [c.ts for c in checks] == [10, 42]  # one check, after the whole batch (the 0.9 book is gone)
    assert checks[-1].transitions == []
    monitor.command(commands.feed("A", book(12, 0.9)))  # late event: event time stays 42
    assert len(checks) == 2
    assert [t.kind for t in monitor.check()] == ["opened"] and checks[-1].ts == 42


def test_escalation_hysteresis_cooldown_and_staleness_in_event_time():
    seen = []
    monitor = Monitor(SPEC_BOOK, check_every_ms=10, cooldown_ms=100, hysteresis=0.05, escalate_by=0.1,
                      stale_after_ms=50, on_transition=seen.append)
    steps = [(0, 0.5), (10, 0.5), (20, 0.55), (30, 0.6), (40, 0.65), (50, 0.7), (60, 0.2), (70, 0.6),
             (160, 0.6), (170, 0.6)]
    for ts, severity in steps:
        monitor.command(commands.feed("A", book(ts, severity)))
        monitor.command(commands.feed("Z", book(ts, 0.0)))
    assert [(t.kind, t.severity, t.previous_severity, t.ts) for t in seen] == [
        ("opened", 0.5, None, 10),
        ("escalated", 0.6, 0.5, 30),
        ("escalated", 0.7000000000000001, 0.6, 50),  # round8(0.7), as the radar reports it
        ("cleared", 0.2, 0.7000000000000001, 60),
        ("opened", 0.6, None, 160),  # quiet until 60 + 100
    ]
    assert monitor.poll() == []
    # A stops; Z goes on: A is stale once its newest event is more than 50 behind.
    seen.clear()
    for ts in (180, 200, 220, 230, 240):
        monitor.command(commands.feed("Z", book(ts, 0.0)))
    assert [(t.kind, t.symbol, t.ts) for t in seen] == [("cleared", "A", 230)]
    # Stale symbols do not open; a reset clears what is open.
    monitor.command(commands.feed("B", book(245, 0.9)))
    monitor.command(commands.feed("Z", book(250, 0.0)))
    monitor.command(commands.reset())
    monitor.command(commands.feed("Z", book(260, 0.0)))
    assert [(t.kind, t.symbol, t.severity, t.ts) for t in seen[1:]] == [("opened", "B", 0.9, 250),
                                                                         ("cleared", "B", 0.0, 260)]


def test_options_are_checked():
    with pytest.raises(ValueError, match="cooldown_ms must be a whole number of at least 0"):
        Monitor(SPEC_BOOK, cooldown_ms=-1)
    with pytest.raises(ValueError, match="escalate_by must be a finite number above 0"):
        Monitor(SPEC_BOOK, escalate_by=0)
    with pytest.raises(ValueError, match="check_every_ms must be a whole number of at least 1"):
        Monitor(SPEC_BOOK, check_every_ms=0.5)
    with pytest.raises(ValueError, match="bad spec"):
        Monitor('{"signals":[]}')


# -- events of one symbol for the restart cases --------------------------

def symbol_events(carrier: str, full: bool, with_book: bool) -> list[str]:
    """Events of one symbol (window 4 under SPEC_ALL) whose newest ts (1000)
    is carried by ``carrier``: the last event ("held"), the first
    derivatives or liquidation event (pushed out of a full ring since), or
    the first of two books (replaced since)."""
    count = 7 if full else 2
    derivatives = [commands.derivatives(1000 if carrier == "derivatives" and i == 0 else 10 + i,
                                        100 + 7 * i * i, 1e-4 * (-1) ** i, 10 + i) for i in range(count)]
    liquidations = [commands.liquidation(1000 if carrier == "liquidation" and i == 0 else 20 + i, "sell",
                                         3 + i * i, 1) for i in range(count)]
    books = [commands.orderbook(1000 if carrier == "orderbook" and i == 0 else 30 + i, 60 + i, 40, 1, 2)
             for i in range(2 if with_book else 0)]
    events = [e for trio in zip(derivatives, liquidations) for e in trio] + books
    if carrier == "held":
        events.append(commands.liquidation(1000, "buy", 1, 1))
    return events


RESTART_CASES = [(carrier, full, with_book)
                 for carrier in ("held", "derivatives", "liquidation", "orderbook")
                 for full in (True, False) for with_book in (True, False)
                 if not (carrier in ("derivatives", "liquidation") and not full)
                 and not (carrier == "orderbook" and not with_book)]


def continuation(count: int = 6) -> list[str]:
    return [e for i in range(count) for e in (
        commands.feed("S", commands.derivatives(500 + i, 90 - 11 * i, 2e-4 * (-1) ** i, 12 - i)),
        commands.feed("S", commands.liquidation(500 + i, "buy", 50 + i, 1)),
        commands.feed("S", commands.orderbook(500 + i, 30, 70 + i, 1, 2)))]


@pytest.mark.parametrize("carrier, full, with_book", RESTART_CASES)
def test_save_and_load_rebuild_the_radar_exactly(tmp_path: Path, carrier, full, with_book):
    monitor, truth = Monitor(SPEC_ALL), Radar(SPEC_ALL)
    for event in symbol_events(carrier, full, with_book):
        for sink in (monitor, truth):
            assert sink.command(commands.feed("S", event)) == '{"ok":true}'
    for sink in (monitor, truth):  # another symbol, with an int literal "-0" as its quantity
        sink.command('{"cmd":"feed","symbol":"Z","event":["liquidation",-9223372036854775808,"buy",-0,1]}')
    monitor.save(tmp_path / "state")
    loaded = Monitor.load(tmp_path / "state")
    expected = truth.command(commands.alerts())
    assert loaded.command(commands.alerts()) == expected
    assert '"ts":1000}' in expected and '"liq_cluster(3,100)":-0.0' in expected
    for command in continuation():  # every held value comes to the front of its ring once
        assert loaded.command(command) == truth.command(command)
        assert loaded.command(commands.alerts()) == truth.command(commands.alerts()), command


def test_monitor_memory_survives_a_restart(tmp_path: Path):
    monitor = Monitor(SPEC_BOOK, check_every_ms=10, cooldown_ms=1000)
    for ts, a, b in ((1, 0.5, 0.5), (10, 0.5, 0.5), (20, 0.5, 0.1), (25, 0.9, 0.9)):
        monitor.command(commands.feed("B", book(ts, b)))
        monitor.command(commands.feed("A", book(ts, a)))
    assert [(t.kind, t.symbol) for t in monitor.poll()] == [("opened", "A"), ("opened", "B"), ("cleared", "B")]
    monitor.command(commands.feed("A", book(30, 0.9)))  # escalated, left for poll
    assert monitor.check_ordinal == 3 and monitor.last_check is not None and monitor.last_check.ordinal == 3
    monitor.save(tmp_path / "state")
    loaded = Monitor.load(tmp_path / "state")
    assert [(t.kind, t.symbol, t.previous_severity) for t in loaded.poll()] == [("escalated", "A", 0.5)]
    loaded.command(commands.feed("A", book(40, 0.9)))
    assert loaded.poll() == []  # A stays open, B stays in its cooldown: no storm after a restart
    assert loaded.spec_json == SPEC_BOOK and loaded.event_time == 40
    assert loaded.check_ordinal == 4 and loaded.last_check is not None and loaded.last_check.ordinal == 4


def test_set_spec_replays_the_held_events():
    monitor = Monitor(SPEC_ALL)
    events = symbol_events("held", True, True)
    for event in events:
        monitor.command(commands.feed("S", event))
    narrower = {"signals": [{"kind": "oi_delta", "params": [2, 1]}, {"kind": "liq_cluster", "params": [1, 100]}],
                "threshold": 0}
    monitor.set_spec(json.dumps(narrower))
    truth = Radar(json.dumps(narrower))
    truth.command(commands.feed_batch("S", [commands.Json(e) for e in events]))
    assert monitor.command(commands.alerts()) == truth.command(commands.alerts())
    # A wider window gets back only what was held under the narrower one (3
    # values per ring) and the latest book.
    wider = json.loads(SPEC_ALL) | {"signals": ALL_SIGNALS + [{"kind": "liq_cluster", "params": [9, 100]}]}
    monitor.set_spec(json.dumps(wider))
    truth = Radar(json.dumps(wider))
    derivatives, liquidations = events[0:14:2], events[1:14:2] + events[-1:]
    held = derivatives[-3:] + liquidations[-3:] + events[-2:-1]
    truth.command(commands.feed_batch("S", [commands.Json(e) for e in held]))
    assert monitor.command(commands.alerts()) == truth.command(commands.alerts())
    with pytest.raises(ValueError, match="bad spec"):
        monitor.set_spec('{"signals":[]}')
    assert monitor.command(commands.alerts()) == truth.command(commands.alerts())


def test_set_spec_drops_a_newest_ts_whose_event_is_gone():
    monitor = Monitor(SPEC_ALL)
    for event in symbol_events("derivatives", True, False):
        monitor.command(commands.feed("S", event))
    assert '"ts":1000}' in monitor.command(commands.alerts())
    monitor.set_spec(SPEC_ALL)
    assert '"ts":26}' in monitor.command(commands.alerts())


def _state_bytes(tmp_path: Path) -> bytes:
    monitor = Monitor(SPEC_BOOK)
    monitor.command(commands.feed("A", book(1, 0.5)))
    monitor.save(tmp_path / "good")
    return (tmp_path / "good").read_bytes()


@pytest.mark.parametrize("damage, message", [
    (lambda data: data[:-10], r"is truncated \(\d+ of \d+ bytes\)$"),
    (lambda data: data[:20], r"is truncated \(no complete header\)$"),
    (lambda data: data.replace(b'"A"', b'"B"'), r"is corrupt \(checksum mismatch\)$"),
    (lambda data: data + b" ", r"is corrupt \(checksum mismatch\)$"),
    (lambda data: data.replace(b"state %d " % FORMAT_VERSION, b"state 99 ", 1),
     r"is of format version 99; this quelta-radar reads version 1$"),
    (lambda data: b'{"spec": 1}\n', r"is not a quelta-radar monitor state file$"),
    (lambda data: b"", r"is not a quelta-radar monitor state file$"),
])
def test_unusable_state_files_are_refused_whole(tmp_path: Path, damage, message):
    bad = tmp_path / "bad"
    bad.write_bytes(damage(_state_bytes(tmp_path)))
    with pytest.raises(StateFileError, match=message):
        Monitor.load(bad)


def test_a_missing_state_file_is_refused(tmp_path: Path):
    with pytest.raises(StateFileError, match=r"^cannot read state file .*missing: No such file or directory$"):
        Monitor.load(tmp_path / "missing")


@pytest.mark.parametrize("signals, window", [
    ([{"kind": "funding_flip", "params": [0.001]}], 2),
    ([{"kind": "oi_delta", "params": [1, 1]}], 2),
    ([{"kind": "oi_delta", "params": [5, 1]}], 6),
    ([["liq_cluster", [2.9, 1]]], 3),
    ([{"kind": {"oi_price_divergence": None}, "params": [-4, 1]}], 2),
    ([{"kind": "oi_delta", "params": [1e20, 1]}], 2),
    ([{"kind": "oi_delta", "params": [5, 0.1]}, {"kind": "liq_cluster", "params": [10, 100]}], 11),
])
def test_the_rings_held_follow_the_window_rule(tmp_path: Path, signals, window):
    spec = json.dumps([[], [], signals, 0])  # array form
    monitor, truth = Monitor(spec), Radar(spec)
    events = [commands.feed("S", commands.liquidation(i, "buy", 2 ** i, 1)) for i in range(14)]
    events += [commands.feed("S", commands.derivatives(i, 100 + i * i, 1e-4, 10 - i)) for i in range(14)]
    for event in events:
        monitor.command(event)
        truth.command(event)
    assert [len(monitor._symbols["S"].liquidations), len(monitor._symbols["S"].derivatives)] == [window, window]
    monitor.save(tmp_path / "state")
    loaded = Monitor.load(tmp_path / "state")
    for event in events[:5]:
        assert loaded.command(event) == truth.command(event)
        assert loaded.command(commands.alerts()) == truth.command(commands.alerts())


SYMBOLS = ["A", "", "ÄÖ", 'q"uote', "back\\slash", "\x1b[31m", "tab\there", "\ud83d\ude00"]


def builder_command(rng: random.Random, ts: int) -> str:
    """A command as quelta_radar.commands writes it (typed builders, dicts in
    the builders' order): the layout the monitor recognizes."""
    symbol = rng.choice(SYMBOLS)
    events = [
        commands.derivatives(ts, rng.choice([rng.uniform(50, 150), 1e21, -0.0, 5]), rng.uniform(-1e-3, 1e-3),
                             rng.uniform(5, 15)),
        commands.orderbook(ts - rng.randrange(3), rng.uniform(0, 9), 1e-7, 1, 2),
        commands.liquidation(ts, rng.choice(["buy", "sell"]), rng.uniform(0, 50), 10.0),
        {"kind": "liquidation", "ts": -ts, "side": "sell", "qty": 0, "price": 2.5e-300},
    ]
    if rng.random() < 0.5:
        return commands.feed(symbol, rng.choice(events))
    return commands.feed_batch(symbol, rng.sample(events, rng.randrange(len(events) + 1)))


def other_command(rng: random.Random, ts: int) -> str:
    """Texts near the layout that are not in it: each must be read exactly."""
    return rng.choice([
        # a repeated member: the radar takes the last "ts"
        '{"cmd":"feed","symbol":"O","event":{"kind":"orderbook","ts":1,"bid_volume":1,"ask_volume":2,'
        f'"best_bid":1,"best_ask":2,"ts":{ts + 5}}}}}',
        '{"cmd":"feed","symbol":"S","symbol":"B","event":' + commands.liquidation(ts, "buy", 3, 1) + "}",
        '{"cmd":"feed_batch","symbol":"B","events":[' + commands.liquidation(ts, "buy", 3, 1) + ","
        + commands.liquidation(ts + 1, "sell", 4, 1) + '],"symbol":"C"}',
        commands.feed("D", ["derivatives", ts, 100.0, 0.0001, 10.0]),
        '{"cmd":"feed","symbol":"L","event":{"kind":"liquidation","ts":' + str(ts) + ',"side":"buy","qty":1,'
        '"price":1,"kind":"orderbook","bid_volume":1,"ask_volume":1,"best_bid":1,"best_ask":1}}',
        commands.reset(),
    ])


def test_the_builders_layout_is_read_without_a_walk_and_exactly(tmp_path: Path, monkeypatch):
    """A monitor given the builders' texts (recognized) and one given the same
    texts with a space added (the general road) end alike: answers,
    transitions, event time and saved state; texts near the layout but not
    in it stay on the general road."""
    import quelta_radar.monitor.core as core

    walked: list[str] = []
    walk = core.object_members
    monkeypatch.setattr(core, "object_members", lambda text, *rest: (walked.append(text), walk(text, *rest))[1])
    rng = random.Random(11)
    fast, general = (Monitor(SPEC_ALL, check_every_ms=10, on_transition=None) for _ in range(2))
    radar = Radar(SPEC_ALL)
    for ts in range(1, 700):
        command = builder_command(rng, ts) if rng.random() < 0.8 else other_command(rng, ts)
        answer = fast.command(command)
        assert answer == radar.command(command) == general.command("{ " + command[1:]), command
        assert fast.event_time == general.event_time
    assert fast.poll() == general.poll() and fast.last_check == general.last_check
    fast_walks = [text for text in walked if not text.startswith("{ ")]  # the general monitor walks all
    assert fast_walks and all(text.startswith(('{"cmd":"feed","symbol":"O"', '{"cmd":"feed","symbol":"S"',
                                               '{"cmd":"feed_batch","symbol":"B"', '{"cmd":"feed","symbol":"D"',
                                               '{"cmd":"feed","symbol":"L"', '{"cmd":"reset"'))
                              for text in fast_walks)
    fast.save(tmp_path / "fast")
    general.save(tmp_path / "general")
    assert (tmp_path / "fast").read_bytes() == (tmp_path / "general").read_bytes()


def test_a_check_evaluates_only_what_changed_and_finds_what_a_full_check_finds():
    """Checks that evaluate only the symbols fed since the last one (a scan
    of their held events) against checks that evaluate every symbol (the
    view's "alerts"): the same alerts, ranking and transitions at every
    check, through resets, spec changes, cooldowns and staleness."""
    rng = random.Random(5)
    seen: dict[str, list] = {"changed": [], "every": []}
    partial = Monitor(SPEC_ALL, check_every_ms=7, cooldown_ms=20, stale_after_ms=30,
                      on_check=seen["changed"].append)
    full = Monitor(SPEC_ALL, check_every_ms=7, cooldown_ms=20, stale_after_ms=30, on_check=seen["every"].append)
    full._full_check_cost = -1  # every check evaluates every symbol
    names = SYMBOLS + [f"S{i}" for i in range(40)]
    for ts in range(1, 900):
        if rng.random() < 0.01:
            command = rng.choice([commands.reset(), commands.set_spec(json.loads(SPEC_ALL) | {"threshold": 0.3})])
        elif rng.random() < 0.1:
            command = random_command(rng, ts)
        else:
            symbol = rng.choice(names[:10] if rng.random() < 0.7 else names)
            command = commands.feed(symbol, book(ts, rng.random()) if rng.random() < 0.5 else
                                    commands.derivatives(ts, rng.uniform(50, 150), rng.uniform(-1e-3, 1e-3), 10))
        assert partial.command(command) == full.command(command)
    assert len(seen["changed"]) > 100 and seen["changed"] == seen["every"]
    assert sum(len(check.transitions) for check in seen["every"]) > 50


def test_the_text_walkers_find_every_element_of_flat_and_nested_arrays():
    """Arrays of flat values (found by one expression each) and of anything
    else (walked): each element's span holds exactly that element."""
    from quelta_radar.jsontext import array_elements, value_end
    from random_json import random_json

    rng = random.Random(3)
    flat = ['{"kind":"orderbook","ts":1}', '{ "a" : "{[\\"]}" , "b":[1] }', '[1, "x]", null]', '{}', '[]',
            '{"s":"\\u00e9\\\\"}']
    for _ in range(300):
        elements = [rng.choice(flat) if rng.random() < 0.7 else random_json(rng) for _ in range(rng.randrange(6))]
        spaces = [rng.choice(["", " ", "\n\t"]) for _ in range(2 * len(elements) + 2)]
        text = "[" + spaces[0] + ",".join(spaces[2 * i + 1] + e + spaces[2 * i + 2] for i, e in enumerate(elements))
        text += spaces[-1] + "]" + " tail"
        spans, end = array_elements(text, 0)
        assert [json.loads(text[a:b]) for a, b in spans] == [json.loads(e) for e in elements], text
        assert end == value_end(text, 0) == len(text) - len(" tail"), text


@pytest.mark.parametrize("text, expected", [
    ('{"kind":"orderbook","ts":1,"bid_volume":1,"ts":7}', ("orderbook", 7)),  # the last of a name
    ('{ "ts" : -3 , "kind" : "liquidation" , "note": "\\"ts\\": 9" }', ("liquidation", -3)),
    ('{"kind":"derivatives","x":"\\"kind\\":\\"orderbook\\"","ts":2}', ("derivatives", 2)),
    ('{"symbol":"ts","kind":"orderbook","ts":5,"s":"kind"}', ("orderbook", 5)),
    ('{"kind":"orderbook","ts":5,"kind":"liquidation"}', ("liquidation", 5)),
    ('["derivatives", 4, 1, 2, 3]', ("derivatives", 4)),
    ('{"kind":"orderbook","o":{"ts":1},"ts":6}', ("orderbook", 6)),
])
def test_the_kind_and_ts_of_an_event_text_are_the_radar_s(text, expected):
    from quelta_radar.monitor.retained import event_kind_ts

    assert event_kind_ts(text) == expected


def large_batch(rng: random.Random, symbol: str, base: int, size: int) -> str:
    """A "feed_batch" of ``size`` events of mixed kinds (runs of one kind,
    ts out of order, the newest ts repeated by events of other kinds), in
    the builders' layout, as json.dumps writes it (some with non-ASCII text
    in events), or with an event that only the per-event road reads (array
    form, an escape, a repeated ts)."""
    events: list[Any] = []
    kinds = rng.choice([("derivatives",), ("orderbook", "liquidation"), ("derivatives", "orderbook", "liquidation")])
    for i in range(size):
        kind = kinds[0] if rng.random() < 0.6 else rng.choice(kinds)
        ts = base + rng.randrange(-40, 40) if rng.random() < 0.3 else base + i // 3
        if kind == "derivatives":
            events.append(commands.derivatives(ts, rng.uniform(50, 150), rng.uniform(-1e-3, 1e-3),
                                               rng.choice([rng.uniform(5, 15), -0.0])))
        elif kind == "orderbook":
            events.append(book(ts, rng.random()))
        else:
            events.append(commands.liquidation(ts, rng.choice(["buy", "sell"]), rng.uniform(0, 50), 10.0))
    if size > 100 and rng.random() < 0.5:  # the newest ts twice, first of all, by events pushed out since
        events[:2] = [commands.derivatives(base + 1000, 1, 0, 1), book(base + 1000, 0.5)][::rng.choice([1, -1])]
    layout = rng.randrange(4)
    if layout == 0:
        return commands.feed_batch(symbol, events)
    dicts = [json.loads(commands.feed("x", event))["event"] for event in events]
    if layout == 3:
        at = rng.randrange(size)
        dicts[at] = rng.choice([[dicts[at]["kind"], dicts[at]["ts"], "sell", 1.0, 2.0],
                                dict(dicts[at], note="caf\u00e9 \"x\""), dict(dicts[at], note="},{"),
                                dict(dicts[at], note="]"),  # the first "]" is no end of the array
                                dicts[at], dicts[at]])  # the last two get a member held twice
        if isinstance(dicts[at], list) and dicts[at][0] != "liquidation":
            dicts[at] = ["liquidation", *dicts[at][1:]]
    ascii_only = True
    if layout == 1 and rng.random() < 0.5:  # non-ASCII text inside held and dropped events, written as it is
        dicts = [dict(event, venue="Zürich ✓") if i % 3 == 0 else event for i, event in enumerate(dicts)]
        ascii_only = False
    text = json.dumps({"cmd": "feed_batch", "symbol": symbol, "events": dicts}, indent=1 if layout == 2 else None,
                      ensure_ascii=ascii_only)
    if layout == 3 and isinstance(dicts[at], dict) and "note" not in dicts[at]:
        # members held twice (the radar takes the last), one behind a string that holds "},{"
        kind, ts = dicts[at]["kind"], dicts[at]["ts"]
        text = text.replace('"kind": "%s", "ts": %d' % (kind, ts), rng.choice([
            '"kind": "%s", "ts": %d, "ts": %d' % (kind, ts + 1000, ts),
            '"kind": "orderbook", "kind": "%s", "ts": %d' % (kind, ts),
            '"kind": "liquidation", "ts": %d, "a": "},{", "kind": "%s", "ts": %d' % (ts + 1000, kind, ts)]), 1)
    return text


@pytest.mark.parametrize("spec", [SPEC_ALL, json.dumps({"signals": [{"kind": "oi_delta", "params": [40, 1]},
                                                                     {"kind": "liq_cluster", "params": [25, 9]},
                                                                     {"kind": "book_imbalance", "params": [1]}],
                                                         "threshold": 0.1, "limit": 2})])
def test_large_batches_read_by_scans_end_as_event_by_event(tmp_path: Path, monkeypatch, spec):
    """Batches far beyond the rings' capacity, read by the native scan and
    by the scans in Python over their text, leave the answers, transitions,
    event time and saved state of a monitor that reads every event on its
    own, and of a plain radar; a restart from either state continues alike."""
    from quelta_radar.monitor import core

    scans: dict[str, list[int]] = {"held_by_native_scan": [], "held_by_scans": []}
    for road, sizes in scans.items():
        def counted(*args: Any, read=getattr(core, road), sizes=sizes) -> Any:
            held = read(*args)
            sizes.append(0 if held is None else sum(held[:3]))
            return held
        monkeypatch.setattr(core, road, counted)
    rng = random.Random(5)
    scanned, in_python, stepped = (Monitor(spec, check_every_ms=50, cooldown_ms=100) for _ in range(3))
    in_python._native_batches = False
    stepped._bulk_batches = False
    radar = Radar(spec)
    opened: list[Any] = []
    for round_ in range(40):
        base = 2000 * round_
        command = large_batch(rng, rng.choice(["A", "B", "ÄÖ"]), base, rng.choice([1, 5, 300, 900]))
        if rng.random() < 0.2:
            command = rng.choice([commands.feed("A", book(base + 99, 0.9)), commands.reset(),
                                  '{"cmd":"feed_batch","symbol":"B","events":[]}',
                                  # one event that holds what looks like the end of one and the start of another
                                  '{"cmd": "feed_batch", "symbol": "B", "events": [{"kind": "liquidation", "ts": %d, '
                                  '"a": "},{", "kind": "derivatives", "ts": %d, "open_interest": 5, "funding_rate": 0, '
                                  '"mark_price": 2}, %s]}' % (base + 1500, base + 50, book(base + 40, 0.7))])
        assert scanned.command(command) == in_python.command(command) == stepped.command(command) \
            == radar.command(command) == '{"ok":true}'
        assert scanned.command(commands.alerts()) == radar.command(commands.alerts())
        assert scanned.event_time == in_python.event_time == stepped.event_time
        transitions = scanned.poll()
        assert transitions == in_python.poll() == stepped.poll()
        assert scanned.last_check == in_python.last_check == stepped.last_check
        assert scanned.view() == in_python.view() == stepped.view()
        opened += [t for t in transitions if t.kind == "opened"]
        for monitor, name in ((scanned, "scanned"), (in_python, "in_python"), (stepped, "stepped")):
            monitor.save(tmp_path / name)
        assert (tmp_path / "scanned").read_bytes() == (tmp_path / "in_python").read_bytes() \
            == (tmp_path / "stepped").read_bytes()
    assert scanned.check_ordinal > 10 and opened
    assert all(len([size for size in sizes if size >= 300]) > 8 for sizes in scans.values())
    loaded = Monitor.load(tmp_path / "scanned")
    for command in [large_batch(rng, "A", 5000, 300), *continuation()]:
        assert loaded.command(command) == radar.command(command)
        assert loaded.command(commands.alerts()) == radar.command(commands.alerts()), command
