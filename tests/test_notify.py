"""Notifications: every receiver against a local server that speaks its
API, routes and silences, grouping, per-symbol order and dead letters, the
monitor's check ordinal, and secrets that never show."""
from __future__ import annotations

import io
import json
import os
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from notify_servers import FakeReceivers
from quelta_radar import Monitor, sample
from quelta_radar.monitor import Transition
from quelta_radar.notify import Notifier, NotifyConfigError, Outbox, Route, load_config
from quelta_radar.notify.http import check_url
from quelta_radar.notify.outbox import BEHIND_DEAD
from quelta_radar.notify.receivers import CommandReceiver, Message, WebhookReceiver
from quelta_radar.notify.routing import receivers_for
from quelta_radar.notify.secrets import Secret

TS = 1717201680000  # 2024-06-01T00:28:00.000Z
OPENED = Transition("opened", "bybit:BTC/USDT:USDT", 0.8123, {"oi_delta(15,0.25)": 0.61,
                                                               "funding_flip(0.001)": 0.2}, TS, None)
SPEC = (Path(__file__).parent.parent / "examples" / "spec.json").read_text()
FAST_RETRY = '[retry]\ninitial = "20ms"\nmax = "100ms"\n'


def _config(tmp_path: Path, body: str) -> Path:
    path = tmp_path / "notify.toml"
    path.write_text(body)
    return path


def _notifier(tmp_path: Path, body: str, **options) -> Notifier:
    return Notifier(load_config(_config(tmp_path, body)), stderr=io.StringIO(), **options)


def _wait(condition, seconds: float = 20.0) -> None:
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.02)


def test_every_receiver_speaks_its_api_and_waits_as_its_rate_limit_says(tmp_path: Path, monkeypatch):
    seen: dict[str, int] = {}

    def first_limited(n: int, request) -> str:  # each API's first request is rate limited
        api = request.path.split("/")[1][:3]
        seen[api] = seen.get(api, 0) + 1
        return "429" if seen[api] == 1 else "ok"

    with FakeReceivers(first_limited, retry_after=0.1) as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook/desk")
        monkeypatch.setenv("T_ALERTS", f"{server.base}/alerts/desk")
        monkeypatch.setenv("T_SLACK", f"{server.base}/slack/T000/B000/XXXX")
        monkeypatch.setenv("T_DISCORD", f"{server.base}/discord/123/abc")
        (tmp_path / "bot-token").write_text("123456:ABC-DEF\n")
        notifier = _notifier(tmp_path, f"""
[receivers.hook]
type = "webhook"
url_env = "T_HOOK"
[receivers.alerts]
type = "webhook"
url_env = "T_ALERTS"
format = "alertmanager"
[receivers.slack]
type = "slack"
url_env = "T_SLACK"
[receivers.discord]
type = "discord"
url_env = "T_DISCORD"
[receivers.telegram]
type = "telegram"
token_file = "bot-token"
chat_id = -1001
api = "{server.base}"
{FAST_RETRY}""")
        with notifier:
            key = notifier.notify(OPENED, spec_text="{}", check_ordinal=7)
            assert notifier.drain(20) == 0
        by_path = {}
        for request in server.requests:
            by_path.setdefault(request.path, []).append(request)
    assert sorted(by_path) == ["/alerts/desk", "/bot123456:ABC-DEF/sendMessage", "/discord/123/abc", "/hook/desk",
                               "/slack/T000/B000/XXXX"]
    assert all(len(requests) == 2 for requests in by_path.values())  # refused once, then taken
    text = ("quelta-radar\nbybit:BTC/USDT:USDT opened 0.8123 | oi_delta=0.61, funding_flip=0.20 | "
            "2024-06-01T00:28:00.000Z")
    hook = by_path["/hook/desk"][1]
    assert hook.headers["idempotency-key"] == key
    assert hook.json() == {"dedup_key": key, "kind": "opened", "symbol": "bybit:BTC/USDT:USDT", "venue": "bybit",
                           "severity": 0.8123, "previous_severity": None,
                           "factors": {"oi_delta(15,0.25)": 0.61, "funding_flip(0.001)": 0.2}, "ts": TS,
                           "time": "2024-06-01T00:28:00.000Z", "opened_ts": TS, "check": 7, "line": None}
    alerts = by_path["/alerts/desk"][1].json()
    assert {k: alerts[k] for k in ("version", "status", "receiver", "truncatedAlerts")} == \
        {"version": "4", "status": "firing", "receiver": "alerts", "truncatedAlerts": 0}
    [alert] = alerts["alerts"]
    assert alert["labels"] == {"alertname": "quelta_radar", "symbol": "bybit:BTC/USDT:USDT", "venue": "bybit"}
    assert (alert["status"], alert["startsAt"], alert["endsAt"]) == \
        ("firing", "2024-06-01T00:28:00.000Z", "0001-01-01T00:00:00Z")
    assert alert["annotations"]["dedup_key"] == key and len(alert["fingerprint"]) == 16
    assert by_path["/slack/T000/B000/XXXX"][1].json() == {"text": text}
    assert by_path["/discord/123/abc"][1].json() == {"content": text, "allowed_mentions": {"parse": []}}
    assert by_path["/bot123456:ABC-DEF/sendMessage"][1].json() == {"chat_id": "-1001", "text": text,
                                                                    "disable_web_page_preview": True}


