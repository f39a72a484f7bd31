"""The synthetic market of `quelta-radar sample` and the bundled example."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

PLANTED = {
    "OIJUMP-PERP": "oi_delta",
    "FLIP-PERP": "funding_flip",
    "SKEW-PERP": "book_imbalance",
    "CASCADE-PERP": "liq_cluster",
    "DIVERGE-PERP": "oi_price_divergence",
}


def cli(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quelta_radar", *args], capture_output=True,
                          cwd=cwd, timeout=300, check=False)


def sample(*args: str) -> bytes:
    proc = cli("sample", *args)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_same_seed_gives_same_bytes_and_other_seeds_differ(tmp_path):
    first = sample("--symbols", "8", "--minutes", "20", "--seed", "3")
    assert sample("--symbols", "8", "--minutes", "20", "--seed", "3") == first
    assert cli("sample", "--symbols", "8", "--minutes", "20", "--seed", "3", "-o", "out.jsonl",
               cwd=tmp_path).returncode == 0
    assert (tmp_path / "out.jsonl").read_bytes() == first
    assert sample("--symbols", "8", "--minutes", "20", "--seed", "4") != first


def test_sample_is_a_market_of_the_requested_size():
    lines = sample("--symbols", "9", "--minutes", "3", "--seed", "1").decode("utf-8").splitlines()
    events = [json.loads(line) for line in lines]
    symbols = {event["symbol"] for event in events}
    assert len(symbols) == 9 and set(PLANTED) <= symbols
    for kind in ("derivatives", "orderbook"):  # one of each per symbol and minute
        assert sum(event["kind"] == kind for event in events) == 9 * 3
    assert {event["kind"] for event in events} <= {"derivatives", "orderbook", "liquidation"}
    assert [event["ts"] for event in events] == sorted(event["ts"] for event in events)


def test_too_few_symbols_for_the_planted_anomalies():
    proc = cli("sample", "--symbols", "4")
    assert proc.returncode == 2
    assert proc.stderr == b"quelta-radar: --symbols must be at least 5 (the planted anomalies)\n"


@pytest.mark.parametrize("symbols, minutes, seed", [(12, 40, 1), (30, 90, 2), (6, 25, 3)])
def test_planted_anomalies_rank_on_top_with_default_spec(tmp_path, symbols, minutes, seed):
    market = tmp_path / "market.jsonl"
    market.write_bytes(sample("--symbols", str(symbols), "--minutes", str(minutes), "--seed", str(seed)))
    proc = cli("replay", str(market), "--json", "--threshold", "0", "--limit", "1000")
    assert proc.returncode == 0, proc.stderr
    alerts = json.loads(proc.stdout.splitlines()[-1])["alerts"]
    top, rest = alerts[:5], alerts[5:]
    assert {alert["symbol"] for alert in top} == set(PLANTED)
    for alert in top:  # each led by the signal its anomaly trips
        scores = {key: value for key, value in alert["factors"].items() if key != "severity"}
        assert max(scores, key=scores.get).startswith(PLANTED[alert["symbol"]] + "(")
        assert alert["severity"] >= 0.15  # the default threshold
    assert all(alert["severity"] < 0.1 for alert in rest)  # quiet symbols stay low


def test_bundled_market_is_the_documented_sample():
    assert sample("--symbols", "16", "--minutes", "60", "--seed", "7") == \
        (ROOT / "examples" / "market.jsonl").read_bytes()


def test_quick_start_output_is_the_documented_one():
    doc = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    after = doc.split("quelta-radar replay examples/market.jsonl\n```", 1)[1]
    documented = after.split("```text\n", 1)[1].split("```", 1)[0]
    proc = cli("replay", "examples/market.jsonl", cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode("utf-8") == documented


def test_feed_and_alert_example_reports_each_planted_symbol():
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "feed_and_alert.py")],
                          capture_output=True, timeout=300, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode("utf-8").splitlines()
    first_alerts = {line.split()[2]: line for line in lines if line.startswith("line")}
    assert set(first_alerts) == set(PLANTED)
    for symbol, kind in PLANTED.items():
        assert f"led by {kind}(" in first_alerts[symbol]
    assert lines[-1] == "scan: ['AAA-PERP'] of 2 symbols"
