"""``quelta-radar live`` with the exchange's network calls replaced by Bybit's
recorded responses (ccxt's own parsing runs on them), and its record
replayed by ``quelta-radar replay``."""
from __future__ import annotations

import copy
import json
from pathlib import Path
from typing import Any

import pytest

ccxt = pytest.importorskip("ccxt")
import ccxt.pro  # noqa: E402

import quelta_radar.sources.ccxt  # noqa: E402
from quelta_radar.cli import main  # noqa: E402

BYBIT = Path(__file__).parent / "data" / "market-data" / "ccxt-bybit"
MARKETS = json.loads((BYBIT / "bybit_markets_subset.json").read_text())
RESPONSES = {
    "/v5/market/open-interest": json.loads((BYBIT / "bybit_fetchOpenInterest.json").read_text())["cases"][0],
    "/v5/market/tickers": json.loads((BYBIT / "bybit_fetchFundingRate.json").read_text()),
    "/v5/market/orderbook": json.loads((BYBIT / "bybit_fetchOrderBook_fetchTicker.json").read_text())["fetchOrderBook"],
}
SPEC = ('{"signals":[{"kind":"oi_delta","params":[2,0.5]},{"kind":"funding_flip","params":[0.00001]},'
        '{"kind":"book_imbalance","params":[0.2]}],"threshold":0}')
CLOCK = 1739725200000


def _on_one_clock(path: str, response: Any, ts: int) -> Any:
    """The recorded response with its time fields moved to ``ts`` (the
    recordings were taken months apart; a resampled session needs them on
    one clock). Everything else stays as recorded."""
    moved = copy.deepcopy(response)
    moved["time"] = ts if isinstance(moved["time"], int) else str(ts)
    if path == "/v5/market/orderbook":
        moved["result"]["ts"] = str(ts)
    else:
        moved["result"]["list"][0]["timestamp"] = ts if path == "/v5/market/tickers" else str(ts)
    return moved


@pytest.fixture
def bybit(monkeypatch):
    """ccxt.pro's bybit answering every HTTP call with a recorded response;
    ``moved`` puts the answers of the n-th polling round (each round starts
    with the order book) at CLOCK + n minutes + 1 second."""
    settings = {"moved": False}
    calls: dict[str, int] = {}

    async def fetch(self, url, *args, **kwargs):
        path = url.split("?")[0].split(".com")[1]
        calls[path] = calls.get(path, 0) + 1
        response = RESPONSES[path]["httpResponse"]
        polling_round = calls["/v5/market/orderbook"] - 1
        return _on_one_clock(path, response, CLOCK + polling_round * 60_000 + 1_000) if settings["moved"] else response

    async def load_markets(self, *args, **kwargs):
        self.set_markets(list(MARKETS.values()))
        return self.markets

    async def no_wait(seconds):
        return None

    monkeypatch.setattr(ccxt.pro.bybit, "fetch", fetch)
    monkeypatch.setattr(ccxt.pro.bybit, "load_markets", load_markets)
    monkeypatch.setattr(quelta_radar.sources.ccxt, "_sleep", no_wait)
    return settings


def _live_then_replay(tmp_path: Path, capsys, *args: str) -> tuple[str, list[str], str]:
    spec = tmp_path / "spec.json"
    spec.write_text(SPEC)
    record = tmp_path / "live.jsonl"
    assert main(["live", "--exchange", "bybit", "--spec", str(spec), "--record", str(record), *args]) == 0
    live = capsys.readouterr().out
    assert main(["replay", str(record), "--spec", str(spec)]) == 0
    replay = capsys.readouterr().out
    return live, record.read_text().splitlines(), replay


def _last_table(output: str) -> list[str]:
    return output.strip().split("\n\n")[-1].splitlines()[1:]


