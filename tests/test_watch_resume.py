"""`watch --state` across runs: a resume never splits a line and keeps its
options; saves cannot be redirected or raced; a damaged field is refused;
standard input goes on from a state without a line fed twice; transitions
printed again after a hard stop are marked as repeats."""
from __future__ import annotations

import os
import subprocess
import sys
import time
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
    (40, 'line 1112: the line is not valid JSON; the radar says '
         '{"error":"parse: EOF while parsing a string at line 1 column 40","ok":false}\n'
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


def test_a_resume_keeps_its_options_unless_given(tmp_path: Path, uninterrupted: list[str]):
    """Options not repeated keep the state's values; options given (even
    one equal to its default) replace them, and stderr names each one that
    differs from the state, and each spec option the state's spec overrides."""
    from quelta_radar import Monitor

    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    (tmp_path / "half.jsonl").write_bytes(b"".join(lines[:1000]))
    first = watch("half.jsonl", *OPTIONS, "--state", "state", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    (tmp_path / "saved").write_bytes((tmp_path / "state").read_bytes())
    second = watch(str(SAMPLE), "--json", "--state", "state", cwd=tmp_path)
    assert second.stderr.decode() == ("quelta-radar: resuming from state file state after line 1000 "
                                      "(event time 2024-06-01T00:30:00.500Z)\n")
    assert first.stdout.decode().splitlines()[:-1] + second.stdout.decode().splitlines() == uninterrupted

    (tmp_path / "spec.json").write_text('{"signals":[{"kind":"book_imbalance","params":[1]}]}')
    (tmp_path / "state").write_bytes((tmp_path / "saved").read_bytes())
    third = watch(str(SAMPLE), "--json", "--state", "state", "--cooldown", "5m", "--check-every", "60s",
                  "--escalate", "0.2", "--spec", "spec.json", "--threshold", "0.07", "--limit", "3", cwd=tmp_path)
    assert third.returncode == 0, third.stderr
    assert third.stderr.decode() == """\
quelta-radar: resuming from state file state after line 1000 (event time 2024-06-01T00:30:00.500Z)
quelta-radar: --cooldown 5m replaces the state's cooldown (10m)
quelta-radar: --escalate 0.2 replaces the state's escalate (0.1)
quelta-radar: --spec spec.json is ignored: the state's spec holds
quelta-radar: --limit 3 is ignored: the state's spec holds (its limit is 20)
"""
    resumed = Monitor.load(tmp_path / "state")
    assert (resumed.check_every_ms, resumed.cooldown_ms, resumed.escalate_by, resumed.hysteresis) == \
        (60_000, 300_000, 0.2, 0.05)


@pytest.mark.posix
def test_saves_follow_no_planted_link_and_keep_a_state_link(tmp_path: Path):
    """A link planted where a fixed temporary name would be is never
    followed; a --state link keeps pointing at the state, which keeps its
    permissions; a temporary file a killed save left behind is removed."""
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    (tmp_path / "half.jsonl").write_bytes(b"".join(lines[:1000]))
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to("real/state")
    (tmp_path / "real" / "state.tmp").symlink_to(victim)
    (tmp_path / "link.tmp").symlink_to(victim)
    first = watch("half.jsonl", *OPTIONS, "--state", "link", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert (tmp_path / "link").is_symlink() and os.readlink(tmp_path / "link") == "real/state"
    os.chmod(tmp_path / "real" / "state", 0o640)
    leftover = tmp_path / "real" / ".state.k3x_9q2z.tmp"
    leftover.write_bytes(b"quelta-radar-monitor-state 1 ")
    second = watch(str(SAMPLE), *OPTIONS, "--state", "link", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert victim.read_text() == "precious\n"
    assert (tmp_path / "link").is_symlink() and (tmp_path / "real" / "state").stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == \
        ["state", "state.journal", "state.lock", "state.tmp"]


@pytest.mark.posix
def test_a_second_run_on_a_state_in_use_is_refused(tmp_path: Path):
    """While one run follows a feed with a state, another run on that state
    (by its own name or through a link) is refused at once and changes
    nothing; the first run goes on to its end."""
    pipe = tmp_path / "feed.jsonl"
    os.mkfifo(pipe)
    (tmp_path / "alias").symlink_to("state")
    command = [sys.executable, "-m", "quelta_radar", "watch", "feed.jsonl", *OPTIONS, "--state", "state",
               "--save-every", "3600"]  # saved at the start and at the end only
    first = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(pipe, "wb") as feed:
        lines = SAMPLE.read_bytes().splitlines(keepends=True)
        feed.write(b"".join(lines[:1000]))
        feed.flush()
        while not (tmp_path / "state").exists():
            assert first.poll() is None, first.communicate()
            time.sleep(0.01)
        saved = (tmp_path / "state").read_bytes()
        for name in ("state", "alias"):
            second = watch(str(SAMPLE), *OPTIONS, "--state", name, cwd=tmp_path)
            assert (second.returncode, second.stdout) == (2, b"")
            assert second.stderr.decode() == f"quelta-radar: state file {name} is in use by another run\n"
        assert (tmp_path / "state").read_bytes() == saved
        feed.write(b"".join(lines[1000:]))
    out, err = first.communicate(timeout=120)
    assert first.returncode == 0, err


def _rewritten(state: bytes, change) -> bytes:
    """The state with its body changed and a valid checksum."""
    import hashlib
    import json

    body = json.loads(state.partition(b"\n")[2])
    change(body)
    data = json.dumps(body).encode()
    return b"quelta-radar-monitor-state 1 %s %d\n%s" % (hashlib.sha256(data).hexdigest().encode(), len(data), data)


def _set(*path_and_value):
    *path, value = path_and_value

    def change(body):
        for key in path[:-1]:
            body = body[key]
        body[path[-1]] = value
    return change


@pytest.mark.parametrize("change, reason", [
    (_set("options", "cooldown_ms", "300000"),
     "options.cooldown_ms must be a whole number from 0 to 9223372036854775807, got '300000'"),
    (_set("options", "hysteresis", float("nan")), "options.hysteresis must be a finite number of at least 0, got nan"),
    (_set("event_time", "30"),
     "event_time must be a whole number from -9223372036854775808 to 9223372036854775807 or null, got '30'"),
    (_set("boundary", 10 ** 12), "boundary must be event_time // options.check_every_ms, got 1000000000000"),
    (_set("check_ordinal", -1), "check_ordinal must be a whole number from 0 to 9223372036854775807, got -1"),
    (_set("input", "line", 10 ** 30),
     "input.line must be a whole number from 0 to 200, got 1000000000000000000000000000000"),
    (_set("input", "fingerprint", "00"), "input.fingerprint must be a SHA-256 in hex, got '00'"),
    (_set("symbols", ["A"]), "symbols must be an object, got ['A']"),
    (_set("symbols", "A", [3]), "symbols['A'] event must be an event text, got 3"),
    (_set("memory", "reported", {"A": "0.5"}), "memory.reported['A'] must be a finite number of at least 0, got '0.5'"),
    (_set("pending", [{"kind": "vanished"}]), "pending[0].symbol is missing"),
    (_set("spec", {"signals": []}), "spec must be a spec text, got {'signals': []}"),
])
def test_a_state_with_a_field_out_of_type_or_range_is_refused(tmp_path: Path, change, reason):
    (tmp_path / "feed.jsonl").write_text("".join(
        f'{{"symbol":"A","kind":"orderbook","ts":{ts},"bid_volume":{bid},"ask_volume":10,"best_bid":1,"best_ask":2}}\n'
        for ts, bid in ((10, 30), (20, 90))))
    raw = ["--ts-unit", "raw", "--check-every", "10", "--threshold", "0.3"]
    assert watch("feed.jsonl", *raw, "--state", "state", cwd=tmp_path).returncode == 0
    damaged = _rewritten((tmp_path / "state").read_bytes(), change)
    (tmp_path / "state").write_bytes(damaged)
    proc = watch("feed.jsonl", *raw, "--state", "state", cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr.decode() == f"quelta-radar: state file state cannot be used: {reason}\n"
    assert (tmp_path / "state").read_bytes() == damaged


RESUMED = "quelta-radar: resuming from state file state after line 1000 (event time 2024-06-01T00:30:00.500Z)\n"
STDIN_WARNING = ("quelta-radar: warning: standard input cannot be checked against the state as a file can: its "
                 "first lines are matched against those the state covers, and only lines that repeat them "
                 "are skipped\n")


@pytest.mark.parametrize("first, status, told", [
    (1, 0, "quelta-radar: standard input starts with the 1000 lines the state covers (checked against it): "
           "skipped\n"),
    (991, 0, "quelta-radar: standard input starts 10 lines before the end of what the state covers: "
             "10 lines skipped\n"),
    (1001, 0, "quelta-radar: warning: standard input starts after the lines the state covers (its first line "
              "is none of the last 1000): every line is fed; lines the input had in between, if any, are "
              "missed\n"),
    (None, 2, "quelta-radar: state file state does not match standard input: it starts with the first line "
              "the state covers, but not with all 1000 lines (136045 bytes)\n"),
], ids=["from-its-start", "inside-its-last-lines", "after-them", "another-input"])
def test_standard_input_goes_on_from_a_state_made_from_a_file(tmp_path: Path, uninterrupted: list[str],
                                                              first, status, told):
    """A state made from a file, given standard input: the lines that repeat
    those the state covers are skipped, whether the stream starts at the
    input's start or among its last lines; a stream that starts as the input
    but is another is refused; line numbers go on from the state's."""
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    (tmp_path / "half.jsonl").write_bytes(b"".join(lines[:1000]))
    made = watch("half.jsonl", *OPTIONS, "--state", "state", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    if first is None:
        other = lines[:]
        other[499] = other[499].replace(b'"ts":', b'"ts": ')
        stdin = b"".join(other)
    else:
        stdin = b"".join(lines[first - 1:])
    proc = watch("-", *OPTIONS, "--state", "state", cwd=tmp_path, stdin=stdin)
    assert (proc.returncode, proc.stderr.decode()) == (status, RESUMED + STDIN_WARNING + told)
    got = made.stdout.decode().splitlines()[:-1] + proc.stdout.decode().splitlines()
    if first in (1, 991):
        assert got == uninterrupted
    elif first == 1001:
        assert got == uninterrupted  # nothing between: the stream starts right after the state


def _covered_line(state: Path) -> int:
    import json

    try:
        return json.loads(state.read_bytes().partition(b"\n")[2])["input"]["line"]
    except (OSError, ValueError, KeyError, TypeError):
        return 0


def _follow(tmp_path: Path, tail_options: list[str]) -> tuple[subprocess.Popen, subprocess.Popen]:
    """`tail TAIL_OPTIONS feed.jsonl | quelta-radar watch - ... --state state`, started."""
    tail = subprocess.Popen(["tail", *tail_options, "feed.jsonl"], cwd=tmp_path, stdout=subprocess.PIPE)
    follower = subprocess.Popen([sys.executable, "-m", "quelta_radar", "watch", "-", *OPTIONS, "--state", "state",
                                 "--save-every", "0.1"], cwd=tmp_path, stdin=tail.stdout,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert tail.stdout is not None
    tail.stdout.close()
    return tail, follower


def _stop(tail: subprocess.Popen, follower: subprocess.Popen, signum: int) -> tuple[list[str], str]:
    follower.send_signal(signum)
    out, err = follower.communicate(timeout=60)
    tail.kill()
    tail.wait(timeout=60)
    return out.decode().splitlines(), err.decode()


def _wait_for(condition, follower: subprocess.Popen) -> None:
    while not condition():
        assert follower.poll() is None, follower.communicate()
        time.sleep(0.02)


@pytest.mark.posix
def test_tail_f_into_watch_feeds_no_line_twice_across_restarts(tmp_path: Path, uninterrupted: list[str]):
    """The documented live line, stopped (SIGKILL, then SIGTERM) and started
    again while the file grows: plain `tail -f` starts again with the last
    ten lines, `tail -n +1 -f` with the first; no line is fed twice, so the
    transitions and the final state are those of one uninterrupted run."""
    import json
    import signal

    from quelta_radar import Monitor

    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    feed, state = tmp_path / "feed.jsonl", tmp_path / "state"
    feed.write_bytes(b"".join(lines[:1000]))
    tail, follower = _follow(tmp_path, ["-n", "+1", "-f"])
    _wait_for(lambda: _covered_line(state) == 1000, follower)
    printed, _ = _stop(tail, follower, signal.SIGKILL)

    tail, follower = _follow(tmp_path, ["-f"])
    assert follower.stderr is not None
    assert follower.stderr.readline().decode() == RESUMED
    assert follower.stderr.readline().decode() == STDIN_WARNING
    assert follower.stderr.readline().decode() == ("quelta-radar: standard input starts 10 lines before the end "
                                                   "of what the state covers: 10 lines skipped\n")
    with open(feed, "ab") as more:
        more.write(b"".join(lines[1000:]))
    _wait_for(lambda: _covered_line(state) == len(lines), follower)
    out, err = _stop(tail, follower, signal.SIGTERM)
    assert (follower.returncode, err) == (143, "")
    printed += out

    tail, follower = _follow(tmp_path, ["-n", "+1", "-f"])
    assert follower.stderr is not None
    for _ in range(2):
        follower.stderr.readline()
    assert follower.stderr.readline().decode() == ("quelta-radar: standard input starts with the 1981 lines the "
                                                   "state covers (checked against it): skipped\n")
    out, err = _stop(tail, follower, signal.SIGTERM)
    assert (follower.returncode, out, err) == (143, [], "")
    assert printed == uninterrupted[:-1]
    alerts = json.loads(Monitor.load(state).command('{"cmd":"alerts"}'))
    assert alerts == {name: value for name, value in json.loads(uninterrupted[-1]).items()
                      if name not in ("kind", "line")}


@pytest.mark.posix
@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_transitions_printed_again_after_a_hard_stop_are_marked_as_repeats(tmp_path: Path, as_json: bool):
    """A run killed after printing transitions it never saved: the next run
    finds them again from the state and marks them, and only them, as repeats."""
    import json
    import re
    import signal

    options = OPTIONS if as_json else OPTIONS[1:]
    whole = watch(str(SAMPLE), *options, cwd=tmp_path)
    expected = whole.stdout.decode().splitlines()
    input_line = (lambda row: json.loads(row)["line"]) if as_json else \
        (lambda row: int(re.search(r"\(line (\d+)\)$", row)[1]))
    before = sum(1 for row in expected if row.startswith(("{\"kind\":\"opened", "{\"kind\":\"escalated",
                                                            "{\"kind\":\"cleared", "2024-"))
                 and input_line(row) <= 1000)
    assert before >= 3
    pipe = tmp_path / "feed.jsonl"
    os.mkfifo(pipe)
    command = [sys.executable, "-m", "quelta_radar", "watch", "feed.jsonl", *options, "--state", "state",
               "--save-every", "3600"]  # saved at the start only, before any line
    first = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(pipe, "wb") as feed:
        feed.write(b"".join(SAMPLE.read_bytes().splitlines(keepends=True)[:1000]))
        feed.flush()
        assert first.stdout is not None
        printed = [first.stdout.readline().decode().rstrip("\n") for _ in range(before)]
        journal = tmp_path / "state.journal"
        _wait_for(lambda: journal.read_bytes().count(b"\n") == before, first)
        first.kill()
        first.communicate(timeout=60)
    assert printed == expected[:before]
    pipe.unlink()
    pipe.write_bytes(SAMPLE.read_bytes())
    second = watch("feed.jsonl", *options, "--state", "state", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    if as_json:
        marked = [row[:-1] + ',"repeat":true}' for row in expected[:before]]
    else:
        marked = [row[:-1] + ", repeat)" for row in expected[:before]]
    assert second.stdout.decode().splitlines() == marked + expected[before:]
    assert journal.read_bytes() == b""  # emptied by the last save, which covers every check


def test_a_state_that_does_not_say_how_far_it_goes_is_fed_on_with_a_warning(tmp_path: Path):
    """A state saved from Python holds no input mark: a run on it feeds every
    line on top of it, and says so."""
    from quelta_radar import Monitor

    Monitor('{"signals":[{"kind":"book_imbalance","params":[1]}]}', check_every_ms=10).save(tmp_path / "state")
    (tmp_path / "feed.jsonl").write_text(
        '{"symbol":"A","kind":"orderbook","ts":10,"bid_volume":9,"ask_volume":1,"best_bid":1,"best_ask":2}\n')
    proc = watch("feed.jsonl", "--ts-unit", "raw", "--state", "state", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode() == ("quelta-radar: resuming from state file state (no events yet)\n"
                                    "quelta-radar: warning: state file state does not say how far into an input "
                                    "it goes: every line is fed on top of it\n")
    assert proc.stdout.decode().startswith("end of input (line 1): 1 alert, 1 symbol scanned\n")
