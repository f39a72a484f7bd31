"""No silent mistakes: a spec's likely mistakes said at the start of every
run, compressed input recognised by its bytes, refused lines in the user's
words (and not a million of them), and data the radar accepts but that is
likely wrong counted at the end, the same on the batched and the
line-by-line roads."""
from __future__ import annotations

import gzip
import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from cli_runner import run
from quelta_radar.input_checks import looked_at, looked_at_in

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
T0 = 1_717_200_000_000  # 2024-06-01T00:00:00Z
MISSPELT = '{"signals":[{"kind":"book_imbalance","params":[1]}],"thresold":0.5}'
MISSPELT_WARNINGS = (
    'quelta-radar: warning: spec s.json: unknown member "thresold" is ignored: did you mean "threshold"? '
    "(known: venues, symbols, signals, threshold, limit)\n"
    'quelta-radar: warning: spec s.json: no "threshold": it is 0, so every symbol scanned is an alert\n')


def book(symbol: str, ts: int, bid: float = 1, ask: float = 2) -> str:
    return (f'{{"symbol":"{symbol}","kind":"orderbook","ts":{ts},"bid_volume":3,"ask_volume":1,'
            f'"best_bid":{bid},"best_ask":{ask}}}')


def derivatives(symbol: str, ts: int, oi: float = 100) -> str:
    return (f'{{"symbol":"{symbol}","kind":"derivatives","ts":{ts},"open_interest":{oi},'
            '"funding_rate":0.0001,"mark_price":10}')


@pytest.mark.parametrize("command", [["replay", "feed.jsonl"], ["watch", "feed.jsonl"], ["scan", "batch.json"]])
def test_a_spec_mistake_is_said_before_the_run(tmp_path: Path, command):
    (tmp_path / "s.json").write_text(MISSPELT)
    (tmp_path / "feed.jsonl").write_text(book("A", T0) + "\n")
    (tmp_path / "batch.json").write_text('{"A": []}')
    proc = run(*command, "--spec", "s.json", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == MISSPELT_WARNINGS, proc.stderr
    assert run(*command, cwd=tmp_path).stderr == ""  # the built-in spec has none


def test_serve_says_the_spec_mistakes_at_the_start(tmp_path: Path):
    pytest.importorskip("aiohttp")
    (tmp_path / "s.json").write_text(MISSPELT)
    proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "serve", "-", "--port", "0", "--spec", "s.json"],
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    assert proc.stdout.readline().startswith(b"dashboard at http://127.0.0.1:")
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    assert proc.stderr.read().decode().startswith(MISSPELT_WARNINGS)


