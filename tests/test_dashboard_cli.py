"""`quelta-radar serve`: the command line around the dashboard, run as a
real process listening on 127.0.0.1."""
from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from quelta_radar import sample

ROOT = Path(__file__).resolve().parent.parent
MARKET = ROOT / "examples" / "market.jsonl"

pytest.importorskip("aiohttp")


def serve(*args: str, stdin: int | None = subprocess.DEVNULL) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "quelta_radar", "serve", *args],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT)


def address(proc: subprocess.Popen) -> str:
    assert proc.stdout is not None
    line = proc.stdout.readline().decode()
    assert line.startswith("dashboard at http://127.0.0.1:") and line.endswith(" (Ctrl-C to stop)\n"), line
    return line.split()[2]


def get_json(url: str) -> dict:
    with urllib.request.urlopen(url, timeout=30) as response:
        return json.loads(response.read())


def wait_for_state(url: str, condition, tries: int = 600) -> dict:
    for _ in range(tries):
        state = get_json(url + "api/state")
        if condition(state):
            return state
        time.sleep(0.1)
    raise AssertionError(f"the state never got there: {state}")


def stop(proc: subprocess.Popen, signum: int = signal.SIGINT) -> tuple[int, str]:
    proc.send_signal(signum)
    assert proc.stderr is not None
    proc.wait(timeout=30)
    return proc.returncode, proc.stderr.read().decode()


def test_serve_plays_the_sample_and_stays_up_with_the_final_state() -> None:
    proc = serve(str(MARKET), "--port", "0", "--check-every", "1m")
    try:
        url = address(proc)
        state = wait_for_state(url, lambda s: s["status"]["ended"])
        assert state["status"] == {"lines": 1981, "refused": 0, "ended": True}
        assert {row["symbol"] for row in state["alerts"]} == set(sample.PLANTED)
        assert [entry["kind"] for entry in state["log"]].count("opened") == 5
        assert state["source"] == str(MARKET) and state["unit"] == "ms"
        detail = get_json(url + "api/symbol?name=SKEW-PERP")
        assert detail["factors"][0] == "book_imbalance(0.6)" and detail["points"][-1][2][0] == 1.0
        time.sleep(0.5)
        assert proc.poll() is None  # still serving after the end of the input
    finally:
        code, err = stop(proc)
    assert code == 0
    assert "end of input: 1981 lines, 0 refused; the page stays up until Ctrl-C\n" in err
    assert "Traceback" not in err


def test_a_compressed_recording_is_read_decompressed(tmp_path: Path) -> None:
    import gzip

    recording = tmp_path / "market.jsonl.gz"
    recording.write_bytes(gzip.compress(MARKET.read_bytes()))
    proc = serve(str(recording), "--port", "0")
    try:
        state = wait_for_state(address(proc), lambda s: s["status"]["ended"])
        assert state["status"] == {"lines": 1981, "refused": 0, "ended": True}
    finally:
        assert stop(proc)[0] == 0


def test_refused_lines_are_reported_and_the_exit_status_says_so() -> None:
    proc = serve("-", "--port", "0", stdin=subprocess.PIPE)
    assert proc.stdin is not None
    proc.stdin.write(b'{"symbol":"AAA","kind":"derivatives","ts":1,"open_interest":1,"funding_rate":0,'
                     b'"mark_price":1}\nnot json\n{"cmd":"nope"}\n')
    proc.stdin.close()
    try:
        url = address(proc)
        state = wait_for_state(url, lambda s: s["status"]["ended"])
        assert state["status"] == {"lines": 3, "refused": 2, "ended": True}
        assert state["source"] == "standard input"
    finally:
        code, err = stop(proc, signal.SIGTERM)
    assert code == 1
    assert err.startswith('line 2: the line is not valid JSON; the radar says '
                          '{"error":"parse: expected ident at line 1 column 2","ok":false}\n'
                          'line 3: "cmd" names no command (commands: feed, feed_batch, scan, alerts, reset, '
                          'set_spec, version); the radar says {"error":"bad spec: unknown cmd: nope","ok":false}\n'
                          ), err
    assert "Traceback" not in err


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):  # type: ignore[no-untyped-def]
        return None


@pytest.mark.parametrize("how", ["file", "environment"])
def test_the_token_comes_from_a_file_or_the_environment_and_the_address_holds_a_one_time_code(
        tmp_path: Path, how: str) -> None:
    token = "tok-12345678"
    env = dict(os.environ)
    if how == "file":
        (tmp_path / "token").write_text(token + "\n")
        (tmp_path / "token").chmod(0o600)
        args = ["--token-file", str(tmp_path / "token")]
    else:
        env["QUELTA_RADAR_TOKEN"] = token
        args = []
    proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "serve", str(MARKET), "--port", "0", *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT,
                            env=env)
    try:
        url = address(proc)
        assert token not in url and re.fullmatch(r"http://127\.0\.0\.1:\d+/\?code=[\w-]{20,}", url), url
        base = url.split("?")[0]
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(base + "api/state", timeout=30)
        assert refused.value.code == 401
        assert get_json(base + "api/state?token=" + token)["type"] == "snapshot"
        opener = urllib.request.build_opener(NoRedirect)
        with pytest.raises(urllib.error.HTTPError) as exchanged:  # the code buys the cookie, once
            opener.open(url, timeout=30)
        assert exchanged.value.code == 303 and exchanged.value.headers["Location"] == "/"
        cookie = exchanged.value.headers["Set-Cookie"].split(";")[0]
        assert cookie.endswith("=" + token) and "HttpOnly" in exchanged.value.headers["Set-Cookie"]
        with urllib.request.urlopen(urllib.request.Request(base + "api/state", headers={"Cookie": cookie}),
                                    timeout=30) as response:
            assert json.loads(response.read())["type"] == "snapshot"
        with pytest.raises(urllib.error.HTTPError) as spent:
            opener.open(url, timeout=30)
        assert spent.value.code == 401 and b"has been used" in spent.value.read()
        assert proc.stdout is not None
        following = proc.stdout.readline().decode()  # the next one-time address
        assert following.startswith(f"the one-time address was used; the next one: {base}?code="), following
        with pytest.raises(urllib.error.HTTPError) as fresh:
            opener.open(following.split()[-1], timeout=30)
        assert fresh.value.code == 303
    finally:
        code, err = stop(proc)
    assert code == 0 and "warning" not in err and "Traceback" not in err, err


