#!/usr/bin/env python3
"""Notifications beside the road they ride on, in one run.

    python bench/notify_bench.py            full run (about a minute)
    python bench/notify_bench.py --quick    smoke run with small sizes (CI)

watch: events per second of `quelta-radar watch FILE` over a generated
feed, with --notify to a webhook on 127.0.0.1 that answers each request
after 50 ms, beside the same command without --notify (runs interleaved,
best of several; --notify-drain 0, so the time is that of reading the feed,
and what the slow receiver has not taken yet stays in the outbox). "ratio"
is the time with notifications / the time without (goal: at most 1.05).

latency: the time from a transition handed to the notifier (its outbox
commit included) to the moment a webhook on 127.0.0.1 that answers at once
has it, over transitions spaced 20 ms apart: median and 99th percentile,
with the senders in a delivery process (as the command line runs them) and
in threads of the caller (Notifier's default from Python).
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from quelta_radar import sample
from quelta_radar.monitor import Transition
from quelta_radar.notify import Notifier, load_config

OPTIONS = ["--json", "--check-every", "1m", "--cooldown", "10m", "--stale-after", "5m", "--threshold", "0.07"]


class _Hook:
    """A webhook on 127.0.0.1 answering 200 after ``delay`` seconds; it notes
    when each request arrived (keyed by its Idempotency-Key)."""

    def __init__(self, delay: float) -> None:
        arrived: dict[str, float] = {}
        self.arrived = arrived

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def do_POST(self) -> None:
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                arrived[self.headers.get("Idempotency-Key", "")] = time.perf_counter()
                if delay:
                    time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request: object, client_address: object) -> None:
                pass  # a sender that ended with its run drops its request under way

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def _config(folder: Path, url: str) -> Path:
    path = folder / "notify.toml"
    path.write_text('[receivers.desk]\ntype = "webhook"\nurl_env = "BENCH_HOOK_URL"\n')
    os.environ["BENCH_HOOK_URL"] = url
    return path


def watch_rows(symbols: int, minutes: int, repeat: int) -> list[str]:
    with tempfile.TemporaryDirectory() as folder_name:
        folder = Path(folder_name)
        feed = folder / "feed.jsonl"
        lines = list(sample.generate(symbols, minutes, 7))
        feed.write_text("\n".join(lines) + "\n")
        hook = _Hook(0.05)
        config = _config(folder, hook.url)
        base = [sys.executable, "-m", "quelta_radar", "watch", str(feed), *OPTIONS]
        best = {"without": float("inf"), "with": float("inf")}
        transitions = 0
        for _ in range(repeat):
            for name, extra in (("without", []), ("with", ["--notify", str(config), "--notify-drain", "0"])):
                for leftover in folder.glob("notify.outbox*"):
                    leftover.unlink()
                start = time.perf_counter()
                done = subprocess.run(base + extra, capture_output=True, text=True)
                elapsed = time.perf_counter() - start
                if done.returncode != 0:
                    raise SystemExit(done.stderr)
                transitions = len(done.stdout.splitlines()) - 1
                best[name] = min(best[name], elapsed)
        hook.close()
    events = len(lines)
    return [f"watch {events} events, {transitions} transitions: without --notify {events / best['without']:,.0f} "
            f"events/s, with --notify (webhook answering in 50 ms) {events / best['with']:,.0f} events/s, "
            f"ratio {best['with'] / best['without']:.3f}"]


def latency_rows(count: int) -> list[str]:
    return [_latency_row(count, "process"), _latency_row(count, "thread")]


def _latency_row(count: int, deliver: str) -> str:
    with tempfile.TemporaryDirectory() as folder_name:
        folder = Path(folder_name)
        hook = _Hook(0.0)
        notifier = Notifier(load_config(_config(folder, hook.url)), deliver=deliver)
        time.sleep(0.5)  # the delivery process starts
        handed: dict[str, float] = {}
        for ordinal in range(1, count + 1):
            transition = Transition("opened", f"S{ordinal % 10}", 0.5, {}, ordinal * 60_000, None)
            start = time.perf_counter()
            key = notifier.notify(transition, spec_text="bench", check_ordinal=ordinal)
            handed[key] = start
            time.sleep(0.02)
        notifier.drain(30)
        notifier.close()
        hook.close()
    delays = sorted((hook.arrived[key] - start) * 1000 for key, start in handed.items() if key in hook.arrived)
    p99 = delays[min(len(delays) - 1, round(0.99 * (len(delays) - 1)))]
    where = "a delivery process, as on the command line" if deliver == "process" else "threads of the caller"
    return (f"transition to delivery on loopback ({len(delays)} transitions, senders in {where}): median "
            f"{statistics.median(delays):.2f} ms, p99 {p99:.2f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes (a smoke run)")
    args = parser.parse_args()
    if args.quick:
        rows = watch_rows(10, 120, 1) + latency_rows(30)
    else:
        rows = watch_rows(60, 3000, 5) + latency_rows(300)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
