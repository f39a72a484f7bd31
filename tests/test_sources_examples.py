"""The runnable examples of docs/sources.md run, offline, on the vendored data."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("script, library, first_line", [
    ("sources_ccxt.py", "ccxt",
     "bybit:BTC/USDT:USDT Derivatives(ts=1739725200000, open_interest=62129.455, funding_rate=1.25e-05, "
     "mark_price=68591.46)"),
    ("sources_cryptofeed.py", "cryptofeed", "BINANCE_FUTURES:CTK-USDT-PERP        severity 1.000"),
])
def test_example_runs(script, library, first_line):
    pytest.importorskip(library)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / script)], capture_output=True, text=True,
                          timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == first_line
