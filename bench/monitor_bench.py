#!/usr/bin/env python3
"""The Python layer beside what it wraps, in one run.

    python bench/monitor_bench.py            full run (about half a minute)
    python bench/monitor_bench.py --quick    smoke run with small sizes (CI)

Command builders: the time to build one "feed" command text with
``quelta_radar.commands`` (typed event builder, or a dict) beside
``json.dumps`` of the same command as a dict, the peer a user would
otherwise write.

Monitor: the time per event of feeding the bundled sample
(examples/market.jsonl, one minute snapshots) to a plain ``Radar`` (the
engine's own feed, command texts built beforehand by
``quelta_radar.commands``), to a ``Monitor`` through ``command`` (the same
texts, which it recognizes without a JSON walk; and the same texts with one
space added, which take the general road that walks the JSON), and through
``feed_text`` (the line's own text, the road ``watch`` takes), without checks
and with a check every minute of event time; the same per event of
"feed_batch" commands of 10 events of one symbol; one large "feed_batch"
command (read by the native batch scanner, by the scans in Python, and event
by event), and `watch` beside `replay` of a file of one such line (whole
processes; `watch` also with the scans in Python); and the time of one check
(a ranked view of every symbol, the transitions) beside the engine's
"alerts" over the same symbols.
"ratio" is time / peer time (above 1: slower than the peer).
"""
from __future__ import annotations

import argparse
import gc
import json
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from run import best_time  # noqa: E402  (the suite's timer)

from quelta_radar import Monitor, Radar, commands  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SPEC = (ROOT / "examples" / "spec.json").read_text()


def builders(repeat: int, number: int) -> list[tuple[str, float, float]]:
    fields: dict[str, Any] = dict(ts=1717200000000, open_interest=15234.5, funding_rate=0.0001,
                                  mark_price=67012.5)
    event = {"kind": "derivatives", **fields}
    peer = best_time(lambda: json.dumps({"cmd": "feed", "symbol": "BTC-PERP", "event": event},
                                        separators=(",", ":")), repeat, number)
    typed = best_time(lambda: commands.feed("BTC-PERP", commands.derivatives(**fields)), repeat, number)
    from_dict = best_time(lambda: commands.feed("BTC-PERP", event), repeat, number)
    return [("feed(symbol, derivatives(...))", typed, peer), ("feed(symbol, dict)", from_dict, peer)]


