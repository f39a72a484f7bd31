#!/usr/bin/env python3
"""Benchmark suite: the radar's hot paths beside their peers, in one run.

    python bench/run.py            full suite (a few minutes)
    python bench/run.py --quick    smoke run with small sizes (CI)
    python bench/run.py --only replay --only core    chosen cases

Every case times our command and one or two peers on the same text:
`orjson.loads` (parsing alone, building Python objects; its version is
pinned in bench/requirements.txt) and a plain-Python radar
(bench/baseline.py: json + dict + deque; for scans it only builds the
states, without evaluating them). The table shows the best of
several repeats per case; "ratio" is peer time / our time (above 1: we are
faster). Memory cases run in child processes so one case's peak does not
hide another's. The C++ core benchmark (state building on 1 vs 2 workers,
bytes per symbol state, ns per ingest) runs too when the tools are built.
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import random
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from baseline import PlainRadar  # noqa: E402
from workload import SPEC, derivatives_event, mixed_event  # noqa: E402

try:
    import orjson
except ImportError:  # pragma: no cover - the peer is optional
    orjson = None

from quelta_radar import Radar  # noqa: E402

def best_time(fn, repeat: int, number: int) -> float:
    """Best per-call seconds over `repeat` rounds of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        gc.disable()
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        t = (time.perf_counter() - t0) / number
        gc.enable()
        best = min(best, t)
    return best


def best_times_interleaved(fns: dict, repeat: int, number: int) -> dict:
    """Best per-call seconds of several functions whose rounds alternate, so
    that a load that comes and goes on a shared machine meets all of them
    alike and the ratios stay fair."""
    best = {name: float("inf") for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            best[name] = min(best[name], best_time(fn, 1, number))
    return best


def fmt_time(s: float) -> str:
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.2f} us"
    if s < 1:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


ROWS: list[tuple[str, str, str, str, str]] = []


def row(case: str, ours: str, peer_name: str, peer: str, ratio: str) -> None:
    ROWS.append((case, ours, peer_name, peer, ratio))
    print(f"  {case:<34} {ours:>12}  {peer_name:<16} {peer:>12}  {ratio:>8}", flush=True)


def compare(case: str, ours_s: float, peers: dict[str, float]) -> None:
    first = True
    for name, t in peers.items():
        row(case if first else "", fmt_time(ours_s) if first else "", name, fmt_time(t), f"{t / ours_s:.2f}x")
        first = False


def feed_case(case: str, cmd: str, n: int, plain_n: int) -> float:
    """Times one feed-type command on a radar, orjson.loads and the plain
    radar; prints the rows and returns our time."""
    radar = Radar(SPEC)
    plain = PlainRadar(SPEC)
    fns = {"ours": lambda: radar.command(cmd)}
    if orjson:
        fns["orjson.loads"] = lambda: orjson.loads(cmd)
    best = best_times_interleaved(fns, 7, n)
    ours = best.pop("ours")
    peers = dict(best)
    peers["plain Python"] = best_time(lambda: plain.command(cmd), 3, plain_n)
    compare(case, ours, peers)
    return ours