def test_an_episode_keeps_its_opened_time_for_the_alertmanager_format(tmp_path: Path, monkeypatch):
    with FakeReceivers() as server:
        monkeypatch.setenv("T_ALERTS", f"{server.base}/alerts")
        with _notifier(tmp_path, '[receivers.am]\ntype = "webhook"\nurl_env = "T_ALERTS"\nformat = "alertmanager"\n') \
                as notifier:
            notifier.notify(OPENED, spec_text="{}", check_ordinal=1)
        # a later run (a new notifier on the same outbox) ends the episode
        cleared = Transition("cleared", OPENED.symbol, 0.01, {}, TS + 3_600_000, 0.8123)
        with _notifier(tmp_path, '[receivers.am]\ntype = "webhook"\nurl_env = "T_ALERTS"\nformat = "alertmanager"\n') \
                as notifier:
            notifier.notify(cleared, spec_text="{}", check_ordinal=61)
            assert notifier.drain(20) == 0
        [alert] = server.accepted[-1].json()["alerts"]
    assert server.accepted[-1].json()["status"] == "resolved"
    assert (alert["status"], alert["startsAt"], alert["endsAt"]) == \
        ("resolved", "2024-06-01T00:28:00.000Z", "2024-06-01T01:28:00.000Z")


@pytest.mark.posix  # an interpreter started with one variable: Windows needs SYSTEMROOT besides
@pytest.mark.parametrize("exit_status, outcome", [(0, (True, "exit status 0")), (3, (False, "exit status 3"))])
def test_a_command_gets_the_document_and_only_the_named_environment(tmp_path: Path, monkeypatch, exit_status,
                                                                     outcome):
    monkeypatch.setenv("PAGER_TEAM", "desk")
    monkeypatch.setenv("UNNAMED_SECRET", "must-not-pass")
    script = ("import json, os, sys; json.dump({'stdin': json.load(sys.stdin), 'env': dict(os.environ)}, "
              "open(sys.argv[1], 'w')); sys.exit(int(sys.argv[2]))")
    out = tmp_path / "got.json"
    receiver = CommandReceiver("pager", [sys.executable, "-c", script, str(out), str(exit_status)],
                               ["PAGER_TEAM", "NOT_SET_ANYWHERE"], 30.0)
    doc = {"dedup_key": "k1", "kind": "opened", "symbol": "X", "severity": 0.5, "ts": 1}
    result = receiver.send(Message((doc,)))
    assert (result.ok, result.detail) == outcome
    got = json.loads(out.read_text())
    assert got["stdin"] == doc
    assert {k: v for k, v in got["env"].items() if not k.startswith("LC_") and k != "__CF_USER_TEXT_ENCODING"} \
        == {"PAGER_TEAM": "desk"}


