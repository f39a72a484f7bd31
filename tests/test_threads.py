"""Handles on many threads, foreign calls and drops, re-import, and the
interpreter's exit paths with the worker pool alive."""
from __future__ import annotations

import gc
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from quelta_radar import Radar

SPEC = ('{"signals":[["oi_delta",[2,0.1]],["funding_flip",[0.001]],["book_imbalance",[0.5]],'
        '["liq_cluster",[3,10]],["oi_price_divergence",[2,0.05]]],"threshold":0.1,"limit":20}')
UNSENDABLE_CALL = "_quelta_radar::PyRadar is unsendable, but sent to another thread"
UNSENDABLE_DROP = "_quelta_radar::PyRadar is unsendable, but is being dropped on another thread"


def _event(rng: random.Random, ts: int) -> str:
    kind = rng.randrange(3)
    if kind == 0:
        return '["derivatives",%d,%d,%.6f,%d]' % (ts, rng.randint(50, 150), rng.uniform(-0.002, 0.002),
                                                   rng.randint(40, 60))
    if kind == 1:
        return '["orderbook",%d,%d,%d,99.5,100.5]' % (ts, rng.randint(0, 500), rng.randint(0, 500))
    return '["liquidation",%d,"%s",%.3f,100]' % (ts, rng.choice(["buy", "sell"]), rng.uniform(0, 5))


def script(seed: int) -> list[str]:
    """A deterministic mix of every command kind, bad ones included. Its scans
    are large enough to be built on the worker pool."""
    rng = random.Random(seed)
    cmds: list[str] = []
    for step in range(30):
        sym = "S%d" % rng.randrange(12)
        roll = rng.randrange(10)
        if roll < 3:
            cmds.append('{"cmd":"feed","symbol":"%s","event":%s}' % (sym, _event(rng, step)))
        elif roll < 5:
            events = ",".join(_event(rng, step * 100 + i) for i in range(rng.randint(0, 40)))
            cmds.append('{"cmd":"feed_batch","symbol":"%s","events":[%s]}' % (sym, events))
        elif roll == 5:
            lists = ",".join('"B%03d":[%s]' % (s, ",".join(_event(rng, i) for i in range(60))) for s in range(100))
            cmds.append('{"cmd":"scan","events":{%s}}' % lists)
        elif roll == 6:
            cmds.append('{"cmd":"alerts"}')
        elif roll == 7:
            cmds.append(rng.choice(['{"cmd":"feed","symbol":"X","event":["derivatives",1,2,3]}', "{", "",
                                    '{"cmd":"set_spec","spec":{"signals":[]}}', '{"cmd":"nope"}']))
        elif roll == 8:
            lookback = rng.randint(1, 4)
            cmds.append('{"cmd":"set_spec","spec":{"signals":[["oi_delta",[%d,0.1]],["liq_cluster",[%d,5]]],'
                        '"threshold":0.05}}' % (lookback, lookback + 1))
        else:
            cmds.append('{"cmd":"reset"}' if rng.random() < 0.3 else '{"cmd":"alerts"}')
    cmds.append('{"cmd":"alerts"}')
    return cmds


def run_script(cmds: list[str]) -> list[str]:
    handle = Radar(SPEC)
    return [handle.command(c) for c in cmds]


