"""The quelta-radar command line, run as `python -m quelta_radar`."""
from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

from cli_runner import run

ROOT = Path(__file__).resolve().parent.parent

SPEC = ('{"signals":[{"kind":"oi_delta","params":[1,0.5]},'
        '{"kind":"book_imbalance","params":[0.5]}],"threshold":0.1}')

# AAA: open interest 100 -> 120 scores oi_delta 0.2 / 0.5 = 0.4, severity 0.2.
# BBB: book 300 / 100 scores book_imbalance 0.5 / 0.5 = 1, severity 0.5.
# CCC: one liquidation, severity 0 (below the threshold).
REPLAY = b"\n".join([
    b'{"symbol":"AAA","kind":"derivatives","ts":100,"open_interest":100,"funding_rate":0.0001,"mark_price":10}',
    b'{"symbol":"AAA","kind":"derivatives","ts":160,"open_interest":120,"funding_rate":0.0001,"mark_price":10}',
    b'{"cmd":"alerts"}',
    b'{"symbol":"BBB","kind":"orderbook","ts":150,"bid_volume":300,"ask_volume":100,"best_bid":1,"best_ask":2}',
    b'{"symbol":"AAA","kind":"derivatives","ts":170}',
    b'{"cmd":"nope"}',
    b'',
    b'{"symbol":"CCC","kind":"liquidation","ts":1,"side":"buy","qty":NaN,"price":1}',
    b'{"symbol":"CCC","kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}',
    b'not json',
    b'{"symbol":7,"kind":"liquidation","ts":1,"side":"buy","qty":1,"price":1}',
    b'[1,2]',
    b'\xff\xfe',
]) + b"\n"

REPLAY_TABLES = """\
line 3 (alerts): 1 alert, 1 symbol scanned
rank symbol severity top factors                                             ts
   1 AAA      0.2000 oi_delta=0.40                                          160

end of input (13 lines): 2 alerts, 3 symbols scanned
rank symbol severity top factors                                             ts
   1 BBB      0.5000 book_imbalance=1.00                                    150
   2 AAA      0.2000 oi_delta=0.40                                          160
"""

REPLAY_REFUSED = """\
line 5: a derivatives event needs "open_interest"; the radar says {"error":"parse: missing field `open_interest`","ok":false}
line 6: "cmd" names no command (commands: feed, feed_batch, scan, alerts, reset, set_spec, version); the radar says {"error":"bad spec: unknown cmd: nope","ok":false}
line 8: the line is not valid JSON; the radar says {"error":"parse: expected value at line 1 column 64","ok":false}
line 10: the line is not valid JSON; the radar says {"error":"parse: expected ident at line 1 column 2","ok":false}
line 11: symbol must be a string; the radar says {"error":"bad spec: missing string \\"symbol\\"","ok":false}
line 12: neither a command (no "cmd" member) nor an event (no "symbol" member); the radar says {"error":"bad spec: missing \\"cmd\\"","ok":false}
line 13: {"error":"line is not UTF-8 text (byte 1)","ok":false}
quelta-radar: 7 of 13 lines refused
"""

AAA_ONLY = ('{"alerts":[{"symbol":"AAA","severity":0.2,"factors":{"book_imbalance(0.5)":0.0,'
            '"oi_delta(1,0.5)":0.4,"severity":0.2},"ts":160}],"scanned":1}')
BBB_AAA = ('{"alerts":[{"symbol":"BBB","severity":0.5,"factors":{"book_imbalance(0.5)":1.0,'
           '"oi_delta(1,0.5)":0.0,"severity":0.5},"ts":150},{"symbol":"AAA","severity":0.2,'
           '"factors":{"book_imbalance(0.5)":0.0,"oi_delta(1,0.5)":0.4,"severity":0.2},"ts":160}],'
           '"scanned":3}')


@pytest.fixture
def files(tmp_path: Path) -> Path:
    (tmp_path / "spec.json").write_text(SPEC)
    (tmp_path / "replay.jsonl").write_bytes(REPLAY)
    return tmp_path


@pytest.mark.parametrize("args, phrases", [
    ([], ["replay FILE|-", "scan FILE|-", "sample", "Exit status"]),
    (["replay"], ["--spec", "--every", "--json", "--plot", "--threshold", "--limit",
                  '"cmd"', '"symbol"', "standard input", ".zst", "--line-by-line", "Ctrl-C"]),
    (["spec"], ["show", "check", '"thresold"']),
    (["scan"], ["--spec", "--json", "maps each symbol to the list of its events"]),
    (["sample"], ["--symbols", "--minutes", "--seed", "-o", "OIJUMP-PERP", "DIVERGE-PERP"]),
])
def test_help_explains_each_subcommand(args, phrases):
    proc = run(*args, "--help")
    assert proc.returncode == 0, proc.stderr
    for phrase in phrases:
        assert phrase in proc.stdout


