"""`serve --notify`: the transitions the dashboard shows are the ones the
receivers get."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from notify_servers import FakeReceivers
from test_dashboard_cli import MARKET, ROOT, address, wait_for_state

pytest.importorskip("aiohttp")


def test_serve_delivers_what_its_page_logs(tmp_path: Path):
    config = tmp_path / "notify.toml"
    config.write_text('[receivers.desk]\ntype = "webhook"\nurl_env = "T_HOOK"\n')
    with FakeReceivers() as hook:
        proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "serve", str(MARKET), "--port", "0",
                                 "--check-every", "1m", "--cooldown", "5m", "--stale-after", "5m",
                                 "--notify", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT,
                                env=dict(os.environ, T_HOOK=f"{hook.base}/hook"))
        try:
            state = wait_for_state(address(proc), lambda s: s["status"]["ended"])
            logged = [(entry["kind"], entry["symbol"]) for entry in state["log"]]
            for _ in range(300):
                if len(hook.accepted) >= len(logged):
                    break
                time.sleep(0.1)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        got = [(request.json()["kind"], request.json()["symbol"]) for request in hook.accepted]
    assert proc.returncode == 0, proc.stderr.read().decode()
    assert logged.count(("opened", "FLIP-PERP")) == 1 and got == logged