@pytest.mark.parametrize("url, reason", [
    ("https://hooks.example.com/services/T/B/X", None),
    ("http://127.0.0.1:9/hook", None),
    ("http://127.8.0.1:9/hook", None),
    ("http://[::1]:9/hook", None),
    ("http://localhost:9/hook", "the address must be https (http only to a loopback address such as 127.0.0.1)"),
    ("http://hooks.example.com/hook", "the address must be https (http only to a loopback address such as 127.0.0.1)"),
    ("ftp://127.0.0.1/hook", "the address must be https (http only to a loopback address such as 127.0.0.1)"),
    ("https:///nohost", "the address has no host"),
    ("http://127.0.0.1:99999/", "the address is not a URL"),
])
def test_addresses_are_https_or_loopback(url, reason):
    assert check_url(url) == reason


def test_redirects_are_not_followed_and_certificates_are_checked(tmp_path: Path):
    with FakeReceivers(lambda n, request: "redirect") as server:
        result = WebhookReceiver("w", Secret(f"{server.base}/hook", "test"), 5.0).send(Message(({"dedup_key": "k"},)))
        assert (result.ok, result.detail) == (False, "HTTP 301 (redirects are not followed)")
        assert [request.path for request in server.requests] == ["/hook"]
    # https to a server whose certificate nobody signed: refused before a byte is sent
    import ssl
    from http.server import HTTPServer, BaseHTTPRequestHandler
    certificate = tmp_path / "self.pem"
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                           "-keyout", str(certificate), "-out", str(certificate), "-days", "1"],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip("openssl cannot make a certificate here")
    server = HTTPServer(("127.0.0.1", 0), BaseHTTPRequestHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.handle_request, daemon=True).start()
    url = f"https://127.0.0.1:{server.server_address[1]}/hook"
    result = WebhookReceiver("w", Secret(url, "test"), 5.0).send(Message(({"dedup_key": "k"},)))
    server.server_close()
    assert not result.ok and result.detail.startswith("certificate not verified (")


def _transition(kind: str, symbol: str, ts: int, severity: float = 0.5) -> Transition:
    previous = None if kind == "opened" else 0.5
    return Transition(kind, symbol, severity, {}, ts, previous)  # type: ignore[arg-type]


def test_a_symbol_waits_for_its_earlier_messages_and_dies_with_them(tmp_path: Path, monkeypatch):
    down = threading.Event()
    down.set()

    def refuse_a(n: int, request) -> str:
        return "500" if down.is_set() and request.json()["symbol"] == "A" else "ok"

    with FakeReceivers(refuse_a) as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        body = f'max_age = "300ms"\n[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n{FAST_RETRY}'
        notifier = _notifier(tmp_path, body)
        with notifier:
            for ordinal, (kind, symbol) in enumerate([("opened", "A"), ("opened", "B"), ("cleared", "A"),
                                                      ("cleared", "B")], 1):
                notifier.notify(_transition(kind, symbol, ordinal), spec_text="s", check_ordinal=ordinal)
            assert notifier.drain(20) == 0
            assert [(d.symbol, d.kind, d.last_error) for d in notifier.outbox.dead_letters()] == \
                [("A", "opened", "HTTP 500"), ("A", "cleared", BEHIND_DEAD)]
            # a later message of A joins them at once: it may not overtake them
            notifier.notify(_transition("opened", "A", 9), spec_text="s", check_ordinal=9)
            assert [d.last_error for d in notifier.outbox.dead_letters()] == ["HTTP 500", BEHIND_DEAD, BEHIND_DEAD]
            assert "moved to the dead letters (last error: HTTP 500)" in notifier.reporter._stream.getvalue()
        sent_before = [(r.json()["symbol"], r.json()["kind"]) for r in server.requests]
        assert ("A", "cleared") not in sent_before  # never before its "opened"
        assert [(s, k) for s, k in sent_before if s == "B"] == [("B", "opened"), ("B", "cleared")]
        down.clear()
        with _notifier(tmp_path, body) as notifier:
            assert notifier.outbox.revive(["desk"]) == 3
            assert notifier.drain(20) == 0
        assert [(r.json()["symbol"], r.json()["kind"], r.json()["ts"]) for r in server.accepted[2:]] == \
            [("A", "opened", 1), ("A", "cleared", 3), ("A", "opened", 9)]


