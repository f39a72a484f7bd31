"""Sweeps: grids and variant specs, the same answers from any executor
(1 and 2 local workers, Ray on 127.0.0.1), workers killed in the middle,
the figures against the evaluation's own, and scale calibration."""
from __future__ import annotations

import base64
import html
import json
import math
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("numpy")

from quelta_radar import sample  # noqa: E402
from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT  # noqa: E402
from quelta_radar.evaluate import evaluate, tune  # noqa: E402
from quelta_radar.tuning.calibration import suggest_scales  # noqa: E402
from quelta_radar.tuning.grid import GridError, parse_axis, parse_values  # noqa: E402
from quelta_radar.tuning.kill_hook import KILL_HOOK  # noqa: E402
from quelta_radar.tuning.variants import make_variants  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SCALE = float(os.environ.get("QUELTA_ROUNDS_SCALE", "1"))
MINUTE = {"check_every_ms": 60_000, "cooldown_ms": 300_000, "stale_after_ms": 300_000}  # the command line's defaults
GRID = ["threshold=0.1:0.2:0.05", "signals[oi_delta].params[1]=0.2,0.3"]


def _market(tmp: Path, symbols: int, minutes: int, seed: int) -> str:
    path = tmp / f"market-{symbols}-{minutes}-{seed}.jsonl"
    with open(path, "wb") as out:
        sample.write(out, symbols, minutes, seed)
    return str(path)


@pytest.fixture(scope="module")
def market(tmp_path_factory: pytest.TempPathFactory) -> str:
    return _market(tmp_path_factory.mktemp("tune"), 30, max(60, int(240 * SCALE)), 5)


# ----- grids and variants ------------------------------------------------------------

@pytest.mark.parametrize("text, values", [
    ("0.1:0.2:0.05", ("0.1", "0.15", "0.2")),
    ("0.1:0.21:0.05", ("0.1", "0.15", "0.2")),
    ("10:30:10", ("10", "20", "30")),
    ("1:0:-0.5", ("1", "0.5", "0")),
    ("0.1,1e-3, 7", ("0.1", "1e-3", "7")),
])
def test_values_are_decimal_with_stop_included(text, values):
    assert parse_values(text) == values


@pytest.mark.parametrize("grid, message", [
    ("limit=1,2", "limit is not a grid path: it cuts the alerts answer and never changes what the monitor reports"),
    ("signals[0].scale=1", "bad grid path 'signals[0].scale': expected threshold, signals[I].weight or "
                           "signals[I].params[J] (I a 0-based position or a signal kind, J 0-based)"),
    ("threshold=0.1:0.2:-0.1", "bad range '0.1:0.2:-0.1': the step must lead from START to STOP"),
    ("threshold=0.1,,2", "bad values '0.1,,2': expected a list such as 0.1,0.15,0.2 or a range START:STOP:STEP"),
    ("threshold=abc", "bad value 'abc': not a number"),
])
def test_bad_grids_are_refused(grid, message):
    with pytest.raises(GridError) as err:
        parse_axis(grid)
    assert str(err.value) == message


def test_variants_are_text_surgery_on_either_form():
    array_spec = '[[], [], [["oi_delta", [15, 0.25]], {"kind": {"funding_flip": null}, "params": [1e-3]}]]'
    variants = make_variants(array_spec, [parse_axis("threshold=0.3"), parse_axis("signals[funding_flip].weight=2"),
                                          parse_axis("signals[0].weight=0.5,1")])
    assert [v.spec_json for v in variants] == [
        '[[], [], [["oi_delta", [15, 0.25],0.5], {"weight":2,"kind": {"funding_flip": null}, "params": [1e-3]}],0.3]',
        '[[], [], [["oi_delta", [15, 0.25],1], {"weight":2,"kind": {"funding_flip": null}, "params": [1e-3]}],0.3]',
    ]
    object_spec = '{"signals": [{"kind": "oi_delta", "params": [15, 0.25]}], "limit": 3}'
    (variant,) = make_variants(object_spec, [parse_axis("signals[oi_delta].params[1]=1e-7")])
    assert variant.spec_json == '{"signals": [{"kind": "oi_delta", "params": [15, 1e-7]}], "limit": 3}'
    (variant,) = make_variants(object_spec, [parse_axis("threshold=0.2")])
    assert variant.spec_json == '{"threshold":0.2,"signals": [{"kind": "oi_delta", "params": [15, 0.25]}], "limit": 3}'


