"""`quelta-radar watch`: transitions as they happen, time units, and the
state file across runs (resume, refusals, SIGINT and SIGTERM)."""
from __future__ import annotations

import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from quelta_radar import Monitor, Radar
from quelta_radar.sample import PLANTED

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
SPEC = '{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.3,"limit":1}'


def book(symbol: str, ts: int, bid: int, ask: int) -> str:
    return (f'{{"symbol":"{symbol}","kind":"orderbook","ts":{ts},"bid_volume":{bid},"ask_volume":{ask},'
            '"best_bid":1,"best_ask":2}')


# Severity under SPEC = the book's imbalance: A 0.5, B 0.2, A 0.5, ..., A 0.8, A 0.1.
FEED = [book("A", 1, 75, 25), book("B", 5, 60, 40), book("A", 10, 75, 25), '{"cmd":"alerts"}',
        '{"symbol":"A","kind":"orderbook","ts":11}', book("A", 20, 90, 10), book("A", 30, 55, 45)]
RAW = ["--spec", "spec.json", "--ts-unit", "raw", "--check-every", "10"]


def watch(*args: str, cwd: Path | None = None, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quelta_radar", "watch", *args], input=stdin,
                          capture_output=True, cwd=cwd, timeout=120)


@pytest.fixture
def files(tmp_path: Path) -> Path:
    (tmp_path / "spec.json").write_text(SPEC)
    (tmp_path / "feed.jsonl").write_text("\n".join(FEED) + "\n")
    return tmp_path


def test_one_line_per_transition_with_the_input_line(files: Path):
    proc = watch("feed.jsonl", *RAW, cwd=files)
    assert proc.stdout.decode() == """\
10  opened     A               0.5000               book_imbalance=0.50  (line 3)
20  escalated  A               0.8000 (was 0.5000)  book_imbalance=0.80  (line 6)
30  cleared    A               0.1000 (was 0.8000)  book_imbalance=0.10  (line 7)
end of input (line 7): 0 alerts, 2 symbols scanned
(no alerts)
"""
    assert proc.stderr.decode() == ('line 5: an orderbook event needs "bid_volume"; the radar says '
                                    '{"error":"parse: missing field `bid_volume`","ok":false}\n'
                                    "quelta-radar: 1 of 7 lines refused\n")
    assert proc.returncode == 1
    proc = watch("-", *RAW, "--json", cwd=files, stdin=(files / "feed.jsonl").read_bytes())
    assert proc.stdout.decode().splitlines() == [
        '{"kind":"opened","symbol":"A","severity":0.5,"previous_severity":null,'
        '"factors":{"book_imbalance(1)":0.5},"ts":10,"line":3}',
        '{"kind":"escalated","symbol":"A","severity":0.8,"previous_severity":0.5,'
        '"factors":{"book_imbalance(1)":0.8},"ts":20,"line":6}',
        '{"kind":"cleared","symbol":"A","severity":0.1,"previous_severity":0.8,'
        '"factors":{"book_imbalance(1)":0.1},"ts":30,"line":7}',
        '{"kind":"end","line":7,"alerts":[],"scanned":2}',
    ]


def test_the_sample_opens_each_planted_anomaly_once():
    proc = watch(str(SAMPLE))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines()[:6] == [
        "2024-06-01T00:28:00.000Z  opened     FLIP-PERP       0.2158               "
        "funding_flip=1.00 book_imbalance=0.07 liq_cluster=0.00  (line 917)",
        "2024-06-01T00:34:00.000Z  opened     CASCADE-PERP    0.2000               "
        "liq_cluster=0.85 funding_flip=0.10 oi_delta=0.03  (line 1118)",
        "2024-06-01T00:46:00.000Z  opened     SKEW-PERP       0.2286               "
        "book_imbalance=1.00 funding_flip=0.10 oi_delta=0.03  (line 1528)",
        "2024-06-01T00:46:00.000Z  opened     DIVERGE-PERP    0.1730               "
        "oi_price_divergence=0.41 oi_delta=0.38 funding_flip=0.05  (line 1528)",
        "2024-06-01T00:49:00.000Z  escalated  DIVERGE-PERP    0.3319 (was 0.1730)  "
        "oi_price_divergence=0.93 oi_delta=0.55 book_imbalance=0.11  (line 1625)",
        "2024-06-01T00:52:00.000Z  opened     OIJUMP-PERP     0.2318               "
        "oi_delta=1.00 funding_flip=0.08 book_imbalance=0.08  (line 1722)",
    ]
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "\n".join(proc.stdout.decode().splitlines()[:7]) + "\n...\n" in readme
    proc = watch(str(SAMPLE), "--json", "--check-every", "1m", "--ts-unit", "ms")
    transitions = [json.loads(line) for line in proc.stdout.decode().splitlines()[:-1]]
    opened = sorted(t["symbol"] for t in transitions if t["kind"] == "opened")
    assert opened == sorted(PLANTED)


