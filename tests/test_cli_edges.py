"""The command line's rough edges from a new user's tryout, and the rule that
the radar's reader alone judges a text: a file or an option never changes
which command runs, and a spec the radar accepts is never broken on its
way through the command line."""
from __future__ import annotations

import importlib.util
import json
import os
import pty
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from cli_runner import run

needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="matplotlib not installed")

SPEC = ('{"signals":[{"kind":"oi_delta","params":[1,0.5]},'
        '{"kind":"book_imbalance","params":[0.5]}],"threshold":0.1}')
A1 = '{"symbol":"AAA","kind":"derivatives","ts":100,"open_interest":100,"funding_rate":0.0001,"mark_price":10}'
A2 = '{"symbol":"AAA","kind":"derivatives","ts":160,"open_interest":120,"funding_rate":0.0001,"mark_price":10}'
B1 = '{"symbol":"BBB","kind":"orderbook","ts":150,"bid_volume":300,"ask_volume":100,"best_bid":1,"best_ask":2}'
BBB = ('{"symbol":"BBB","severity":0.5,"factors":{"book_imbalance(0.5)":1.0,"oi_delta(1,0.5)":0.0,'
       '"severity":0.5},"ts":150}')
AAA = ('{"symbol":"AAA","severity":0.2,"factors":{"book_imbalance(0.5)":0.0,"oi_delta(1,0.5)":0.4,'
       '"severity":0.2},"ts":160}')


@pytest.fixture
def files(tmp_path: Path) -> Path:
    (tmp_path / "spec.json").write_text(SPEC)
    (tmp_path / "ab.jsonl").write_text("\n".join([A1, A2, B1]) + "\n")
    return tmp_path


# ----- output and progress --------------------------------------------------