@pytest.mark.parametrize("grid, message", [
    (["signals[0].weight=1,-1"], "variant 1 (signals[0].weight=-1): bad spec: oi_delta weight must be finite "
                                 "and non-negative"),
    (["signals[1].params[0]=15"], "variant 0 (signals[1].params[0]=15): bad spec: duplicate signal: "
                                    "oi_delta(15,0.25)"),
    (["signals[liq_cluster].weight=1"], "signals[liq_cluster].weight: 0 signals of kind 'liq_cluster' in the "
                                        "spec (a kind must name exactly one; use its position)"),
    (["signals[0].params[2]=1"], "signals[0].params[2]: signal 0 (oi_delta) has 2 params (0-based positions)"),
    (["signals[2].weight=1", "signals[funding_flip].weight=2"],
     "grid paths signals[2].weight and signals[funding_flip].weight name the same number"),
    (["signals[oi_delta].weight=2"], "signals[oi_delta].weight: 2 signals of kind 'oi_delta' in the spec "
                                     "(a kind must name exactly one; use its position)"),
])
def test_variants_the_radar_refuses_stop_the_sweep(grid, message):
    spec = '{"signals": [{"kind": "oi_delta", "params": [15, 0.25]}, ["oi_delta", [1, 0.25]], ["funding_flip", [1]]]}'
    with pytest.raises(GridError) as err:
        make_variants(spec, [parse_axis(g) for g in grid])
    assert str(err.value) == message


# ----- figures ----------------------------------------------------------------------------

def test_figures_are_the_evaluations_pooled_and_split(tmp_path):
    one = str(ROOT / "examples" / "market.jsonl")
    two = _market(tmp_path, 12, 90, 11)
    horizons = [60_000, 300_000]
    result = tune([one, two], DEFAULT_SPEC_TEXT, ["threshold=0.12,0.2"], objective="count@5m", workers=2,
                  horizons_ms=horizons, placebo=50, split="0.6", **MINUTE)
    alone = tune([one], DEFAULT_SPEC_TEXT, ["threshold=0.12,0.2"], objective="lift@5m", workers=1,
                 horizons_ms=horizons, placebo=50, **MINUTE)
    # Variants that differ only in their threshold share one pass: the same document as a pass each.
    apart = tune([one, two], DEFAULT_SPEC_TEXT, ["threshold=0.12,0.2"], objective="count@5m", workers=2,
                 horizons_ms=horizons, placebo=50, split="0.6", share=False, **MINUTE)
    assert apart.to_json() == result.to_json()
    cut = result.split["split_ts"]
    for row, single in zip(sorted(result.rows, key=lambda r: r.variant.index),
                           sorted(alone.rows, key=lambda r: r.variant.index)):
        evaluations = [evaluate(path, row.variant.spec_json, horizons_ms=horizons, placebo=50, **MINUTE)
                       for path in (one, two)]
        alerts = [a for e in evaluations for a in e.alerts]
        inside = [a for a in alerts if a.entry_ts is not None and a.entry_ts + 300_000 <= cut
                  and a.returns[300_000] is not None]
        outside = [a for a in alerts if a.ts >= cut and a.returns[300_000] is not None]
        assert row.figures["in"]["count"] == len(inside)
        assert row.figures["out"]["count"] == len(outside)
        mean = math.fsum(a.returns[300_000] for a in outside) / len(outside) if outside else None
        assert row.figures["out"]["mean_return"] == mean
        (expected,) = [s for s in evaluations[0].summary if s.group == "all" and s.horizon_ms == 300_000]
        assert single.figures["all"] == {name: getattr(expected, name) for name in single.figures["all"]
                                         if name != "group"} | {"group": "all"}


def test_the_report_is_one_self_contained_page_with_charts(tmp_path):
    pytest.importorskip("matplotlib")
    report = tmp_path / "sweep.html"
    proc = _run_cli([str(ROOT / "examples" / "market.jsonl"), "--check-every", "1m", "--grid", "threshold=0.1,0.2",
                     "--split", "0.7", "--placebo", "20", "--workers", "1", "--report", str(report)])
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    page = report.read_text(encoding="utf-8")
    assert "The best of many variants tried on the same recordings overstates its evidence: its p-value is one " \
           "of 2 tries, and only out-of-sample figures (--split) are a fair test." in page
    assert re.search(r"https?:|<script|<link", page, re.I) is None
    images = re.findall(r'<img alt="" src="data:image/png;base64,([A-Za-z0-9+/=]+)">', page)
    assert len(images) == len(re.findall(r"src=", page)) == 2  # objective by variant, lift by variant
    assert all(base64.b64decode(image).startswith(b"\x89PNG\r\n\x1a\n") for image in images)
    assert html.escape(out.rstrip("\n")) in page  # the table as printed


# ----- executors ---------------------------------------------------------------------------

