"""Recordings: ``import csv`` streams (peak memory flat as the input grows),
and Parquet recordings beside ``.jsonl.zst`` (size on disk, replay speed).

    python bench/recordings_bench.py [--quick]

Every case runs the command line in a fresh process, as a user does; peak
memory is the process's own high-water mark (``ru_maxrss``), times are the
best of alternating rounds of the two formats.
"""
from __future__ import annotations

import argparse
import gzip
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

_RUN_WITH_PEAK = """\
import resource, sys
from quelta_radar.cli import main
code = main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
sys.exit(code)
"""


def _ticker_csv(path: Path, rows: int) -> None:
    """A derivative_ticker day of ``rows`` rows, one a second, gzip-compressed."""
    with gzip.open(path, "wt", compresslevel=1, newline="") as out:
        out.write("exchange,symbol,timestamp,local_timestamp,funding_timestamp,funding_rate,"
                  "predicted_funding_rate,open_interest,last_price,index_price,mark_price\n")
        start = 1717200000000000
        for i in range(rows):
            ts = start + i * 1_000_000
            funding = start + (i // 28800 + 1) * 28_800_000_000
            out.write(f"binance-futures,BTCUSDT,{ts},{ts + 50_000},{funding},0.0001,0.00012,"
                      f"{80000 + i % 977 * 0.5},{67500 + i % 313},{67490 + i % 311},{67495 + i % 317}\n")


def _peak_kib(args: list[str]) -> tuple[int, float]:
    started = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", _RUN_WITH_PEAK, *args], capture_output=True, text=True,
                          check=True)
    return int(proc.stderr.strip().splitlines()[-1]), time.perf_counter() - started


def bench_import(folder: Path, sizes: list[int]) -> None:
    print("| `import csv` of a derivative_ticker file (gzip) | rows | input | peak memory | time |")
    print("|---|--:|--:|--:|--:|")
    for rows in sizes:
        source = folder / f"ticker_{rows}.csv.gz"
        _ticker_csv(source, rows)
        peak, took = _peak_kib(["import", "csv", str(source), "-o", str(folder / "out.jsonl.zst"),
                                "--no-progress"])
        print(f"| to `.jsonl.zst` | {rows:,} | {source.stat().st_size / 2**20:.1f} MiB | {peak / 1024:.1f} MiB "
              f"| {took:.2f} s |")


def _replay_seconds(path: Path) -> float:
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "quelta_radar", "replay", str(path)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def bench_parquet(folder: Path, symbols: int, minutes: int, rounds: int) -> None:
    from quelta_radar.recording.files import RecordingWriter

    plain = folder / "market.jsonl"
    subprocess.run([sys.executable, "-m", "quelta_radar", "sample", "--symbols", str(symbols), "--minutes",
                    str(minutes), "--seed", "7", "-o", str(plain)], check=True)
    lines = plain.read_text().splitlines()
    paths = {"jsonl": plain, "jsonl.zst": folder / "market.jsonl.zst", "parquet": folder / "market.parquet"}
    for name in ("jsonl.zst", "parquet"):
        with RecordingWriter(str(paths[name])) as writer:
            for line in lines:
                writer.write(line)
    best = {name: float("inf") for name in paths}
    for _ in range(rounds):
        for name, path in paths.items():
            best[name] = min(best[name], _replay_seconds(path))
    print()
    print(f"| `replay` of the sample market, {symbols} symbols, {len(lines):,} lines | size | replay | "
          "lines/s | vs .jsonl.zst |")
    print("|---|--:|--:|--:|--:|")
    for name, path in paths.items():
        size = path.stat().st_size
        print(f"| `.{name}` | {size / 2**20:.2f} MiB ({size / paths['jsonl.zst'].stat().st_size:.2f}x) | "
              f"{best[name] * 1000:.0f} ms | {len(lines) / best[name] / 1e6:.2f} M | "
              f"{best['jsonl.zst'] / best[name]:.2f}x |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs (a smoke run)")
    args = parser.parse_args()
    os.environ.setdefault("PYTHONPATH", str(ROOT / "python"))
    with tempfile.TemporaryDirectory() as folder:
        sizes = [10_000, 40_000] if args.quick else [50_000, 200_000, 800_000]
        bench_import(Path(folder), sizes)
        bench_parquet(Path(folder), 20 if args.quick else 200, 60 if args.quick else 1020, 1 if args.quick else 3)


if __name__ == "__main__":
    main()