def test_live_raw_records_what_replay_reproduces(bybit, tmp_path, capsys):
    live, lines, replay = _live_then_replay(tmp_path, capsys, "--symbols", "BTC/USDT:USDT", "--interval", "raw",
                                            "--rounds", "2")
    assert lines[:2] == [
        '{"symbol":"bybit:BTC/USDT:USDT","kind":"orderbook","ts":1706803948569,"bid_volume":261.26,'
        '"ask_volume":184.006,"best_bid":42544.7,"best_ask":42548.0}',
        '{"symbol":"bybit:BTC/USDT:USDT","kind":"derivatives","ts":1730730080834,"open_interest":62129.455,'
        '"funding_rate":1.25e-05,"mark_price":68591.46}']
    assert live.strip().split("\n\n")[-1].splitlines()[0] == "end of live session (5 events): 1 alert, 1 symbol scanned"
    assert _last_table(live) == _last_table(replay)


def test_live_resampled_one_group_per_minute(bybit, tmp_path, capsys):
    bybit["moved"] = True
    live, lines, replay = _live_then_replay(tmp_path, capsys, "--symbols", "BTC/USDT:USDT", "--rounds", "4")
    events = [json.loads(line) for line in lines]
    assert [(e["kind"], e["ts"]) for e in events[:3]] == [
        ("derivatives", CLOCK + 60_000), ("liquidation", CLOCK + 60_000), ("orderbook", CLOCK + 60_000)]
    assert {e["ts"] % 60_000 for e in events} == {0}
    assert "at 2025-02-16T17:02:00.000Z (3 events): 1 alert, 1 symbol scanned" in live
    assert _last_table(live) == _last_table(replay)


def test_live_prints_transitions(bybit, tmp_path, capsys):
    bybit["moved"] = True
    (tmp_path / "spec.json").write_text(SPEC)
    assert main(["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--symbols",
                 "BTC/USDT:USDT", "--rounds", "3", "--transitions"]) == 0
    out = capsys.readouterr().out
    assert "\n2025-02-16T17:02:00.000Z  opened     bybit:BTC/USDT:USDT  0.6225\n" in out