def test_a_burst_within_group_wait_is_one_message_listing_its_keys(tmp_path: Path, monkeypatch):
    with FakeReceivers() as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        monkeypatch.setenv("T_SLACK", f"{server.base}/slack/x")
        with _notifier(tmp_path, 'group_wait = "400ms"\n[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n'
                                 '[receivers.chat]\ntype = "slack"\nurl_env = "T_SLACK"\n') as notifier:
            keys = [notifier.notify(_transition(kind, symbol, 60_000), spec_text="s", check_ordinal=1)
                    for kind, symbol in [("opened", "A"), ("opened", "B"), ("escalated", "C")]]
            assert notifier.drain(20) == 0
        hook = next(r for r in server.accepted if r.path == "/hook")
        chat = next(r for r in server.accepted if r.path == "/slack/x")
    assert len(server.accepted) == 2
    body = hook.json()
    assert body["dedup_keys"] == keys and [doc["dedup_key"] for doc in body["notifications"]] == keys
    assert hook.headers["idempotency-key"] == body["dedup_key"] not in keys
    assert chat.json() == {"text": "quelta-radar: 3 transitions\n"
                                   "A opened 0.5000 | - | 1970-01-01T00:01:00.000Z\n"
                                   "B opened 0.5000 | - | 1970-01-01T00:01:00.000Z\n"
                                   "C escalated 0.5000 (was 0.5000) | - | 1970-01-01T00:01:00.000Z"}


ROUTES = [Route(("desk",), kinds=("opened",), min_severity=0.5),
          Route(("chat",), symbols=("*BTC*",)),
          Route(("pager",), venues=("okx",), min_severity=0.9)]


@pytest.mark.parametrize("transition, receivers", [
    (Transition("opened", "bybit:BTC/USDT:USDT", 0.6, {}, 1, None), ["desk", "chat"]),
    (Transition("opened", "bybit:ETH/USDT:USDT", 0.4, {}, 1, None), []),
    (Transition("escalated", "okx:ETH/USDT:USDT", 0.95, {}, 1, 0.7), ["pager"]),
    (Transition("cleared", "okx:ETH/USDT:USDT", 0.1, {}, 1, 0.95), ["pager"]),  # its last reported severity
    (Transition("opened", "ETH-PERP", 0.99, {}, 1, None), ["desk"]),  # no venue: no venue route
])
def test_routes_match_kind_symbol_venue_and_severity(transition, receivers):
    assert receivers_for(transition, ROUTES, ["desk", "chat", "pager"]) == receivers
    assert receivers_for(transition, [], ["desk", "chat"]) == ["desk", "chat"]


def test_silences_from_the_config_and_the_command_line(tmp_path: Path, monkeypatch, capsys):
    from quelta_radar.cli import main

    with FakeReceivers() as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        config = _config(tmp_path, '[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n'
                                   '[[silences]]\nsymbols = "DOGE*"\nuntil = 2024-06-01T01:00:00Z\n'
                                   'comment = "listing day"\n')
        assert main(["notify", "silence", str(config), "ETH*", "--until", "2024-06-01T00:30:00Z"]) == 0
        assert main(["notify", "silence", str(config)]) == 0
        assert capsys.readouterr().out.splitlines() == [
            "ETH* silenced until 2024-06-01T00:30:00Z",
            "DOGE*  until 2024-06-01T01:00:00Z  [config]  (listing day)",
            "ETH*  until 2024-06-01T00:30:00Z  [outbox]"]
        with Notifier(load_config(config), stderr=io.StringIO()) as notifier:
            cases = [("DOGE-PERP", TS), ("ETH-PERP", TS), ("ETH-PERP", TS + 120_000), ("DOGE-PERP", TS + 3_600_000),
                     ("BTC-PERP", TS)]
            for ordinal, (symbol, ts) in enumerate(cases, 1):
                notifier.notify(_transition("opened", symbol, ts), spec_text="s", check_ordinal=ordinal)
            assert notifier.drain(20) == 0
            assert notifier.outbox.notification_count() == 5
        assert [(r.json()["symbol"], r.json()["ts"]) for r in server.accepted] == cases[2:]
        assert main(["notify", "silence", str(config), "ETH*", "--remove"]) == 0
        assert main(["notify", "silence", str(config)]) == 0
        assert capsys.readouterr().out.splitlines() == [
            "1 silence(s) of ETH* removed", "DOGE*  until 2024-06-01T01:00:00Z  [config]  (listing day)"]


