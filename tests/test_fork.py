"""fork() after the worker pool has threads: parent and child both go on
scanning and both end cleanly; a multiprocessing pool of forked workers
scans too."""
from __future__ import annotations

import multiprocessing
import os
import threading
import time

import pytest

from quelta_radar import Radar

pytestmark = [pytest.mark.posix, pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")]

SPEC = '{"signals":[["liq_cluster",[3,10]],["funding_flip",[0.001]]],"threshold":0.2,"limit":2}'
FEED = '{"cmd":"feed","symbol":"FED","event":["liquidation",1,"buy",4,1]}'
ALERTS = '{"cmd":"alerts"}'


def batch(strong: str) -> str:
    """A scan big enough for the worker pool: 400 symbols of 30 events; the
    symbol `strong` gets large liquidations."""
    lists = []
    for s in range(400):
        sym = "S%03d" % s
        qty = 10 if sym == strong else 1
        events = ",".join('["liquidation",%d,"buy",%d,1]' % (i, qty) for i in range(30))
        lists.append('"%s":[%s]' % (sym, events))
    return '{"cmd":"scan","events":{' + ",".join(lists) + "}}"


def scan_answer(strong: str) -> str:
    # Three liquidations of 10 against a scale of 10 saturate liq_cluster at
    # 1; funding_flip has no data: severity (1 + 0) / 2.
    return ('{"alerts":[{"symbol":"%s","severity":0.5,"factors":{"funding_flip(0.001)":0.0,'
            '"liq_cluster(3,10)":1.0,"severity":0.5},"ts":29}],"scanned":400}' % strong)


FED_ANSWER = ('{"alerts":[{"symbol":"FED","severity":0.2,"factors":{"funding_flip(0.001)":0.0,'
              '"liq_cluster(3,10)":0.4,"severity":0.2},"ts":1}],"scanned":1}')


def _threads() -> int:
    return len(os.listdir("/proc/self/task"))


def _wait(pid: int, timeout: float = 60) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the child did not finish")


def _fork_and_scan(handle: Radar) -> int:
    """Forks; the child checks its scans and leaves with os._exit (0 only if
    every answer was right). Returns the child's pid in the parent."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            ok = handle.command(batch("S007")) == scan_answer("S007")
            ok = ok and handle.command(ALERTS) == FED_ANSWER
            ok = ok and Radar(SPEC).command(batch("S123")) == scan_answer("S123")
            code = 0 if ok else 2
        finally:
            os._exit(code)
    return pid


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_fork_after_a_scan_from_the_main_thread():
    handle = Radar(SPEC)
    assert handle.command(FEED) == '{"ok":true}'
    assert handle.command(batch("S001")) == scan_answer("S001")
    assert _threads() > 1 or os.cpu_count() == 1  # the pool's workers are running

    pid = _fork_and_scan(handle)
    # The parent goes on with its own pool while the child works.
    assert handle.command(batch("S399")) == scan_answer("S399")
    assert handle.command(ALERTS) == FED_ANSWER
    assert _wait(pid) == 0


def test_fork_from_the_thread_that_owns_the_handle():
    results: list[object] = []

    def owner() -> None:
        handle = Radar(SPEC)
        handle.command(FEED)
        handle.command(batch("S001"))
        pid = _fork_and_scan(handle)  # the child keeps only this thread
        results.append(handle.command(batch("S002")) == scan_answer("S002"))
        results.append(_wait(pid))

    t = threading.Thread(target=owner)
    t.start()
    t.join(timeout=120)
    assert results == [True, 0]


# --- multiprocessing with the fork start method --------------------------------

INHERITED: Radar | None = None


def _task(strong: str) -> tuple[str, str, int]:
    fresh = Radar(SPEC).command(batch(strong))
    inherited = INHERITED.command(ALERTS) if INHERITED is not None else ""
    return fresh, inherited, os.getpid()


def test_multiprocessing_pool_of_forked_workers_scans():
    global INHERITED
    INHERITED = Radar(SPEC)
    INHERITED.command(FEED)
    INHERITED.command(batch("S000"))  # the parent's pool is alive before the fork
    strong = ["S%03d" % (i * 37 % 400) for i in range(24)]
    try:
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(processes=3) as pool:
            out = pool.map_async(_task, strong, chunksize=2).get(timeout=120)
    finally:
        INHERITED = None
    assert [fresh for fresh, _, _ in out] == [scan_answer(s) for s in strong]
    # The workers' main threads are the thread that forked them, so the
    # inherited handle answers there.
    assert {inherited for _, inherited, _ in out} == {FED_ANSWER}
    assert len({pid for _, _, pid in out}) > 1
