"""``evaluate``: were a spec's alerts any good? Forward returns, lift, hit
rate and a placebo p-value of the alerts ``watch`` would print over a
recording, with severity quintiles and the information coefficient."""
from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from ..timeunits import parse_duration
from .common import CliError, add_spec_options, add_ts_unit_option, one_line
from .inputs import input_size
from .monitoring import add_monitor_options, monitor_options, spec_text

if TYPE_CHECKING:
    from ..evaluate import Evaluation

__all__ = ["add_arguments", "format_duration", "run"]

NAME = "evaluate"
SYNOPSIS = "evaluate FILE"
SUMMARY = """were the alerts any good? forward returns, lift and
placebo p-values of the alerts watch prints over a recording"""
HELP = "forward returns, lift and placebo p-values of a spec's alerts over a recording"
DESCRIPTION = """\
Run the monitor over a recording exactly as `watch` does (same spec, same
options, the same transitions) and measure what followed each alert, in
event time:

  entry     the symbol's first price event after the alert's line with ts at
            least the alert's ts (nothing the check saw is used after it)
  return    price(entry ts + horizon) / entry price - 1; an alert whose
            recording ends before a horizon is incomplete there (counted,
            left out, never scored as 0)
  baseline  every price event of the symbol, taken as an entry itself
  lift      mean |return| of the alerts / their symbols' baseline mean |return|
  hit       |return| above the symbol's baseline median |return|
  p-value   share of placebo draws (each alert's entry drawn at random from its
            symbol's baseline entries) whose mean |return| is at least the
            alerts' one

The table has one row per group (all alerts, then per lead signal: the
alert's factor with the highest score) and horizon; returns are in basis
points (1 bp = 0.01 %). The price is the mark price of derivatives events,
or with --price mid the middle of the order book's best bid and ask.
--json prints one document with every alert's returns, the summary, the
severity quintiles and the information coefficient (IC) of every
(check, symbol) pair; --report writes a self-contained HTML page with charts
(needs matplotlib). A p-value is no proof: many specs tried on one recording
will find one that looks good by chance (docs/evaluate.md).

  quelta-radar evaluate market.jsonl --check-every 1m --horizons 1m,5m,15m,1h

The input is a file (.gz and .zst are read decompressed, a .parquet
recording as its lines). Durations are as for `watch` and follow --ts-unit.

Exit status: 0 done; 1 some lines were refused; 2 bad arguments, spec or file."""

_DEFAULT_HORIZONS = "1m,5m,15m,1h"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE",
                        help="JSON-lines recording (.gz and .zst are decompressed; .parquet read as its lines)")
    add_spec_options(parser, json_help="print the evaluation as one JSON document")
    add_ts_unit_option(parser)
    add_monitor_options(parser)
    parser.add_argument("--horizons", default=_DEFAULT_HORIZONS, metavar="LIST",
                        help=f"comma-separated horizons after entry (default {_DEFAULT_HORIZONS}; "
                             "plain numbers with --ts-unit raw)")
    parser.add_argument("--on", default="opened", metavar="KINDS",
                        help="the transitions evaluated: opened (default), escalated, cleared, "
                             "comma-separated (opened,escalated adds escalations)")
    parser.add_argument("--price", choices=("mark", "mid"), default="mark",
                        help="mark: derivatives events' mark price (default); mid: the order book's "
                             "(best bid + best ask) / 2")
    parser.add_argument("--placebo", type=_not_negative_int, default=1000, metavar="N",
                        help="placebo draws for the p-values (default 1000; 0: none)")
    parser.add_argument("--seed", type=_not_negative_int, default=0, metavar="S",
                        help="seed of the placebo draws (default 0); the same seed gives the same draws "
                             "on every machine")
    parser.add_argument("--report", metavar="FILE",
                        help="also write a self-contained HTML report with charts to FILE (needs matplotlib)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress display (shown only when stderr is a terminal)")


def _not_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0 or value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"must be from 0 to 2**64 - 1: {text}")
    return value


def _horizons(text: str, ts_unit: str) -> list[int]:
    values = []
    for part in text.split(","):
        try:
            value = parse_duration(part, ts_unit)
        except ValueError as err:
            raise CliError(f"--horizons: {err}") from None
        if value <= 0:
            raise CliError(f"--horizons: a horizon must be above 0: {part!r}")
        values.append(value)
    return values