def test_replay_prints_ranked_tables_and_reports_bad_lines(files):
    proc = run("replay", "replay.jsonl", "--spec", "spec.json", "--ts-unit", "raw", cwd=files)
    assert proc.stdout == REPLAY_TABLES
    assert proc.stderr == REPLAY_REFUSED
    assert proc.returncode == 1


def test_replay_from_standard_input_as_json(files):
    proc = run("replay", "-", "--spec", "spec.json", "--json", stdin=REPLAY, cwd=files)
    assert proc.stdout == AAA_ONLY + "\n" + BBB_AAA + "\n"
    assert proc.stderr == REPLAY_REFUSED
    assert proc.returncode == 1


@pytest.mark.parametrize("lines, headings", [
    (4, ["after line 2", "after line 4", "end of input (4 lines)"]),  # the end always has its table
    (5, ["after line 2", "after line 4", "end of input (5 lines)"]),
    (0, ["end of input (0 lines)"]),
])
def test_replay_every_prints_checkpoints(files, lines, headings):
    events = REPLAY.splitlines(keepends=True)
    body = b"".join([events[0], events[1], events[3], events[0], events[3]][:lines])
    (files / "clean.jsonl").write_bytes(body)
    proc = run("replay", "clean.jsonl", "--spec", "spec.json", "--every", "2", cwd=files)
    assert proc.returncode == 0, proc.stderr
    assert [line.split(":")[0] for line in proc.stdout.splitlines()
            if line.startswith(("after", "end"))] == headings


def test_replay_feeds_command_lines_in_order(files):
    lines = REPLAY.splitlines(keepends=True)
    body = lines[0] + lines[1] + b'{"cmd":"reset"}\n' + lines[3] + b'{"cmd":"version"}\n'
    (files / "cmds.jsonl").write_bytes(body)
    proc = run("replay", "cmds.jsonl", "--spec", "spec.json", "--json", cwd=files)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        '{"version":"0.2.0"}\n'
        '{"alerts":[{"symbol":"BBB","severity":0.5,"factors":{"book_imbalance(0.5)":1.0,'
        '"oi_delta(1,0.5)":0.0,"severity":0.5},"ts":150}],"scanned":1}\n')


@pytest.mark.parametrize("extra, first_line", [
    (["--limit", "1"], "end of input (13 lines): 1 alert, 3 symbols scanned"),
    (["--threshold", "0"], "end of input (13 lines): 3 alerts, 3 symbols scanned"),
    (["--threshold", "0.3", "--limit", "5"], "end of input (13 lines): 1 alert, 3 symbols scanned"),
])
def test_threshold_and_limit_override_the_spec(files, extra, first_line):
    proc = run("replay", "replay.jsonl", "--spec", "spec.json", *extra, cwd=files)
    assert first_line in proc.stdout.splitlines()


@pytest.mark.parametrize("spec_text, args, message", [
    ('{"signals":[]}', ["--spec", "spec.json"],
     "spec spec.json: bad spec: at least one signal is required"),
    ('{"signals":[', ["--spec", "spec.json"],
     "spec spec.json: parse: EOF while parsing a list at line 1 column 12"),
    (SPEC, ["--spec", "missing.json"],
     "cannot read spec missing.json: No such file or directory"),
])
@pytest.mark.parametrize("command", ["replay", "scan"])
def test_bad_spec_stops_with_one_line(files, command, spec_text, args, message):
    (files / "spec.json").write_text(spec_text)
    proc = run(command, "replay.jsonl", *args, cwd=files)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr == f"quelta-radar: {message}\n"


@pytest.mark.parametrize("args, message", [
    (["--limit", "-3"], "argument --limit: must be at least 1: -3"),
    (["--limit", "0"], "argument --limit: must be at least 1: 0"),
    (["--limit", "2.5"], "argument --limit: not a whole number: '2.5'"),
    (["--threshold", "nan"], "argument --threshold: must be finite: nan"),
    (["--every", "0"], "argument --every: must be at least 1: 0"),
])
def test_the_command_line_checks_its_own_options(files, args, message):
    proc = run("replay", "replay.jsonl", *args, cwd=files)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == f"quelta-radar replay: error: {message}"


@pytest.mark.parametrize("command", ["replay", "scan"])
@pytest.mark.parametrize("target", ["missing.jsonl", "."])
def test_unreadable_input_stops_with_one_line(files, command, target):
    proc = run(command, target, cwd=files)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.startswith(f"quelta-radar: cannot read {target}: ")
    assert proc.stderr.count("\n") == 1