def test_the_progress_line_is_cleared_before_any_output(files: Path):
    """Without tqdm, on a terminal: no table may start behind the progress line."""
    prelude = ("import sys; sys.modules['tqdm'] = None\n"
               "from quelta_radar.cli import progress; progress._PlainProgress._INTERVAL = 0")
    argv = [sys.executable, "-c", f"{prelude}\nimport sys\nfrom quelta_radar.cli import main\n"
            "sys.exit(main(['replay', 'ab.jsonl', '--spec', 'spec.json', '--every', '2', '--ts-unit', 'raw']))"]
    leader, follower = pty.openpty()
    proc = subprocess.Popen(argv, cwd=files, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
    os.close(follower)
    out = b""
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    os.close(leader)
    assert proc.wait(timeout=60) == 0
    text = out.decode().replace("\r\n", "\n")
    assert "replay:" in text  # the progress line was shown ...
    # ... and every time it was taken away before the next output
    assert re.sub(r"\rreplay:[^\r\n]*\r\x1b\[K", "", text) == """\
after line 2: 1 alert, 1 symbol scanned
rank symbol severity top factors                                             ts
   1 AAA      0.2000 oi_delta=0.40                                          160

end of input (3 lines): 2 alerts, 2 symbols scanned
rank symbol severity top factors                                             ts
   1 BBB      0.5000 book_imbalance=1.00                                    150
   2 AAA      0.2000 oi_delta=0.40                                          160
"""


@needs_matplotlib
def test_an_unwritable_plot_path_is_found_before_the_replay(files: Path):
    proc = run("replay", "ab.jsonl", "--plot", "no-such-dir/out.png", cwd=files)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "quelta-radar: cannot write plot no-such-dir/out.png: No such file or directory\n"


@pytest.mark.posix
@needs_matplotlib
def test_ctrl_c_on_a_stream_prints_the_final_table_and_writes_the_plot(files: Path):
    proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "replay", "-", "--spec", "spec.json",
                             "--json", "--every", "1", "--plot", "out.png"],
                            cwd=files, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdin and proc.stdout and proc.stderr
    proc.stdin.write(f"{A1}\n{A2}\n{B1}\n".encode())
    proc.stdin.flush()
    seen = [proc.stdout.readline() for _ in range(3)]  # a table after each line
    proc.send_signal(signal.SIGINT)
    rest = proc.stdout.read().decode()
    assert proc.wait(timeout=60) == 130
    proc.stdin.close()
    assert seen[-1].decode() == '{"alerts":[' + BBB + "," + AAA + '],"scanned":2}\n'
    assert rest == '{"alerts":[' + BBB + "," + AAA + '],"scanned":2}\n'
    assert proc.stderr.read() == b""
    assert (files / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_plot_runs_over_event_time():
    from quelta_radar import Radar
    from quelta_radar.cli.plot import SeverityRecorder
    from quelta_radar.cli.specs import everything

    recorder = SeverityRecorder(Radar(everything(SPEC)), "ms")
    for line, event in enumerate([A1, A2, B1], start=1):
        recorder.follow('{"cmd":"feed","symbol":' + json.dumps(json.loads(event)["symbol"])
                        + ',"event":' + event + "}")
        recorder.sample(line)
    assert recorder.times == [100, 160]  # B1 (ts 150) adds no newer time: its sample replaces
    assert recorder.series["AAA"] == [0.0, 0.2]
    assert str(recorder.series["BBB"]) == "[nan, 0.5]"


# ----- what a line or an option means ----------------------------------------

def test_set_spec_lines_keep_the_threshold_and_limit_options(files: Path):
    new_spec = SPEC.replace('"threshold":0.1', '"threshold":0.01')
    (files / "spec.jsonl").write_text("\n".join([A1, f'{{"cmd":"set_spec","spec":{new_spec}}}', A1, A2, B1]))
    plain = run("replay", "spec.jsonl", "--spec", "spec.json", "--json", cwd=files)
    assert plain.stdout == '{"alerts":[' + BBB + "," + AAA + '],"scanned":2}\n'
    raised = run("replay", "spec.jsonl", "--spec", "spec.json", "--json", "--threshold", "0.3", cwd=files)
    assert raised.stdout == '{"alerts":[' + BBB + '],"scanned":2}\n'
    cut = run("replay", "spec.jsonl", "--spec", "spec.json", "--json", "--limit", "1", cwd=files)
    assert cut.stdout == '{"alerts":[' + BBB + '],"scanned":2}\n'
    bad = run("replay", "-", "--json", "--limit", "1", cwd=files,
              stdin=b'{"cmd":"set_spec","spec":{"signals":[],"limit":x}}\n')
    assert bad.stderr.splitlines()[0] == ('line 1: the line is not valid JSON; the radar says '
                                          '{"error":"parse: expected value at line 1 column 48","ok":false}')


@pytest.mark.parametrize("member", ['"x":1e400', '"x":' + "[" * 100_000 + "]" * 100_000, '"x":' + "7" * 5000],
                         ids=["1e400", "deep", "5000-digits"])
@pytest.mark.parametrize("form", ["object", "array"])
def test_overrides_keep_a_spec_the_radar_accepts(files: Path, member, form):
    if form == "object":
        spec = SPEC[:-1] + "," + member + "}"
    else:  # the unknown member rides inside a signal of the array form
        spec = '[[],[],[{"kind":"oi_delta","params":[1,0.5],' + member + '},["book_imbalance",[0.5]]]]'
    (files / "odd.json").write_text(spec)
    args = ["replay", "ab.jsonl", "--spec", "odd.json", "--json", "--threshold", "0.3", "--limit", "5"]
    if importlib.util.find_spec("matplotlib") is not None:
        args += ["--plot", "odd.png"]
    proc = run(*args, cwd=files)
    # The unknown member is ignored by the radar and named in a warning.
    where = "" if form == "object" else "signal 1 (oi_delta): "
    known = "venues, symbols, signals, threshold, limit" if form == "object" else "kind, params, weight"
    assert (proc.returncode, proc.stderr) == (
        0, f'quelta-radar: warning: spec odd.json: {where}unknown member "x" is ignored (known: {known})\n')
    assert proc.stdout == '{"alerts":[' + BBB + '],"scanned":2}\n'


def test_a_line_that_is_neither_command_nor_event_says_so(files: Path):
    proc = run("replay", "-", stdin=b'{"kind":"orderbook","ts":1}\n', cwd=files)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[0] == (
        'line 1: neither a command (no "cmd" member) nor an event (no "symbol" member); '
        'the radar says {"error":"bad spec: missing \\"cmd\\"","ok":false}')


# ----- scan: exactly one JSON value ------------------------------------------

@pytest.mark.parametrize("batch, message", [
    ('{"AAA":[["derivatives",1,1,1,1]]}, "cmd":"reset"',
     '{"error":"parse: trailing characters at line 1 column 34","ok":false}'),
    ('{"AAA":[["derivatives",1,1,1,1]]}, "events":{}',
     '{"error":"parse: trailing characters at line 1 column 34","ok":false}'),
    ('{"AAA":[["derivatives",1,1,1,1]]}\n{"BBB":[]}\n',
     '{"error":"parse: trailing characters at line 2 column 1","ok":false} '
     "(a file of JSON lines is read by `replay`)"),
    ('{"AAA":[', '{"error":"parse: EOF while parsing a list at line 1 column 8","ok":false}'),
])
@pytest.mark.parametrize("as_json", [[], ["--json"]])
def test_scan_refuses_anything_but_one_json_value(files: Path, batch, message, as_json):
    (files / "batch.json").write_text(batch)
    proc = run("scan", "batch.json", *as_json, cwd=files)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"quelta-radar: batch.json: {message}\n"


# ----- spec show / spec check ---------------------------------------------------

def test_spec_show_prints_the_built_in_spec(files: Path):
    from quelta_radar.cli.specs import DEFAULT_SPEC

    proc = run("spec", "show")
    assert proc.returncode == 0 and json.loads(proc.stdout) == DEFAULT_SPEC
    (files / "shown.json").write_text(proc.stdout)
    assert run("spec", "check", "shown.json", cwd=files).stdout == "spec shown.json: accepted\n"


@pytest.mark.parametrize("spec, out", [
    ('{"signals":[{"kind":"oi_delta","params":[60,0.5]}],"thresold":0.5}',
     'warning: unknown member "thresold" is ignored: did you mean "threshold"? '
     "(known: venues, symbols, signals, threshold, limit)\n"
     'warning: no "threshold": it is 0, so every symbol scanned is an alert\n'
     "spec s.json: accepted, 2 warnings\n"),
    ('{"signals":[{"kind":"oi_delta","params":[0,0],"weight":0,"wieght":2},'
     '["liq_cluster",[0.000000001,2]]],"threshold":1.5}',
     "warning: threshold 1.5 is above 1: no severity reaches it\n"
     'warning: signal 1 (oi_delta): unknown member "wieght" is ignored: did you mean "weight"? '
     "(known: kind, params, weight)\n"
     "warning: signal 1 (oi_delta): weight 0, its score never counts\n"
     "warning: signal 1 (oi_delta): lookback 0, likely a mistake\n"
     "warning: signal 1 (oi_delta): scale 0, the signal always scores 0\n"
     "warning: signal 2 (liq_cluster): window 0.000000001 is below 1e-8 and rounds to 0 in the signal's key\n"
     "spec s.json: accepted, 6 warnings\n"),
])
def test_spec_check_warns_about_likely_mistakes(files: Path, spec, out):
    (files / "s.json").write_text(spec)
    proc = run("spec", "check", "s.json", cwd=files)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, out, "")


@pytest.mark.parametrize("spec, message", [
    ('{"signals":[', "parse: EOF while parsing a list at line 1 column 12"),
    ('{"signals":[{"kind":"oi_delta","params":[60]}]}', "bad spec: oi_delta takes 2 parameter(s), got 1"),
])
def test_spec_check_refuses_with_the_radars_message(files: Path, spec, message):
    (files / "s.json").write_text(spec)
    proc = run("spec", "check", "s.json", cwd=files)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"quelta-radar: spec s.json: {message}\n"