def _kinds(text: str) -> list[str]:
    kinds = [part.strip() for part in text.split(",") if part.strip()]
    for kind in kinds:
        if kind not in ("opened", "escalated", "cleared"):
            raise CliError(f"--on: unknown transition {kind!r} (opened, escalated, cleared)")
    if not kinds:
        raise CliError("--on: name at least one transition kind")
    return kinds


def format_duration(value: int, ts_unit: str) -> str:
    """A horizon for people: 1m, 15m, 1h, 90s (plain with --ts-unit raw)."""
    if ts_unit == "raw":
        return str(value)
    ms = value * (1000 if ts_unit == "s" else 1)
    for suffix, size in (("d", 86_400_000), ("h", 3_600_000), ("m", 60_000), ("s", 1000)):
        if ms % size == 0:
            return f"{ms // size}{suffix}"
    return f"{ms}ms"


def _bp(value: float | None) -> str:
    return "-" if value is None else f"{value * 1e4:.1f}"


def _plain(value: float | None, digits: int) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def table(evaluation: Evaluation, ts_unit: str) -> str:
    """The terminal table: one row per group and horizon."""
    header = ("group", "horizon", "count", "incompl", "mean bp", "median bp", "mean|r| bp", "lift",
              "hit", "p-value")
    rows = [header]
    for row in evaluation.summary:
        rows.append((row.group, format_duration(row.horizon_ms, ts_unit), str(row.count), str(row.incomplete),
                     _bp(row.mean_return), _bp(row.median_return), _bp(row.mean_abs_return),
                     _plain(row.lift, 2), _plain(row.hit_rate, 2), _plain(row.p_value, 3)))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(r))
             for r in rows]
    counts = evaluation.counts
    incomplete = ", ".join(f"{format_duration(h, ts_unit)} {n}" for h, n in counts.incomplete.items())
    ic = "; ".join(f"{format_duration(r.horizon_ms, ts_unit)} {_plain(r.mean_ic, 3)} (t {_plain(r.ic_t, 2)}, "
                   f"{r.checks} checks)" for r in evaluation.ic)
    lines += ["",
              f"{counts.alerts} alerts ({', '.join(evaluation.options['on'])}) of {counts.transitions} transitions "
              f"at {counts.checks} checks over {counts.lines} lines; incomplete: {incomplete}",
              f"severity IC: {ic}"]
    if counts.symbols_without_prices:
        lines.append(f"{counts.symbols_without_prices} symbols without price events")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    try:
        from ..evaluate import evaluate
    except ImportError as err:
        raise CliError(str(err)) from None
    from .progress import make_progress

    from .specs import make_radar

    options = monitor_options(args)
    text, name = spec_text(args)
    make_radar(text, name)  # a spec the radar refuses stops the run here, with its name
    horizons = _horizons(args.horizons, args.ts_unit)
    kinds = _kinds(args.on)
    if args.file == "-":
        raise CliError("evaluate reads a file, not standard input")
    try:
        with open(args.file, "rb") as probe:
            size = None if args.file.endswith((".gz", ".zst", ".parquet")) else input_size(probe)
    except OSError as err:
        raise CliError(f"cannot read {args.file}: {err.strerror or err}") from None
    if args.report is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise CliError("--report needs matplotlib: pip install 'quelta_radar[evaluate]'") from None
    progress = make_progress(not args.no_progress, size)
    try:
        result = evaluate(args.file, text, horizons_ms=horizons, on=kinds, price=args.price,
                          placebo=args.placebo, seed=args.seed, on_bytes=progress.advance, **options)
    except ValueError as err:
        raise CliError(one_line(str(err))) from None
    except ImportError as err:  # a .zst or .parquet input without its library
        raise CliError(str(err)) from None
    except OSError as err:
        raise CliError(f"cannot read {args.file}: {err.strerror or err}") from None
    finally:
        progress.close()
    refused = result.refused
    for line, answer in refused:
        print(f"line {line}: {answer}", file=sys.stderr)
    if args.json:
        sys.stdout.write(result.to_json() + "\n")
    else:
        print(table(result, args.ts_unit))
    if args.report is not None:
        from ..evaluate.report import write_report

        try:
            write_report(result, args.report, ts_unit=args.ts_unit, title=args.file)
        except OSError as err:
            raise CliError(f"cannot write {args.report}: {err.strerror or err}") from None
    if refused:
        print(f"quelta-radar: {len(refused)} of {result.counts.lines} lines refused", file=sys.stderr)
        return 1
    return 0