SCAN_BATCH = """{"BBB": [{"kind":"orderbook","ts":5,"bid_volume":300,"ask_volume":100,"best_bid":1,"best_ask":2}],
 "AAA": [["derivatives",1,100,0.0001,10],["derivatives",2,130,0.0001,10]],
 "EMPTY": []}
"""


def test_scan_prints_table_of_batch(files):
    (files / "batch.json").write_text(SCAN_BATCH)
    proc = run("scan", "batch.json", "--spec", "spec.json", "--threshold", "0", "--ts-unit", "raw", cwd=files)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == """\
scan: 3 alerts, 3 symbols scanned
rank symbol severity top factors                                             ts
   1 BBB      0.5000 book_imbalance=1.00                                      5
   2 AAA      0.3000 oi_delta=0.60                                            2
   3 EMPTY    0.0000 -                                                        -
"""


@pytest.mark.parametrize("batch, document", [
    ('{"AAA": [1,]}', '{"error":"parse: trailing comma at line 1 column 12","ok":false}'),
    ('{"AAA": [1]}', ('{"error":"parse: invalid type: integer `1`, expected internally tagged '
                      'enum Event","ok":false}')),
    ('[]', '{"error":"parse: invalid type: sequence, expected a map","ok":false}'),
])
def test_scan_reports_refused_batch(files, batch, document):
    (files / "batch.json").write_text(batch)
    proc = run("scan", "batch.json", cwd=files)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == f"quelta-radar: batch.json: {document}\n"


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib not installed")
def test_plot_writes_png(files):
    proc = run("replay", "replay.jsonl", "--spec", "spec.json", "--plot", "out.png", cwd=files)
    assert proc.returncode == 1  # the fixture's bad lines
    assert (files / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_says_how_to_get_it(files):
    proc = run("replay", "replay.jsonl", "--plot", "out.png", cwd=files,
               prelude="import sys; sys.modules['matplotlib'] = None")
    assert proc.returncode == 2
    assert proc.stderr == "quelta-radar: --plot needs matplotlib: pip install 'quelta_radar[plot]'\n"
    assert not (files / "out.png").exists()


def test_bundled_spec_is_the_default():
    from quelta_radar.cli.specs import DEFAULT_SPEC

    assert json.loads((ROOT / "examples" / "spec.json").read_text()) == DEFAULT_SPEC


def test_closed_output_pipe_ends_replay_quietly(tmp_path):
    market = subprocess.run([sys.executable, "-m", "quelta_radar", "sample", "--minutes", "30"],
                            capture_output=True, check=True).stdout
    (tmp_path / "market.jsonl").write_bytes(market)
    proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "replay", "market.jsonl",
                             "--every", "1"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait(timeout=120) == 0  # the reader has what it wanted: not a failure
    assert proc.stderr.read() == b""


def test_tables_show_times_in_utc_by_the_ts_unit(files):
    (files / "times.jsonl").write_text(
        '{"symbol":"AAA","kind":"orderbook","ts":1717203540500,"bid_volume":3,"ask_volume":1,"best_bid":1,"best_ask":2}\n'
        '{"symbol":"BBB","kind":"orderbook","ts":1717200000000,"bid_volume":3,"ask_volume":2,"best_bid":1,"best_ask":2}\n')
    proc = run("replay", "times.jsonl", "--spec", "spec.json", cwd=files)
    assert proc.stdout.splitlines()[1:] == [
        "rank symbol severity top factors                                 UTC 2024-06-01",
        "   1 AAA      0.5000 book_imbalance=1.00                           00:59:00.500",
        "   2 BBB      0.2000 book_imbalance=0.40                           00:00:00.000",
    ]
    (files / "times.jsonl").write_text(
        '{"symbol":"AAA","kind":"orderbook","ts":1717203540,"bid_volume":3,"ask_volume":1,"best_bid":1,"best_ask":2}\n'
        '{"symbol":"BBB","kind":"orderbook","ts":1700000000,"bid_volume":3,"ask_volume":2,"best_bid":1,"best_ask":2}\n')
    proc = run("replay", "times.jsonl", "--spec", "spec.json", "--ts-unit", "s", cwd=files)
    assert proc.stdout.splitlines()[1:] == [
        "rank symbol severity top factors                                             ts",
        "   1 AAA      0.5000 book_imbalance=1.00                   2024-06-01T00:59:00Z",
        "   2 BBB      0.2000 book_imbalance=0.40                   2023-11-14T22:13:20Z",
    ]

