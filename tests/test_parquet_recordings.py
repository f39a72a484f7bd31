"""Parquet recordings: the bundled sample written as Parquet reads back as
the very lines of its JSON-lines file, so replay, watch (with --state) and
the columns agree with the JSON-lines recording."""
from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest

pq = pytest.importorskip("pyarrow.parquet")

from cli_runner import run  # noqa: E402
from quelta_radar.recording.files import RecordingWriter, read_lines  # noqa: E402

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "market.jsonl"


@pytest.fixture(scope="module")
def twins(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parquet")
    jsonl = folder / "market.jsonl"
    shutil.copy(SAMPLE, jsonl)
    parquet = folder / "market.parquet"
    with RecordingWriter(str(parquet)) as writer:
        for line in SAMPLE.read_text().splitlines():
            writer.write(line)
    return jsonl, parquet


def test_rows_hold_the_fields_and_the_exact_line(twins):
    jsonl, parquet = twins
    table = pq.read_table(parquet)
    lines = jsonl.read_text().splitlines()
    assert table.column("line").to_pylist() == lines
    first = json.loads(lines[0])
    row = {name: table.column(name)[0].as_py() for name in table.column_names}
    assert {key: row[key] for key in first} == first
    kinds = {json.loads(line).get("kind") for line in lines}
    assert set(table.column("kind").to_pylist()) == kinds


@pytest.mark.parametrize("command", [["replay"], ["replay", "--json"], ["watch"], ["watch", "--json"]])
def test_replay_and_watch_of_the_parquet_file_equal_those_of_the_json_lines_file(twins, command):
    jsonl, parquet = twins
    plain, columnar = run(*command, str(jsonl)), run(*command, str(parquet))
    assert (columnar.returncode, columnar.stdout) == (plain.returncode, plain.stdout)
    assert plain.stdout


def test_a_state_position_in_a_parquet_input_is_its_row_index_with_a_fingerprint(twins, tmp_path):
    jsonl, parquet = twins
    state = tmp_path / "radar.state"
    first = run("watch", "--state", str(state), str(parquet))
    assert first.returncode == 0
    mark = json.loads(state.read_bytes().split(b"\n", 1)[1])["input"]
    lines = jsonl.read_bytes()
    assert (mark["line"], mark["offset"]) == (len(lines.splitlines()), len(lines))
    # the same lines, so the same position: the JSON-lines twin resumes at its end
    again = run("watch", "--state", str(state), str(jsonl))
    assert again.returncode == 0 and " opened " not in again.stdout
    assert again.stdout.startswith("end of input (line 1981): 5 alerts, 16 symbols scanned\n")
    other = tmp_path / "other.parquet"
    with RecordingWriter(str(other)) as writer:
        writer.write('{"symbol":"X","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}')
    refused = run("watch", "--state", str(state), str(other))
    assert refused.returncode == 2 and "does not match the input" in refused.stderr


def test_a_file_that_is_not_a_parquet_recording_is_refused_in_one_line(tmp_path):
    bad = tmp_path / "bad.parquet"
    bad.write_text('{"symbol":"X"}\n')
    proc = run("replay", str(bad))
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"quelta-radar: {bad} is not a Parquet recording: ")
    assert proc.stderr.count("\n") == 1


def test_read_lines_gives_back_every_format_alike(twins, tmp_path):
    jsonl, parquet = twins
    expected = jsonl.read_text().splitlines()
    for suffix in (".jsonl.gz", ".jsonl.zst"):
        if suffix == ".jsonl.zst":
            pytest.importorskip("zstandard")
        path = tmp_path / f"m{suffix}"
        with RecordingWriter(str(path)) as writer:
            for line in expected:
                writer.write(line)
        assert list(read_lines(str(path))) == expected
    assert list(read_lines(str(parquet))) == expected