def _zstd(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard")
    return bytes(zstandard.ZstdCompressor().compress(data))


@pytest.mark.parametrize("name, pack", [
    ("m.jsonl.gz", gzip.compress), ("m.jsonl", gzip.compress), ("m.data", _zstd), ("m.jsonl.zst", _zstd),
    ("m.jsonl.gz", lambda data: data),  # the name says gzip, the bytes say plain text
])
@pytest.mark.parametrize("command", ["replay", "watch"])
def test_compressed_input_is_known_by_its_bytes_whatever_its_name(tmp_path: Path, command, name, pack):
    (tmp_path / name).write_bytes(pack(SAMPLE.read_bytes()))
    plain = run(command, str(SAMPLE), "--json")
    proc = run(command, name, "--json", cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, plain.stdout, "")


def test_compressed_standard_input_and_spec(tmp_path: Path):
    (tmp_path / "s.json").write_bytes(gzip.compress(b'{"signals":[{"kind":"book_imbalance","params":[1]}]}'))
    proc = run("replay", "-", "--json", "--spec", "s.json", stdin=gzip.compress(book("A", T0, 1, 2).encode()),
               cwd=tmp_path)
    assert proc.stdout == ('{"alerts":[{"symbol":"A","severity":0.5,"factors":{"book_imbalance(1)":0.5,'
                           f'"severity":0.5}},"ts":{T0}}}],"scanned":1}}\n')


@pytest.mark.parametrize("command", ["replay", "watch"])
def test_cut_short_compressed_input_says_so(tmp_path: Path, command):
    (tmp_path / "cut.gz").write_bytes(gzip.compress(SAMPLE.read_bytes())[:20_000])
    proc = run(command, "cut.gz", cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.stderr.endswith("quelta-radar: cannot read cut.gz: gzip data damaged or cut short (Compressed "
                                "file ended before the end-of-stream marker was reached)\n")


BAD_LINES = [
    ('{"symbol":"A","kind":"derivatives","ts":"2024-06-01T00:03:00Z","open_interest":1,"funding_rate":0,'
     '"mark_price":1}',
     'ts must be an integer; the radar says {"error":"parse: invalid type: string '
     '\\"2024-06-01T00:03:00Z\\", expected i64","ok":false}'),
    ('{"symbol":"A","kind":"derivatives","ts":1,"open_interest":"x","funding_rate":0,"mark_price":1}',
     'open interest, funding, prices, volumes and quantities must be numbers; the radar says '
     '{"error":"parse: invalid type: string \\"x\\", expected f64","ok":false}'),
    ('{"symbol":"A","kind":"liquidation","ts":1,"side":"buy","price":1}',
     'a liquidation event needs "qty"; the radar says {"error":"parse: missing field `qty`","ok":false}'),
    ('{"symbol":"A","ts":1}',
     'the event has no "kind" (derivatives, orderbook or liquidation); the radar says '
     '{"error":"parse: missing field `kind`","ok":false}'),
    ('{"symbol":"A","kind":"orderbok","ts":1}',
     "kind must be derivatives, orderbook or liquidation; the radar says {\"error\":\"parse: unknown variant "
     "`orderbok`, expected one of `derivatives`, `orderbook`, `liquidation`\",\"ok\":false}"),
    ('{"symbol":"A","kind":"liquidation","ts":1,"side":"long","qty":1,"price":1}',
     'side must be buy or sell; the radar says {"error":"parse: unknown variant `long`, expected `buy` or '
     '`sell`","ok":false}'),
    ('{"symbol":"A","kind":"derivatives","ts":1,"open_interest":1e999,"funding_rate":0,"mark_price":1}',
     'a number is out of range; the radar says {"error":"parse: number out of range at line 1 column 63",'
     '"ok":false}'),
    ('{"symbol":"A",}',
     'the line is not valid JSON; the radar says {"error":"parse: trailing comma at line 1 column 15",'
     '"ok":false}'),
    ('{"cmd":"feeed"}',
     '"cmd" names no command (commands: feed, feed_batch, scan, alerts, reset, set_spec, version); '
     'the radar says {"error":"bad spec: unknown cmd: feeed","ok":false}'),
    ('{"kind":"orderbook","ts":1}',
     'neither a command (no "cmd" member) nor an event (no "symbol" member); the radar says '
     '{"error":"bad spec: missing \\"cmd\\"","ok":false}'),
]


@pytest.mark.parametrize("command", ["replay", "watch"])
def test_refusals_say_what_is_wrong_before_the_radars_words(tmp_path: Path, command):
    (tmp_path / "bad.jsonl").write_text("\n".join(line for line, _ in BAD_LINES) + "\n")
    proc = run(command, "bad.jsonl", cwd=tmp_path)
    assert proc.returncode == 1
    expected = [f"line {n}: {words}" for n, (_, words) in enumerate(BAD_LINES, start=1)]
    assert proc.stderr.splitlines() == expected + [f"quelta-radar: {len(BAD_LINES)} of {len(BAD_LINES)} lines refused"]


@pytest.mark.parametrize("command", ["replay", "watch"])
def test_after_100_refused_lines_one_line_says_the_rest_are_counted(tmp_path: Path, command):
    (tmp_path / "bad.jsonl").write_text("nope\n" * 250)
    lines = run(command, "bad.jsonl", cwd=tmp_path).stderr.splitlines()
    assert len(lines) == 102
    assert lines[99] == ('line 100: the line is not valid JSON; the radar says '
                         '{"error":"parse: expected ident at line 1 column 2","ok":false}')
    assert lines[100:] == ["quelta-radar: more than 100 lines refused: the others are counted, not shown "
                           "(the total comes at the end)", "quelta-radar: 250 of 250 lines refused"]


def test_a_pretty_printed_document_gets_a_hint(tmp_path: Path):
    (tmp_path / "batch.json").write_text(json.dumps({"A": [json.loads(book("A", T0))]}, indent=2))
    lines = run("replay", "batch.json", cwd=tmp_path).stderr.splitlines()
    assert lines[:2] == [
        'line 1: the line is not valid JSON; the radar says '
        '{"error":"parse: EOF while parsing an object at line 1 column 1","ok":false}',
        "quelta-radar: hint: the input looks like one JSON document over several lines; replay reads JSON "
        'lines, one object per line (a batch {"SYMBOL": [events...]} is read by `quelta-radar scan`)']


def planted_feed() -> list[str]:
    """Clean lines, with faults planted where the checks look (before line
    1000, and at line 1280, a multiple of 128) and one where they do not."""
    lines = []
    for minute in range(700):
        ts = T0 + minute * 60_000
        lines += [derivatives("CLEAN", ts), book("CLEAN", ts + 500)]
    lines[9] = derivatives("OI", T0 + 1000, oi=-5)                 # line 10
    lines[19] = book("CROSSED", T0 + 2000, bid=101, ask=100)       # line 20
    lines[1279] = derivatives("LATE", T0)                          # line 1280, after LATE at line 30
    lines[29] = derivatives("LATE", T0 + 60_000)
    lines[1300] = book("UNSEEN", T0 + 3000, bid=5, ask=1)          # line 1301: not looked at
    return lines


PLANTED_WARNINGS = (
    "quelta-radar: warning: ts going backwards for 1 symbol: events older than the symbol's newest "
    "(first: line 1280, LATE at 2024-06-01T00:00:00.000Z after 2024-06-01T00:01:00.000Z)\n"
    "quelta-radar: warning: negative open interest for 1 symbol (first: line 10, OI)\n"
    "quelta-radar: warning: crossed order books, best bid above best ask, for 1 symbol (first: line 20, CROSSED)\n")


@pytest.mark.parametrize("command", ["replay", "watch"])
def test_likely_wrong_data_is_counted_at_the_end_alike_on_both_roads(tmp_path: Path, command):
    (tmp_path / "feed.jsonl").write_text("\n".join(planted_feed()) + "\n")
    batched = run(command, "feed.jsonl", cwd=tmp_path)
    assert (batched.returncode, batched.stderr) == (0, PLANTED_WARNINGS)
    assert run(command, "feed.jsonl", "--line-by-line", cwd=tmp_path).stderr == PLANTED_WARNINGS
    assert run(command, str(SAMPLE)).stderr == ""


@pytest.mark.parametrize("args, warning", [
    (["--ts-unit", "ms"], "quelta-radar: warning: the ts look like seconds, not milliseconds: the newest, "
                          "1717200060, is 1970-01-20T21:00:00.060Z read as milliseconds and "
                          "2024-06-01T00:01:00Z as seconds (--ts-unit s)\n"),
    (["--ts-unit", "s"], ""),
])
def test_seconds_read_as_milliseconds_are_said(tmp_path: Path, args, warning):
    (tmp_path / "feed.jsonl").write_text(book("A", 1_717_200_000) + "\n" + book("A", 1_717_200_060) + "\n")
    assert run("replay", "feed.jsonl", *args, cwd=tmp_path).stderr == warning
    (tmp_path / "ms.jsonl").write_text(book("A", T0) + "\n")
    assert run("replay", "ms.jsonl", "--ts-unit", "s", cwd=tmp_path).stderr == (
        f"quelta-radar: warning: the ts look like milliseconds, not seconds: the newest, {T0}, is "
        "2024-06-01T00:00:00.000Z read as milliseconds (--ts-unit ms)\n")


@pytest.mark.parametrize("first, count", [(1, 3000), (998, 5), (1000, 200), (1201, 64), (5, 1), (64, 64)])
def test_the_lines_looked_at_are_those_of_their_numbers(first, count):
    assert [first + i for i in looked_at_in(first, count)] == \
        [n for n in range(first, first + count) if looked_at(n)]
