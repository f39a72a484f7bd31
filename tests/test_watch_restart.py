"""The kill-and-restart proof of `watch --state`.

A long generated feed is watched once without interruption. Then it is
watched again with --state, killed with SIGKILL at random moments and
started again from its state file, until a run gets to the end. The final
alerts must be byte for byte those of the uninterrupted run, every
transition of that run must appear in order, and nothing else may appear
(a transition found after the last save is printed again after the
restart: a repeat, marked as one, never a new one).

Size: 60 symbols over 1500 minutes of the synthetic market (about 180,000
lines with a "set_spec" line at 60%), saves every 0.1 s, 10 kills. Each
killed run reads the feed from a named pipe that the test writes: the lines
up to the run's random target at once, then one line at a time, never the
last line. So a killed run cannot reach the end of its input however slow
or fast the machine is, and it is killed a random 0 to 0.15 s after its
state file has passed the target. The last run gets the whole feed. Runs as
its own CI step (marker ``restart``).
"""
from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from quelta_radar import sample

pytestmark = [pytest.mark.restart, pytest.mark.posix]

SYMBOLS, MINUTES, SEED = 60, 1500, 5
KILLS = 10
OPTIONS = ["--json", "--check-every", "1m", "--cooldown", "10m", "--threshold", "0.07"]
SET_SPEC = json.dumps({"cmd": "set_spec", "spec": {"signals": [
    {"kind": "oi_delta", "params": [10, 0.25]}, {"kind": "funding_flip", "params": [0.001]},
    {"kind": "book_imbalance", "params": [0.6]}, {"kind": "liq_cluster", "params": [5, 200]},
    {"kind": "oi_price_divergence", "params": [10, 0.1]}], "threshold": 0.08}})


def write_feed(path: Path) -> int:
    lines = list(sample.generate(SYMBOLS, MINUTES, SEED))
    lines.insert(len(lines) * 3 // 5, SET_SPEC)
    path.write_text("\n".join(lines) + "\n")
    return len(lines)


def covered_line(state: Path) -> int:
    """The input line a state file covers (0 when there is none yet)."""
    try:
        body = state.read_bytes().partition(b"\n")[2]
        return json.loads(body)["input"]["line"]
    except (OSError, ValueError, KeyError, TypeError):
        return 0


def write_lines(pipe: Path, lines: list[bytes], count: int, stop: threading.Event | None) -> None:
    """Writes the first ``count`` lines into the pipe at once, then (with a
    ``stop``) one more line every 20 ms, never the last one, until stopped
    or the reader is gone."""
    try:
        with open(pipe, "wb") as out:
            out.write(b"".join(lines[:count]))
            out.flush()
            while stop is not None and count < len(lines) - 1 and not stop.wait(0.02):
                out.write(lines[count])
                out.flush()
                count += 1
            if stop is not None:
                stop.wait()
    except BrokenPipeError:
        pass


def test_sigkill_at_random_points_loses_nothing(tmp_path: Path):
    feed, state = tmp_path / "feed.jsonl", tmp_path / "state"
    total = write_feed(feed)
    command = [sys.executable, "-m", "quelta_radar", "watch", str(feed), *OPTIONS]
    reference = subprocess.run(command, capture_output=True, timeout=600)
    assert reference.returncode == 0, reference.stderr
    expected = reference.stdout.decode().splitlines()
    expected_transitions, final = expected[:-1], expected[-1]
    assert len(expected_transitions) > 100 and final.startswith('{"kind":"end",')

    # Kill points spread over the feed whatever the machine's speed: each run
    # is killed a random moment after its state has passed the next target,
    # and before the end of its input, which it never gets.
    rng = random.Random(SEED)
    targets = sorted(rng.sample(range(total // 20, total - total // 20), KILLS))
    lines = feed.read_bytes().splitlines(keepends=True)
    pipe = tmp_path / "pipe.jsonl"
    os.mkfifo(pipe)
    command[command.index(str(feed))] = str(pipe)
    outputs: list[str] = []
    kill_points: list[int] = []
    for target in targets + [None]:
        proc = subprocess.Popen(command + ["--state", str(state), "--save-every", "0.1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if target is None:
            threading.Thread(target=write_lines, args=(pipe, lines, len(lines), None), daemon=True).start()
            out, err = proc.communicate(timeout=600)
            assert proc.returncode == 0, err
            outputs.extend(out.decode().splitlines())
            break
        target = max(target, covered_line(state) + 1)  # every run gets somewhere
        stop = threading.Event()
        writer = threading.Thread(target=write_lines, args=(pipe, lines, target, stop), daemon=True)
        writer.start()
        while covered_line(state) < target:
            assert proc.poll() is None, proc.communicate()[1]  # it cannot end: its input goes on
            time.sleep(0.02)
        time.sleep(rng.uniform(0.0, 0.15))
        assert proc.poll() is None
        proc.kill()
        out, err = proc.communicate(timeout=60)
        stop.set()
        writer.join(timeout=60)
        outputs.extend(out.decode().splitlines())
        kill_points.append(covered_line(state))

    inside = {line for line in kill_points if 0 < line < total}
    assert len(inside) == KILLS, kill_points  # the kills fell at different points of the feed
    assert outputs[-1] == final
    got = [line for line in outputs if not line.startswith('{"kind":"end",')]
    # A transition printed again after a restart is marked, and was printed before.
    unmarked = [line.removesuffix(',"repeat":true}') + "}" if line.endswith(',"repeat":true}') else line
                for line in got]
    for index, line in enumerate(got):
        if line != unmarked[index]:
            assert unmarked[index] in unmarked[:index], line
    got = unmarked
    assert set(got) <= set(expected_transitions)  # repeats at most, nothing new
    position = 0
    for line in got:  # every transition of the uninterrupted run, in order
        if position < len(expected_transitions) and line == expected_transitions[position]:
            position += 1
    assert position == len(expected_transitions)
