#!/usr/bin/env python3
"""ShardedRadar beside one plain Radar: per-command overhead and feed throughput.

    python bench/cluster_bench.py            full run (about two minutes)
    python bench/cluster_bench.py --quick    smoke run with small sizes

Starts a local Ray (all cores of this machine) and times, for one Radar and
for ShardedRadar with 1, 2 and 4 shards on the same command texts:

* the per-command time of "version" (answered by the driver alone), a
  one-event "feed" (one round trip to one shard), "alerts" over a small
  dataset (one round trip to every shard) and a small "scan";
* "feed_batch" throughput in events per second, one command at a time
  (command()) and grouped (commands(), 64 commands per call);
* "alerts" and "scan" over a large number of symbols, where the shards
  evaluate in parallel.

Every answer of the sharded radar is compared with the plain one's as it is
timed, so the numbers are for exact answers.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import random
import sys
import time
from pathlib import Path

import ray

from quelta_radar import Radar
from quelta_radar.cluster import ShardedRadar

sys.path.insert(0, str(Path(__file__).resolve().parent))
from workload import SPEC, mixed_event as event  # noqa: E402

ALERTS = '{"cmd":"alerts"}'


def feed_batches(rng: random.Random, symbols: int, commands: int, per_batch: int) -> list[str]:
    return [json.dumps({"cmd": "feed_batch", "symbol": f"SYM{rng.randrange(symbols)}",
                        "events": [event(rng, i * per_batch + k) for k in range(per_batch)]})
            for i in range(commands)]


def scan_command(rng: random.Random, symbols: int, per_symbol: int) -> str:
    return json.dumps({"cmd": "scan", "events": {
        f"SCAN{s}": [event(rng, k) for k in range(per_symbol)] for s in range(symbols)}})


class Exactness(AssertionError):
    pass


def timed(radar, plain_answers: list[str], texts: list[str], grouped: int = 0) -> float:
    """Seconds to answer ``texts`` (checked against the plain answers afterwards)."""
    start = time.perf_counter()
    if grouped:
        answers = []
        for i in range(0, len(texts), grouped):
            answers.extend(radar.commands(texts[i:i + grouped]))
    else:
        answers = [radar.command(t) for t in texts]
    elapsed = time.perf_counter() - start
    if answers != plain_answers:
        raise Exactness("answers differ from one Radar's")
    return elapsed


def best(fn, repeat: int) -> float:
    return min(fn() for _ in range(repeat))


def run(quick: bool) -> None:
    rng = random.Random(7)
    repeat = 2 if quick else 3
    small_symbols = 200
    n_feed = 100 if quick else 400
    n_batches, per_batch = (60, 100) if quick else (300, 200)
    big_symbols = 2000 if quick else 20000
    warm = feed_batches(rng, small_symbols, small_symbols, 6)
    one_feed = [json.dumps({"cmd": "feed", "symbol": f"SYM{rng.randrange(small_symbols)}",
                            "event": event(rng, i)}) for i in range(n_feed)]
    small_scan = scan_command(rng, 50, 5)
    batches = feed_batches(rng, 5000, n_batches, per_batch)
    big_feed = feed_batches(rng, big_symbols, big_symbols, 8)
    big_scan = scan_command(rng, big_symbols // 4, 8)

    configs: list[tuple[str, int]] = [("Radar", 0), ("1 shard", 1), ("2 shards", 2), ("4 shards", 4)]
    results: dict[str, dict[str, str]] = {}
    for label, shards in configs:
        radar = Radar(SPEC) if shards == 0 else ShardedRadar(SPEC, shards=shards)
        reference = Radar(SPEC)  # the answers every configuration must give
        out: dict[str, str] = {}

        def per_command(texts: list[str], name: str) -> None:
            want = [reference.command(t) for t in texts]
            seconds = best(lambda: timed(radar, want, texts), repeat)
            out[name] = f"{seconds / len(texts) * 1e6:,.1f} us"

        for text in warm:
            reference.command(text)
            radar.command(text)
        per_command(['{"cmd":"version"}'] * 200, "version")
        per_command([ALERTS] * (20 if quick else 100), "alerts (200 symbols)")
        per_command([small_scan] * (10 if quick else 50), "scan (50 symbols x 5)")
        # Feeds change state, so each repeat is checked against its own reference run.
        want = [reference.command(t) for t in one_feed]
        out["feed (1 event)"] = f"{timed(radar, want, one_feed) / len(one_feed) * 1e6:,.1f} us"
        events = n_batches * per_batch
        want = [reference.command(t) for t in batches]
        seconds = timed(radar, want, batches)
        out[f"feed_batch x{per_batch}, one by one"] = f"{events / seconds:,.0f} ev/s"
        if shards:
            want = [reference.command(t) for t in batches]
            seconds = timed(radar, want, batches, grouped=64)
            out[f"feed_batch x{per_batch}, commands() by 64"] = f"{events / seconds:,.0f} ev/s"
        else:
            out[f"feed_batch x{per_batch}, commands() by 64"] = "-"
        # Large dataset: alerts and scan over many symbols.
        reset = '{"cmd":"reset"}'
        reference.command(reset)
        radar.command(reset)
        want = [reference.command(t) for t in big_feed]
        if shards:
            timed(radar, want, big_feed, grouped=256)
        else:
            timed(radar, want, big_feed)
        for name, text in [(f"alerts ({big_symbols} symbols)", ALERTS),
                           (f"scan ({big_symbols // 4} symbols x 8)", big_scan)]:
            want = [reference.command(text)]
            seconds = best(lambda: timed(radar, want, [text]), repeat)
            out[name] = f"{seconds * 1e3:,.1f} ms"
        if shards:
            radar.close()
            radar = ShardedRadar(SPEC, shards=shards, scan_on="shards")
            want = [reference.command(big_scan)]
            seconds = best(lambda: timed(radar, want, [big_scan]), repeat)
            out[f"scan ({big_symbols // 4} symbols x 8), scan_on=shards"] = f"{seconds * 1e3:,.1f} ms"
            radar.close()
        else:
            out[f"scan ({big_symbols // 4} symbols x 8), scan_on=shards"] = "-"
        results[label] = out
        print(f"  {label}: done", flush=True)

    names = list(results["Radar"])
    width = max(len(n) for n in names)
    header = f"{'case':<{width}}  " + "  ".join(f"{label:>14}" for label, _ in configs)
    print()
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, Ray {ray.__version__}")
    print(header)
    print("-" * len(header))
    for name in names:
        print(f"{name:<{width}}  " + "  ".join(f"{results[label][name]:>14}" for label, _ in configs))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes (smoke run)")
    parser.add_argument("--address", default=None, help='Ray address (default: start a local Ray)')
    args = parser.parse_args()
    if args.address:
        ray.init(address=args.address)
    else:
        from quelta_radar.cluster.loopback import init_loopback_ray

        init_loopback_ray(include_dashboard=False, log_to_driver=False)
    run(args.quick)


if __name__ == "__main__":
    main()