def per_event(run, events: int, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        run()
        best = min(best, (time.perf_counter() - start) / events)
    return best


def _event(obj: dict[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in obj.items() if key != "symbol"}


def _general(text: str) -> str:
    """The same command with one space: not the builders' layout, so the
    monitor reads it on the general road."""
    return "{ " + text[1:]


def monitor(lines: list[str], repeat: int) -> list[tuple[str, float, float]]:
    parsed = [json.loads(line) for line in lines]
    texts = [commands.feed(obj["symbol"], _event(obj)) for obj in parsed]
    spaced = [_general(text) for text in texts]

    def engine() -> None:
        radar = Radar(SPEC)
        for text in texts:
            radar.command(text)

    def through_command(check_every: int | None, fed: list[str]) -> Callable[[], None]:
        def run() -> None:
            sink = Monitor(SPEC, check_every_ms=check_every)
            for text in fed:
                sink.command(text)
        return run

    def through_feed_text(check_every: int | None) -> Callable[[], None]:
        def run() -> None:
            sink = Monitor(SPEC, check_every_ms=check_every)
            for obj, line in zip(parsed, lines):
                sink.feed_text(obj["symbol"], line, obj)
        return run

    peer = per_event(engine, len(texts), repeat)
    return [("Radar.command (engine feed)", peer, peer),
            ("Monitor.feed_text, no checks", per_event(through_feed_text(None), len(texts), repeat), peer),
            ("Monitor.feed_text, check/minute", per_event(through_feed_text(60_000), len(texts), repeat), peer),
            ("Monitor.command, no checks", per_event(through_command(None, texts), len(texts), repeat), peer),
            ("  the same, general road", per_event(through_command(None, spaced), len(texts), repeat), peer),
            ("Monitor.command, check/minute", per_event(through_command(60_000, texts), len(texts), repeat), peer)]


def batches(lines: list[str], repeat: int, size: int = 10) -> list[tuple[str, float, float]]:
    """Per event of "feed_batch" commands of ``size`` consecutive events of
    one symbol (the sample's lines grouped by symbol)."""
    by_symbol: dict[str, list[dict[str, Any]]] = {}
    for obj in map(json.loads, lines):
        by_symbol.setdefault(obj["symbol"], []).append(_event(obj))
    texts = [commands.feed_batch(symbol, events[start:start + size])
             for symbol, events in by_symbol.items() for start in range(0, len(events), size)]
    spaced = [_general(text) for text in texts]

    def engine() -> None:
        radar = Radar(SPEC)
        for text in texts:
            radar.command(text)

    def through_command(fed: list[str]) -> Callable[[], None]:
        def run() -> None:
            sink = Monitor(SPEC, check_every_ms=None)
            for text in fed:
                sink.command(text)
        return run

    peer = per_event(engine, len(lines), repeat)
    return [("Radar.command feed_batch (engine)", peer, peer),
            ("Monitor.command, no checks", per_event(through_command(texts), len(lines), repeat), peer),
            ("  the same, general road", per_event(through_command(spaced), len(lines), repeat), peer)]


def growing(sizes: list[int], repeat: int) -> list[tuple[str, float, float]]:
    """A feed that adds one symbol per line with a check after every line:
    per line, beside the engine's feed of the same texts. A check evaluates
    only the symbols fed since the last one; "every symbol" forces each
    check to evaluate all of them (what checks did before)."""
    spec = '{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.3}'
    rows = []
    for size in sizes:
        texts = [commands.feed(f"S{i}", commands.orderbook(i, 60, 40, 1, 2)) for i in range(size)]

        def engine() -> None:
            radar = Radar(spec)
            for text in texts:
                radar.command(text)

        def checking(full: bool) -> Callable[[], None]:
            def run() -> None:
                sink = Monitor(spec, check_every_ms=1)
                if full:
                    sink._full_check_cost = -1
                for text in texts:
                    sink.command(text)
            return run

        peer = per_event(engine, size, repeat)
        rows.append((f"{size} symbols, check per line", per_event(checking(False), size, repeat), peer))
        if size <= 2000:
            rows.append(("  every symbol at each check", per_event(checking(True), size, 1), peer))
    return rows


def _big_events(events: int, mixed: bool) -> list[dict[str, Any]]:
    """Derivatives only, or the three kinds mixed (ts out of order every
    seventh event)."""
    items: list[dict[str, Any]] = []
    for i in range(events):
        ts = 1717200000000 + i * 1000 - (5000 if mixed and i % 7 == 0 else 0)
        kind = "derivatives" if not mixed else ("derivatives", "orderbook", "liquidation")[i % 3]
        if kind == "derivatives":
            items.append({"kind": kind, "ts": ts, "open_interest": 1000.0 + i, "funding_rate": 0.0001,
                          "mark_price": 10.5})
        elif kind == "orderbook":
            items.append({"kind": kind, "ts": ts, "bid_volume": 5.0 + i % 11, "ask_volume": 7.0, "best_bid": 10.0,
                          "best_ask": 10.5})
        else:
            items.append({"kind": kind, "ts": ts, "side": "sell", "qty": 1.5 + i % 5, "price": 10.25})
    return items


def big_batch(events: int, repeat: int) -> list[tuple[str, float, float]]:
    """One "feed_batch" command of ``events`` events of one symbol, per
    event: in the builders' layout, and as json.dumps writes it (spaces
    after ":" and ","), read by the native batch scanner (the monitor's road
    for flat events), by the scans in Python (its reference) and event by
    event (the road of any other batch), beside the engine's feed_batch of
    the same text (the monitor feeds two radars: its floor is twice that)."""
    rows = []
    for mixed in (False, True):
        items = _big_events(events, mixed)
        for name, text in (("builders' layout", commands.feed_batch("BIG", items)),
                           ("json.dumps layout",
                            json.dumps({"cmd": "feed_batch", "symbol": "BIG", "events": items}))):
            peer = per_event(lambda: Radar(SPEC).command(text), events, repeat)

            def monitor(road: str) -> Callable[[], None]:
                def run() -> None:
                    sink = Monitor(SPEC, check_every_ms=60_000)
                    sink._native_batches = road == "native"
                    sink._bulk_batches = road != "event by event"
                    sink.command(text)
                return run

            native, in_python, by_event = (per_event(monitor(road), events, repeat)
                                           for road in ("native", "scans in Python", "event by event"))
            label = f"{'mixed' if mixed else 'derivs'}, {name} ({len(text) / 1e6:.1f} MB)"
            rows += [(label, native, peer), ("  the same, scans in Python", in_python, peer),
                     ("  the same, event by event", by_event, peer)]
    return rows


def whole_process(events: int) -> list[tuple[str, float, float]]:
    """``watch`` beside ``replay`` (whole processes, start-up included) of a
    file holding one "feed_batch" line of ``events`` events in json.dumps
    layout; ``watch`` also with the monitor's scans in Python."""
    import subprocess
    import tempfile

    items = _big_events(events, False)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "batch.jsonl"
        path.write_text(json.dumps({"cmd": "feed_batch", "symbol": "BIG", "events": items}) + "\n")
        del items

        in_python = ("import sys; from quelta_radar.monitor.core import Monitor; Monitor._native_batches = False; "
                     "from quelta_radar.cli import main; sys.argv[0] = 'quelta-radar'; sys.exit(main())")
        runs = {"watch": ["-m", "quelta_radar.cli", "watch"], "replay": ["-m", "quelta_radar.cli", "replay"],
                "in_python": ["-c", in_python, "watch"]}

        def run(arguments: list[str]) -> float:
            start = time.perf_counter()
            subprocess.run([sys.executable, *arguments, str(path)], check=True, stdout=subprocess.DEVNULL)
            return time.perf_counter() - start

        best = {name: float("inf") for name in runs}
        for _ in range(3):
            for name, arguments in runs.items():
                best[name] = min(best[name], run(arguments))
        size = path.stat().st_size
    return [(f"watch, {size / 1e6:.0f} MB line (s)", best["watch"], best["replay"]),
            ("  the same, scans in Python", best["in_python"], best["replay"])]


def one_check(lines: list[str], repeat: int) -> tuple[int, float, float]:
    """The time of one check over every symbol of the sample, beside the
    engine's "alerts" over the same dataset."""
    sink = Monitor(SPEC, check_every_ms=None)
    for line in lines:
        sink.feed_text(json.loads(line)["symbol"], line)
    radar = Radar(SPEC)
    for line in lines:
        radar.command(commands.feed(json.loads(line)["symbol"], commands.Json(line)))
    symbols = len(sink.view())
    return symbols, best_time(sink.check, repeat, 200), best_time(lambda: radar.command(commands.alerts()), repeat, 200)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes (a smoke run)")
    args = parser.parse_args()
    repeat, number, copies = (2, 2_000, 1) if args.quick else (7, 50_000, 5)
    sample = (ROOT / "examples" / "market.jsonl").read_text().splitlines()
    lines = list(sample)
    for copy in range(1, copies):  # later copies shifted in time, so event time keeps moving
        lines += [json.dumps(obj | {"ts": obj["ts"] + copy * 10**9}, separators=(",", ":"))
                  for obj in map(json.loads, sample)]
    print(f"{'case':34} {'per call':>10} {'peer':>10} {'ratio':>6}")
    print("command builders (peer: json.dumps of the command as a dict)")
    for name, mine, peer in builders(repeat, number):
        print(f"  {name:32} {mine * 1e6:8.2f}us {peer * 1e6:8.2f}us {mine / peer:6.2f}")
    print(f"monitor, per event over {len(lines)} sample lines (peer: the engine's own feed)")
    for name, mine, peer in monitor(lines, repeat):
        print(f"  {name:32} {mine * 1e6:8.2f}us {peer * 1e6:8.2f}us {mine / peer:6.2f}")
    print(f"monitor, per event of feed_batch commands of 10 events (peer: the engine's own feed_batch)")
    for name, mine, peer in batches(lines, repeat):
        print(f"  {name:32} {mine * 1e6:8.2f}us {peer * 1e6:8.2f}us {mine / peer:6.2f}")
    print("checks that grow with the symbols? per line (peer: the engine's own feed)")
    for name, mine, peer in growing([500, 1000] if args.quick else [1000, 2000, 8000], min(repeat, 3)):
        print(f"  {name:32} {mine * 1e6:8.2f}us {peer * 1e6:8.2f}us {mine / peer:6.2f}")
    print("one large feed_batch command, per event (peer: the engine's own feed_batch of it)")
    for name, mine, peer in big_batch(10_000 if args.quick else 100_000, min(repeat, 3)):
        print(f"  {name:32} {mine * 1e6:8.2f}us {peer * 1e6:8.2f}us {mine / peer:6.2f}")
    print("one large feed_batch line, whole process (peer: replay of the same file)")
    for name, mine, peer in whole_process(20_000 if args.quick else 1_000_000):
        print(f"  {name:32} {mine:9.3f}s {peer:9.3f}s {mine / peer:6.2f}")
    symbols, check, alerts = one_check(sample, repeat)
    print(f"one check over {symbols} symbols (peer: the engine's \"alerts\" over them)")
    print(f"  {'Monitor.check':32} {check * 1e6:8.2f}us {alerts * 1e6:8.2f}us {check / alerts:6.2f}")


if __name__ == "__main__":
    main()
