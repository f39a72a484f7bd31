"""Sends the same generated requests to two radar_probe builds and compares
every answer line byte for byte.

Used to hold a cross-built probe (the Windows one, run under Wine) to the
native build: command readers, spec readers, validation and whole command
sessions (specs that alert, feeds, batches, scans, alerts with their scores).

    python3 tools/windows/compare_probes.py --reference build/tools/radar_probe \
        --candidate "wine build/windows/radar_probe.exe" [--seed 21] [--scale 1]

Prints the count per request mode, the first differences, and
"N identical, M different"; exits 1 when any answer differs.
"""
from __future__ import annotations

import argparse
import json
import random
import shlex
import subprocess
import sys
from collections import Counter
from collections.abc import Iterator
from pathlib import Path

TESTS = Path(__file__).resolve().parents[2] / "tests"
sys.path.insert(0, str(TESTS))

from test_fast_feed import command_text, event_text  # noqa: E402
from test_json_reader import mutate, random_json  # noqa: E402
from test_spec_differential import SpecGen  # noqa: E402

Request = tuple[str, str]
SYMBOLS = ["BTC", "ETH-PERP", "SOL", "", "é"]


class LineProbe:
    """One long-lived probe process; answers are kept as raw lines."""

    def __init__(self, argv: list[str]):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, mode: str, text: str) -> bytes:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(json.dumps({"mode": mode, "text": text}).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{shlex.join(self.argv)} exited with {self.proc.wait()}")
        return line

    def close(self) -> int:
        assert self.proc.stdin
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def number(rng: random.Random) -> str:
    """Prices, sizes and rates with full double precision, in every form."""
    x = rng.choice([rng.uniform(-1, 1) * 10 ** rng.randint(-9, 9), rng.lognormvariate(3, 4),
                    rng.uniform(-0.002, 0.002), float(rng.randint(0, 10**6))])
    form = rng.randrange(4)
    if form == 0:
        return repr(x)
    if form == 1:
        return f"{x:.{rng.randint(0, 12)}e}"
    if form == 2:
        return f"{x:.{rng.randint(0, 9)}f}"
    return str(int(x))


def event(rng: random.Random, ts: int) -> str:
    kind = rng.randrange(3)
    if kind == 0:
        return f'["derivatives",{ts},{number(rng)},{number(rng)},{number(rng)}]'
    if kind == 1:
        return f'["orderbook",{ts},{number(rng)},{number(rng)},{number(rng)},{number(rng)}]'
    return f'["liquidation",{ts},{json.dumps(rng.choice(["buy", "sell"]))},{number(rng)},{number(rng)}]'


def scoring_spec(rng: random.Random) -> str:
    """A spec that alerts: every kind may appear, threshold low or zero."""
    signals = []
    for kind, count in (("oi_delta", 2), ("funding_flip", 1), ("book_imbalance", 1), ("liq_cluster", 2),
                        ("oi_price_divergence", 2)):
        if rng.random() < 0.7:
            params = [str(rng.randint(1, 6))] if count == 2 else []
            params += [number(rng).lstrip("-") or "0.5" for _ in range(count - len(params))]
            signals.append(f'{{"kind":"{kind}","params":[{",".join(params)}],"weight":{abs(rng.uniform(0, 3))!r}}}')
    if not signals:
        signals.append('["funding_flip",[0.0001]]')
    limit = rng.choice(["", ',"limit":3', ',"limit":1', ',"limit":null'])
    return f'{{"signals":[{",".join(signals)}],"threshold":{rng.choice(["0", "0.05", "0.3"])}{limit}}}'


def session_commands(rng: random.Random, length: int) -> Iterator[str]:
    yield f'{{"cmd":"set_spec","spec":{scoring_spec(rng)}}}'
    ts = rng.randint(0, 1000)
    for _ in range(length):
        ts += rng.randint(0, 3)
        symbol = json.dumps(rng.choice(SYMBOLS))
        x = rng.random()
        if x < 0.4:
            yield f'{{"cmd":"feed","symbol":{symbol},"event":{event(rng, ts)}}}'
        elif x < 0.6:
            events = ",".join(event(rng, ts + i) for i in range(rng.randint(1, 6)))
            yield f'{{"cmd":"feed_batch","symbol":{symbol},"events":[{events}]}}'
        elif x < 0.75:
            yield '{"cmd":"alerts"}'
        elif x < 0.85:
            lists = ",".join(f'{json.dumps(s)}:[{",".join(event(rng, ts + i) for i in range(rng.randint(0, 5)))}]'
                             for s in rng.sample(SYMBOLS, rng.randint(1, 4)))
            yield f'{{"cmd":"scan","events":{{{lists}}}}}'
        elif x < 0.9:
            yield f'{{"cmd":"set_spec","spec":{scoring_spec(rng)}}}'
        elif x < 0.95:
            yield command_text(rng)
        else:
            yield rng.choice(['{"cmd":"reset"}', '{"cmd":"version"}', '{"cmd":"nope"}', '{"cmd":"feed"}',
                              f'{{"cmd":"feed","symbol":"X","event":{event_text(rng)}}}'])


def requests(seed: int, scale: int) -> Iterator[Request]:
    rng = random.Random(seed)
    for _ in range(60 * scale):
        yield "reset_session", ""
        for command in session_commands(rng, rng.randint(10, 50)):
            yield "session", command
    for _ in range(400 * scale):
        yield "command", command_text(rng)
    for n in range(600 * scale):
        text = random_json(rng)
        yield "value", mutate(rng, text) if n % 3 else text
    for n in range(200 * scale):
        gen = SpecGen(seed * 1000 + n, wrong=(0.0, 0.05)[n % 2], dup=0.1, broken=(0.0, 0.02)[n % 3 == 0])
        text = gen.spec()
        for mode in ("spec_text", "spec_value", "construct"):
            yield mode, text if n % 4 else gen.damage(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, help="command line of the reference probe")
    parser.add_argument("--candidate", required=True, help="command line of the probe held to it")
    parser.add_argument("--seed", type=int, default=21, help="generator seed (default 21)")
    parser.add_argument("--scale", type=int, default=1, help="multiplies the number of requests (default 1)")
    args = parser.parse_args()

    reference = LineProbe(shlex.split(args.reference))
    candidate = LineProbe(shlex.split(args.candidate))
    per_mode: Counter[str] = Counter()
    differences: list[str] = []
    for mode, text in requests(args.seed, args.scale):
        ours, theirs = candidate.ask(mode, text), reference.ask(mode, text)
        per_mode[mode] += 1
        if ours != theirs:
            differences.append(f"{mode} {text!r}:\n  candidate {ours!r}\n  reference {theirs!r}")
    for name, probe in (("reference", reference), ("candidate", candidate)):
        if status := probe.close():
            differences.append(f"the {name} probe exited with status {status}")

    print("requests per mode: " + ", ".join(f"{mode} {count}" for mode, count in per_mode.items()))
    for line in differences[:10]:
        print(line)
    total = sum(per_mode.values())
    different = len(differences)
    print(f"{total - min(different, total)} identical, {different} different")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
