"""quelta_radar.evaluate against the definitions, computed here again in
plain Python on generated markets with planted effects, and against
`watch` for the transitions."""
from __future__ import annotations

import gzip
import json
import math
import random
from pathlib import Path

import pytest

pytest.importorskip("numpy")  # the evaluate extra

from cli_runner import run as run_cli  # noqa: E402
from quelta_radar import Monitor, sample  # noqa: E402
from quelta_radar.cli.specs import DEFAULT_SPEC_TEXT  # noqa: E402
from quelta_radar.evaluate import evaluate, evaluate_recording, record  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "market.jsonl"
MINUTE = 60_000
T0 = 1_717_200_000_000
SPEC = json.dumps({"signals": [{"kind": "book_imbalance", "params": [0.5]}], "threshold": 0.5})
OPTIONS = dict(check_every_ms=MINUTE, cooldown_ms=0, hysteresis=0.05, escalate_by=0.1, stale_after_ms=None)
HORIZONS = (MINUTE, 5 * MINUTE, 15 * MINUTE, 60 * MINUTE)
OK = '{"ok":true}'


# ----- markets ----------------------------------------------------------------

def market(seed: int, *, minutes: int = 240, alert_minutes: list[int] | None = None, step: float = 0.0,
           step_at: int = 4, noise: float = 0.001, odd_lines: bool = False, alerting: str = "B") -> list[str]:
    """Four symbols A-D, a derivatives and an order-book snapshot each per
    minute (in that symbol order). The ``alerting`` symbol's book is
    lopsided in each minute of ``alert_minutes`` (the alert opens at the
    check after the next minute's first line, and B enters at its snapshot
    of that minute, A at a later one: its snapshot is the check's line);
    its mark price steps by ``step`` ``step_at`` minutes after each such
    minute (3 minutes after B's entry with the default). ``odd_lines`` adds
    a refused snapshot of the alerting symbol carrying a price, a line fed
    on its own and a "feed" command line."""
    rng = random.Random(seed)
    prices = {name: 10.0 + 90.0 * rng.random() for name in "ABCD"}
    alert_minutes = [] if alert_minutes is None else alert_minutes
    steps = {m + step_at for m in alert_minutes}
    lines = []
    for minute in range(minutes):
        ts = T0 + minute * MINUTE
        for name in "ABCD":
            prices[name] *= 1.0 + noise * rng.gauss(0.0, 1.0)
            if name == alerting and minute in steps:
                prices[name] *= 1.0 + step
            mark = float(f"{prices[name]:.9g}")
            if odd_lines and name == alerting and minute - 1 in alert_minutes[:1]:
                lines.append(json.dumps({"symbol": alerting, "kind": "derivatives", "ts": ts, "open_interest": "x",
                                         "funding_rate": 0.0001, "mark_price": 999.0}))
            if odd_lines and name == "C" and minute == 7:
                lines.append(json.dumps({"symbol": "C", "kind": "derivatives", "ts": ts, "meta": {"nested": [1]},
                                         "open_interest": 1000.0, "funding_rate": 0.0001, "mark_price": mark}))
            elif odd_lines and name == "D" and minute == 9:
                lines.append(json.dumps({"cmd": "feed", "symbol": "D", "event": [
                    "derivatives", ts, 1000.0, 0.0001, mark]}))
            else:
                lines.append(json.dumps({"symbol": name, "kind": "derivatives", "ts": ts, "open_interest": 1000.0,
                                         "funding_rate": 0.0001, "mark_price": mark}))
            bid, ask = 100.0 * (1 + 0.2 * rng.random()), 100.0 * (1 + 0.2 * rng.random())
            if name == alerting and minute in alert_minutes:
                bid, ask = 300.0, 100.0
            lines.append(json.dumps({"symbol": name, "kind": "orderbook", "ts": ts, "bid_volume": round(bid, 3),
                                     "ask_volume": round(ask, 3), "best_bid": mark * 0.999,
                                     "best_ask": mark * 1.001}))
    return lines


def write(tmp_path: Path, lines: list[str], name: str = "market.jsonl") -> Path:
    path = tmp_path / name
    data = ("\n".join(lines) + "\n").encode()
    path.write_bytes(gzip.compress(data, mtime=0) if name.endswith(".gz") else data)
    return path


# ----- the definitions, once more in plain Python ------------------------------