def _run_cli(args, extra_env=None, **kw):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""),
               **(extra_env or {}))
    return subprocess.Popen([sys.executable, "-m", "quelta_radar", "tune", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, **kw)


def _sweep_args(market, *extra):
    return [market, "--check-every", "1m", "--grid", GRID[0], "--grid", GRID[1], "--objective", "p_value@5m",
            "--split", "0.5", "--placebo", "200", "--json", *extra]


@pytest.fixture(scope="module")
def undisturbed(market) -> str:
    proc = _run_cli(_sweep_args(market, "--workers", "1"))
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    return out


def _killed(marker: Path) -> list[int]:
    """The process ids the kill hook wrote: one per attempt it saw."""
    return [int(pid) for pid in marker.read_text().split()] if marker.exists() else []


def _children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] not in "ZX":  # not one that has ended
                found.append(int(entry))
    return found


@pytest.mark.posix
def test_two_workers_and_a_killed_worker_give_the_same_table(market, undisturbed, tmp_path):
    document = json.loads(undisturbed)
    assert document["variants"] == 6 and document["finished"] == 6
    proc = _run_cli(_sweep_args(market, "--workers", "2"))
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert out == undisturbed
    # The worker of variant 4 SIGKILLs itself after its pass (the kill hook), once.
    marker = tmp_path / "killed"
    proc = _run_cli(_sweep_args(market, "--workers", "2"), extra_env={KILL_HOOK: f"4:{marker}"})
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    (victim, survivor) = _killed(marker)
    assert victim != survivor and proc.pid not in (victim, survivor)
    assert "tune: variants 0, 2, 4: worker died (SIGKILL); running it again\n" in err
    assert out == undisturbed


@pytest.mark.posix
def test_a_variant_killed_twice_is_reported_and_ctrl_c_prints_what_finished(market, tmp_path):
    marker = tmp_path / "killed"
    proc = _run_cli([market, "--check-every", "1m", "--grid", "signals[oi_delta].params[1]=0.2:0.45:0.05",
                     "--placebo", "200", "--workers", "1"], extra_env={KILL_HOOK: f"0:{marker}:2"})
    # Ctrl-C once variant 0 died twice and the next variant runs.
    while proc.poll() is None:
        killed = _killed(marker)
        if len(killed) == 2 and [pid for pid in _children(proc.pid) if pid not in killed]:
            break
        time.sleep(0.005)
    time.sleep(0.1)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    assert len(_killed(marker)) == 2 and proc.returncode == 130, err
    assert "interrupted: " in out
    assert "variant 0: worker died (SIGKILL); running it again" in err
    assert "variant 0 failed (signals[oi_delta].params[1]=0.2): worker died (SIGKILL), 2 times" in out
    finished = int(re.search(r"^interrupted: ([0-5]) of 6 variants finished$", out, re.M).group(1))
    assert len(re.findall(r"^ +[1-6] +[1-5] ", out, re.M)) == finished  # the rows of those that finished


# ----- Ray ----------------------------------------------------------------------------------
# local_ray (tests/conftest.py): a Ray of the tests' own on 127.0.0.1; tune(ray="auto") in this
# process uses it as it is.

@pytest.mark.posix
def test_ray_gives_the_same_table_also_with_a_worker_killed(market, undisturbed, local_ray, tmp_path,
                                                            monkeypatch):
    args = dict(objective="p_value@5m", split=0.5, placebo=200, **MINUTE)
    expected = json.loads(undisturbed)
    ours = local_ray.get_runtime_context().gcs_address
    result = tune([market], DEFAULT_SPEC_TEXT, GRID, ray="auto", **args)
    assert json.loads(result.to_json()) == expected
    assert result.to_json() == undisturbed.strip()
    # The worker of variant 1 SIGKILLs itself after its pass; Ray runs the task again.
    marker = tmp_path / "killed"
    monkeypatch.setenv(KILL_HOOK, f"1:{marker}")
    again = tune([market], DEFAULT_SPEC_TEXT, GRID, ray="auto", ray_send_files=False, **args)
    (victim, survivor) = _killed(marker)
    assert victim != survivor and os.getpid() not in (victim, survivor)
    assert again.to_json() == undisturbed.strip()
    assert local_ray.get_runtime_context().gcs_address == ours
    assert [node["NodeManagerAddress"] for node in local_ray.nodes() if node["Alive"]] == ["127.0.0.1"]


@pytest.mark.parametrize("scheme", ["", "ray://"])
def test_a_ray_address_where_nothing_answers_stops_at_once(scheme):
    pytest.importorskip("ray")
    import socket

    with socket.socket() as unused:   # a port of 127.0.0.1 that nothing listens on once closed
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    proc = _run_cli([str(ROOT / "examples" / "market.jsonl"), "--check-every", "1m",
                     "--ray", f"{scheme}127.0.0.1:{port}"])
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (2, "")
    assert err == (f"quelta-radar: cannot reach the Ray cluster at {scheme}127.0.0.1:{port}: nothing answers at "
                   f"127.0.0.1:{port} (Connection refused)\n")