def test_the_check_ordinal_counts_checks_and_survives_a_restart(tmp_path: Path):
    lines = list(sample.generate(12, 120, 3))
    monitor = Monitor(SPEC, check_every_ms=60_000, cooldown_ms=600_000)
    half = len(lines) // 2
    for line in lines[:half]:
        monitor.feed_text(json.loads(line)["symbol"], line)
    checks = monitor.check_ordinal
    newest, crossings = None, 0  # a check whenever event time enters a new minute
    for line in lines[:half]:
        ts = json.loads(line)["ts"]
        if newest is not None and ts > newest and ts // 60_000 != newest // 60_000:
            crossings += 1
        newest = ts if newest is None else max(newest, ts)
    assert checks == crossings > 30
    monitor.save(tmp_path / "state")
    restored = Monitor.load(tmp_path / "state")
    assert restored.check_ordinal == checks
    monitor.check()
    monitor.check()  # two checks at one event time: two ordinals
    assert monitor.check_ordinal == checks + 2
    # A state file from before the count was kept.
    header, _, body = (tmp_path / "state").read_bytes().partition(b"\n")
    value = json.loads(body)
    del value["check_ordinal"]
    import hashlib
    new_body = json.dumps(value, separators=(",", ":")).encode()
    (tmp_path / "old").write_bytes(b"quelta-radar-monitor-state 1 %s %d\n" % (
        hashlib.sha256(new_body).hexdigest().encode(), len(new_body)) + new_body)
    assert Monitor.load(tmp_path / "old").check_ordinal == 0


def _shifted(line: str, by: int) -> str:
    event = json.loads(line)
    event["ts"] += by
    return json.dumps(event)


def test_a_monitor_delivers_through_its_notifier(tmp_path: Path, monkeypatch):
    lines = list(sample.generate(12, 240, 4))
    day = 86_400_000
    feeds = [lines, [_shifted(line, day) for line in lines], lines]  # the last: the first again
    twins = [Monitor(SPEC, check_every_ms=60_000, cooldown_ms=600_000, stale_after_ms=None) for _ in feeds]
    with FakeReceivers() as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        with _notifier(tmp_path, '[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n') as notifier:
            # monitors started afresh count their checks alike: event time parts their keys
            runs = [Monitor(SPEC, check_every_ms=60_000, cooldown_ms=600_000, stale_after_ms=None,
                            on_transition=notifier) for _ in feeds]
            for feed, monitor, twin in zip(feeds, runs, twins):
                for one in (monitor, twin):
                    for line in feed:
                        one.feed_text(json.loads(line)["symbol"], line)
                    one.command('{"cmd":"reset"}')
                    one.check()  # at the event time of the last check: new keys all the same
            assert notifier.drain(20) == 0
            assert notifier.repeated == len(twins[2].poll())  # the same data again: the same transitions
            with pytest.raises(RuntimeError, match="a Notifier is called by a Monitor's check"):
                notifier(OPENED)
        got = [r.json() for r in server.accepted]
    expected = twins[0].poll() + twins[1].poll()
    assert len(expected) > 20 and any(t.kind == "cleared" for t in expected)
    assert [(d["kind"], d["symbol"], d["ts"], d["severity"]) for d in got] == \
        [(t.kind, t.symbol, t.ts, t.severity) for t in expected]
    assert len({d["dedup_key"] for d in got}) == len(got)
    half = len(got) // 2
    assert [d["check"] for d in got[:half]] == [d["check"] for d in got[half:]]  # the same ordinals


SECRET_URL_TOKEN = "xoxb-9f8e7d6c5b4a-SECRET"
BOT_TOKEN = "987654:TELEGRAM-SECRET-TOKEN"