def case_feed(quick: bool) -> None:
    rng = random.Random(1)
    cmd = json.dumps({"cmd": "feed", "symbol": "BTC-PERP", "event": derivatives_event(rng, 1712000000000)},
                     separators=(",", ":"))
    n = 20_000 if quick else 200_000
    feed_case(f"feed ({len(cmd)} B)", cmd, n, n // 4)


def case_feed_batch(quick: bool) -> None:
    rng = random.Random(2)
    events = [mixed_event(rng, 1712000000000 + i) for i in range(1000)]
    cmd = json.dumps({"cmd": "feed_batch", "symbol": "ETH-PERP", "events": events}, separators=(",", ":"))
    n = 50 if quick else 500
    ours = feed_case(f"feed_batch 1000 ev ({len(cmd) // 1000} KB)", cmd, n, max(1, n // 10))
    row("", f"{len(cmd) / ours / 1e6:.0f} MB/s", "", "", "")


def case_small_batches(quick: bool) -> None:
    """Many one-event feed_batch commands for one symbol whose window is
    large (oi_delta lookback 1e7, liq_cluster 40,000): the rings must grow
    geometrically, so doubling the command count doubles the time (last
    column: time over the time of half as many commands, 2.00x is linear).
    The same events through "feed" are the peer."""
    spec = json.dumps({"signals": [["oi_delta", [1e7, 0.05]], ["liq_cluster", [40000, 100]]]})
    counts = [5_000, 10_000, 20_000] if quick else [10_000, 20_000, 40_000]

    def commands(name: str, n: int) -> list[str]:
        out = []
        for i in range(n):
            ev = ["derivatives", i, 1000 + i % 7, 0.0001, 100] if i % 2 else ["liquidation", i, "buy", 1, 100]
            body = {"cmd": name, "symbol": "S", "events": [ev]} if name == "feed_batch" else \
                {"cmd": name, "symbol": "S", "event": ev}
            out.append(json.dumps(body, separators=(",", ":")))
        return out

    def run_all(cmds: list[str]) -> None:
        radar = Radar(spec)
        for c in cmds:
            radar.command(c)

    previous = None
    for n in counts:
        batches, feeds = commands("feed_batch", n), commands("feed", n)
        best = best_times_interleaved({"ours": lambda: run_all(batches), "feed": lambda: run_all(feeds)}, 5, 1)
        ours, peer = best["ours"], best["feed"]
        growth = f"{ours / previous:.2f}x N/2" if previous else ""
        row(f"1-event feed_batch x {n}, W 1e7", fmt_time(ours), "same via feed", fmt_time(peer), growth)
        previous = ours


def scan_text(symbols: int, per_symbol: int) -> str:
    rng = random.Random(3)
    batch = {f"SYM{i:05d}": [mixed_event(rng, 1712000000000 + k) for k in range(per_symbol)] for i in range(symbols)}
    return json.dumps({"cmd": "scan", "events": batch}, separators=(",", ":"))


def case_scan(quick: bool) -> None:
    symbols = 1_000 if quick else 10_000
    cmd = scan_text(symbols, 20)
    radar = Radar(SPEC)
    n = 3 if quick else 5
    fns = {"ours": lambda: radar.command(cmd)}
    if orjson:
        fns["orjson.loads"] = lambda: orjson.loads(cmd)
    best = best_times_interleaved(fns, n, 1)
    ours = best.pop("ours")
    peers = dict(best)
    plain = PlainRadar(SPEC)
    peers["plain Py, no eval"] = best_time(lambda: plain.command(cmd), 1 if quick else 2, 1)
    compare(f"scan {symbols} sym x 20 ({len(cmd) // 1_000_000} MB)", ours, peers)


def case_alerts(quick: bool) -> None:
    symbols = 1_000 if quick else 10_000
    rng = random.Random(4)
    radar = Radar(SPEC)
    for i in range(symbols):
        events = [mixed_event(rng, 1712000000000 + k) for k in range(12)]
        radar.command(json.dumps({"cmd": "feed_batch", "symbol": f"SYM{i:05d}", "events": events}))
    cmd = '{"cmd":"alerts"}'
    ours = best_time(lambda: radar.command(cmd), 5, 3)
    row(f"alerts over {symbols} symbols", fmt_time(ours), "per symbol", fmt_time(ours / symbols), "")


CHILD_PEAK = textwrap.dedent("""
    import json, resource, sys
    from quelta_radar import Radar
    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    rss = lambda: status("VmRSS")
    hwm = lambda: status("VmHWM")
    base = rss()
    target = int(sys.argv[1])
    ev = '["derivatives",1712000000000,12345.678,-0.000123,43210.5]'
    n = target // (len(ev) + 1)
    text = '{"cmd":"feed_batch","symbol":"BIG","events":[' + ",".join([ev] * n) + "]}"
    r = Radar('{"signals":[["oi_delta",[5,0.05]]]}')
    with_text = rss()
    open("/proc/self/clear_refs", "w").write("5")  # reset the high-water mark
    out = r.command(text)
    assert out == '{"ok":true}', out[:200]
    peak = hwm()
    print(json.dumps({"text": len(text), "base": base, "with_text": with_text, "peak": peak}))
""")

CHILD_SOAK = textwrap.dedent("""
    import json, sys
    from quelta_radar import Radar
    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    total, step = int(sys.argv[1]), int(sys.argv[2])
    r = Radar('{"signals":[["oi_delta",[5,0.05]],["liq_cluster",[10,100]]],"threshold":0.5}')
    cmds = [json.dumps({"cmd": "feed", "symbol": f"S{i % 1000}",
                        "event": ["derivatives", i, 1000 + i % 7, 0.0001, 100 + i % 5]}) for i in range(1000)]
    samples = []
    for i in range(total):
        r.command(cmds[i % 1000])
        if (i + 1) % step == 0:
            samples.append(rss())
    print(json.dumps(samples))
""")


def case_memory(quick: bool) -> None:
    size = 10_000_000 if quick else 100_000_000
    out = subprocess.run([sys.executable, "-c", CHILD_PEAK, str(size)], capture_output=True, text=True, check=True)
    m = json.loads(out.stdout)
    text = m["text"]
    extra = m["peak"] - m["base"]
    row(f"peak RSS, feed_batch of {text // 1_000_000} MB", f"{extra / text:.2f}x text", "command alone",
        f"{(m['peak'] - m['with_text']) / text:.2f}x text", "")
    total = 1_000_000 if quick else 10_000_000
    step = total // 10
    out = subprocess.run([sys.executable, "-c", CHILD_SOAK, str(total), str(step)], capture_output=True, text=True,
                         check=True)
    samples = json.loads(out.stdout)
    row(f"RSS over {total // 1_000_000}M feeds", f"{samples[0] / 2**20:.1f} MiB", "at the end",
        f"{samples[-1] / 2**20:.1f} MiB", f"{samples[-1] / samples[0]:.3f}")


def tools_dir() -> Path | None:
    for d in (os.environ.get("QUELTA_TOOLS_DIR"), HERE.parent / "build" / "tools"):
        if d and Path(d).is_dir():
            return Path(d)
    return None


def case_reader(quick: bool) -> None:
    """The value-tree reader alone (C++) beside orjson.loads on a ~1 MB array of event objects."""
    d = tools_dir()
    if d is None or not (d / "reader_bench").exists():
        return
    rng = random.Random(5)
    text = json.dumps([mixed_event(rng, 1712000000000 + i) for i in range(9000)], separators=(",", ":"))
    path = Path(os.environ.get("TMPDIR", "/tmp")) / "quelta_reader_bench.json"
    path.write_text(text)
    out = subprocess.run([str(d / "reader_bench"), str(path), "20" if quick else "200"], capture_output=True,
                         text=True, check=True)
    ours = float(out.stdout)
    peer = len(text) / best_time(lambda: orjson.loads(text), 5, 4 if quick else 40) / 1e6 if orjson else float("nan")
    row(f"reader, {len(text) / 1e6:.1f} MB of events", f"{ours:.0f} MB/s", "orjson.loads", f"{peer:.0f} MB/s",
        f"{ours / peer:.2f}x")


def core_bench(quick: bool) -> None:
    d = tools_dir()
    if d is not None:
        if (d / "core_bench").exists():
            args = [str(d / "core_bench")] + (["--quick"] if quick else [])
            print("\nC++ core benchmark:")
            out = subprocess.run(args, capture_output=True, text=True)
            print(textwrap.indent(out.stdout.rstrip(), "  "))
            return
    print("\n(C++ core benchmark not built: configure with -DQUELTA_BUILD_TOOLS=ON into build/tools)")


def _replay_seconds(path: Path, batch: bool) -> tuple[float, float]:
    """One replay of the file through the command line's replayer, tables
    as --json documents to nowhere; seconds end to end, of the clock and of
    this process's CPU (which other work on a shared machine moves less)."""
    import contextlib
    import io

    from quelta_radar.cli.progress import Progress
    from quelta_radar.cli.replay import Replayer
    from quelta_radar.cli.report import Report
    from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT

    t0, c0 = time.perf_counter(), time.process_time()
    replayer = Replayer(Radar(DEFAULT_SPEC_TEXT), Report(True), Progress(), None, batch=batch)
    with open(path, "rb") as stream, contextlib.redirect_stdout(io.StringIO()):
        replayer.run(stream)
        replayer.finish()
    return time.perf_counter() - t0, time.process_time() - c0


def case_replay(quick: bool) -> None:
    """replay of the sample market (200 symbols) beside the line-by-line road,
    the engine's own feed_batch of the same events and a plain-Python replay."""
    import tempfile

    from quelta_radar import sample
    from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT

    minutes = 60 if quick else 500
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "market.jsonl"
        with open(path, "wb") as out:
            sample.write(out, 200, minutes, 7)
        data = path.read_bytes()
        lines = data.splitlines()
        repeat = 2 if quick else 3
        ours, ours_cpu = (min(times) for times in zip(*(_replay_seconds(path, True) for _ in range(repeat))))
        one_by_one, one_by_one_cpu = (min(times) for times in
                                      zip(*(_replay_seconds(path, False) for _ in range(repeat))))
        groups: dict[str, list[bytes]] = {}
        for line in lines:
            groups.setdefault(json.loads(line)["symbol"], []).append(line)
        batches = ['{"cmd":"feed_batch","symbol":' + json.dumps(sym) + ',"events":['
                   + b",".join(group).decode() + "]}" for sym, group in groups.items()]

        def engine() -> None:
            radar = Radar(DEFAULT_SPEC_TEXT)
            for command in batches:
                radar.command(command)

        engine_s = best_time(engine, repeat, 1)

        def json_per_line() -> None:  # the earlier replay: Python's json finds each symbol
            radar = Radar(DEFAULT_SPEC_TEXT)
            for line in lines:
                text = line.decode()
                symbol = json.loads(text)["symbol"]
                radar.command('{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":' + text + "}")

        json_s = best_time(json_per_line, 1, 1)

        def plain_python() -> None:
            plain = PlainRadar(DEFAULT_SPEC_TEXT)
            for line in lines:
                symbol = json.loads(line)["symbol"]
                plain.command('{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":' + line.decode() + "}")

        plain_s = best_time(plain_python, 1, 1)
    n = len(lines)
    compare(f"replay sample 200 sym ({n} lines)", ours,
            {"line by line": one_by_one, "json per line": json_s, "engine feed_batch": engine_s,
             "plain Python": plain_s})
    row("", f"{n / ours / 1e6:.2f} M lines/s", "line by line", f"{n / one_by_one / 1e6:.2f} M lines/s", "")
    row("", "", "json per line", f"{n / json_s / 1e6:.2f} M lines/s", "")
    row("", "", "engine feed_batch", f"{n / engine_s / 1e6:.2f} M lines/s", "")
    row("", "", "plain Python", f"{n / plain_s / 1e6:.2f} M lines/s", "")
    row("", f"{n / ours_cpu / 1e6:.2f} M lines/s CPU", "line by line", f"{n / one_by_one_cpu / 1e6:.2f} M lines/s CPU",
        f"{one_by_one_cpu / ours_cpu:.2f}x")


def case_sources(quick: bool) -> None:
    """Market-source adapters: their own cost per event (into a counting
    sink) beside the engine's feed of the event they make."""
    import sources_bench

    for case, ours, engine in sources_bench.measure(best_time, quick):
        row(case, fmt_time(ours), "engine feed", fmt_time(engine), f"{engine / ours:.2f}x")


def case_evaluate(quick: bool) -> None:
    """evaluate beside watch with the same options on a generated 200-symbol
    one-minute market (24 hours; 2 with --quick), checks every second and
    every minute (bench/evaluate_bench.py); the ratio is evaluate's time
    over watch's."""
    import evaluate_bench

    for case, ours, watch, gather, figures in evaluate_bench.measure(quick):
        row(case, fmt_time(ours), "watch", fmt_time(watch), f"{ours / watch:.2f}x time")
        row("", f"pass {fmt_time(gather)}", "figures", fmt_time(figures), "")


CASES = {
    "feed": case_feed,
    "feed_batch": case_feed_batch,
    "small_batches": case_small_batches,
    "scan": case_scan,
    "alerts": case_alerts,
    "reader": case_reader,
    "replay": case_replay,
    "sources": case_sources,
    "evaluate": case_evaluate,
    "memory": case_memory,
    "core": core_bench,
}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    ap.add_argument("--skip-memory", action="store_true", help="leave out the memory cases")
    ap.add_argument("--only", action="append", choices=sorted(CASES), metavar="CASE",
                    help=f"run only this case (repeatable): {', '.join(sorted(CASES))}")
    args = ap.parse_args()
    chosen = args.only or [name for name in CASES if not (args.skip_memory and name == "memory")]
    print(f"machine: {platform.machine()}, {os.cpu_count()} cpus, Python {platform.python_version()}, "
          f"orjson {getattr(orjson, '__version__', 'missing')}")
    print(f"  {'case':<34} {'ours':>12}  {'peer':<16} {'peer time':>12}  {'ratio':>8}")
    for name in CASES:
        if name in chosen:
            CASES[name](args.quick)


if __name__ == "__main__":
    main()
