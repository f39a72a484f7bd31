"""watch's batches: event lines fed as one batch per symbol between checks
give exactly the transitions, final alerts and state file of feeding line
by line, on the bundled sample and on a generated feed with commands,
refused lines and a resumed state."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from quelta_radar import Monitor, sample

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
SET_SPEC = json.dumps({"cmd": "set_spec", "spec": {"signals": [
    {"kind": "oi_delta", "params": [10, 0.25]}, {"kind": "book_imbalance", "params": [0.6]},
    {"kind": "liq_cluster", "params": [5, 200]}], "threshold": 0.08}})
# Lines a batch must not take, among plain event lines: a refused event, a
# line in doubt, commands, a ts that is not a plain integer, a blank line.
ODD = ['{"symbol":"Q001-PERP","kind":"orderbook","ts":1717200300000}',
       '{"symbol":"Q002-PERP","kind":"liquidation","ts":1717200310000,"side":"buy","qty":1,"price":1,"x":[1]}',
       '{"cmd":"alerts"}',
       '{"symbol":"Q003-PERP","kind":"liquidation","ts":1.71720032e12,"side":"sell","qty":1,"price":1}',
       '',
       '{"symbol":"Q004-PERP","kind":"liquidation","ts":1717200330000,"side":"sell","qty":2,"price":1,"kind":"liquidation"}',
       '{"symbol":"Q005-PERP","kind":"derivatives","ts":1717200340000,"open_interest":1,"funding_rate":0,"mark_price":1}\r',
       '{"note":"neither"}']


def generated_feed(path: Path) -> None:
    lines = list(sample.generate(12, 240, 3))
    for offset, line in enumerate(ODD):
        lines.insert(600 + 97 * offset, line)
    lines.insert(len(lines) * 2 // 3, SET_SPEC)
    lines.insert(len(lines) * 3 // 4, '{"cmd":"reset"}')
    path.write_bytes(b"\xef\xbb\xbf" + "\n".join(lines).encode())  # a BOM, and no line end at the end


def watch(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quelta_radar", "watch", *args], capture_output=True,
                          cwd=cwd, timeout=300)


@pytest.mark.parametrize("feed, options", [
    ("sample", ["--check-every", "1m", "--threshold", "0.07", "--cooldown", "10m"]),
    ("sample", ["--check-every", "1s", "--stale-after", "2m"]),
    ("generated", ["--check-every", "1m", "--threshold", "0.05", "--cooldown", "5m", "--stale-after", "10m"]),
    ("generated", ["--check-every", "7s", "--threshold", "0.1", "--hysteresis", "0.01"]),
])
def test_batches_watch_as_line_by_line_does(tmp_path: Path, feed: str, options: list[str]):
    path = SAMPLE if feed == "sample" else tmp_path / "feed.jsonl"
    if feed == "generated":
        generated_feed(path)
    roads = {}
    for road in ("batches", "line-by-line"):
        extra = ["--line-by-line"] if road == "line-by-line" else []
        proc = watch(str(path), "--json", *options, "--state", road, *extra, cwd=tmp_path)
        roads[road] = (proc.returncode, proc.stdout, proc.stderr, (tmp_path / road).read_bytes())
    assert roads["batches"] == roads["line-by-line"]
    returncode, stdout, stderr, _ = roads["batches"]
    assert len(stdout.splitlines()) > 5
    if feed == "generated":
        assert returncode == 1 and stderr.endswith(b"quelta-radar: 3 of 5919 lines refused\n")


def test_a_resumed_batched_run_continues_as_one_line_by_line_run(tmp_path: Path):
    path = tmp_path / "feed.jsonl"
    generated_feed(path)
    data = path.read_bytes()
    options = ["--json", "--check-every", "1m", "--threshold", "0.05", "--cooldown", "5m"]
    whole = watch(str(path), *options, "--line-by-line", "--state", "whole", cwd=tmp_path)
    (tmp_path / "part.jsonl").write_bytes(data[:data.index(b"\n", len(data) // 3) + 1])
    first = watch("part.jsonl", *options, "--state", "state", cwd=tmp_path)
    second = watch(str(path), *options, "--state", "state", cwd=tmp_path)
    assert first.stdout.splitlines()[:-1] + second.stdout.splitlines() == whole.stdout.splitlines()
    assert (tmp_path / "state").read_bytes() == (tmp_path / "whole").read_bytes()


def test_feed_texts_keeps_the_texts_and_checks_once_after_the_batch():
    spec = '{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.3}'
    texts = ['{"kind":"orderbook","ts":5,"bid_volume":-0,"ask_volume":1,"best_bid":1,"best_ask":2}',
             '{"kind":"orderbook","ts":12,"bid_volume":9,"ask_volume":1,"best_bid":1,"best_ask":2}']
    batched, single = Monitor(spec, check_every_ms=10), Monitor(spec, check_every_ms=10)
    assert batched.next_check_ts() == -(2 ** 63)
    assert batched.feed_texts("A", texts[:1], [5]) == '{"ok":true}'
    assert batched.next_check_ts() == 10
    assert batched.feed_texts("A", texts[1:], [12]) == '{"ok":true}'
    for text in texts:
        single.feed_text("A", text)
    assert [t.kind for t in batched.poll()] == [t.kind for t in single.poll()] == ["opened"]
    assert batched.feed_texts("A", ['{"kind":"orderbook","ts":13}'], [13]) == \
        '{"error":"parse: missing field `bid_volume`","ok":false}'
    assert batched.event_time == 12
