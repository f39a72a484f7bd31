"""The monitor reads specs and commands as the radar read them: a spec the
radar accepts works in ``Monitor(spec)``, ``Monitor.set_spec``, a "set_spec"
command, a saved state and ``watch --spec``, also when Python's json cannot
read it (a number out of its range, more digits than it converts, nesting
deeper than it recurses), and the view keeps the signals' text as written."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from quelta_radar import Monitor, Radar
from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
HOSTILE = {
    "1e400": '"x":1e400',
    "100000-brackets": '"x":' + "[" * 100_000 + "]" * 100_000,
    "5000-digits": '"x":' + "7" * 5000,
}
OPTIONS = {"check_every_ms": 60_000, "cooldown_ms": 600_000}


def hostile(member: str, spec: str = DEFAULT_SPEC_TEXT) -> str:
    """The spec with an unknown member at its top and in its first signal."""
    signals_at = spec.index('"signals": [{') + len('"signals": [{')
    with_signal = spec[:signals_at] + member + "," + spec[signals_at:]
    return "{" + member + "," + with_signal[1:]


def transitions_of(monitor: Monitor, lines: list[str]) -> list[str]:
    for line in lines:
        monitor.feed_text(json.loads(line)["symbol"], line)
    return [repr(t) for t in monitor.poll()]


@pytest.mark.parametrize("member", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_spec_the_radar_accepts_works_in_the_monitor(member: str, tmp_path: Path):
    spec = hostile(member)
    Radar(spec)  # the radar accepts it
    lines = SAMPLE.read_text().splitlines()
    expected = transitions_of(Monitor(DEFAULT_SPEC_TEXT, **OPTIONS), lines)
    assert len(expected) > 5

    monitor = Monitor(spec, **OPTIONS)
    assert monitor.spec_json == spec
    got = transitions_of(monitor, lines[:1000])
    monitor.save(tmp_path / "state")
    loaded = Monitor.load(tmp_path / "state")
    assert loaded.spec_json == spec
    assert got + transitions_of(loaded, lines[1000:]) == expected

    # A "set_spec" command is answered as the radar answers it (whose
    # command reader refuses a number out of range anywhere in a command),
    # and set_spec() takes the spec in place of the plain one.
    plain = Monitor(DEFAULT_SPEC_TEXT, **OPTIONS)
    command = '{"cmd":"set_spec","spec":' + spec + "}"
    answer = Radar(DEFAULT_SPEC_TEXT).command(command)
    assert plain.command(command) == answer
    assert plain.spec_json == (spec if answer == '{"ok":true}' else DEFAULT_SPEC_TEXT)
    plain.set_spec(DEFAULT_SPEC_TEXT)
    plain.set_spec(spec)
    assert plain.spec_json == spec


@pytest.mark.parametrize("member", HOSTILE.values(), ids=HOSTILE.keys())
def test_watch_takes_a_spec_the_radar_accepts(member: str, tmp_path: Path):
    (tmp_path / "plain.json").write_text(DEFAULT_SPEC_TEXT)
    (tmp_path / "hostile.json").write_text(hostile(member))
    outputs = []
    # The unknown members are ignored by the radar and named in one warning each.
    warnings = {"plain.json": b"", "hostile.json": (
        b'quelta-radar: warning: spec hostile.json: unknown member "x" is ignored '
        b"(known: venues, symbols, signals, threshold, limit)\n"
        b'quelta-radar: warning: spec hostile.json: signal 1 (oi_delta): unknown member "x" is ignored '
        b"(known: kind, params, weight)\n")}
    for name in ("plain.json", "hostile.json"):
        proc = subprocess.run([sys.executable, "-m", "quelta_radar", "watch", str(SAMPLE), "--spec", name,
                               "--json", "--threshold", "0.07", "--check-every", "1m"],
                              capture_output=True, cwd=tmp_path, timeout=120)
        assert proc.returncode == 0 and proc.stderr == warnings[name], proc.stderr
        outputs.append(proc.stdout)
    assert outputs[0] == outputs[1] and outputs[0].count(b"\n") > 5


def test_commands_are_read_as_the_radar_read_them():
    # The last of two members of one name counts, as in the radar; the event
    # is kept as it was written ("-0" and all its digits).
    monitor = Monitor('{"signals":[{"kind":"book_imbalance","params":[1]}],"threshold":0.3}',
                      check_every_ms=None)
    event = ('{"kind":"orderbook","ts":7,"bid_volume":-0,"ask_volume":1.000000000000000000001,'
             '"best_bid":1,"best_ask":2}')
    assert monitor.command('{"cmd":"alerts","cmd":"feed","symbol":"B","symbol":"A","event":' + event + "}") \
        == '{"ok":true}'
    assert monitor._symbols["A"].replay_texts() == [event]
    assert monitor.command('{"cmd":"feed_batch","symbol":"A","events":[' + event.replace("7", "8") + "]}") \
        == '{"ok":true}'
    assert monitor._symbols["A"].replay_texts() == [event.replace("7", "8")]