@pytest.fixture(autouse=True)
def no_stray_handles():
    # Handles caught in reference cycles by earlier tests (an exception's
    # traceback holding their frame) are collected here, on their owner
    # thread, and not by a collection that the threads below happen to start.
    gc.collect()


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so commands of
    # different handles interleave as finely as they can.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_many_handles_on_many_threads_match_a_sequential_run(fast_switching):
    scripts = [script(seed) for seed in range(8)]
    expected = [run_script(s) for s in scripts]
    assert any('"alerts":[{' in r for r in expected[0])  # the scripts do raise alerts

    results: list[list[str] | None] = [None] * len(scripts)
    failures: list[BaseException] = []
    start = threading.Barrier(len(scripts))

    def worker(i: int) -> None:
        try:
            handle = Radar(SPEC)
            start.wait()
            results[i] = [handle.command(c) for c in scripts[i]]
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(scripts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert failures == []
    assert results == expected


def test_foreign_threads_are_refused_while_the_owner_works(fast_switching):
    cmds = script(99)
    expected = run_script(cmds)
    handle = Radar(SPEC)
    stop = threading.Event()
    refusals: list[tuple[type, str]] = []

    def intruder() -> None:
        while not stop.is_set():
            for cmd in ('{"cmd":"reset"}', '{"cmd":"alerts"}', cmds[0]):
                try:
                    handle.command(cmd)
                    refusals.append((type(None), "accepted"))
                except RuntimeError as exc:
                    refusals.append((RuntimeError, str(exc)))

    intruders = [threading.Thread(target=intruder) for _ in range(3)]
    for t in intruders:
        t.start()
    try:
        got = [handle.command(c) for c in cmds]
    finally:
        stop.set()
        for t in intruders:
            t.join(timeout=60)
    assert got == expected
    assert refusals and set(refusals) == {(RuntimeError, UNSENDABLE_CALL)}


@pytest.fixture
def unraisable(monkeypatch):
    seen: list[tuple[type, str]] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    return seen


def _in_thread(fn) -> None:
    t = threading.Thread(target=fn)
    t.start()
    t.join()


def test_a_later_thread_does_not_inherit_the_handle_of_an_ended_thread(unraisable):
    # The platform reuses the identity of an ended thread for the next one;
    # the handle must still belong to its creator alone.
    def call(box: list[Radar], seen: list[str]) -> None:
        try:
            seen.append(box[0].command('{"cmd":"version"}'))
        except RuntimeError as exc:
            seen.append(str(exc))

    for _ in range(20):
        box: list[Radar] = []
        seen: list[str] = []
        _in_thread(lambda: box.append(Radar(SPEC)))  # noqa: B023 - runs before the loop goes on
        _in_thread(lambda: call(box, seen))  # noqa: B023
        assert seen == [UNSENDABLE_CALL]
        _in_thread(box.clear)  # dropped on yet another thread: reported
    assert unraisable == [(RuntimeError, UNSENDABLE_DROP)] * 20


def _under_address_sanitizer() -> bool:
    # Its allocator holds freed memory in quarantine, so resident memory says
    # nothing about releases there.
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_two_thousand_handles_dropped_on_foreign_threads(unraisable):
    # Each handle holds a window of 1,000 liquidations and the working storage
    # of a 33 kB command: about 38 kB, 68 MB for the 1,800 measured drops if
    # their data were kept. Rounds of 100 handles go to a new thread each.
    spec = '{"signals":[["liq_cluster",[1000,10]]]}'
    batch = '{"cmd":"feed_batch","symbol":"S","events":[' + ",".join(
        '["liquidation",%d,"buy",1.5,100]' % i for i in range(1000)) + "]}"

    def loaded() -> Radar:
        handle = Radar(spec)
        assert handle.command(batch) == '{"ok":true}'
        return handle

    def drop_rounds(rounds: int) -> None:
        for _ in range(rounds):
            box = [loaded() for _ in range(100)]  # the list holds the only references
            _in_thread(box.clear)

    drop_rounds(2)
    start = _resident_bytes()
    drop_rounds(18)
    growth = _resident_bytes() - start
    assert len(unraisable) == 2000
    assert set(unraisable) == {(RuntimeError, UNSENDABLE_DROP)}
    if not _under_address_sanitizer():
        assert growth < 20_000_000, growth


def _run(script_text: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script_text)], capture_output=True,
                          text=True, timeout=timeout, check=False)


