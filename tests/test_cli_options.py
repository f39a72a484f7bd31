"""Options that mean the same everywhere: durations of event time and of the
clock, `replay --every` by lines or by event time, the monitor's defaults
(a check every minute, staleness after five), watch's final document, and
the overview of `--help`."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

from cli_runner import run
from quelta_radar.cli import main
from quelta_radar.timeunits import parse_seconds

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
MINUTE = 60_000
T0 = 1_717_200_000_000  # 2024-06-01T00:00:00Z


def book(symbol: str, ts: int, bid: int, ask: int) -> str:
    return (f'{{"symbol":"{symbol}","kind":"orderbook","ts":{ts},"bid_volume":{bid},"ask_volume":{ask},'
            '"best_bid":1,"best_ask":2}')


def test_the_overview_lists_each_subcommand_once_aligned(capsys):
    with pytest.raises(SystemExit) as done:
        main(["--help"])
    assert done.value.code == 0
    text = capsys.readouterr().out
    assert text.startswith("usage: quelta-radar [-h] [--version] SUBCOMMAND ...\n")
    start = text.index("Subcommands:\n")
    assert text[start:text.index("\n\n", start)] == """\
Subcommands:
  replay FILE|-       feed a JSON-lines file (events and commands) to a radar
                      and print the ranked alerts, at the end or every N lines
  watch FILE|-        follow a JSON-lines feed and print one line per alert
                      transition (opened, escalated, cleared) as it happens
  evaluate FILE       were the alerts any good? forward returns, lift and
                      placebo p-values of the alerts watch prints over a
                      recording
  tune FILE...        sweep a grid of spec variants over recordings and rank
                      them by an evaluation figure (local processes or a Ray
                      cluster); --suggest-scales calibrates each signal's scale
  serve FILE|-        follow a JSON-lines feed and show it live on a web page:
                      ranked alerts, sparklines, transitions, a panel per
                      symbol
  scan FILE|-         score one batch file ({"SYMBOL": [events...]}) in one go
  sample              write a synthetic market with planted anomalies
  live --exchange ID  watch an exchange through ccxt (websockets, or REST
                      polling) and print the ranked alerts as time goes by
  notify ACTION       test the receivers of a notification config (test FILE),
                      mute symbols (silence FILE), list its outbox and send its
                      dead letters again (outbox FILE)
  fetch -o FILE       build a recording from an exchange's history through ccxt
                      (mark candles, open interest, funding, liquidations);
                      resumable
  import csv FILE...  build a recording from per-day CSV datasets
                      (derivative_ticker, liquidations, book_snapshot_5; gzip
                      or plain), streamed
  spec ACTION         print the built-in spec (show) or check a spec file
                      (check FILE)"""
    for name in ("replay", "watch", "evaluate", "tune", "serve", "scan", "sample", "live", "notify", "fetch",
                 "import", "spec"):
        assert sum(line.startswith(f"  {name} ") for line in text.splitlines()) == 1, name


@pytest.mark.parametrize("text, seconds", [
    ("10", 10.0), ("0.5", 0.5), ("30s", 30.0), ("5m", 300.0), ("1.5h", 5400.0), ("250ms", 0.25), ("1d", 86400.0),
])
def test_clock_durations_are_seconds_whatever_the_ts_unit(text, seconds):
    assert parse_seconds(text) == seconds


@pytest.mark.parametrize("args, message", [
    (["watch", "feed.jsonl", "--save-every", "0s"], "argument --save-every: must be above 0: 0s"),
    (["watch", "feed.jsonl", "--save-every", "5 minutes"],
     "argument --save-every: not a duration: '5 minutes' (examples: 10s, 5m, 1.5h, 250ms, or a plain number "
     "of seconds)"),
    (["watch", "feed.jsonl", "--stale-after", "sometimes"],
     "argument --stale-after: not a duration: 'sometimes' (examples: 30s, 5m, 1.5h, 250ms, or a plain number)"),
    (["replay", "feed.jsonl", "--every", "1.5"], "argument --every: not a whole number: '1.5'"),
    (["replay", "feed.jsonl", "--every", "0"], "argument --every: must be at least 1: 0"),
    (["replay", "feed.jsonl", "--every", "5 min"], "argument --every: not a duration: '5 min' "
                                                  "(examples: 30s, 5m, 1.5h, 250ms, or a plain number)"),
    (["replay", "feed.jsonl", "--every", "5m", "--ts-unit", "raw"],
     "quelta-radar: --every 5m: a duration needs --ts-unit ms or s (a whole number counts lines)"),
    (["replay", "feed.jsonl", "--every", "1ms", "--ts-unit", "s"],
     "quelta-radar: --every: '1ms' is not a whole number of seconds"),
    (["replay", "feed.jsonl", "--every", "0m"], "quelta-radar: --every must be longer than zero: 0m"),
])
def test_bad_durations_say_why(tmp_path: Path, args, message):
    (tmp_path / "feed.jsonl").write_text(book("A", T0, 1, 1) + "\n")
    proc = run(*args, cwd=tmp_path)
    assert proc.returncode == 2 and proc.stderr.rstrip("\n").endswith(message), proc.stderr


def test_a_clock_duration_ignores_the_ts_unit(tmp_path: Path):
    (tmp_path / "feed.jsonl").write_text(book("A", 1, 1, 1) + "\n")
    proc = run("watch", "feed.jsonl", "--ts-unit", "raw", "--save-every", "5m", "--state", "state",
               cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "state").exists()


def test_replay_every_duration_prints_a_table_when_event_time_crosses_a_multiple():
    proc = run("replay", str(SAMPLE), "--every", "20m")
    assert proc.returncode == 0, proc.stderr
    headings = [line for line in proc.stdout.splitlines() if ": " in line and "scanned" in line]
    assert headings == [
        "at 2024-06-01T00:20:00.000Z (line 655): 0 alerts, 16 symbols scanned",
        "at 2024-06-01T00:40:00.000Z (line 1333): 2 alerts, 16 symbols scanned",
        "end of input (1981 lines): 5 alerts, 16 symbols scanned",
    ]
    # Each table is that of the input up to its line.
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    head = run("replay", "-", "--json", stdin=b"".join(lines[:1333]))
    timed = run("replay", str(SAMPLE), "--every", "20m", "--json")
    assert timed.stdout.splitlines()[1] == head.stdout.strip()


def test_replay_every_duration_counts_commands_and_odd_lines_as_the_line_by_line_road(tmp_path: Path):
    """Event time moves with events of every kind of line: batched lines,
    lines in doubt (a nested value sends a line the one-line way) and
    "feed" / "feed_batch" commands; refused lines never move it."""
    lines = [
        book("A", T0, 90, 10),
        book("B", T0 + MINUTE, 50, 50),
        '{"cmd":"feed_batch","symbol":"C","events":[["orderbook",' + str(T0 + 2 * MINUTE) + ',9,1,1,2]]}',
        book("A", T0 + 2 * MINUTE + 1, 60, 40),
        '{"symbol":"B","kind":"orderbook","ts":' + str(T0 + 9 * MINUTE) + '}',  # refused: no volumes
        '{"symbol":"B","kind":"orderbook","ts":' + str(T0 + 3 * MINUTE)
        + ',"bid_volume":1,"ask_volume":3,"best_bid":1,"best_ask":2,"note":{"x":1}}',
        '{"cmd":"feed","symbol":"A","event":["orderbook",' + str(T0 + 4 * MINUTE) + ',1,1,1,2]}',
        book("C", T0 + 4 * MINUTE + 5, 1, 1),
    ]
    (tmp_path / "spec.json").write_text('{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.1}')
    (tmp_path / "feed.jsonl").write_text("\n".join(lines) + "\n")
    common = ["replay", "feed.jsonl", "--spec", "spec.json", "--every", "1m"]
    batched = run(*common, cwd=tmp_path)
    assert batched.returncode == 1
    assert [line for line in batched.stdout.splitlines() if "scanned" in line] == [
        "at 2024-06-01T00:01:00.000Z (line 2): 1 alert, 2 symbols scanned",
        "at 2024-06-01T00:02:00.000Z (line 3): 2 alerts, 3 symbols scanned",
        "at 2024-06-01T00:03:00.000Z (line 6): 3 alerts, 3 symbols scanned",
        "at 2024-06-01T00:04:00.000Z (line 7): 2 alerts, 3 symbols scanned",
        "end of input (8 lines): 1 alert, 3 symbols scanned",
    ]
    assert run(*common, "--line-by-line", cwd=tmp_path).stdout == batched.stdout


def test_the_monitor_defaults_check_every_minute_and_clear_a_stale_symbol(tmp_path: Path):
    """A's feed stops after its third minute while B goes on: with the
    defaults A clears once it is more than five minutes behind; with
    --stale-after never it stays open."""
    lines = [book("A", T0 + m * MINUTE, 90, 10) for m in range(3)]
    lines += [book("B", T0 + m * MINUTE, 50, 50) for m in range(3, 10)]
    (tmp_path / "spec.json").write_text('{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.5}')
    (tmp_path / "feed.jsonl").write_text("\n".join(lines) + "\n")
    proc = run("watch", "feed.jsonl", "--spec", "spec.json", "--json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    found = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [(t["kind"], t["symbol"], t["ts"], t["line"]) for t in found[:-1]] == [
        ("opened", "A", T0 + MINUTE, 2),
        ("cleared", "A", T0 + 8 * MINUTE, 9),
    ]
    assert proc.stdout.splitlines()[-1] == (
        '{"kind":"end","line":10,"alerts":[{"symbol":"A","severity":0.8,"factors":{"book_imbalance(1)":0.8,'
        f'"severity":0.8}},"ts":{T0 + 2 * MINUTE}}}],"scanned":2}}')
    never = run("watch", "feed.jsonl", "--spec", "spec.json", "--json", "--stale-after", "never", cwd=tmp_path)
    assert [json.loads(line)["kind"] for line in never.stdout.splitlines()] == ["opened", "end"]
