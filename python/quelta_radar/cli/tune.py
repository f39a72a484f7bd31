"""``tune``: a parameter sweep of a spec over recordings, ranked by an
evaluation figure, on local processes or a Ray cluster; or, with
``--suggest-scales``, each signal's scale calibrated to the recordings."""
from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from .common import CliError, add_ts_unit_option, clock_duration, one_line, positive_int
from .monitoring import add_monitor_options, monitor_options

__all__ = ["add_arguments", "run"]

NAME = "tune"
SYNOPSIS = "tune FILE..."
SUMMARY = """sweep a grid of spec variants over recordings and rank them by an
evaluation figure (local processes or a Ray cluster); --suggest-scales
calibrates each signal's scale"""
HELP = "rank spec variants by their evaluation over recordings, or calibrate scales"
DESCRIPTION = """\
Evaluate every variant of a grid over a base spec on the same recordings
(each FILE one monitor pass, as `watch` runs it with the same options, the
alerts of all files pooled) and rank the variants by an objective.

  quelta-radar tune market.jsonl --spec spec.json --check-every 1m \\
      --grid threshold=0.1:0.2:0.05 --grid 'signals[oi_delta].params[1]=0.2,0.3' \\
      --objective lift@5m --split 0.7

--grid PATH=VALUES (repeatable; the grids form their product). PATH is
threshold, signals[I].weight or signals[I].params[J] (0-based; I may be a
signal kind that names exactly one signal). VALUES is a list (0.1,0.15,0.2)
or a range START:STOP:STEP counted in decimals, STOP included. Each
variant's spec is the base spec's text with those numbers replaced (a
missing threshold or weight is added); every variant is checked by the
radar before any work starts.

--objective FIGURE@HORIZON[:GROUP] (default lift@5m): FIGURE one of count,
mean_return, median_return, mean_abs_return, lift, hit_rate, p_value
(p_value is minimised, the others maximised); GROUP all (default) or sI,
the alerts led by the I-th signal. Ties go by variant index.

--split S cuts event time at first + floor((last - first) x S) over all
files: in-sample figures use the alerts whose horizon ends by the cut,
out-of-sample ones the alerts from it on; the ranking uses in-sample.
The best of many variants on one recording overstates its evidence: the
table says how many were tried.

Where it runs: one child process per variant, at most --workers at once
(default: the machine's cores); with --ray auto|ADDRESS, Ray tasks on a
cluster (pip install 'quelta_radar[cluster]'), the recordings sent once
through the object store (or, with --ray-files shared, read by the workers
at the same absolute paths); an ADDRESS where nothing answers within
--ray-timeout (default 10 s) stops the run at once (exit status 2)
instead of leaving Ray to retry it for minutes. A variant whose worker
dies is run once more;
one that fails twice is reported failed. Ctrl-C prints what finished.
The table and --json are the same whatever runs it.

--suggest-scales [--quantile Q] proposes, for every signal, the scale at
which its score reaches 1.0 at quantile Q (default 0.99) of its unscaled
value over the recordings, and prints the new spec with the share of
(check, symbol) pairs each signal was capped at before and after.

Exit status: 0 done; 1 some variants failed or some lines were refused;
2 bad arguments, spec, grid or file; 130 after Ctrl-C (what finished is
printed)."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="JSON-lines recordings (.gz and .zst too)")
    parser.add_argument("--spec", metavar="FILE", help="the base spec (default: the built-in spec)")
    parser.add_argument("--grid", action="append", default=[], metavar="PATH=VALUES",
                        help="a number of the spec and its values (repeatable)")
    parser.add_argument("--objective", default="lift@5m", metavar="FIGURE@HORIZON[:GROUP]",
                        help="what ranks the variants (default lift@5m)")
    parser.add_argument("--split", type=float, metavar="S", help="in-sample share of event time (0 < S < 1)")
    parser.add_argument("--workers", type=positive_int, metavar="N",
                        help="local child processes at once (default: the machine's cores)")
    parser.add_argument("--ray", metavar="auto|ADDRESS|local",
                        help="run the variants as tasks on a Ray cluster (auto: the one this machine "
                             "belongs to; local: a new Ray on this machine, on 127.0.0.1)")
    parser.add_argument("--ray-timeout", type=clock_duration, default=10.0, metavar="DURATION",
                        help="with --ray ADDRESS: how long the cluster's address may take to answer "
                             "before the run stops (clock time: 10, 30s, 1m; default 10 s)")
    parser.add_argument("--ray-files", choices=("send", "shared"), default="send",
                        help="send the recordings through Ray's object store (default), or let the "
                             "workers read them at the same absolute paths (shared)")
    parser.add_argument("--horizons", default="1m,5m,15m,1h", metavar="LIST",
                        help="horizons evaluated (default 1m,5m,15m,1h; the objective's is added)")
    parser.add_argument("--on", default="opened", metavar="KINDS",
                        help="transition kinds that count as alerts (default opened)")
    parser.add_argument("--price", choices=("mark", "mid"), default="mark", help="price events (default mark)")
    parser.add_argument("--placebo", type=int, default=1000, metavar="N", help="placebo draws (default 1000)")
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="placebo seed (default 0)")
    parser.add_argument("--json", action="store_true", help="print one JSON document (no timing, no worker ids)")
    parser.add_argument("--report", metavar="FILE", help="also write a self-contained HTML report with charts to FILE "
                                                    "(objective and lift by variant; needs matplotlib)")
    parser.add_argument("--suggest-scales", action="store_true", help="calibrate every signal's scale instead")
    parser.add_argument("--quantile", type=float, default=0.99, metavar="Q",
                        help="with --suggest-scales: the quantile whose value scores 1.0 (default 0.99)")
    add_ts_unit_option(parser)
    add_monitor_options(parser)


def _spec(args: argparse.Namespace) -> str:
    from .specs import load_spec_text, make_radar

    text, name = load_spec_text(args.spec)
    make_radar(text, name)
    return text


def _progress(message: str) -> None:
    print(f"tune: {message}", file=sys.stderr, flush=True)


def _quiet_progress(message: str) -> None:
    if "again" in message:
        _progress(message)


def _calibrate(args: argparse.Namespace, spec: str, options: dict[str, Any]) -> int:
    from ..tuning.calibration import suggest_scales

    try:
        result = suggest_scales(args.files, spec, quantile=args.quantile, **options)
    except (ValueError, ImportError) as err:
        raise CliError(one_line(str(err))) from None
    if args.json:
        print(json.dumps(result.to_dict(), separators=(",", ":")))
        return 0
    print(f"scales at which each signal's score reaches 1.0 at quantile {args.quantile} of its value "
          f"({result.pairs} check x symbol pairs, {result.passes} passes)")
    rows = [("signal", "kind", "old scale", "new scale", "values", "capped before", "after")]
    for s in result.signals:
        rows.append((str(s.index), s.kind, s.old_scale, s.new_scale or "(kept)", str(s.values),
                     f"{s.capped_before * 100:.2f}%", f"{s.capped_after * 100:.2f}%"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
    for s in result.signals:
        if s.note:
            print(f"signal {s.index} ({s.kind}): {s.note}")
    print("old spec:")
    print(result.base_json.strip())
    print("new spec:")
    print(result.spec_json.strip())
    return 0


def _report(args: argparse.Namespace, table: str, result: Any) -> None:
    import os

    from ..tuning.report import write_report

    title = ", ".join(os.path.basename(path) for path in args.files)
    try:
        write_report(result, table, args.report, ts_unit=args.ts_unit, title=title)
    except OSError as err:
        raise CliError(f"cannot write {args.report}: {err.strerror or err}") from None


def run(args: argparse.Namespace) -> int:
    from ..timeunits import parse_duration

    spec = _spec(args)
    options = monitor_options(args)
    for path in args.files:
        try:
            open(path, "rb").close()
        except OSError as err:
            raise CliError(f"cannot read {path}: {err.strerror or err}") from None
    if args.suggest_scales:
        return _calibrate(args, spec, options)
    if args.report is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise CliError("--report needs matplotlib: pip install 'quelta_radar[evaluate]'") from None
    from ..tuning.sweep import format_table, tune

    try:
        horizons = [parse_duration(h, args.ts_unit) for h in args.horizons.split(",") if h.strip()]
        result = tune(args.files, spec, args.grid, objective=args.objective, split=args.split,
                      workers=args.workers, ray=args.ray, ray_send_files=args.ray_files == "send",
                      ray_timeout=args.ray_timeout,
                      ts_unit=args.ts_unit, horizons_ms=horizons, on=[k.strip() for k in args.on.split(",")],
                      price=args.price, placebo=args.placebo, seed=args.seed,
                      progress=_progress if sys.stderr.isatty() else _quiet_progress, **options)
    except (ValueError, RuntimeError, ImportError) as err:
        raise CliError(one_line(str(err))) from None
    table = format_table(result)
    print(result.to_json() if args.json else table, flush=True)
    if args.report is not None:
        _report(args, table, result)
    if result.refused:
        lines = "1 line" if result.refused == 1 else f"{result.refused} lines"
        print(f"quelta-radar: {lines} of the recordings refused by the radar "
              "(`quelta-radar evaluate FILE` names them)", file=sys.stderr)
    if result.interrupted:
        return 130
    return 1 if result.failed or result.refused else 0