def test_reload_and_reimport_reuse_the_class():
    proc = _run("""
        import importlib, sys
        import quelta_radar
        from quelta_radar import _quelta_radar as native
        Radar = native.Radar
        old = Radar('{"signals":[["liq_cluster",[3,10]]]}')
        old.command('{"cmd":"feed","symbol":"A","event":["liquidation",1,"buy",5,1]}')

        assert importlib.reload(native) is native
        assert native.Radar is Radar and native.__all__ == ["__version__", "Radar"]

        for name in [m for m in sys.modules if m.startswith("quelta_radar")]:
            del sys.modules[name]
        import quelta_radar as again
        assert again is not quelta_radar and again._quelta_radar is not native
        assert again.Radar is Radar and again._quelta_radar.__all__ == ["__version__", "Radar"]
        fresh = again.Radar('{"signals":[["liq_cluster",[3,10]]]}')
        print(fresh.command('{"cmd":"feed","symbol":"B","event":["liquidation",2,"buy",5,1]}'))
        print(old.command('{"cmd":"alerts"}'))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        '{"ok":true}',
        ('{"alerts":[{"symbol":"A","severity":0.5,"factors":{"liq_cluster(3,10)":0.5,"severity":0.5},"ts":1}],'
         '"scanned":1}'),
    ]


# Each exit path scans a batch big enough for the pool first, so its worker
# threads are alive when the interpreter goes down.
PRELUDE = """
    import os, sys, threading
    from quelta_radar import Radar
    BATCH = '{"cmd":"scan","events":{' + ",".join(
        '"S%05d":[' % s + ",".join('["liquidation",%d,"buy",1,1]' % i for i in range(50)) + "]"
        for s in range(2000)) + "}}"
    def scan(handle):
        out = handle.command(BATCH)
        assert out.endswith('"scanned":2000}'), out[:200]
    def pool_threads():
        return len(os.listdir("/proc/self/task"))
"""

EXIT_PATHS = {
    "normal end": """
        r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
        scan(r)
        assert not os.path.isdir("/proc/self/task") or pool_threads() > 1 or os.cpu_count() == 1
        print("done")
    """,
    "sys.exit in the main thread": """
        r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
        scan(r)
        print("done")
        sys.exit(0)
    """,
    "sys.exit in a thread": """
        def work():
            r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
            scan(r)
            print("done")
            sys.exit(3)  # ends this thread only
        t = threading.Thread(target=work)
        t.start()
        t.join()
    """,
    "daemon thread scanning at exit": """
        started = threading.Event()
        def work():
            r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
            while True:
                scan(r)
                started.set()
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        print("done")
    """,
    "scan in an atexit hook": """
        import atexit
        r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
        scan(r)
        atexit.register(lambda: (scan(r), print("done")))
    """,
    "handle of an ended thread released at exit": """
        keep = []
        def work():
            r = Radar('{"signals":[["liq_cluster",[3,10]]]}')
            scan(r)
            keep.append(r)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("done")
    """,
}


@pytest.mark.parametrize("path", EXIT_PATHS)
def test_interpreter_exits_promptly_with_the_pool_alive(path):
    proc = _run(textwrap.dedent(PRELUDE) + textwrap.dedent(EXIT_PATHS[path]), timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "done\n"), proc.stderr
    if path == "handle of an ended thread released at exit":
        assert proc.stderr.endswith("RuntimeError: " + UNSENDABLE_DROP + "\n"), proc.stderr
    else:
        assert proc.stderr == ""


@pytest.mark.posix
@pytest.mark.skipif(not os.path.exists("/proc/self/task"), reason="reads thread signal masks from /proc")
@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="the pool has no worker thread on one processor")
def test_pool_workers_take_no_ctrl_c_or_termination_signal():
    # A signal taken by a pool worker never reaches Python's main thread while
    # it waits on its input (a replay of a stream would not stop on Ctrl-C).
    code = textwrap.dedent("""
        import os, sys
        from quelta_radar import Radar
        radar = Radar('{"signals":[["book_imbalance",[0.5]]]}')
        events = ",".join('"S%d":[["orderbook",1,%d,1,1,2]]' % (i, i) for i in range(20000))
        assert radar.command('{"cmd":"scan","events":{' + events + '}}').startswith('{"alerts"')
        me = str(os.getpid())
        for task in sorted(os.listdir("/proc/self/task")):
            with open(f"/proc/self/task/{task}/status") as status:
                blocked = int(next(l for l in status if l.startswith("SigBlk:")).split()[1], 16)
            print("main" if task == me else "other", blocked)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False)
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert ["main", "0"] in rows
    workers = [int(mask) for kind, mask in rows if kind == "other"]
    assert workers, "the scan started no pool worker"
    for mask in workers:  # SIGINT and SIGTERM blocked, SIGSEGV left open
        assert mask >> 1 & 1 and mask >> 14 & 1 and not mask >> 10 & 1, hex(mask)