@pytest.mark.parametrize("args, message", [
    (["--ts-unit", "raw", "--cooldown", "5m"],
     "quelta-radar: '5m': with --ts-unit raw a duration is a plain number of ts units\n"),
    (["--ts-unit", "s", "--check-every", "1500ms"], "quelta-radar: '1500ms' is not a whole number of seconds\n"),
    (["--save-every", "0"], "argument --save-every: must be above 0: 0\n"),
    (["--hysteresis", "-0.1"], "argument --hysteresis: must not be negative: -0.1\n"),
    (["--escalate", "0"], "argument --escalate: must be above 0: 0\n"),
    (["--state", "missing/state"], "quelta-radar: cannot write state file missing/state: No such file or directory\n"),
    (["--stale-after", "5 minutes"], "argument --stale-after: not a duration: '5 minutes' "
                                     "(examples: 30s, 5m, 1.5h, 250ms, or a plain number)\n"),
])
def test_bad_options_say_why(files: Path, args, message):
    proc = watch("feed.jsonl", *args, cwd=files)
    assert proc.returncode == 2 and proc.stderr.decode().endswith(message)


def json_run(*args: str, cwd: Path) -> list[str]:
    proc = watch(*args, "--json", "--check-every", "1m", "--cooldown", "10m", "--threshold", "0.07", cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode().splitlines()


def test_a_state_resumes_after_the_lines_it_covers(tmp_path: Path):
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    (tmp_path / "half.jsonl").write_bytes(b"".join(lines[:1000]))
    whole = json_run(str(SAMPLE), cwd=tmp_path)
    first = json_run("half.jsonl", "--state", "state", cwd=tmp_path)
    second = json_run(str(SAMPLE), "--state", "state", cwd=tmp_path)
    assert len(whole) == 22 and first[:-1] + second == whole
    assert json.loads(second[0])["line"] > 1000
    # The state covers all 1981 lines now: nothing is fed again.
    assert json_run(str(SAMPLE), "--state", "state", cwd=tmp_path) == whole[-1:]


def test_unusable_states_are_refused_and_left_as_they_are(files: Path):
    assert watch("feed.jsonl", *RAW, "--state", "state", cwd=files).returncode == 1
    saved = (files / "state").read_bytes()
    (files / "other.jsonl").write_text("\n".join([book("Z", 1, 1, 1)] + FEED) + "\n")
    proc = watch("other.jsonl", *RAW, "--state", "state", cwd=files)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr.decode() == ("quelta-radar: state file state does not match the input: the state covers "
                                    f"its first 7 lines ({len(chr(10).join(FEED)) + 1} bytes), and those differ\n")
    (files / "state").write_bytes(saved[:-1])
    proc = watch("feed.jsonl", *RAW, "--state", "state", cwd=files)
    assert proc.returncode == 2
    assert proc.stderr.decode() == f"quelta-radar: state file state is truncated ({len(saved) - 1 - saved.index(b'{')} " \
                                   f"of {len(saved) - saved.index(b'{')} bytes)\n"
    assert (files / "state").read_bytes() == saved[:-1]


@pytest.mark.posix
@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_saves_the_state_of_a_live_feed(files: Path, signum, status):
    """Transitions come out while the feed is open; a stop signal saves the
    state, and the next run goes on from it without reporting A again."""
    command = [sys.executable, "-m", "quelta_radar", "watch", "-", *RAW, "--json", "--state", "state"]
    proc = subprocess.Popen(command, cwd=files, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdin is not None and proc.stdout is not None
    proc.stdin.write(("\n".join(FEED[:3]) + "\n").encode())
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["kind"] == "opened"
    proc.send_signal(signum)
    assert proc.wait(timeout=60) == status
    proc.stdin.close()
    truth = Radar(SPEC)
    for line in FEED[:3]:
        truth.command('{"cmd":"feed","symbol":"' + json.loads(line)["symbol"] + '","event":' + line + "}")
    assert Monitor.load(files / "state").command('{"cmd":"alerts"}') == truth.command('{"cmd":"alerts"}')
    rest = watch("-", *RAW, "--json", "--state", "state", cwd=files, stdin=("\n".join(FEED[5:]) + "\n").encode())
    assert [json.loads(line).get("kind") for line in rest.stdout.decode().splitlines()] == \
        ["escalated", "cleared", "end"]


@pytest.mark.parametrize("options, symbols", [
    (["--threshold", "0.1"], ["A", "B"]),
    (["--limit", "1"], []),  # the line's threshold of 0.9: nothing reaches it
    (["--threshold", "0.1", "--limit", "1"], ["A"]),
])
def test_watch_and_replay_give_a_set_spec_line_the_same_threshold_and_limit(tmp_path, options, symbols):
    """After a set_spec line whose spec has threshold 0.9 and limit 5, both
    keep the command line's --threshold and --limit."""
    from quelta_radar import commands
    from quelta_radar.cli import main

    feed = tmp_path / "feed.jsonl"
    spec = {"signals": [{"kind": "book_imbalance", "params": [1]}], "threshold": 0.9, "limit": 5}
    books = [commands.feed(name, commands.orderbook(ts, 50 * (1 + sev), 50 * (1 - sev), 1, 2))
             for ts, (name, sev) in enumerate([("A", 0.5), ("B", 0.3), ("C", 0.05)], start=1)]
    feed.write_text("\n".join([commands.set_spec(spec), *books]) + "\n")
    out = {}
    for command in ("replay", "watch"):
        proc = subprocess.run([sys.executable, "-m", "quelta_radar", command, str(feed), "--json", *options],
                              capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        out[command] = json.loads(proc.stdout.strip().splitlines()[-1])["alerts"]
    assert out["watch"] == out["replay"]
    assert [alert["symbol"] for alert in out["watch"]] == symbols
