"""replay's batches: event lines sent as one feed_batch per symbol between
checkpoints must give exactly what feeding line by line gives, and no line
may change which command runs."""
from __future__ import annotations

import gzip
import io
from pathlib import Path

import pytest

from cli_runner import run
from quelta_radar.line_feed import BatchFeeder, EventRun, OtherLine, line_ts, read_blocks

SPEC = ('{"signals":[{"kind":"oi_delta","params":[1,0.5]},'
        '{"kind":"book_imbalance","params":[0.5]}],"threshold":0.1}')

A1 = '{"symbol":"AAA","kind":"derivatives","ts":100,"open_interest":100,"funding_rate":0.0001,"mark_price":10}'
A2 = '{"symbol":"AAA","kind":"derivatives","ts":160,"open_interest":120,"funding_rate":0.0001,"mark_price":10}'
B1 = '{"symbol":"BBB","kind":"orderbook","ts":150,"bid_volume":300,"ask_volume":100,"best_bid":1,"best_ask":2}'
INJECTION = ('{"symbol":"AAA","kind":"liquidation","ts":170,"side":"buy","qty":1,"price":1}],'
             '"cmd":"reset","z":[{"a":1}')

# Lines that must not enter a batch (each would be refused with its batch
# or would read differently there), and lines that may.
SHAPES = [
    (A1, True),
    ('{"kind":"orderbook","ts":1,"symbol":"AAA","bid_volume":1,"ask_volume":1,"best_bid":1,"best_ask":2}', True),
    ('{"symbol":"ÄÖ-PERP","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', True),
    (INJECTION, False),
    ('{"\\u0063md":"reset","symbol":"AAA"}', False),
    ('{"\\u0073ymbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('{"symbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1,"x":{"y":1}}', False),
    ('{"symbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1,"x":[1]}', False),
    ('{"symbol":"AAA","symbol":"BBB","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('{"symbol":7,"kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('{"symbol":"A\\"B","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('{"symbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1,"x":"}', False),
    ('{"symbol":"AAA","cmd":"reset"}', False),
    ('{"symbol":"AAA","note":"cmd"}', False),
    (' {"symbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('{"symbol":"AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1},1', False),
    ('{"kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1,"symbol":"AAA"} ', False),
    ('{"symbol" : "AAA","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}', False),
    ('["liquidation",1,"buy",1,1]', False),
    ('', False),
]


@pytest.mark.parametrize("line, batched", SHAPES)
def test_only_plain_event_lines_enter_a_batch(line, batched):
    # The line between two plain ones: a line in doubt must not take its
    # neighbours out of their batch, nor they it into one.
    data = "\n".join([A1, line, B1]).encode() + b"\n"
    blocks = list(read_blocks(io.BytesIO(data)))
    kinds = [(type(b).__name__, b.first if isinstance(b, EventRun) else b.number) for b in blocks]
    if batched:
        assert kinds == [("EventRun", 1)] and blocks[0].lines[1] == line.encode()
    else:
        assert kinds == [("EventRun", 1), ("OtherLine", 2), ("EventRun", 3)]
        assert blocks[1].raw == line.encode()


def test_reader_keeps_line_numbers_across_chunks_and_line_ends():
    data = ("\ufeff" + A1 + "\r\n" + "\n" + B1 + "\r\n" + A2).encode()
    blocks = list(read_blocks(io.BytesIO(data), chunk_bytes=7))
    assert [(type(b).__name__, b.first if isinstance(b, EventRun) else b.number) for b in blocks] == [
        ("EventRun", 1), ("OtherLine", 2), ("EventRun", 3), ("EventRun", 4)]
    assert [line for b in blocks if isinstance(b, EventRun) for line in b.lines] == [
        A1.encode(), B1.encode(), A2.encode()]


def test_timestamps_of_a_run_and_of_one_line():
    run_ = next(read_blocks(io.BytesIO(f"{A1}\n{B1}\n{A2}\n".encode())))
    assert run_.timestamps() == [100, 150, 160]
    assert run_.split(1)[1].timestamps() == [150, 160]
    odd = '{"symbol":"AAA","ts":1.5,"kind":"derivatives"}'
    assert next(read_blocks(io.BytesIO(odd.encode()))).timestamps() is None
    assert line_ts(b'{"\\u0073ymbol":"A","ts" : -7}') == -7
    assert line_ts(odd.encode()) is None


class Recorder:
    """A sink that answers like a radar and keeps every command."""

    def __init__(self) -> None:
        from quelta_radar import Radar

        self.radar = Radar(SPEC)
        self.commands: list[str] = []

    def command(self, text: str) -> str:
        self.commands.append(text)
        return self.radar.command(text)


def test_batches_are_flushed_by_size_without_checkpoints():
    sink = Recorder()
    refused: list[tuple[int, str]] = []
    feeder = BatchFeeder(sink, lambda n, r: refused.append((n, r)), max_pending_bytes=250)
    for block in read_blocks(io.BytesIO("\n".join([A1, B1, A2, B1]).encode()), chunk_bytes=120):
        assert isinstance(block, EventRun)
        feeder.add(block)
    sent_before_flush = len(sink.commands)
    feeder.flush()
    assert sent_before_flush >= 2 and refused == []
    assert all(c.startswith('{"cmd":"feed_batch","symbol":"') for c in sink.commands)
    assert sum(c.count('"kind"') for c in sink.commands) == 4


def test_a_refused_batch_is_fed_line_by_line_and_refusals_come_in_line_order():
    bad_b = '{"symbol":"BBB","kind":"orderbook","ts":151,"bid_volume":1}'
    bad_a = '{"symbol":"AAA","kind":"derivatives","ts":150}'
    sink = Recorder()
    refused: list[tuple[int, str]] = []
    feeder = BatchFeeder(sink, lambda n, r: refused.append((n, r)))
    for block in read_blocks(io.BytesIO("\n".join([A1, bad_b, bad_a, B1, A2]).encode())):
        feeder.add(block)  # type: ignore[arg-type]
    feeder.flush()
    assert refused == [
        (2, '{"error":"parse: missing field `ask_volume`","ok":false}'),
        (3, '{"error":"parse: missing field `open_interest`","ok":false}'),
    ]
    assert sink.radar.command('{"cmd":"alerts"}') == (
        '{"alerts":[{"symbol":"BBB","severity":0.5,"factors":{"book_imbalance(0.5)":1.0,'
        '"oi_delta(1,0.5)":0.0,"severity":0.5},"ts":150},{"symbol":"AAA","severity":0.2,'
        '"factors":{"book_imbalance(0.5)":0.0,"oi_delta(1,0.5)":0.4,"severity":0.2},"ts":160}],'
        '"scanned":2}')


def test_an_injected_line_cannot_change_the_command(tmp_path: Path):
    (tmp_path / "spec.json").write_text(SPEC)
    (tmp_path / "in.jsonl").write_text("\n".join([A1, A2, INJECTION, B1, '{"cmd":"alerts"}']) + "\n")
    proc = run("replay", "in.jsonl", "--spec", "spec.json", "--json", cwd=tmp_path)
    assert proc.stderr == (
        'line 3: the line is not valid JSON; the radar says '
        '{"error":"parse: trailing characters at line 1 column 78","ok":false}\n'
        "quelta-radar: 1 of 5 lines refused\n")
    both = ('{"alerts":[{"symbol":"BBB","severity":0.5,"factors":{"book_imbalance(0.5)":1.0,'
            '"oi_delta(1,0.5)":0.0,"severity":0.5},"ts":150},{"symbol":"AAA","severity":0.2,'
            '"factors":{"book_imbalance(0.5)":0.0,"oi_delta(1,0.5)":0.4,"severity":0.2},"ts":160}],'
            '"scanned":2}')
    assert proc.stdout == both + "\n" + both + "\n"  # no reset: AAA is still there


BIG = "1" * 5000
ODD_LINES = [
    "\ufeff" + A1, A2, INJECTION, B1,
    '{"\\u0063md":"alerts","symbol":"AAA"}',
    '{"\\u0073ymbol":"CCC","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}',
    '{"symbol":"AAA","kind":"derivatives","ts":180,"open_interest":90,"funding_rate":0,"mark_price":1,'
    '"x":{"y":[1,{"z":null}]}}',
    '{"symbol":"DDD","symbol":"EEE","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}',
    '{"symbol":7,"kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}',
    '{"symbol":"CCC","kind":"liquidation","ts":2,"side":"buy","qty":NaN,"price":1}',
    '{"symbol":"CCC","kind":"liquidation","ts":3,"side":"buy","qty":1,"price":1,"x":"}',
    f'{{"symbol":"CCC","kind":"liquidation","ts":4,"side":"sell","qty":2,"price":1,"big":{BIG}}}',
    "", "   ", "not json", "[1,2]", '{"cmd":"nope"}', '{"kind":"orderbook"}',
    B1.replace("150", "149"),
    '{"cmd":"set_spec","spec":{"signals":[{"kind":"liq_cluster","params":[5,2]}],"threshold":0.05}}',
    '{"symbol":"CCC","kind":"liquidation","ts":9,"side":"sell","qty":2,"price":1}',
    '{"cmd":"alerts"}', '{"cmd":"reset"}', A1, B1, A2,
    '{"cmd":"scan","events":{"ZZZ":[["liquidation",1,"buy",5,1]]}}',
    '{"cmd":"version"}',
]


def _inputs(tmp_path: Path) -> dict[str, bytes]:
    odd = "\r\n".join(ODD_LINES).encode() + b"\n\xff\xfe\n" + A1.encode()
    market = run("sample", "--symbols", "12", "--minutes", "40").stdout.splitlines()
    for at in range(len(market) - 1, 0, -97):  # commands between the events
        market.insert(at, ['{"cmd":"alerts"}', '{"cmd":"nope"}', market[at][:-3]][at % 3])
    return {"odd": odd, "market": "\n".join(market).encode() + b"\n"}


@pytest.mark.parametrize("options", [[], ["--every", "7"], ["--threshold", "0", "--limit", "3"]])
def test_batches_answer_exactly_as_line_by_line(tmp_path: Path, options):
    (tmp_path / "spec.json").write_text(SPEC)
    for name, data in _inputs(tmp_path).items():
        (tmp_path / f"{name}.jsonl").write_bytes(data)
        args = ["replay", f"{name}.jsonl", "--spec", "spec.json", "--json", *options]
        batched = run(*args, cwd=tmp_path)
        one_by_one = run(*args, "--line-by-line", cwd=tmp_path)
        assert batched.stdout == one_by_one.stdout, name
        assert batched.stderr == one_by_one.stderr, name
        assert batched.returncode == one_by_one.returncode == 1, name
        assert batched.stdout.count('{"alerts":') >= 3 and "Traceback" not in batched.stderr


def test_compressed_recordings_are_read_directly(tmp_path: Path):
    zstandard = pytest.importorskip("zstandard")
    market = run("sample", "--symbols", "8", "--minutes", "20").stdout.encode()
    (tmp_path / "m.jsonl").write_bytes(market)
    (tmp_path / "m.jsonl.gz").write_bytes(gzip.compress(market))
    (tmp_path / "m.jsonl.zst").write_bytes(zstandard.ZstdCompressor().compress(market))
    plain = run("replay", "m.jsonl", "--json", cwd=tmp_path)
    assert plain.returncode == 0 and plain.stdout.startswith('{"alerts":[{')
    for name in ("m.jsonl.gz", "m.jsonl.zst"):
        proc = run("replay", name, "--json", cwd=tmp_path)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, plain.stdout, ""), name


def test_zst_without_zstandard_names_the_extra(tmp_path: Path):
    (tmp_path / "m.jsonl.zst").write_bytes(b"\x28\xb5\x2f\xfd" + bytes(16))  # zstd's magic number
    proc = run("replay", "m.jsonl.zst", cwd=tmp_path, prelude="import sys; sys.modules['zstandard'] = None")
    assert proc.returncode == 2
    assert proc.stderr == "quelta-radar: .zst input needs zstandard: pip install 'quelta_radar[zstd]'\n"
