"""`watch --state` across runs: a resume never splits a line."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
OPTIONS = ["--json", "--check-every", "1m", "--cooldown", "10m", "--threshold", "0.07"]


def watch(*args: str, cwd: Path, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quelta_radar", "watch", *args], input=stdin,
                          capture_output=True, cwd=cwd, timeout=120)


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """The transitions and final alerts of the sample watched in one run."""
    proc = watch(str(SAMPLE), *OPTIONS, cwd=tmp_path_factory.mktemp("whole"))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode().splitlines()


@pytest.mark.parametrize("mode", [[], ["--line-by-line"]], ids=["batches", "line-by-line"])
@pytest.mark.parametrize("cut, refused", [
    (40, 'line 1112: {"error":"parse: EOF while parsing a string at line 1 column 40","ok":false}\n'
         "quelta-radar: 1 of 1112 lines refused\n"),
    (-1, ""),  # the whole line but its line end: fed, and still read again
], ids=["inside-the-line", "before-its-line-end"])
def test_a_resume_never_splits_a_line(tmp_path: Path, uninterrupted: list[str], mode, cut, refused):
    """The writer of a file is in the middle of line 1112 when the first run
    reaches its end; the second run reads the file complete. Together they
    print what one run prints, line numbers included."""
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    head = b"".join(lines[:1111]) + lines[1111][:cut]
    (tmp_path / "growing.jsonl").write_bytes(head)
    first = watch("growing.jsonl", *OPTIONS, *mode, "--state", "state", cwd=tmp_path)
    assert (first.returncode, first.stderr.decode()) == (1 if refused else 0, refused)
    (tmp_path / "growing.jsonl").write_bytes(SAMPLE.read_bytes())
    second = watch("growing.jsonl", *OPTIONS, *mode, "--state", "state", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert first.stdout.decode().splitlines()[:-1] + second.stdout.decode().splitlines() == uninterrupted
