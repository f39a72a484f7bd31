"""The ``quelta-radar`` command line (also ``python -m quelta_radar``).

Subcommands: ``replay`` feeds a JSON-lines file of events and commands to a
radar and prints the ranked alerts; ``scan`` scores one batch file in one
go; ``sample`` writes a synthetic market with planted anomalies.

Exit status: 0 on success, 1 when the radar refused some input (bad lines
of a replay, a refused scan batch), 2 when the run could not be done (bad
arguments, a spec the radar refuses, a file that cannot be read or written).
"""
from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence

from . import sample as sample_module
from ._cli_common import CliError, input_size, open_input, read_text

__all__ = ["build_parser", "main"]

PROG = "quelta-radar"

_DESCRIPTION = """\
Watch derivatives markets with the quelta radar from the command line.

  replay FILE|-   feed a JSON-lines file (events and commands) to a radar and
                  print the ranked alerts, at the end or every N lines
  scan FILE|-     score one batch file ({"SYMBOL": [events...]}) in one go
  sample          write a synthetic market with planted anomalies

Without --spec a built-in spec with all five signals is used (tuned for
minute snapshots such as those of `sample`). Run `quelta-radar SUBCOMMAND -h`
for the options of each subcommand.

Exit status: 0 success; 1 some input was refused by the radar (bad lines are
reported on stderr); 2 bad arguments, bad spec or unreadable file."""

_REPLAY_HELP = """\
Feed a JSON-lines file to a radar, line by line, then print the ranked alerts.

Each line is one JSON object:
  * a command, recognised by its "cmd" member, is sent as it stands, e.g.
      {"cmd":"reset"}   {"cmd":"alerts"}   {"cmd":"set_spec","spec":{...}}
    ("alerts" and "scan" lines print their result like a checkpoint);
  * an event, recognised by its "symbol" member, is fed for that symbol, e.g.
      {"symbol":"BTC-PERP","kind":"derivatives","ts":1717200000000,
       "open_interest":15234.5,"funding_rate":0.0001,"mark_price":67012.5}
Blank lines are skipped. A line the radar refuses is reported on stderr with
its line number and the radar's error document; the replay goes on, and the
number of bad lines is given at the end (exit status 1).

The table shows rank, symbol, severity, the highest-scoring signals and the
time of the symbol's latest event."""

_SCAN_HELP = """\
Score one batch in one go with the "scan" command: FILE holds a JSON object
that maps each symbol to the list of its events, e.g.
  {"BTC-PERP": [{"kind":"orderbook","ts":1,"bid_volume":900,"ask_volume":100,
                 "best_bid":67000,"best_ask":67001}], "ETH-PERP": []}
Every symbol is scored from its own events alone. A batch the radar refuses
is reported on stderr with the radar's error document (exit status 1)."""

_SAMPLE_HELP = """\
Write a deterministic synthetic market as JSON lines, ready for `replay`:
one derivatives snapshot and one order-book snapshot per symbol and minute,
and occasional liquidations. Most symbols are quiet (Q001-PERP, ...); five
named symbols carry a planted anomaly each, starting at staggered minutes in
the second half of the run:
  OIJUMP-PERP   open interest jumps by a third      (oi_delta)
  FLIP-PERP     funding turns strongly negative     (funding_flip)
  SKEW-PERP     bids outweigh asks seven to one     (book_imbalance)
  CASCADE-PERP  a burst of large liquidations       (liq_cluster)
  DIVERGE-PERP  open interest falls, price rises    (oi_price_divergence)
The same arguments always give the same bytes."""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite: {text}")
    return value


