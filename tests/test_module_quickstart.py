"""The README's example runs and prints what the README says it prints."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "quickstart.py"
OUTPUT = (
    '{"alerts":[{"symbol":"BTC-PERP","severity":0.65,"factors":{"book_imbalance(0.5)":1.0,'
    '"funding_flip(0.001)":0.6,"oi_delta(1,0.2)":0.5,"severity":0.65},"ts":3}],"scanned":2}\n'
)


def test_quickstart_prints_the_documented_alerts():
    proc = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, cwd=ROOT, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == OUTPUT


def test_readme_shows_the_example_and_its_output():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "```python\n" + EXAMPLE.read_text(encoding="utf-8") + "```" in readme
    assert "```json\n" + OUTPUT + "```" in readme
    quick_start = readme.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    assert "pip install . && quelta-radar replay examples/market.jsonl\n" in quick_start
    assert "python3 -m pip install -q \".[test]\" && python3 -m pytest -q\n" in quick_start
    # The replay output shown is the one the command line's own documentation
    # checks against a real run.
    cli = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    table = cli[cli.index("```text\nend of input"):]
    table = table[:table.index("```", 8) + 3]
    assert table in quick_start
