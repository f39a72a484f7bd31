"""`live --notify`: the recorded Bybit session (ccxt's own parsing on the
exchange's recorded answers) delivers its transition to a webhook."""
from __future__ import annotations

from pathlib import Path

import pytest

from notify_servers import FakeReceivers
from test_cli_live import CLOCK, SPEC, bybit  # noqa: F401  (the fixture)

from quelta_radar.cli import main


def test_live_delivers_its_transitions_without_printing_them(bybit, tmp_path: Path, capsys, monkeypatch):  # noqa: F811
    bybit["moved"] = True
    (tmp_path / "spec.json").write_text(SPEC)
    config = tmp_path / "notify.toml"
    config.write_text('[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n')
    with FakeReceivers() as hook:
        monkeypatch.setenv("T_HOOK", f"{hook.base}/hook")
        assert main(["live", "--exchange", "bybit", "--spec", str(tmp_path / "spec.json"), "--symbols",
                     "BTC/USDT:USDT", "--rounds", "3", "--notify", str(config)]) == 0
        docs = [request.json() for request in hook.accepted]
    assert [(d["kind"], d["symbol"], d["venue"], d["ts"], d["time"], d["severity"]) for d in docs] == [
        ("opened", "bybit:BTC/USDT:USDT", "bybit", CLOCK + 120_000, "2025-02-16T17:02:00.000Z", 0.62250131)]
    assert " opened " not in capsys.readouterr().out  # --transitions is what prints them
