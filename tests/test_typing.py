"""The public Python pieces are typed: mypy --strict finds nothing in them."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python"
PUBLIC = ["quelta_radar/__init__.py", "quelta_radar/sources", "quelta_radar/monitor", "quelta_radar/results.py",
          "quelta_radar/commands.py", "quelta_radar/timeunits.py", "quelta_radar/protocol.py",
          "quelta_radar/line_feed.py", "quelta_radar/jsontext.py", "quelta_radar/sample.py", "quelta_radar/table.py",
          "quelta_radar/evaluate", "quelta_radar/recording", "quelta_radar/tuning", "quelta_radar/cli/tune.py"]


def test_public_modules_are_mypy_strict_clean(tmp_path):
    pytest.importorskip("mypy")
    for library in ("numpy", "aiohttp", "ray"):  # typed libraries the modules checked import
        pytest.importorskip(library)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path),
                           "--config-file", str(PACKAGE.parent / "pyproject.toml"), *PUBLIC],
                          cwd=PACKAGE, capture_output=True, text=True, timeout=300, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