@pytest.mark.posix  # file modes
def test_secrets_never_show_in_output_state_outbox_errors_or_help(tmp_path: Path):
    feed = tmp_path / "feed.jsonl"
    feed.write_text("\n".join(sample.generate(8, 180, 5)) + "\n")
    (tmp_path / "bot").write_text(BOT_TOKEN)
    cli = [sys.executable, "-m", "quelta_radar"]
    with FakeReceivers(lambda n, request: ["500", "redirect", "ok"][n % 3]) as server:
        env = dict(os.environ, T_HOOK=f"{server.base}/hook/{SECRET_URL_TOKEN}")
        config = _config(tmp_path, f'max_age = "1s"\n[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n'
                                   f'[receivers.tg]\ntype = "telegram"\ntoken_file = "bot"\nchat_id = "1"\n'
                                   f'api = "{server.base}"\n{FAST_RETRY}')
        runs = [subprocess.run([*cli, "watch", str(feed), "--check-every", "1m", "--cooldown", "10m",
                                "--stale-after", "never", "--state", str(tmp_path / "state"), "--notify", str(config), "--notify-drain", "20"],
                               capture_output=True, text=True, env=env)]
        assert runs[0].returncode == 0, runs[0].stderr
        assert "failing: HTTP 500" in runs[0].stderr or "failing: HTTP 301" in runs[0].stderr
        for args in (["notify", "outbox", str(config)], ["notify", "test", str(config)], ["watch", "--help"],
                     ["notify", "--help"], ["serve", "--help"], ["live", "--help"]):
            runs.append(subprocess.run([*cli, *args], capture_output=True, text=True, env=env))
        assert any(SECRET_URL_TOKEN in r.path for r in server.requests)  # it was used
    assert runs[2].stdout.splitlines()[0] in ("desk (webhook): failed: HTTP 500",
                                              "desk (webhook): failed: HTTP 301 (redirects are not followed)",
                                              "desk (webhook): delivered (HTTP 200)")
    # A URL that cannot be used is refused naming its source, not its value.
    bad = _config(tmp_path, '[receivers.desk]\ntype = "webhook"\nurl_env = "T_BAD"\n')
    refused = subprocess.run([*cli, "notify", "test", str(bad)], capture_output=True, text=True,
                             env=dict(env, T_BAD=f"http://hooks.example.com/{SECRET_URL_TOKEN}"))
    assert refused.returncode == 2
    assert refused.stderr == (f"quelta-radar: {bad}: receivers.desk: the URL of $T_BAD cannot be used: the address "
                              f"must be https (http only to a loopback address such as 127.0.0.1)\n")
    outbox = tmp_path / "notify.outbox"
    reader = Outbox(outbox)  # while it is open, its -wal and -shm files are there too
    reader.dead_count()
    assert {path.name: stat.S_IMODE(path.stat().st_mode) for path in tmp_path.glob("notify.outbox*")} == \
        {"notify.outbox": 0o600, "notify.outbox-wal": 0o600, "notify.outbox-shm": 0o600}
    reader.close()
    files = [tmp_path / "state", *tmp_path.glob("notify.outbox*")]
    texts = [r.stdout + r.stderr for r in runs] + [refused.stderr] + [f.read_bytes().decode("latin-1") for f in files]
    for secret in (SECRET_URL_TOKEN, BOT_TOKEN, "TELEGRAM-SECRET", server.base + "/hook"):
        assert not [text for text in texts if secret in text]


DAY_MS = 86_400_000