def test_a_token_on_the_command_line_still_works_with_a_warning() -> None:
    proc = serve(str(MARKET), "--port", "0", "--token", "tok-12345678")
    try:
        base = address(proc).split("?")[0]
        assert get_json(base + "api/state?token=tok-12345678")["type"] == "snapshot"
    finally:
        _, err = stop(proc)
    assert err.startswith("quelta-radar: warning: --token shows the token to every user of this machine (ps); "
                          "use --token-file FILE or $QUELTA_RADAR_TOKEN\n"), err


@pytest.mark.parametrize("args,message", [
    (["--speed", "0"], "argument --speed: must be above 0: 0"),
    (["--speed", "2", "--ts-unit", "raw"], "quelta-radar: --speed needs times in ms or s (--ts-unit ms or s)"),
    (["--token", "short"], "argument --token: must be at least 8 characters"),
    (["--token-file", "/nonexistent/token"], "quelta-radar: cannot read the token file /nonexistent/token: "
                                            "No such file or directory"),
    (["--token-file", "examples/market.jsonl"], "quelta-radar: the token file examples/market.jsonl: the token "
                                               "must be at least 8 characters"),
    (["--token", "tok-12345678", "--token-file", "f"], "argument --token-file: not allowed with argument --token"),
    (["--header-timeout", "0"], "argument --header-timeout: must be above 0: 0"),
    (["--stalled-after", "soon"], "argument --stalled-after: not a duration: 'soon'"),
    (["--port", "70000"], "argument --port: must be 0 to 65535: 70000"),
    (["--threshold", "nan"], "argument --threshold: must be finite: nan"),
    (["--check-every", "5m", "--ts-unit", "raw"], "quelta-radar: "),
    (["--spec", "examples/market.jsonl"], "quelta-radar: spec examples/market.jsonl: "),
])
def test_bad_arguments_stop_before_serving(args: list[str], message: str) -> None:
    proc = serve(str(MARKET), "--port", "0", *args)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 2 and out == b""
    assert message in err.decode() and "Traceback" not in err.decode()


def test_a_port_in_use_is_a_clear_error() -> None:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = serve(str(MARKET), "--port", str(port))
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 2 and out == b""
    assert err.decode().startswith(f"quelta-radar: cannot listen on 127.0.0.1 port {port}: ")


def test_without_the_extra_one_line_names_it_and_nothing_imports_the_server() -> None:
    code = ("import sys; sys.modules['aiohttp'] = None\n"
            "import quelta_radar, quelta_radar.cli, quelta_radar.dashboard\n"
            "from quelta_radar.cli import main\n"
            f"sys.exit(main(['serve', {str(MARKET)!r}]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == "quelta-radar: the dashboard needs aiohttp: pip install 'quelta_radar[dashboard]'\n"
    imported = subprocess.run(
        [sys.executable, "-c", "import sys, quelta_radar.cli.app, quelta_radar.dashboard, quelta_radar.dashboard.board,"
         " quelta_radar.dashboard.hub; print(sorted(m for m in sys.modules if m.startswith('aiohttp')))"],
        capture_output=True, text=True, timeout=60)
    assert imported.stdout == "[]\n"


class RecordingStop(threading.Event):
    def __init__(self) -> None:
        super().__init__()
        self.waits: list[float] = []

    def wait(self, timeout: float | None = None) -> bool:
        assert timeout is not None
        self.waits.append(round(timeout, 6))
        return False


def test_the_pacer_holds_checks_back_to_their_event_time() -> None:
    from quelta_radar.dashboard.feed import Pacer

    now = [100.0]
    stop = RecordingStop()
    pacer = Pacer(60.0, 1000.0, stop, clock=lambda: now[0])  # a minute of ms plays in a second
    pacer.wait_for(-(2**63))  # a check before any event: not a time
    pacer.wait_for(1_000_000)  # the first check sets the origin
    pacer.wait_for(1_060_000)  # one minute later: one second later
    now[0] = 100.25
    pacer.wait_for(1_120_000)  # two seconds after the origin, a quarter gone already
    now[0] = 110.0
    pacer.wait_for(1_180_000)  # far behind: no wait
    assert stop.waits == [1.0, 1.75]


def test_the_pacer_caps_its_wait_on_a_far_ahead_check_and_paces_on() -> None:
    from quelta_radar.dashboard.feed import Pacer

    now = [100.0]
    stop = RecordingStop()
    pacer = Pacer(1.0, 1000.0, stop, clock=lambda: now[0])
    pacer.wait_for(1_000_000)
    pacer.wait_for(2**63 - 1)  # the largest ts the radar takes: the longest wait, no overflow
    now[0] = 105.0
    pacer.wait_for(2**63 - 1)  # paced on from the far check: no wait
    pacer.wait_for(1_002_000)  # back to the real times, far behind: the pace starts afresh
    pacer.wait_for(1_003_000)  # one second later
    assert stop.waits == [5.0, 1.0]
