#!/usr/bin/env python3
"""evaluate beside watch on the same recording, in one run.

    python bench/evaluate_bench.py            24 hours x 200 symbols (a few minutes)
    python bench/evaluate_bench.py --quick    2 hours x 200 symbols (CI smoke run)

The recording is `quelta-radar sample --symbols 200 --minutes 1440` (one
derivatives and one order-book snapshot per symbol and minute, and
occasional liquidations). `watch` and `evaluate` (the default horizons,
1,000 placebo draws) run with the same options through the command line's
own entry point, output to memory, at checks every second and every
minute; their rounds alternate and the best of each counts. "ratio" is
evaluate's time over watch's (the goal: at most 2). The rows below split
evaluate's time into the pass over the recording (watch's batched pass,
with the price events and every check's severities gathered in it) and the
figures computed from what the pass gathered.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from quelta_radar import sample  # noqa: E402
from quelta_radar.cli import main as cli_main  # noqa: E402

OPTIONS = ["--cooldown", "5m", "--hysteresis", "0.05", "--escalate", "0.1", "--stale-after", "5m"]


def _seconds(argv: list[str]) -> float:
    out = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = cli_main(argv)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return elapsed


def measure(quick: bool) -> list[tuple[str, float, float, float, float]]:
    """(case, evaluate s, watch s, pass s, figures s) per check interval."""
    from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT
    from quelta_radar.evaluate import evaluate_recording, record

    minutes = 120 if quick else 1440
    repeat = 1 if quick else 2
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "market.jsonl"
        with open(path, "wb") as out:
            lines = sample.write(out, 200, minutes, 7)
        for check, check_ms in (("1s", 1000), ("1m", 60_000)):
            best = {"watch": float("inf"), "evaluate": float("inf"), "pass": float("inf"),
                    "figures": float("inf")}
            for _ in range(repeat):
                best["watch"] = min(best["watch"], _seconds(["watch", str(path), "--check-every", check, *OPTIONS]))
                best["evaluate"] = min(best["evaluate"], _seconds(
                    ["evaluate", str(path), "--check-every", check, *OPTIONS, "--json", "--no-progress"]))
                start = time.perf_counter()
                recording = record(path, DEFAULT_SPEC_TEXT, check_every_ms=check_ms, cooldown_ms=300_000,
                                   hysteresis=0.05, escalate_by=0.1, stale_after_ms=300_000)
                middle = time.perf_counter()
                evaluate_recording(recording)
                best["pass"] = min(best["pass"], middle - start)
                best["figures"] = min(best["figures"], time.perf_counter() - middle)
            rows.append((f"evaluate {minutes // 60}h x 200 sym ({lines} lines), check {check}",
                         best["evaluate"], best["watch"], best["pass"], best["figures"]))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a 2-hour market (a smoke run)")
    args = parser.parse_args()
    print(f"  {'case':<52} {'evaluate':>9} {'watch':>9} {'ratio':>6} {'pass':>9} {'figures':>9}")
    for case, ours, peer, gather, figures in measure(args.quick):
        print(f"  {case:<52} {ours:8.2f}s {peer:8.2f}s {ours / peer:6.2f} {gather:8.2f}s {figures:8.2f}s")


if __name__ == "__main__":
    main()