@pytest.mark.parametrize("retention, ts_unit, kept", [
    ('"3d"', "ms", {"S1", "S2", "B"}),   # A's two are delivered and older than 3 days before B's last
    ('"3d"', "s", {"S1", "S2", "B"}),
    ("0", "ms", {"A", "S1", "S2", "B"}),  # 0 keeps everything
])
def test_delivered_notifications_past_the_retention_leave_the_outbox(tmp_path: Path, monkeypatch, retention,
                                                                     ts_unit, kept):
    def refuse_down(n: int, request) -> str:
        return "500" if request.path == "/down" else "ok"

    scale = 1000 if ts_unit == "s" else 1
    plan = [("opened", "A", 0), ("cleared", "A", 1), ("opened", "S1", 0), ("opened", "S2", 0),
            ("opened", "B", 5), ("cleared", "B", 6)]
    with FakeReceivers(refuse_down) as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        monkeypatch.setenv("T_DOWN", f"{server.base}/down")
        body = (f'retention = {retention}\n[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n'
                '[receivers.down]\ntype = "webhook"\nurl_env = "T_DOWN"\n'
                '[[routes]]\nreceivers = ["desk"]\nsymbols = ["A", "B"]\n'
                '[[routes]]\nreceivers = ["down"]\nsymbols = ["S*"]\n')
        keys: dict[tuple[str, str], str] = {}
        with _notifier(tmp_path, body, ts_unit=ts_unit) as notifier:
            for ordinal, (kind, symbol, day) in enumerate(plan, 1):
                keys[kind, symbol] = notifier.notify(_transition(kind, symbol, day * DAY_MS // scale),
                                                     spec_text="s", check_ordinal=ordinal)
            _wait(lambda: len(server.accepted) == 4)
            _wait(lambda: notifier.outbox.pending_count("desk") == 0)
            notifier.outbox.bury("down", [keys["opened", "S2"]], ["S2"], "HTTP 500")  # S1 waits, S2 is dead
        with _notifier(tmp_path, body, ts_unit=ts_unit, start=False) as notifier:  # prunes as it starts
            assert notifier.pruned == (0 if "A" in kept else 2)
            reader = notifier.outbox
            stored = {row[0] for row in reader._db.execute("SELECT symbol FROM notifications")}
            assert stored == kept
            assert reader.delivered_keys("desk") == [keys[kind, symbol] for kind, symbol, _ in plan
                                                     if symbol in kept and symbol in ("A", "B")]
            assert reader.pending_count("down") == 1 and reader.dead_count("down") == 1
            # a kept key is still found: the transition repeated after a restart is not queued again
            ordinal = plan.index(("cleared", "B", 6)) + 1
            assert notifier.notify(_transition("cleared", "B", 6 * DAY_MS // scale), spec_text="s",
                                   check_ordinal=ordinal) == keys["cleared", "B"]
            assert (notifier.added, notifier.repeated) == (0, 1)


@pytest.mark.parametrize("body, message", [
    ('[receivers.a]\ntype = "slack"\nurl = "https://hooks.example.com/x"\n',
     "receivers.a.url: secrets come from url_env (an environment variable) or url_file (a file), not from the "
     "config itself"),
    ('[receivers.a]\ntype = "pager"\n', "receivers.a.type: expected one of command, discord, slack, telegram, "
                                         "webhook, got 'pager'"),
    ('[receivers.a]\ntype = "webhook"\nurl_env = "NOT_SET_ANYWHERE_X"\n',
     "receivers.a: the environment variable NOT_SET_ANYWHERE_X is not set"),
    ('[receivers.a]\ntype = "command"\nargv = ["x"]\n[[routes]]\nreceivers = ["b"]\n',
     "routes[0].receivers: no receiver named 'b'"),
    ('[receivers.a]\ntype = "command"\nargv = ["x"]\n[[routes]]\nreceivers = ["a"]\nkinds = ["closed"]\n',
     "routes[0].kinds: 'closed' is not one of opened, escalated, cleared"),
    ('max_age = "soon"\n[receivers.a]\ntype = "command"\nargv = ["x"]\n',
     "max_age: not a duration: 'soon' (examples: 10s, 5m, 1.5h, 250ms, or a plain number of seconds)"),
    ('outbx = "x"\n', "unknown key 'outbx' (known: group_wait, max_age, outbox, receivers, retention, retry, "
                      "routes, silences, timeout)"),
    ('retention = "a week"\n[receivers.a]\ntype = "command"\nargv = ["x"]\n',
     "retention: not a duration: 'a week' (examples: 10s, 5m, 1.5h, 250ms, or a plain number of seconds)"),
])
def test_a_config_that_cannot_be_used_says_where(tmp_path: Path, body, message):
    path = _config(tmp_path, body)
    with pytest.raises(NotifyConfigError) as err:
        load_config(path)
    assert str(err.value) == f"{path}: {message}"


def test_an_outbox_left_behind_is_sent_by_the_next_run(tmp_path: Path, monkeypatch):
    with FakeReceivers() as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        body = '[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n'
        stopped = _notifier(tmp_path, body, start=False)  # as a run killed before it could send
        keys = [stopped.notify(_transition("opened", s, 1), spec_text="s", check_ordinal=1) for s in "XYZ"]
        assert stopped.notify(_transition("opened", "X", 1), spec_text="s", check_ordinal=1) == keys[0]
        stopped.outbox.close()
        with _notifier(tmp_path, body) as notifier:
            assert notifier.drain(20) == 0
        assert [r.headers["idempotency-key"] for r in server.accepted] == keys
    reader = Outbox(tmp_path / "notify.outbox")
    assert reader.delivered_keys("desk") == keys and reader.pending_count() == 0
    reader.close()


@pytest.mark.parametrize("args, outbox, message", [
    (["watch", str(Path(__file__).parent.parent / "examples" / "market.jsonl"), "--check-every", "1m",
      "--notify"], "missing/notify.outbox", "cannot open outbox {folder}/missing/notify.outbox: No such file or directory"),
    (["notify", "outbox"], "notify.outbox", "no outbox at {folder}/notify.outbox (it is made by the first run with "
                                            "this config)"),
])
def test_an_outbox_that_cannot_be_used_stops_with_one_line(tmp_path: Path, capsys, args, outbox, message):
    from quelta_radar.cli import main

    config = _config(tmp_path, f'outbox = "{outbox}"\n[receivers.a]\ntype = "command"\nargv = ["true"]\n')
    assert main([*args, str(config)]) == 2
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == ("", f"quelta-radar: {message.format(folder=tmp_path)}\n")


def test_notify_test_says_what_each_receiver_answered(tmp_path: Path, monkeypatch, capsys):
    from quelta_radar.cli import main

    def answer(n: int, request) -> str:
        return {"/hook": "ok", "/slack/x": "500"}.get(request.path, "429")

    with FakeReceivers(answer, retry_after=2) as server:
        monkeypatch.setenv("T_HOOK", f"{server.base}/hook")
        monkeypatch.setenv("T_SLACK", f"{server.base}/slack/x")
        monkeypatch.setenv("T_BOT", "4242:token")
        config = _config(tmp_path, f"""
[receivers.desk]
type = "webhook"
url_env = "T_HOOK"
[receivers.chat]
type = "slack"
url_env = "T_SLACK"
[receivers.phone]
type = "telegram"
token_env = "T_BOT"
chat_id = "7"
api = "{server.base}"
[receivers.pager]
type = "command"
argv = ["{sys.executable}", "-c", "import sys, json; json.load(sys.stdin); sys.exit(4)"]
""")
        assert main(["notify", "test", str(config)]) == 1
        kinds = [request.json().get("kind") for request in server.requests if request.path == "/hook"]
    assert capsys.readouterr().out.splitlines() == [
        "desk (webhook): delivered (HTTP 200)",
        "chat (slack): failed: HTTP 500",
        "phone (telegram): failed: HTTP 429, retry after 2 s",
        "pager (command): failed: exit status 4"]
    assert kinds == ["test"]
    assert not (tmp_path / "notify.outbox").exists() or Outbox(tmp_path / "notify.outbox").notification_count() == 0


def test_without_an_interpreter_to_start_delivery_runs_in_this_process(tmp_path: Path, monkeypatch):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    with FakeReceivers() as hook:
        monkeypatch.setenv("DESK_URL", f"{hook.base}/hooks/desk")
        config = _config(tmp_path, '[receivers.desk]\ntype = "webhook"\nurl_env = "DESK_URL"\n')
        stderr = io.StringIO()
        with Notifier(load_config(config), stderr=stderr, deliver="process") as notifier:
            key = notifier.notify(Transition("opened", "S1", 0.5, {}, 60_000, None), spec_text="spec",
                                  check_ordinal=1)
            assert notifier.drain(20) == 0
        assert [request.json()["dedup_key"] for request in hook.accepted] == [key]
    assert stderr.getvalue() == ("quelta-radar: notify: cannot start the delivery process (No such file or "
                                 "directory); delivering from this process\n")