# ----- calibration --------------------------------------------------------------------------

def test_calibration_reads_capped_values_from_wider_passes(market):
    # Scales far too small: most factors are capped at 1.0, and the values
    # come from passes two and three widenings out.
    spec = ('{"signals":[["liq_cluster",[10,1e-4]],["oi_price_divergence",[15,1e-5]],'
            '["funding_flip",[1e-6]],["book_imbalance",[1e-4]],["oi_delta",[15,1e30]]]}')
    result = suggest_scales([market], spec, quantile=0.9, **MINUTE)
    # Independently: one pass at scales so large that nothing caps.
    from quelta_radar.monitor import Monitor
    from quelta_radar.monitor.follow import Follower

    wide = {"liq_cluster(10,1000000)": 1e6, "oi_price_divergence(15,0.1)": 0.1 * 0.1,
            "funding_flip(1)": 1.0, "book_imbalance(1)": 1.0}
    values = {key: [] for key in wide}

    def on_check(check):
        for alert in check.view:
            for key, scale in wide.items():
                if alert.factors[key] > 0:
                    values[key].append(alert.factors[key] * scale)

    text = ('{"signals":[["liq_cluster",[10,1000000]],["oi_price_divergence",[15,0.1]],'
            '["funding_flip",[1]],["book_imbalance",[1]]]}')
    with open(market, "rb") as stream:
        Follower(Monitor(text, on_check=on_check, **MINUTE), on_refused=print, track_input=False).run(stream)
    for signal, key in zip(result.signals, wide):
        ordered = sorted(values[key])
        expected = ordered[math.ceil(0.9 * len(ordered)) - 1]
        if signal.kind == "oi_price_divergence":
            expected = math.sqrt(expected)
        # (the coarser single pass loses a few of the smallest values to rounding)
        assert len(ordered) <= signal.values <= len(ordered) * 1.01
        assert float(signal.new_scale) == pytest.approx(expected, rel=1e-3)
        # after: the values at or above the quantile's, of every (check, symbol) pair
        assert signal.capped_before > 0.3
        above = signal.values - math.ceil(0.9 * signal.values) + 1
        assert signal.capped_after * result.pairs == pytest.approx(above, rel=0.05)
    assert result.signals[4].new_scale is None
    assert result.signals[4].note == ("only 0 values above 0 (no history, or a scale so large that every factor "
                                      "rounds to 0); at least 20 needed: scale kept")


@pytest.mark.posix
def test_a_ray_worker_with_other_versions_is_refused(local_ray):
    from quelta_radar.tuning.executors import VersionMismatch, _ray_task, versions

    driver = versions() | {"numpy": "0.0.1"}
    task = local_ray.remote(max_retries=0)(_ray_task).remote(driver, len, (), [])
    with pytest.raises(local_ray.exceptions.RayTaskError) as err:
        local_ray.get(task)
    assert isinstance(err.value.cause, VersionMismatch)
    assert str(err.value.cause).endswith(f"has numpy {versions()['numpy']} (driver 0.0.1): install the "
                                         "driver's versions on every node")


@pytest.mark.parametrize("args, status, message", [
    (["--objective", "lift@5m:x1"], 2,
     "quelta-radar: bad objective group 'x1': all, or sI for the I-th signal's lead group (s0, s1, ...)\n"),
    (["--objective", "sharpe@5m"], 2, "quelta-radar: bad objective 'sharpe@5m': expected FIGURE@HORIZON[:GROUP], "
                                      "FIGURE one of count, mean_return, median_return, mean_abs_return, lift, "
                                      "hit_rate, p_value\n"),
    (["--grid", "signals[0].weight=-1"], 2,
     "quelta-radar: variant 0 (signals[0].weight=-1): bad spec: oi_delta weight must be finite and non-negative\n"),
    (["--objective", "lift@5m:s7"], 2, "quelta-radar: objective group s7: the spec has 5 signals (0-based positions)\n"),
    (["--bad-line"], 1, "quelta-radar: 1 line of the recordings refused by the radar "
                        "(`quelta-radar evaluate FILE` names them)\n"),
])
def test_command_line_errors_and_refused_lines(tmp_path, args, status, message):
    recording = tmp_path / "market.jsonl"
    recording.write_bytes((ROOT / "examples" / "market.jsonl").read_bytes()
                          + (b'{"symbol":"X","kind":"bogus"}\n' if args == ["--bad-line"] else b""))
    extra = [] if args == ["--bad-line"] else args
    proc = _run_cli([str(recording), "--check-every", "1m", "--placebo", "20", *extra])
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, err) == (status, message)
    assert (out.startswith("1 variant tried") if status == 1 else out == "")
