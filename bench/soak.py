#!/usr/bin/env python3
"""Soak run: millions of mixed commands through one long-lived handle.

    python bench/soak.py                      10 million commands
    python bench/soak.py --commands 200000    a short run

Not part of CI. The mix: single feeds over a universe of symbols, batches,
scans (some big enough for the worker pool), alerts, resets, spec
replacements, "version", short-lived handles made and dropped, and about
one command in five refused (malformed text, bad events, missing members,
unknown commands, invalid specs). Every answer is checked against the kind
of command that produced it, and the resident memory is printed every
million commands (and at the end): a flat curve after the first million is
the expected shape; the dataset is bounded by the symbol universe.

Exits with status 1 on the first wrong answer.
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import time

from quelta_radar import Radar

SPECS = [
    ('{"signals":[["oi_delta",[5,0.1]],["funding_flip",[0.001]],["book_imbalance",[0.5]],'
     '["liq_cluster",[10,50]],["oi_price_divergence",[5,0.05]]],"threshold":0.2,"limit":25}'),
    '{"signals":[["oi_delta",[20,0.2],2],["liq_cluster",[40,100]]],"threshold":0.1}',
    '{"signals":[["funding_flip",[0.0005]],["book_imbalance",[0.3],0.5]],"threshold":0.05,"limit":5}',
]
BAD = [
    ("{", '{"error":"parse: EOF while parsing an object at line 1 column 1","ok":false}'),
    ("", '{"error":"parse: EOF while parsing a value at line 1 column 0","ok":false}'),
    ('{"cmd":"feed"}', '{"error":"bad spec: missing string \\"symbol\\"","ok":false}'),
    ('{"cmd":"feed","symbol":"X"}', '{"error":"bad spec: missing \\"event\\"","ok":false}'),
    ('{"cmd":"feed","symbol":"X","event":["derivatives",1,2,3]}',
     '{"error":"parse: invalid length 3, expected struct variant Event::Derivatives with 4 elements","ok":false}'),
    ('{"cmd":"feed_batch","symbol":"X","events":[["liquidation",1,"buy",1,1],["liquidation",2,"short",1,1]]}',
     '{"error":"parse: unknown variant `short`, expected `buy` or `sell`","ok":false}'),
    ('{"cmd":"scan","events":[]}', '{"error":"parse: invalid type: sequence, expected a map","ok":false}'),
    ('{"cmd":"set_spec","spec":{"signals":[]}}',
     '{"error":"bad spec: at least one signal is required","ok":false}'),
    ('{"cmd":"FEED"}', '{"error":"bad spec: unknown cmd: FEED","ok":false}'),
    ('[' * 200, '{"error":"parse: recursion limit exceeded at line 1 column 128","ok":false}'),
    ('{"cmd":"version"} x', '{"error":"parse: trailing characters at line 1 column 19","ok":false}'),
]


def resident_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def event(rng: random.Random, ts: int) -> str:
    k = rng.randrange(3)
    if k == 0:
        return '["derivatives",%d,%.1f,%.6f,%.2f]' % (ts, rng.uniform(1e3, 2e3), rng.uniform(-2e-3, 2e-3),
                                                       rng.uniform(90, 110))
    if k == 1:
        return '["orderbook",%d,%.1f,%.1f,99.5,100.5]' % (ts, rng.uniform(0, 900), rng.uniform(0, 900))
    return '["liquidation",%d,"%s",%.3f,100.0]' % (ts, rng.choice(("buy", "sell")), rng.uniform(0, 20))


def make_block(rng: random.Random, size: int, symbols: int) -> list[tuple[str, str, str | None]]:
    """(kind, command, exact expected answer or None) for `size` commands."""
    out: list[tuple[str, str, str | None]] = []
    for i in range(size):
        sym = "SYM%05d" % rng.randrange(symbols)
        r = rng.random()
        if r < 0.55:
            out.append(("feed", '{"cmd":"feed","symbol":"%s","event":%s}' % (sym, event(rng, i)), '{"ok":true}'))
        elif r < 0.68:
            events = ",".join(event(rng, i * 32 + j) for j in range(rng.randint(0, 20)))
            out.append(("feed_batch", '{"cmd":"feed_batch","symbol":"%s","events":[%s]}' % (sym, events),
                        '{"ok":true}'))
        elif r < 0.72:
            n = 300 if rng.random() < 0.02 else rng.randint(0, 8)  # the big ones use the pool
            lists = ",".join('"B%03d":[%s]' % (s, ",".join(event(rng, j) for j in range(rng.randint(0, 15))))
                             for s in range(n))
            out.append(("scan", '{"cmd":"scan","events":{%s}}' % lists, None))
        elif r < 0.7205:
            out.append(("alerts", '{"cmd":"alerts"}', None))
        elif r < 0.7215:
            out.append(("reset", '{"cmd":"reset"}', '{"ok":true}'))
        elif r < 0.7225:
            out.append(("set_spec", '{"cmd":"set_spec","spec":%s}' % rng.choice(SPECS), '{"ok":true}'))
        elif r < 0.7235:
            out.append(("new_handle", rng.choice(SPECS), None))
        elif r < 0.75:
            out.append(("version", '{"cmd":"version"}', '{"version":"0.2.0"}'))
        else:
            cmd, answer = rng.choice(BAD)
            out.append(("bad", cmd, answer))
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--commands", type=int, default=10_000_000)
    ap.add_argument("--report-every", type=int, default=1_000_000)
    ap.add_argument("--symbols", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    block = make_block(rng, 200_000, args.symbols)
    radar = Radar(SPECS[0])
    counts: dict[str, int] = {}
    start = time.perf_counter()
    print(f"start: rss {resident_mb():.1f} MB ({len(block)} distinct commands prepared)", flush=True)
    done = 0
    while done < args.commands:
        offset = rng.randrange(len(block))  # each pass starts somewhere else
        for k in range(len(block)):
            if done == args.commands:
                break
            kind, cmd, expected = block[(offset + k) % len(block)]
            if kind == "new_handle":
                other = Radar(cmd)
                other.command('{"cmd":"feed","symbol":"T","event":["liquidation",1,"buy",1,1]}')
                got = other.command('{"cmd":"alerts"}')
                ok = got.startswith('{"alerts":[') and got.endswith('"scanned":1}')
                del other
            else:
                got = radar.command(cmd)
                if expected is not None:
                    ok = got == expected
                else:
                    ok = got.startswith('{"alerts":[') and '"scanned":' in got and '"error"' not in got
            if not ok:
                print(f"wrong answer after {done} commands\ncommand: {cmd[:300]}\nanswer: {got[:300]}",
                      file=sys.stderr)
                return 1
            counts[kind] = counts.get(kind, 0) + 1
            done += 1
            if done % args.report_every == 0:
                print(f"{done:>10} commands: rss {resident_mb():7.1f} MB, {time.perf_counter() - start:7.1f} s",
                      flush=True)
    if done % args.report_every:
        print(f"{done:>10} commands: rss {resident_mb():7.1f} MB, {time.perf_counter() - start:7.1f} s")
    print("mix: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