def _add_spec_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--spec", metavar="FILE",
                        help="radar spec as JSON (default: the built-in spec, see examples/spec.json)")
    parser.add_argument("--threshold", type=_finite_float, metavar="X",
                        help="override the spec's alert threshold")
    parser.add_argument("--limit", type=int, metavar="N",
                        help="override the spec's limit on the number of alerts")
    parser.add_argument("--json", action="store_true",
                        help="print the radar's response documents instead of tables")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=_DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="store_true", help="print the radar's version and exit")
    sub = parser.add_subparsers(dest="command", metavar="SUBCOMMAND")

    replay = sub.add_parser("replay", help="feed a JSON-lines file and print ranked alerts",
                            description=_REPLAY_HELP,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    replay.add_argument("file", metavar="FILE", help='JSON-lines file, or "-" for standard input')
    _add_spec_options(replay)
    replay.add_argument("--every", type=_positive_int, metavar="N",
                        help="also print the alerts table after every N lines")
    replay.add_argument("--plot", metavar="PNG",
                        help="draw severity over time of the top symbols into a PNG file "
                             "(needs matplotlib: pip install 'quelta_radar[plot]'); sampled "
                             "every --every lines, or about 300 times over a file")
    replay.add_argument("--no-progress", action="store_true",
                        help="no progress display (it is shown only when stderr is a terminal; "
                             "tqdm is used when installed)")

    scan = sub.add_parser("scan", help="score one batch file in one go",
                          description=_SCAN_HELP,
                          formatter_class=argparse.RawDescriptionHelpFormatter)
    scan.add_argument("file", metavar="FILE", help='batch file, or "-" for standard input')
    _add_spec_options(scan)

    gen = sub.add_parser("sample", help="write a synthetic market with planted anomalies",
                         description=_SAMPLE_HELP,
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    gen.add_argument("--symbols", type=_positive_int, default=20, metavar="N",
                     help="number of symbols, the five planted ones included (at least 5; default 20)")
    gen.add_argument("--minutes", type=_positive_int, default=60, metavar="M",
                     help="length of the market in minutes (default 60)")
    gen.add_argument("--seed", type=int, default=7, metavar="S", help="random seed (default 7)")
    gen.add_argument("-o", "--output", metavar="FILE", help="output file (default: standard output)")
    return parser


def _radar_for(args: argparse.Namespace):
    from ._cli_spec import load_spec_text, make_radar, with_overrides

    text, name = load_spec_text(args.spec)
    radar = make_radar(text, name)
    if args.threshold is None and args.limit is None:
        return radar, text
    text = with_overrides(text, args.threshold, args.limit)
    given = [f"--{opt} {value}" for opt, value in (("threshold", args.threshold), ("limit", args.limit))
             if value is not None]
    return make_radar(text, f"{name} with {' '.join(given)}"), text


def _replay(args: argparse.Namespace) -> int:
    from ._cli_common import loads_exact
    from ._cli_plot import SeverityRecorder, require_matplotlib
    from ._cli_progress import make_progress
    from ._cli_replay import Replayer
    from ._cli_report import Report
    from ._cli_spec import everything, make_radar, spec_threshold

    if args.plot:
        require_matplotlib()
    radar, spec_text = _radar_for(args)
    stream = open_input(args.file)
    recorder = None
    sample_every = None
    if args.plot:
        recorder = SeverityRecorder(make_radar(everything(loads_exact(spec_text)), "plot spec"))
        sample_every = args.every or _default_sample_every(stream)
    size = input_size(stream)
    progress = make_progress(not args.no_progress, size)
    replayer = Replayer(radar, Report(args.json), progress, args.every, recorder, sample_every)
    try:
        replayer.run(stream)
    except BrokenPipeError:
        raise  # our reader went away, handled in main
    except OSError as err:
        raise CliError(f"cannot read {args.file}: {err.strerror or err}") from None
    finally:
        progress.close()
        if stream is not sys.stdin.buffer:
            stream.close()
    if recorder is not None:
        name = os.path.basename(args.file) if args.file != "-" else "standard input"
        recorder.save(args.plot, spec_threshold(spec_text), f"severity over {name}")
    if replayer.bad:
        print(f"{PROG}: {replayer.bad} of {replayer.lines} lines refused", file=sys.stderr)
        return 1
    return 0


def _default_sample_every(stream) -> int:
    """About 300 samples over a regular file; every 100 lines otherwise."""
    if input_size(stream) is None:
        return 100
    lines = sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
    stream.seek(0)
    return max(1, lines // 300)


def _scan(args: argparse.Namespace) -> int:
    from ._cli_common import is_error, is_syntax_error
    from ._cli_report import Report

    radar, _ = _radar_for(args)
    text = read_text(args.file)
    response = radar.command('{"cmd":"scan","events":' + text + "}")
    if is_syntax_error(response):
        # The position points into the wrapping command; the text alone
        # gives the position within the file.
        alone = radar.command(text)
        if is_syntax_error(alone):
            response = alone
    if is_error(response):
        print(f"{PROG}: {args.file}: {response}", file=sys.stderr)
        return 1
    Report(args.json).scan_result("scan", response)
    return 0


def _sample(args: argparse.Namespace) -> int:
    if args.symbols < len(sample_module.PLANTED):
        raise CliError(f"--symbols must be at least {len(sample_module.PLANTED)} "
                       "(the planted anomalies)")
    if args.output is None:
        sample_module.write(sys.stdout.buffer, args.symbols, args.minutes, args.seed)
        sys.stdout.buffer.flush()
        return 0
    try:
        with open(args.output, "wb") as out:
            sample_module.write(out, args.symbols, args.minutes, args.seed)
    except OSError as err:
        raise CliError(f"cannot write {args.output}: {err.strerror or err}") from None
    return 0


def _version() -> int:
    from . import Radar

    print(Radar.version())
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    for stream in (sys.stdout, sys.stderr):  # odd symbols must not end a run
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.version:
            return _version()
        if args.command is None:
            parser.print_help()
            return 2
        handler = {"replay": _replay, "scan": _scan, "sample": _sample}[args.command]
        return handler(args)
    except CliError as err:
        sys.stdout.flush()
        print(f"{PROG}: {err}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of our output went away (e.g. `| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