def splitmix64(seed: int, k: int) -> int:
    mask = 2 ** 64 - 1
    z = (seed + (k + 1) * 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def median(values: list[float]) -> float:
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def mean(values: list[float]) -> float | None:
    return math.fsum(values) / len(values) if values else None


def average_ranks(values: list[float]) -> list[float]:
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return ranks


class Oracle:
    """The figures from their definitions: the monitor fed line by line,
    price events read with json, every search a plain loop."""

    def __init__(self, lines: list[str], spec: str, kinds: tuple[str, ...], price: str = "mark",
                 **options: object) -> None:
        self.events: dict[str, list[tuple[int, int, float]]] = {}
        self.transitions: list[tuple[object, int]] = []
        self.checks: list[tuple[int, int, dict[str, float]]] = []
        number = 0
        monitor = Monitor(spec, on_transition=lambda t: self.transitions.append((t, number)),
                          on_check=lambda c: self.checks.append(
                              (c.ts, number, {a.symbol: a.severity for a in c.view})),
                          **options)  # type: ignore[arg-type]
        for number, line in enumerate(lines, 1):
            obj = json.loads(line)
            if "cmd" in obj:
                if monitor.command(line) != OK:
                    continue
                symbol, event = obj["symbol"], obj["event"]
                event = dict(zip(["kind", "ts", "open_interest", "funding_rate", "mark_price"], event))
            else:
                if monitor.feed_text(obj["symbol"], line) != OK:
                    continue
                symbol, event = obj["symbol"], obj
            if price == "mark" and event["kind"] == "derivatives" and event["mark_price"] > 0:
                self.events.setdefault(symbol, []).append((number, event["ts"], float(event["mark_price"])))
            if price == "mid" and event["kind"] == "orderbook" and 0 < event["best_bid"] <= event["best_ask"]:
                self.events.setdefault(symbol, []).append(
                    (number, event["ts"], (event["best_bid"] + event["best_ask"]) / 2))
        self.alerts = [(t, line) for t, line in self.transitions if t.kind in kinds]  # type: ignore[attr-defined]

    def price_at(self, symbol: str, t: int) -> float | None:
        best = None
        for _, ts, p in self.events.get(symbol, []):
            if ts <= t and (best is None or ts >= best[0]):
                best = (ts, p)
        return None if best is None else best[1]

    def entry(self, symbol: str, line: int, ts: int) -> tuple[int, float] | None:
        for number, e_ts, p in self.events.get(symbol, []):
            if number > line and e_ts >= ts:
                return e_ts, p
        return None

    def forward(self, symbol: str, e_ts: int, e_price: float, h: int) -> float | None:
        if not any(ts >= e_ts + h for _, ts, _ in self.events[symbol]):
            return None
        return self.price_at(symbol, e_ts + h) / e_price - 1  # type: ignore[operator]

    def baseline(self, symbol: str, h: int) -> list[float]:
        out = []
        for _, ts, p in self.events[symbol]:
            r = self.forward(symbol, ts, p, h)
            if r is not None:
                out.append(abs(r))
        return out

    def alert_returns(self, h: int) -> list[float | None]:
        out = []
        for t, line in self.alerts:
            entry = self.entry(t.symbol, line, t.ts)  # type: ignore[attr-defined]
            out.append(None if entry is None else self.forward(t.symbol, entry[0], entry[1], h))  # type: ignore
        return out

    def summary(self, members: list[int], h: int, draws: int, seed: int) -> dict[str, object]:
        returns = self.alert_returns(h)
        complete = [a for a in members if returns[a] is not None]
        r = [returns[a] for a in complete]
        absolute = [abs(x) for x in r]  # type: ignore[arg-type]
        symbols = [self.alerts[a][0].symbol for a in complete]  # type: ignore[attr-defined]
        pools = [self.baseline(s, h) for s in symbols]
        base = mean([mean(pool) for pool in pools])  # type: ignore[misc]
        observed = mean(absolute)
        p = None
        if complete and draws:
            at_least = 0
            for d in range(draws):
                drawn = [pool[splitmix64(seed, d * len(self.alerts) + a) % len(pool)]
                         for a, pool in zip(complete, pools)]
                at_least += math.fsum(drawn) / len(drawn) >= observed  # type: ignore[operator]
            p = (1 + at_least) / (draws + 1)
        return {"count": len(r), "incomplete": len(members) - len(r), "mean_return": mean(r),  # type: ignore
                "median_return": median(r) if r else None, "mean_abs_return": observed,  # type: ignore
                "baseline_mean_abs_return": base,
                "lift": observed / base if observed is not None and base else None,
                "hit_rate": (sum(x > median(pool) for x, pool in zip(absolute, pools)) / len(r)) if r else None,
                "p_value": p}

    def severity_figures(self, h: int) -> tuple[list[float | None], float | None, float | None, int]:
        pairs = []
        per_check: list[tuple[int, list[tuple[float, float]]]] = []
        for c, (ts, line, view) in enumerate(self.checks):
            complete = []
            for symbol, severity in view.items():
                entry = self.entry(symbol, line, ts)
                r = None if entry is None else self.forward(symbol, entry[0], entry[1], h)
                if r is not None:
                    pairs.append((severity, c, symbol, abs(r)))
                    complete.append((severity, abs(r)))
            per_check.append((ts, complete))
        pairs.sort()
        quintiles: list[list[float]] = [[] for _ in range(5)]
        for i, pair in enumerate(pairs):
            quintiles[5 * i // len(pairs)].append(pair[3])
        ics = []
        for ts, complete in per_check:
            if len(complete) < 3:
                continue
            rx = average_ranks([s for s, _ in complete])
            ry = average_ranks([r for _, r in complete])
            if len(set(rx)) == 1 or len(set(ry)) == 1:
                continue
            mx, my = sum(rx) / len(rx), sum(ry) / len(ry)
            sxy = sum((x - mx) * (y - my) for x, y in zip(rx, ry))
            sxx = sum((x - mx) ** 2 for x in rx)
            syy = sum((y - my) ** 2 for y in ry)
            ics.append((ts, sxy / math.sqrt(sxx * syy)))
        taken: list[float] = []
        last = None
        for ts, ic in ics:
            if last is None or ts >= last + h:
                taken.append(ic)
                last = ts
        t = None
        if len(taken) >= 2:
            m = math.fsum(taken) / len(taken)
            sd = math.sqrt(math.fsum((x - m) ** 2 for x in taken) / (len(taken) - 1))
            t = m / (sd / math.sqrt(len(taken))) if sd > 0 else None
        return [mean(q) for q in quintiles], mean([ic for _, ic in ics]), t, len(ics)


def close(a: object, b: object, tol: float = 1e-9) -> bool:
    if a is None or b is None:
        return a is b
    return math.isclose(a, b, rel_tol=tol, abs_tol=tol)  # type: ignore[arg-type]


# ----- the tests ----------------------------------------------------------------

ALERT_MINUTES = list(range(10, 200, 30))


@pytest.mark.parametrize("case", ["after", "before"])
def test_planted_move_after_entry_is_found_and_one_before_the_alert_is_not(tmp_path: Path, case: str) -> None:
    lines = market(1, alert_minutes=ALERT_MINUTES, step=0.02, step_at=4 if case == "after" else 0)
    result = evaluate(write(tmp_path, lines), SPEC, horizons_ms=HORIZONS, placebo=1000, seed=0, **OPTIONS)
    oracle = Oracle(lines, SPEC, ("opened",), **OPTIONS)
    assert [(a.symbol, a.ts, a.line) for a in result.alerts] == [
        (t.symbol, t.ts, line) for t, line in oracle.alerts]  # type: ignore[attr-defined]
    assert [a.ts for a in result.alerts] == [T0 + (m + 1) * MINUTE for m in ALERT_MINUTES]
    # B's own snapshot with the alert's ts, after the check's line, is the entry.
    assert [a.entry_ts for a in result.alerts] == [a.ts for a in result.alerts]
    for k, h in enumerate(HORIZONS):
        expected = oracle.alert_returns(h)
        got = [a.returns[h] for a in result.alerts]
        assert all(close(x, y, 1e-12) for x, y in zip(got, expected)), (h, got, expected)
    rows = {row.horizon_ms: row for row in result.summary if row.group == "all"}
    if case == "after":
        assert abs(rows[5 * MINUTE].mean_return - 0.02) < 0.003  # type: ignore[operator]
        assert abs(rows[MINUTE].mean_return) < 0.002  # type: ignore[arg-type]
        assert rows[5 * MINUTE].p_value < 0.01  # type: ignore[operator]
        assert rows[5 * MINUTE].lift > 2  # type: ignore[operator]
        # The event study steps by 3 minutes over +-1 h: flat before entry (since the
        # previous alert's move, 27 minutes before), +2 % from 3 minutes after it.
        study = {p.offset_ms: p for p in result.event_study}
        assert len(study) == 41 and (study[0].count, study[0].mean_return) == (len(result.alerts), 0.0)
        for offset in range(3, 31, 3):
            assert abs(study[offset * MINUTE].mean_return - 0.02) < 0.004, offset  # type: ignore[operator]
            assert abs(study[-offset * MINUTE].mean_return) < 0.004 or offset > 27, offset  # type: ignore
        expected = [oracle.price_at("B", a.entry_ts + 12 * MINUTE) / a.entry_price - 1  # type: ignore
                    for a in result.alerts]
        assert close(study[12 * MINUTE].mean_return, math.fsum(expected) / len(expected))
    else:  # the move is priced in before entry: nothing follows the alerts (within the
        # 30 minutes between alerts: an hour reaches the next alert's move, which is after entry)
        for h in HORIZONS[:3]:
            assert abs(rows[h].mean_return) < 0.006, h  # type: ignore[arg-type]
            assert rows[h].p_value > 0.05, h  # type: ignore[operator]


@pytest.mark.parametrize("seed,price,alerting", [(2, "mark", "B"), (3, "mid", "A"), (6, "mark", "A")])
def test_every_figure_agrees_with_the_definitions(tmp_path: Path, seed: int, price: str, alerting: str) -> None:
    rng = random.Random(seed)
    alert_minutes = sorted(rng.sample(range(5, 170), 12))
    lines = market(seed, minutes=180, alert_minutes=alert_minutes, step=0.01, odd_lines=True, alerting=alerting)
    kinds = ("opened", "cleared")
    result = evaluate(write(tmp_path, lines), SPEC, horizons_ms=HORIZONS, on=kinds, price=price,  # type: ignore
                      placebo=200, seed=seed, **OPTIONS)
    oracle = Oracle(lines, SPEC, kinds, price=price, **OPTIONS)
    # The refused snapshot (its price 999) is no price event; the nested line and the command are.
    assert [line for line, _ in result.refused] == [lines.index(next(x for x in lines if '"x"' in x)) + 1]
    assert all(a.entry_price != 999.0 for a in result.alerts)
    assert result.counts.alerts == len(oracle.alerts) > 12
    opened = [a for a in result.alerts if a.kind == "opened"]
    if alerting == "A" and price == "mark":  # A's snapshot is the check's line: it enters a minute later
        assert [a.entry_ts for a in opened] == [a.ts + MINUTE for a in opened]
    else:  # its own snapshot with the alert's ts, after the check's line
        assert [a.entry_ts for a in opened] == [a.ts for a in opened]
    leads = [a.lead for a in result.alerts]
    groups = [("all", list(range(len(leads))))] + [
        (g, [i for i, lead in enumerate(leads) if lead == g]) for g in sorted({x for x in leads if x})]
    assert [row.group for row in result.summary] == [g for g, _ in groups for _ in HORIZONS]
    for row in result.summary:
        members = dict(groups)[row.group]
        expected = oracle.summary(members, row.horizon_ms, 200, seed)
        for name, value in expected.items():
            assert close(getattr(row, name), value), (row.group, row.horizon_ms, name, getattr(row, name), value)
    for h in HORIZONS:
        quintiles, mean_ic, ic_t, used = oracle.severity_figures(h)
        got = [q.mean_abs_return for q in result.quantiles if q.horizon_ms == h]
        assert all(close(x, y) for x, y in zip(got, quintiles)), (h, got, quintiles)
        ic = next(row for row in result.ic if row.horizon_ms == h)
        assert (ic.checks, ic.skipped) == (used, len(oracle.checks) - used)
        assert close(ic.mean_ic, mean_ic) and close(ic.ic_t, ic_t), (h, ic, mean_ic, ic_t)


def test_p_values_of_random_markets_are_not_concentrated_below_five_percent(tmp_path: Path) -> None:
    p_values = []
    for seed in range(24):
        rng = random.Random(9000 + seed)  # alert times independent of the prices' stream
        lines = market(100 + seed, minutes=150, alert_minutes=sorted(rng.sample(range(3, 140), 8)))
        result = evaluate(lines, SPEC, horizons_ms=(5 * MINUTE,), placebo=300, seed=seed, **OPTIONS)
        p_values.append(result.summary[0].p_value)
    assert all(p is not None for p in p_values)
    assert sum(p < 0.05 for p in p_values) <= 4, p_values  # type: ignore[operator]
    assert sum(p > 0.5 for p in p_values) >= 6, p_values  # type: ignore[operator]


def test_a_recording_that_ends_before_a_horizon_counts_incomplete_alerts(tmp_path: Path) -> None:
    lines = market(4, minutes=100, alert_minutes=[20, 50, 80, 95])
    horizons = HORIZONS + (120 * MINUTE,)
    result = evaluate(lines, SPEC, horizons_ms=horizons, placebo=50, **OPTIONS)
    last = T0 + 99 * MINUTE
    assert [a.entry_ts for a in result.alerts] == [T0 + m * MINUTE for m in (21, 51, 81, 96)]
    for h in horizons:
        incomplete = [a for a in result.alerts if a.entry_ts + h > last]  # type: ignore[operator]
        assert all(a.returns[h] is None for a in incomplete)
        assert all(a.returns[h] is not None for a in result.alerts if a not in incomplete)
        row = next(r for r in result.summary if r.group == "all" and r.horizon_ms == h)
        assert (row.count, row.incomplete) == (4 - len(incomplete), len(incomplete))
    assert result.counts.incomplete == {MINUTE: 0, 5 * MINUTE: 1, 15 * MINUTE: 1, 60 * MINUTE: 3,
                                        120 * MINUTE: 4}
    hours = next(r for r in result.summary if r.group == "all" and r.horizon_ms == 120 * MINUTE)
    assert (hours.count, hours.mean_return, hours.lift, hours.hit_rate, hours.p_value) == (0, None, None, None, None)
    document = json.loads(result.to_json())
    assert [a["returns"][str(60 * MINUTE)] is None for a in document["alerts"]] == [False, True, True, True]


def _watch_transitions(path: Path, *options: str) -> list[tuple[object, ...]]:
    proc = run_cli("watch", str(path), "--json", *options)
    assert proc.returncode == 0, proc.stderr
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    return [(r["kind"], r["symbol"], r["severity"], r["ts"], r["line"]) for r in rows
            if r.get("kind") in ("opened", "escalated", "cleared")]


@pytest.mark.parametrize("source,options", [
    ("sample", ("--check-every", "1m", "--cooldown", "5m", "--hysteresis", "0.05", "--escalate", "0.1",
                "--stale-after", "never")),
    ("generated", ("--check-every", "1s", "--cooldown", "2m", "--hysteresis", "0.02", "--escalate", "0.05",
                   "--stale-after", "3m")),
])
def test_evaluate_gives_the_transitions_watch_prints(tmp_path: Path, source: str,
                                                     options: tuple[str, ...]) -> None:
    if source == "sample":
        plain = SAMPLE
    else:
        plain = tmp_path / "generated.jsonl"
        with open(plain, "wb") as out:
            sample.write(out, 30, 240, 11)
    packed = write(tmp_path, plain.read_text().splitlines(), "market.jsonl.gz")
    expected = _watch_transitions(plain, *options)
    assert len(expected) >= 5
    values = dict(zip(options[::2], options[1::2]))
    monitor_options = dict(check_every_ms=1000 if values["--check-every"] == "1s" else MINUTE,
                           cooldown_ms={"5m": 300_000, "2m": 120_000}[values["--cooldown"]],
                           hysteresis=float(values["--hysteresis"]), escalate_by=float(values["--escalate"]),
                           stale_after_ms={"never": None, "3m": 180_000}[values["--stale-after"]])
    inputs = [(plain, expected), (packed, expected)]
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        pass
    else:  # a Parquet recording: what watch prints of it
        from quelta_radar.recording.files import open_writer

        table = tmp_path / "market.parquet"
        writer = open_writer(str(table))
        for line in plain.read_text().splitlines():
            writer.write(line)
        writer.commit()
        inputs.append((table, _watch_transitions(table, *options)))
    for path, transitions in inputs:
        result = evaluate(path, DEFAULT_SPEC_TEXT, on=("opened", "escalated", "cleared"), placebo=10,
                          **monitor_options)
        assert [(a.kind, a.symbol, a.severity, a.ts, a.line) for a in result.alerts] == transitions, path
    assert inputs[-1][1] == expected


def test_json_is_the_same_bytes_on_every_run_and_the_report_needs_no_network(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    args = ("evaluate", str(SAMPLE), "--check-every", "1m", "--cooldown", "5m", "--hysteresis", "0.05",
            "--escalate", "0.1", "--stale-after", "5m", "--placebo", "300", "--seed", "7", "--json")
    first, second = run_cli(*args), run_cli(*args, "--report", str(tmp_path / "report.html"))
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert first.stdout == second.stdout
    document = json.loads(first.stdout)
    assert list(document) == ["options", "counts", "horizons_ms", "alerts", "summary", "quantiles", "ic",
                              "event_study"]
    assert document["options"] == {"check_every_ms": 60000, "cooldown_ms": 300000, "hysteresis": 0.05,
                                   "escalate_by": 0.1, "stale_after_ms": 300000, "on": ["opened"],
                                   "price": "mark", "placebo": 300, "seed": 7}
    assert document["horizons_ms"] == [60000, 300000, 900000, 3600000]
    assert list(document["alerts"][0]) == ["symbol", "kind", "ts", "line", "severity", "lead", "entry_ts",
                                           "entry_price", "returns"]
    assert list(document["summary"][0]) == ["group", "horizon_ms", "count", "incomplete", "mean_return",
                                            "median_return", "mean_abs_return", "baseline_mean_abs_return",
                                            "lift", "hit_rate", "p_value"]
    assert [row["group"] for row in document["summary"][::4]] == [
        "all", "book_imbalance(0.6)", "funding_flip(0.001)", "liq_cluster(10,200)", "oi_delta(15,0.25)",
        "oi_price_divergence(15,0.1)"]
    page = (tmp_path / "report.html").read_text()
    assert page.count('<img alt="" src="data:image/png;base64,') == 4
    assert "http:" not in page and "https:" not in page and "<script" not in page


def test_table_and_errors_of_the_command_line(tmp_path: Path) -> None:
    proc = run_cli("evaluate", str(SAMPLE), "--check-every", "1m", "--cooldown", "5m", "--stale-after", "never",
                   "--horizons", "1m,5m", "--placebo", "100")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["group", "horizon", "count", "incompl", "mean", "bp", "median", "bp",
                                "mean|r|", "bp", "lift", "hit", "p-value"]
    assert [line.split()[:2] for line in lines[1:3]] == [["all", "1m"], ["all", "5m"]]
    for args, message in [
        (("--horizons", "1m,zz"), "quelta-radar: --horizons: not a duration: 'zz'"),
        (("--on", "opened,shut"), "quelta-radar: --on: unknown transition 'shut' (opened, escalated, cleared)"),
    ]:
        proc = run_cli("evaluate", str(SAMPLE), *args)
        assert (proc.returncode, proc.stderr.splitlines()[0][:len(message)]) == (2, message)
    refused = write(tmp_path, ['{"symbol":"A","kind":"derivatives","ts":1}'])
    proc = run_cli("evaluate", str(refused), "--check-every", "1m", "--stale-after", "never", "--json")
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == ['line 1: {"error":"parse: missing field `open_interest`","ok":false}',
                                        "quelta-radar: 1 of 1 lines refused"]


def test_draws_are_splitmix64_and_prices_are_reused_across_specs(tmp_path: Path) -> None:
    import numpy as np

    from quelta_radar.evaluate.placebo import splitmix64 as vectorised

    assert vectorised(0, np.arange(3, dtype=np.uint64)).tolist() == [
        0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]
    counters = np.asarray([0, 1, 2 ** 40, 2 ** 63], dtype=np.uint64)
    assert vectorised(2 ** 64 - 1, counters).tolist() == [splitmix64(2 ** 64 - 1, int(k)) for k in counters]

    path = write(tmp_path, market(5, minutes=120, alert_minutes=[20, 60, 90]))
    first = record(path, SPEC, **OPTIONS)
    other = json.dumps({"signals": [{"kind": "book_imbalance", "params": [0.4]}], "threshold": 0.6})
    again = record(path, other, prices=first.prices, **OPTIONS)
    assert again.prices is first.prices
    assert evaluate_recording(again, placebo=100).to_json() == evaluate(path, other, placebo=100, **OPTIONS).to_json()


def test_frames_hold_the_tables(tmp_path: Path) -> None:
    pytest.importorskip("pandas")
    result = evaluate(market(5, minutes=120, alert_minutes=[20, 60, 90]), SPEC, placebo=20, **OPTIONS)
    frames = result.to_frames()
    assert list(frames) == ["alerts", "summary", "quantiles", "ic", "event_study"]
    alerts = frames["alerts"]
    assert list(alerts.columns) == ["symbol", "kind", "ts", "line", "severity", "lead", "entry_ts", "entry_price",
                                    "return_60000", "return_300000", "return_900000", "return_3600000"]
    assert alerts["return_300000"].tolist() == [a.returns[300_000] for a in result.alerts]
    assert len(frames["summary"]) == 8 and len(frames["quantiles"]) == 20 and len(frames["event_study"]) == 41
