"""The kill-and-restart proof of delivery, and the dead letters of a
receiver that is down.

Proof: a long generated feed (with a "set_spec" line, so keys cover two
spec texts) is watched once without interruption and without notifications:
its transitions are what must arrive. Then `watch --state --notify` runs
over it, killed with SIGKILL at random moments and restarted (the feed comes
through a named pipe as in the proof of `watch --state`, so a killed run
never reaches the end), while a webhook of our own on 127.0.0.1 fails about
30 % of its requests: 500, 429 with Retry-After, no answer within the
client's timeout, connection resets. At the end every transition of the
uninterrupted run has been answered 2xx, each symbol's in transition
order, a transition always under the same dedup_key and two never under
one; a message is sent again after its 2xx only when a kill fell between
that 2xx and the outbox's record of it, so there are at most as many
repeats as kills. Delivery runs in a process of its own, which must end
with every run, killed or not. Size: 40 symbols over 600 minutes at QUELTA_ROUNDS_SCALE=1
(about 48,000 lines, some 150 transitions), 8 kills, one in each eighth of
the feed's middle 80 %; about 15 s.
"""
from __future__ import annotations

import gc
import io
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from notify_servers import FakeReceivers
from quelta_radar import sample
from quelta_radar.monitor import Transition
from quelta_radar.notify import Notifier, load_config
from test_watch_restart import SET_SPEC, covered_line, write_lines

pytestmark = [pytest.mark.restart, pytest.mark.posix]

SEED = 11
KILLS = 8
OPTIONS = ["--json", "--check-every", "1m", "--cooldown", "10m", "--stale-after", "5m", "--threshold", "0.07",
           "--hysteresis", "0.05", "--escalate", "0.1"]
CONFIG = """\
timeout = "300ms"
max_age = "{max_age}"
[retry]
initial = "30ms"
max = "150ms"
[receivers.desk]
type = "webhook"
url_env = "DESK_HOOK_URL"
"""
FATES = ["ok"] * 70 + ["500"] * 9 + ["429"] * 8 + ["hang"] * 6 + ["reset"] * 7


