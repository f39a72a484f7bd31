#!/usr/bin/env python3
"""The dashboard with 1,000 symbols: the server's cost per check beside the
monitor's own check, and the updates a second the page keeps up with.

    python bench/dashboard_bench.py              full run (about a minute)
    python bench/dashboard_bench.py --quick      smoke run, no browser
    python bench/dashboard_bench.py --no-browser the server side only

A monitor follows a generated market of 1,000 symbols (``sample``, minute
snapshots) and its checks are kept. Two specs: the bundled one (threshold
0.15, at most 20 alerts) and one where every symbol alerts (no threshold, no
limit), so the page draws 1,000 rows with their sparklines.

Server: the time to turn one check into its message (the board) and to hand
it to 10 connected browsers (the hub), and to read the market columns of
every symbol (when none changed, and when all did), beside the time of the
monitor's own check (its two "alerts" commands over 1,000 symbols and its transition
rules); "ratio" is our time / the monitor's check. Also the message size and
the snapshot a newly connected page gets.

Page (headless Chromium through chromedriver): the server publishes checks
at a rising rate for a few seconds each; a rate is sustained when the page
handled every message, none dropped, and had caught up within a second
of the last.
The page draws at most once per animation frame, so it reports the draws
done and their mean time too.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import shutil
import threading
import time
from pathlib import Path
from typing import Any

from monitor_bench import best_time  # noqa: E402 (bench/ is on the path as the script's folder)
from quelta_radar import sample
from quelta_radar.dashboard.board import Board
from quelta_radar.dashboard.hub import Hub
from quelta_radar.dashboard.market import MarketTracker
from quelta_radar.monitor import Check, Monitor

ROOT = Path(__file__).resolve().parent.parent
SPEC = json.loads((ROOT / "examples" / "spec.json").read_text())
SPECS = {
    "bundled spec (<= 20 alerts)": json.dumps(SPEC),
    "every symbol alerting": json.dumps({**SPEC, "threshold": -1.0, "limit": None}),
}
RATES = (5, 10, 20, 40, 80, 160, 320, 640)


def follow(spec: str, symbols: int, minutes: int) -> tuple[Monitor, list[Check]]:
    checks: list[Check] = []
    monitor = Monitor(spec, check_every_ms=sample.MINUTE_MS, on_check=checks.append)
    for line in sample.generate(symbols, minutes, 7):
        event = json.loads(line)
        monitor.feed_text(event["symbol"], line, event)
    return monitor, checks


def server_side(spec: str, symbols: int, minutes: int, number: int) -> dict[str, float]:
    monitor, checks = follow(spec, symbols, minutes)
    own = best_time(monitor.check, 3, number)
    board = Board()
    hub = Hub(queue_size=1 << 20)
    clients = [hub.subscribe() for _ in range(10)]
    turn = iter(range(1 << 30))

    def apply() -> None:
        hub.publish(board.apply(checks[next(turn) % len(checks)]))

    ours = best_time(apply, 3, number)
    for client in clients:  # the queues hold every message: empty them
        while not client._queue.empty():
            client._queue.get_nowait()
    sizes = [len(board.apply(check).encode()) for check in checks[-5:]]
    symbols_seen = [alert.symbol for alert in checks[-1].view]
    tracker = MarketTracker()
    tracker.observe(monitor, symbols_seen)
    unchanged = best_time(lambda: tracker.observe(monitor, symbols_seen), 3, number)
    every = best_time(lambda: MarketTracker().observe(monitor, symbols_seen), 3, max(1, number // 4))
    return {"monitor check": own, "board + hub (10 pages)": ours,
            "market, nothing new": unchanged, "market, every symbol new": every,
            "snapshot": best_time(board._dump_snapshot, 3, max(1, number // 4)),  # uncached
            "message bytes": sum(sizes) / len(sizes), "snapshot bytes": len(board.snapshot().encode())}


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} us"


class Server:
    """The dashboard's server in a thread of its own, fed checks on demand."""

    def __init__(self, checks: list[Check]) -> None:
        self.checks = checks
        self.board = Board()
        self.hub = Hub()
        self.loop = asyncio.new_event_loop()
        self.url = ""
        self.sent = 0
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready: threading.Event) -> None:
        from quelta_radar.dashboard.server import make_app, start

        asyncio.set_event_loop(self.loop)
        runner, port = self.loop.run_until_complete(start(make_app(self.board, self.hub), "127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{port}/"
        ready.set()
        self.loop.run_forever()

    def publish(self) -> None:
        check = self.checks[self.sent % len(self.checks)]
        self.sent += 1
        self.loop.call_soon_threadsafe(lambda: self.hub.publish(self.board.apply(check)))


def page_side(checks: list[Check], seconds: float) -> list[tuple[int, int, int, float, float, str]]:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    server = Server(checks)
    server.publish()
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or ""  # nothing to look up or fetch
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,900"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    rows = []
    try:
        driver.get(server.url)
        WebDriverWait(driver, 60).until(lambda d: d.execute_script("return window.quelta.stats.draws") > 0)
        for rate in RATES:
            stats = "return Object.assign({}, window.quelta.stats)"
            before, dropped = driver.execute_script(stats), server.hub.dropped
            count = int(rate * seconds)
            start = time.perf_counter()
            for i in range(count):
                delay = start + i / rate - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                server.publish()
            elapsed = time.perf_counter() - start
            for _ in range(50):  # let the page catch up (or show it cannot)
                time.sleep(0.1)
                after = driver.execute_script(stats)
                if after["checks"] - before["checks"] >= count or server.hub.dropped != dropped:
                    break
            waited = time.perf_counter() - start - elapsed
            handled = after["checks"] - before["checks"]
            draws = after["draws"] - before["draws"]
            draw_ms = (after["drawMs"] - before["drawMs"]) / max(1, draws)
            if server.hub.dropped != dropped:
                verdict = "dropped (fell 64 messages behind)"
            elif handled < count or waited >= 1.0:
                verdict = f"late (caught up {waited:.1f} s after the last)" if handled == count else "late"
            else:
                verdict = "kept up"
            rows.append((rate, count, handled, draws / (elapsed + waited), draw_ms, verdict))
            if verdict != "kept up":
                break
            WebDriverWait(driver, 60).until(lambda d: len(server.hub) == 1)
    finally:
        driver.quit()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, no browser")
    parser.add_argument("--no-browser", action="store_true", help="the server side only")
    parser.add_argument("--no-server", action="store_true", help="the page side only")
    args = parser.parse_args()
    symbols, minutes, number = (100, 4, 20) if args.quick else (1000, 20, 100)
    print(f"dashboard, {symbols} symbols, {minutes} minutes of minute snapshots")
    for name, spec in SPECS.items() if not args.no_server else ():
        result = server_side(spec, symbols, minutes, number)
        own, ours = result["monitor check"], result["board + hub (10 pages)"]
        print(f"\n  {name}")
        print(f"    monitor's own check            {fmt(own):>10}")
        print(f"    board + hub, 10 pages          {fmt(ours):>10}   ratio {ours / own:.2f}")
        print(f"    snapshot for a new page        {fmt(result['snapshot']):>10}")
        for row in ("market, nothing new", "market, every symbol new"):
            print(f"    {row:<30} {fmt(result[row]):>10}   ratio {result[row] / own:.2f}")
        print(f"    check message {result['message bytes'] / 1024:.1f} KiB, "
              f"snapshot {result['snapshot bytes'] / 1024:.1f} KiB")
    if args.quick or args.no_browser:
        return
    if not (shutil.which("chromium") and Path("/usr/bin/chromedriver").exists()):
        print("\n(no chromium / chromedriver: page side skipped)")
        return
    for name, spec in SPECS.items():
        _, checks = follow(spec, symbols, minutes)
        print(f"\n  page, {name}: rate offered -> checks handled, draws/s, mean draw")
        for rate, count, handled, draws, draw_ms, verdict in page_side(checks, 4.0):
            print(f"    {rate:>4}/s: {handled:>4} of {count:<4} {draws:5.1f} draws/s  {draw_ms:6.1f} ms  {verdict}")


if __name__ == "__main__":
    main()