@pytest.mark.parametrize("spec, args, message", [
    ('{"venues":["okx"],"signals":[{"kind":"book_imbalance","params":[1]}]}', ["--symbols", "BTC/USDT:USDT"],
     "quelta-radar: the spec's venues (okx) do not include bybit"),
    ('{"symbols":["bybit:ETH/USDT:USDT"],"signals":[{"kind":"book_imbalance","params":[1]}]}',
     ["--symbols", "BTC/USDT:USDT"], "quelta-radar: the spec's symbols do not include BTC/USDT:USDT"),
    ('{"signals":[{"kind":"book_imbalance","params":[1]}]}', ["--symbols", "BTC/USDT:USDT", "--poll", "0"],
     "quelta-radar: --poll must be above 0 seconds: 0.0"),
    ('{"signals":[{"kind":"book_imbalance","params":[1]}]}', [],
     'quelta-radar: name the symbols to watch with --symbols (or list them in the spec\'s "symbols")'),
    ('{"signals":[{"kind":"book_imbalance","params":[1]}]}', ["--symbols", "DOGE/USDT:USDT", "--rounds", "1"],
     "quelta-radar: bybit: market 'DOGE/USDT:USDT' is not loaded; call exchange.load_markets() (or set_markets) "
     "first"),
])
def test_live_refusals(bybit, tmp_path, capsys, spec, args, message):
    (tmp_path / "spec.json").write_text(spec)
    assert main(["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), *args]) == 2
    assert capsys.readouterr().err.strip() == message


def test_live_watches_the_spec_symbols(bybit, tmp_path, capsys):
    (tmp_path / "spec.json").write_text('{"venues":["Bybit"],"symbols":["bybit:BTC/USDT:USDT"],'
                                        '"signals":[{"kind":"book_imbalance","params":[0.2]}]}')
    assert main(["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--interval", "raw",
                 "--rounds", "1", "--json"]) == 0
    out = capsys.readouterr()
    assert out.out.splitlines()[-1].startswith('{"alerts":[{"symbol":"bybit:BTC/USDT:USDT","severity":')
    assert "2 events fed" in out.err


def test_live_help_explains_the_options(capsys):
    with pytest.raises(SystemExit) as done:
        main(["live", "--help"])
    assert done.value.code == 0
    text = capsys.readouterr().out
    for phrase in ("--exchange ID", "--symbols A,B", "--interval DURATION|raw", "--record FILE", "--spec FILE",
                   "--every DURATION", "--poll DURATION", "--rounds N", "quelta-radar replay FILE",
                   "spec's \"symbols\" list"):
        assert phrase in text


def test_live_says_the_spec_mistakes_at_the_start(bybit, tmp_path, capsys):
    (tmp_path / "spec.json").write_text('{"signals":[{"kind":"book_imbalance","params":[1],"wieght":2}]}')
    assert main(["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--symbols",
                 "BTC/USDT:USDT", "--rounds", "1"]) == 0
    assert capsys.readouterr().err.startswith(
        f"quelta-radar: warning: spec {tmp_path / 'spec.json'}: signal 1 (book_imbalance): unknown member "
        '"wieght" is ignored: did you mean "weight"? (known: kind, params, weight)\n')


def _closed_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@pytest.mark.parametrize("args, tries", [([], 6), (["--max-retries", "1"], 2)])
def test_live_gives_up_with_the_cause_when_the_exchange_cannot_be_reached(monkeypatch, capsys, args, tries):
    """ccxt's own HTTP client against a closed port on this machine: the
    connection is refused, and the message says so."""
    import quelta_radar.cli.live

    port = _closed_port()
    made = quelta_radar.cli.live.exchange_for

    def unreachable(exchange_id: str) -> Any:
        exchange = made(exchange_id)

        def redirect(urls: Any) -> Any:
            if isinstance(urls, dict):
                return {key: redirect(value) for key, value in urls.items()}
            return f"http://127.0.0.1:{port}/" if isinstance(urls, str) and urls.startswith("https://") else urls

        exchange.urls["api"] = redirect(exchange.urls["api"])
        return exchange

    sleeps: list[float] = []

    async def no_wait(seconds: float) -> None:
        sleeps.append(seconds)

    monkeypatch.setattr(quelta_radar.cli.live, "exchange_for", unreachable)
    monkeypatch.setattr(quelta_radar.sources.ccxt, "_sleep", no_wait)
    assert main(["live", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT", "--rounds", "1", *args]) == 2
    last = capsys.readouterr().err.strip().splitlines()[-1]
    assert last.startswith(f"quelta-radar: bybit: load_markets failed after {tries} tries: ExchangeNotAvailable: "
                           f"bybit GET http://127.0.0.1:{port}/")
    assert last.endswith(f"; cause: ConnectionRefusedError: [Errno 111] Connect call failed ('127.0.0.1', {port})")
    assert sleeps == [1.0, 2.0, 4.0, 8.0, 16.0][:tries - 1]


def test_live_resumes_from_its_state_without_an_alert_storm_and_says_what_was_lost(bybit, tmp_path, capsys):
    bybit["moved"] = True
    (tmp_path / "spec.json").write_text(SPEC)
    run = ["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--symbols", "BTC/USDT:USDT",
           "--rounds", "3", "--transitions", "--state", str(tmp_path / "live.state")]
    assert main(run) == 0
    first = capsys.readouterr()
    assert "\n2025-02-16T17:02:00.000Z  opened     bybit:BTC/USDT:USDT  0.6225\n" in first.out
    assert main(run) == 0  # a restart: the polling rounds go on three minutes later
    second = capsys.readouterr()
    assert "opened" not in second.out  # the symbol is still open: nothing opens again
    assert ("quelta-radar: resumed from " + str(tmp_path / "live.state") + ", which holds events up to "
            "2025-02-16T17:03:00.000Z; what the exchange sent from then until 2025-02-16T17:04:00.000Z was not "
            "received and is lost") in second.err


def test_live_transitions_escape_symbol_names(capsys):
    from quelta_radar.cli.live import _show
    from quelta_radar.monitor import Transition

    _show(Transition(kind="opened", symbol="\x1b]0;owned\x07BTC", ts=1739725260000, severity=0.5,
                     previous_severity=None, factors={}))
    assert capsys.readouterr().out == "2025-02-16T17:01:00.000Z  opened     \\x1b]0;owned\\x07BTC  0.5000\n"


def test_serve_exchange_shows_a_live_source_on_the_page(bybit, tmp_path, capsys):
    """`serve --exchange` in this process (so the exchange answers with the
    recorded responses), read over HTTP as a browser reads it, then stopped
    with SIGINT as from a terminal."""
    pytest.importorskip("aiohttp")
    import os
    import signal
    import threading
    import time
    import urllib.request

    bybit["moved"] = True
    (tmp_path / "spec.json").write_text(SPEC)
    port = _closed_port()
    states: list[dict[str, Any]] = []
    returned = threading.Event()

    def look() -> None:
        try:
            for _ in range(300):
                if returned.is_set():
                    return
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/state", timeout=10) as answer:
                        state = json.loads(answer.read())
                except OSError:
                    state = {}
                if state.get("status", {}).get("ended"):
                    states.append(state)
                    return
                time.sleep(0.1)
        finally:
            if not returned.is_set():  # Ctrl-C for the server, never for the tests after it
                os.kill(os.getpid(), signal.SIGINT)

    looker = threading.Thread(target=look)
    looker.start()
    try:
        code = main(["serve", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--symbols",
                     "BTC/USDT:USDT", "--rounds", "3", "--port", str(port), "--check-every", "1m"])
    finally:
        returned.set()
        looker.join()
    assert code == 0 and states, capsys.readouterr().err
    state = states[0]
    assert state["source"] == "bybit (live)"
    assert state["status"] == {"lines": 9, "refused": 0, "ended": True}
    assert [row["symbol"] for row in state["alerts"]] == ["bybit:BTC/USDT:USDT"]
    assert [entry["kind"] for entry in state["log"]] == ["opened"]


def test_live_uses_the_built_in_live_spec_and_spec_show_prints_it(bybit, capsys):
    assert main(["spec", "show", "--live"]) == 0
    shown = json.loads(capsys.readouterr().out)
    assert [(s["kind"], s["params"]) for s in shown["signals"]] == [
        ("oi_delta", [15, 0.1]), ("funding_flip", [0.000125]), ("book_imbalance", [0.6]),
        ("liq_cluster", [10, 1000000]), ("oi_price_divergence", [15, 0.05])]
    assert main(["live", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT", "--interval", "raw", "--rounds", "1",
                 "--json", "--threshold", "0"]) == 0
    alerts = json.loads(capsys.readouterr().out.splitlines()[-1])["alerts"]
    assert list(alerts[0]["factors"]) == ["book_imbalance(0.6)", "funding_flip(0.000125)", "liq_cluster(10,1000000)",
                                          "oi_delta(15,0.1)", "oi_price_divergence(15,0.05)", "severity"]


@pytest.mark.parametrize("unit, qty", [([], 24144.5), (["--liquidation-qty", "base"], 0.25)])
def test_live_liquidations_are_in_quote_currency_by_default(monkeypatch, unit, qty):
    """The adapter live builds, given a liquidation parsed by ccxt's own
    websocket parser (0.25 BTC at 96578)."""
    import quelta_radar.cli.live
    from quelta_radar.sources.ccxt import CcxtAdapter

    made: list[Any] = []

    class Keeping(CcxtAdapter):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            made.append(self)

    async def nothing(*args: Any, **kwargs: Any) -> None:
        return None

    monkeypatch.setattr(quelta_radar.sources.ccxt, "CcxtAdapter", Keeping)
    monkeypatch.setattr(quelta_radar.cli.live, "watch_exchange", nothing)
    assert main(["live", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT", "--interval", "raw", *unit]) == 0
    exchange = ccxt.pro.bybit()
    exchange.set_markets(list(MARKETS.values()))
    recorded: list[Any] = []
    made[0]._emitter._on_event = lambda name, event: recorded.append(event)
    made[0].exchange = exchange
    made[0].liquidation(exchange.parse_ws_liquidation(
        {"T": 1739502302929, "s": "BTCUSDT", "S": "Buy", "v": "0.25", "p": "96578.00"}))
    assert [e.qty for e in recorded] == [qty]