def _feed(path: Path, symbols: int, minutes: int) -> int:
    lines = list(sample.generate(symbols, minutes, SEED))
    lines.insert(len(lines) * 3 // 5, SET_SPEC)
    path.write_text("\n".join(lines) + "\n")
    return len(lines)


def _identity(item: dict) -> tuple:
    return (item["kind"], item["symbol"], item["ts"], item["severity"], item["previous_severity"])


@pytest.fixture(autouse=True)
def _no_garbage_for_other_threads():
    """Radar handles belong to the thread that made them: earlier tests'
    cyclic garbage is collected here, before this module's threads start
    (a collection on one of them would drop a handle on the wrong thread)."""
    gc.collect()


def _delivery_processes(config: Path) -> list[int]:
    """The delivery processes of ``config`` still running (not zombies)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if b"quelta_radar.notify.worker" in argv and os.fsencode(config) in argv and state not in ("Z", "X"):
            found.append(int(entry.name))
    return found


def _no_delivery_process_left(config: Path) -> bool:
    deadline = time.monotonic() + 10
    while _delivery_processes(config):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _reference(feed: Path) -> list[dict]:
    done = subprocess.run([sys.executable, "-m", "quelta_radar", "watch", str(feed), *OPTIONS],
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()[:-1]]


def test_sigkill_while_delivering_loses_nothing_and_keeps_order(tmp_path: Path, scaled_rounds):
    feed, state, config = tmp_path / "feed.jsonl", tmp_path / "state", tmp_path / "notify.toml"
    total = _feed(feed, 40, scaled_rounds(600))
    expected = _reference(feed)
    assert len(expected) > 60
    rng = random.Random(SEED)
    fates = random.Random(SEED + 1)
    with FakeReceivers(lambda n, request: fates.choice(FATES), hang_seconds=0.6, retry_after=0.05) as hook:
        config.write_text(CONFIG.format(max_age="1h"))
        env = dict(os.environ, DESK_HOOK_URL=f"{hook.base}/hooks/desk")
        command = [sys.executable, "-m", "quelta_radar", "watch", "PIPE", *OPTIONS, "--state", str(state),
                   "--save-every", "0.1", "--notify", str(config), "--notify-drain", "120"]
        lines = feed.read_bytes().splitlines(keepends=True)
        pipe = tmp_path / "pipe.jsonl"
        os.mkfifo(pipe)
        command[command.index("PIPE")] = str(pipe)
        span = (total - total // 5) // KILLS  # one kill in each of KILLS stretches of the feed
        targets = [total // 10 + k * span + rng.randrange(span) for k in range(KILLS)]
        kill_points = []
        for target in targets + [None]:
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            if target is None:
                threading.Thread(target=write_lines, args=(pipe, lines, len(lines), None), daemon=True).start()
                out, err = proc.communicate(timeout=600)
                assert proc.returncode == 0, err
                assert _no_delivery_process_left(config)
                break
            target = max(target, covered_line(state) + 1)
            stop = threading.Event()
            writer = threading.Thread(target=write_lines, args=(pipe, lines, target, stop), daemon=True)
            writer.start()
            while covered_line(state) < target:
                assert proc.poll() is None, proc.communicate()[1]
                time.sleep(0.02)
            time.sleep(rng.uniform(0.0, 0.3))
            assert _delivery_processes(config)
            proc.kill()
            proc.communicate(timeout=60)
            assert _no_delivery_process_left(config)  # its input ended with the killed run
            stop.set()
            writer.join(timeout=60)
            kill_points.append(covered_line(state))
        accepted = [request.json() for request in hook.accepted]
        assert all(request.headers["idempotency-key"] == request.json()["dedup_key"] for request in hook.accepted)
        failures = len(hook.requests) - len(hook.accepted)

    assert len({point for point in kill_points if 0 < point < total}) == KILLS, kill_points
    assert failures > len(hook.requests) // 5  # the receiver did fail, and often
    # One key per transition, one transition per key.
    key_of: dict[tuple, str] = {}
    transition_of: dict[str, tuple] = {}
    for doc in accepted:
        identity = _identity(doc)
        assert key_of.setdefault(identity, doc["dedup_key"]) == doc["dedup_key"]
        assert transition_of.setdefault(doc["dedup_key"], identity) == identity
    # Every transition of the uninterrupted run, each symbol's in order.
    first_seen: list[tuple] = []
    for doc in accepted:
        if _identity(doc) not in first_seen:
            first_seen.append(_identity(doc))
    assert sorted(first_seen) == sorted(_identity(item) for item in expected)
    for symbol in {item["symbol"] for item in expected}:
        assert [i for i in first_seen if i[1] == symbol] == [_identity(e) for e in expected if e["symbol"] == symbol]
    # Sent again only across a kill, never queued twice.
    assert len(accepted) - len(first_seen) <= KILLS
    with sqlite3.connect(tmp_path / "notify.outbox") as db:
        assert db.execute("SELECT COUNT(*) FROM notifications").fetchone()[0] == len(expected)
        assert db.execute("SELECT COUNT(*) FROM deliveries").fetchone()[0] == 0
        assert db.execute("SELECT COUNT(*) FROM dead_letters").fetchone()[0] == 0


def test_a_receiver_down_for_the_whole_run_ends_in_the_dead_letters_and_retry_delivers(tmp_path: Path):
    feed, config = tmp_path / "feed.jsonl", tmp_path / "notify.toml"
    feed.write_text("\n".join(sample.generate(8, 240, SEED)) + "\n")
    expected = _reference(feed)
    assert len(expected) >= 10
    down = FakeReceivers()
    port = down.port
    down.close()  # nothing listens there during the run: every request is refused
    config.write_text(CONFIG.format(max_age="400ms"))
    env = dict(os.environ, DESK_HOOK_URL=f"http://127.0.0.1:{port}/hooks/desk")
    cli = [sys.executable, "-m", "quelta_radar"]
    run = subprocess.run([*cli, "watch", str(feed), *OPTIONS, "--notify", str(config), "--notify-drain", "30"],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "failing: connection refused" in run.stderr
    assert "moved to the dead letters (last error: connection refused)" in run.stderr
    assert f"{len(expected)} messages in the dead letters" in run.stderr

    listed = subprocess.run([*cli, "notify", "outbox", str(config)], capture_output=True, text=True, env=env)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.splitlines()[0].endswith(f"{len(expected)} notifications, 0 deliveries done, "
                                                  f"0 waiting, {len(expected)} dead letters")
    dead = [line.split() for line in listed.stdout.splitlines()[1:]]
    assert [(row[0], row[1], row[2], row[3]) for row in dead] == \
        [("dead", "desk", e["symbol"], e["kind"]) for e in expected]  # in transition order

    with FakeReceivers(port=port) as up:
        retried = subprocess.run([*cli, "notify", "outbox", str(config), "--retry", "--wait", "60"],
                                 capture_output=True, text=True, env=env, timeout=120)
        assert retried.returncode == 0, retried.stderr
        got = [request.json() for request in up.accepted]
    assert retried.stdout.splitlines() == [
        f"{len(expected)} dead letter(s) to send again; {len(expected)} deliveries waiting",
        retried.stdout.splitlines()[1]]
    assert retried.stdout.splitlines()[1].startswith(f"{len(expected)} delivered in ")
    assert retried.stdout.splitlines()[1].endswith("; 0 left; 0 in the dead letters")
    assert [_identity(doc) for doc in got] == [_identity(e) for e in expected]
    again = subprocess.run([*cli, "notify", "outbox", str(config)], capture_output=True, text=True, env=env)
    assert again.stdout.splitlines() == [f"outbox {tmp_path / 'notify.outbox'}: {len(expected)} notifications, "
                                         f"{len(expected)} deliveries done, 0 waiting, 0 dead letters"]


def _until(condition, seconds: float = 20.0) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_a_killed_delivery_process_is_started_again_and_loses_nothing(tmp_path: Path, monkeypatch):
    config = tmp_path / "notify.toml"
    config.write_text(CONFIG.format(max_age="1h"))
    stderr = io.StringIO()
    with FakeReceivers() as hook:
        monkeypatch.setenv("DESK_HOOK_URL", f"{hook.base}/hooks/desk")
        notifier = Notifier(load_config(config), stderr=stderr, deliver="process")
        try:
            def notify(ordinal: int, kind: str) -> str:
                transition = Transition(kind, "S1", 0.5 if kind == "opened" else 0.0, {}, ordinal * 60_000, None)
                return notifier.notify(transition, spec_text="spec", check_ordinal=ordinal)

            keys = [notify(1, "opened")]
            assert _until(lambda: len(hook.accepted) == 1)
            [worker] = _delivery_processes(config)
            os.kill(worker, signal.SIGKILL)
            assert _until(lambda: not _delivery_processes(config))
            keys += [notify(2, "cleared"), notify(3, "opened")]
            assert notifier.drain(20) == 0
            assert _delivery_processes(config) not in ([], [worker])
        finally:
            notifier.close()
        assert [request.json()["dedup_key"] for request in hook.accepted] == keys
    assert stderr.getvalue() == ("quelta-radar: notify: the delivery process ended (exit status -9); "
                                 "starting it again\n")
    assert _no_delivery_process_left(config)
