#!/usr/bin/env python3
"""Sweep benchmark: a 16-variant sweep (4 scales x 4 thresholds) over a
generated 24-hour, 200-symbol market, on 1 and 2 local workers, beside the
same pool's two-worker gain on plain work in the same run; and the same
sweep through Ray on 127.0.0.1 beside the local pool.

    python bench/tune_bench.py            full run (several minutes)
    python bench/tune_bench.py --quick    smoke run with a small market
    python bench/tune_bench.py --no-ray   local rows only

Rounds alternate (sweep on 1 worker, on 2, plain work on 1, on 2), and the
best round of each counts, so a load that comes and goes on a shared
machine meets all of them alike. The plain work is independent arithmetic
in the same pool, one task per sweep task, each about as long as a sweep
task on one worker: what two workers can give here. Every sweep's
document is checked equal to the first (same bytes on any executor).
"""
from __future__ import annotations

import argparse
import os
import platform
import tempfile
import time

from quelta_radar import sample
from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT
from quelta_radar.evaluate import tune
from quelta_radar.tuning.executors import run_local

GRID = ["signals[oi_delta].params[1]=0.15,0.2,0.25,0.3", "threshold=0.1:0.25:0.05"]
OPTIONS = {"check_every_ms": 60_000, "cooldown_ms": 300_000}


def plain_work(job: tuple[int, list[str]]) -> int:
    """Independent integer arithmetic (no memory traffic to speak of)."""
    count, _ = job
    total = 0
    for i in range(count):
        total = (total * 31 + i) % 1_000_003
    return total


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a small market, one round")
    ap.add_argument("--no-ray", action="store_true", help="leave out the Ray rows")
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    symbols, minutes = (40, 120) if args.quick else (200, 1440)
    rounds = 1 if args.quick else args.rounds
    folder = tempfile.mkdtemp(prefix="tune-bench-")
    path = os.path.join(folder, "market.jsonl")
    with open(path, "wb") as out:
        sample.write(out, symbols, minutes, 7)
    lines = sum(1 for _ in open(path, "rb"))
    print(f"machine: {platform.machine()}, {os.cpu_count()} cpus, Python {platform.python_version()}")
    print(f"market: {symbols} symbols x {minutes} minutes, {lines:,} lines; 16 variants "
          f"({GRID[0]} x {GRID[1]}), checks every minute, placebo 1000")

    documents: list[str] = []

    def sweep(**kw) -> None:
        result = tune([path], DEFAULT_SPEC_TEXT, GRID, objective="lift@5m", **OPTIONS, **kw)
        documents.append(result.to_json())
        assert documents[-1] == documents[0], "a sweep's document differs"

    # Plain tasks as long as one sweep task (4 variants sharing one pass) on one worker.
    probe = timed(lambda: sweep(workers=1))
    per_task = probe / 4
    unit = timed(lambda: plain_work((2_000_000, [])))
    count = max(1, int(2_000_000 * per_task / unit))
    plain_tasks = [count] * 4

    best = {"sweep 1": probe, "sweep 2": float("inf"), "plain 1": float("inf"), "plain 2": float("inf")}
    for _ in range(rounds):
        best["sweep 1"] = min(best["sweep 1"], timed(lambda: sweep(workers=1)))
        best["sweep 2"] = min(best["sweep 2"], timed(lambda: sweep(workers=2)))
        best["plain 1"] = min(best["plain 1"], timed(lambda: run_local(plain_tasks, plain_work, [], workers=1)))
        best["plain 2"] = min(best["plain 2"], timed(lambda: run_local(plain_tasks, plain_work, [], workers=2)))
    unshared = timed(lambda: sweep(workers=2, share=False))
    sweep_gain = best["sweep 1"] / best["sweep 2"]
    plain_gain = best["plain 1"] / best["plain 2"]
    print(f"  16-variant sweep, 1 local worker      {best['sweep 1']:8.2f} s")
    print(f"  16-variant sweep, 2 local workers     {best['sweep 2']:8.2f} s   {sweep_gain:.2f}x of 1 worker")
    print(f"  plain work, same pool, 1 / 2 workers  {best['plain 1']:8.2f} s / {best['plain 2']:.2f} s   "
          f"{plain_gain:.2f}x   (the sweep gets {sweep_gain / plain_gain * 100:.0f} % of it)")
    print(f"  the sweep without shared passes, 2 workers {unshared:8.2f} s   "
          f"({unshared / best['sweep 2']:.2f}x the shared sweep)")
    if args.no_ray:
        return
    import ray

    from quelta_radar.cluster.loopback import init_loopback_ray

    init_loopback_ray(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        timed(lambda: sweep(ray="auto"))  # workers start and import once
        ray_best = local_best = float("inf")
        for _ in range(rounds):
            ray_best = min(ray_best, timed(lambda: sweep(ray="auto")))
            local_best = min(local_best, timed(lambda: sweep(workers=2)))
        print(f"  the same sweep on Ray, 127.0.0.1, 2 CPUs {ray_best:8.2f} s   beside the local pool "
              f"{local_best:.2f} s: {ray_best / local_best:.2f}x its time")
    finally:
        ray.shutdown()
    print(f"  all {len(documents)} sweeps gave the same document")


if __name__ == "__main__":
    main()
