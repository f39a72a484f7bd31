"""``watch``: follows a JSON-lines feed with a monitor and prints one line
per alert transition as it happens.

The lines are those of ``replay`` (events with a "symbol" member, commands
with a "cmd" member). Every transition is written and flushed at once, so
``tail -f feed.jsonl | quelta-radar watch -`` is a live monitor. With
``--state`` the monitor's state is saved on the way and at the end, and a
later run resumes from it (after the last input line it covers).
"""
from __future__ import annotations

import argparse
import json
import os
import sys
from typing import TYPE_CHECKING, Any

from ..input_checks import InputChecks
from ..protocol import ALERTS, position_in_text
from ..refusals import SHOWN_REFUSALS, RefusalLog
from ..table import factors_items
from ..timeunits import format_ts
from .common import PROG, CliError, add_spec_options, add_ts_unit_option, clock_duration, one_line
from .inputs import close_input, open_input
from .monitoring import add_monitor_options, monitor_options, spec_text
from .report import Report

if TYPE_CHECKING:  # the monitor is imported when watch runs, not when the command line starts
    from ..monitor import Monitor, Transition
    from ..monitor.follow import Follower

__all__ = ["add_arguments", "run"]

NAME = "watch"
SYNOPSIS = "watch FILE|-"
SUMMARY = """follow a JSON-lines feed and print one line per alert
transition (opened, escalated, cleared) as it happens"""
HELP = "print alert transitions of a JSON-lines feed as they happen"
DESCRIPTION = """\
Follow a JSON-lines feed (the lines of `replay`: events with a "symbol"
member, commands with a "cmd" member) with a monitor, and print one line per
alert transition, flushed as it happens:

  opened     a symbol's severity reached the spec's threshold (and the symbol
             is not in its cooldown)
  escalated  an open symbol's severity rose by at least --escalate since it
             was last reported
  cleared    an open symbol fell below threshold - --hysteresis, went stale
             (--stale-after), or left the dataset (a "reset" or "set_spec")

The monitor checks once whenever event time (the newest ts seen) crosses a
multiple of --check-every. Checks, cooldowns and staleness go by event time,
never the clock, so watching a recording prints what a live run printed.
Every symbol is watched, also those the spec's limit keeps out of "alerts".

  tail -f feed.jsonl | quelta-radar watch -

At the end of the input the final alerts are printed: a table, or with
--json the radar's alerts document tagged "kind":"end" with the last line,
  {"kind":"end","line":1981,"alerts":[...],"scanned":16}
Refused lines are reported on stderr.

The input is read in large chunks, and event lines go to the monitor as one
"feed_batch" per symbol between two checks (a line whose ts may start a
check is fed on its own, and the check follows it): the transitions and
alerts are exactly those of feeding line by line (--line-by-line), faster.

--state FILE keeps the monitor's state in FILE: written every --save-every
(10s of the clock), at the end, and on SIGINT or SIGTERM (each write replaces the file
whole). When FILE exists, the run starts from it: the same radar state and
the same memory of what was reported, and on a FILE input it resumes after
the last line the state covers (after checking those lines are unchanged).
Transitions found after the last save are found again, so after a hard stop
one may be printed twice; none is lost. The state's spec (with any
"set_spec" line applied) is used; --spec, --threshold and --limit only
shape a new state. A state file that is damaged, of another version or of
another input is refused (exit status 2) and left as it is.

Durations of event time (--check-every, --cooldown, --stale-after) are like
30s, 5m, 1.5h or 250ms; a plain number is in ts units. --save-every is a
duration of the clock: a plain number counts seconds whatever --ts-unit says. --ts-unit says what ts counts:
milliseconds (ms, the default) or seconds (s) since 1970, shown in UTC, or
plain numbers (raw, shown as they are; durations must then be plain numbers).

Exit status: 0 done; 1 some lines were refused; 2 bad arguments, spec or
state file; 130 and 143 after SIGINT and SIGTERM (the state is saved)."""

_KIND_WIDTH = len("escalated")
_SYMBOL_WIDTH = 14
_SEVERITY_WIDTH = len("0.0000 (was 0.0000)")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help='JSON-lines file, or "-" for standard input (gzip and '
                                                     'zstd data are read decompressed)')
    add_spec_options(parser, json_help="print one JSON object per transition (with the input line "
                                       "number) and the radar's alerts document at the end")
    add_ts_unit_option(parser)
    add_monitor_options(parser)
    parser.add_argument("--state", metavar="FILE",
                        help="keep the monitor's state in FILE and resume from it when it exists")
    parser.add_argument("--save-every", type=clock_duration, default=10.0, metavar="DURATION",
                        help="time of the clock between saves of --state, e.g. 10s, 5m; a plain "
                             "number counts seconds, whatever --ts-unit says (default 10s)")
    parser.add_argument("--line-by-line", action="store_true",
                        help="feed every event line on its own instead of in batches per symbol "
                             "(slower; the transitions and alerts are the same)")


class _Printer:
    """Writes transitions, one flushed line each."""

    def __init__(self, as_json: bool, ts_unit: str) -> None:
        self.as_json = as_json
        self.ts_unit = ts_unit
        self.follower: Follower | None = None

    def transition(self, transition: Transition) -> None:
        line = self.follower.line if self.follower is not None else 0
        if self.as_json:
            text = json.dumps(transition.to_dict() | {"line": line}, separators=(",", ":"))
        else:
            text = self._row(transition, line)
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def _row(self, transition: Transition, line: int) -> str:
        severity = f"{transition.severity:.4f}"
        if transition.previous_severity is not None:
            severity += f" (was {transition.previous_severity:.4f})"
        factors = " ".join(factors_items(transition.factors)[:3]) if transition.factors else "-"
        symbol = transition.symbol if transition.symbol.isprintable() else repr(transition.symbol)[1:-1]
        return (f"{format_ts(transition.ts, self.ts_unit)}  {transition.kind:<{_KIND_WIDTH}}  "
                f"{symbol:<{_SYMBOL_WIDTH}}  {severity:<{_SEVERITY_WIDTH}}  {factors}  (line {line})")


def _monitor(args: argparse.Namespace, printer: _Printer) -> tuple[Monitor, Any]:
    from ..monitor import Monitor, StateFileError
    from ..monitor.state import read_state

    options = monitor_options(args)
    try:
        if args.state is not None and os.path.exists(args.state):
            return read_state(args.state, on_transition=printer.transition, **options)
        text, name = spec_text(args)
        try:
            return Monitor(text, on_transition=printer.transition, **options), None
        except ValueError as err:
            raise CliError(f"{name}: {one_line(str(err))}") from None
    except StateFileError as err:
        raise CliError(str(err)) from None


def run(args: argparse.Namespace) -> int:
    from ..monitor import StateFileError
    from ..monitor.follow import Follower, StateWriteError

    printer = _Printer(args.json, args.ts_unit)
    monitor, mark = _monitor(args, printer)
    stream = open_input(args.file)
    from_file = args.file != "-"
    refused = RefusalLog(_to_stderr, more=_MORE_REFUSED)
    checks = InputChecks(args.ts_unit)
    follower = Follower(monitor, on_refused=refused, state_path=args.state, save_every=args.save_every,
                        track_input=from_file, batch=not args.line_by_line, checks=checks,
                        wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text))
    printer.follower = follower
    try:
        if mark is not None and from_file:
            try:
                follower.skip_covered(stream, mark, f"state file {args.state}")
            except StateFileError as err:
                raise CliError(str(err)) from None
        follower.handle_stop_signals()
        try:
            follower.save()  # at once, so a state file that cannot be written stops the run early
            follower.run(stream)
        except OSError as err:
            if isinstance(err, BrokenPipeError):
                raise
            raise CliError(f"cannot read {args.file}: {err.strerror or err}") from None
        finally:
            if follower.consistent:
                follower.save()
    except StateWriteError as err:
        raise CliError(str(err)) from None
    finally:
        close_input(stream)
    if follower.stop_signal is not None:
        _warn(checks)
        return 128 + follower.stop_signal
    alerts = monitor.command(ALERTS)
    if args.json:
        # The radar's alerts document, tagged like the transitions before it.
        sys.stdout.write(f'{{"kind":"end","line":{follower.line},' + alerts[1:] + "\n")
    else:
        Report(False, args.ts_unit).scan_result(f"end of input (line {follower.line})", alerts)
    _warn(checks)
    if follower.refused:
        print(f"{PROG}: {follower.refused} of {follower.line} lines refused", file=sys.stderr)
        return 1
    return 0


def _warn(checks: InputChecks) -> None:
    sys.stdout.flush()
    for warning in checks.warnings():
        print(f"{PROG}: warning: {warning}", file=sys.stderr, flush=True)


def _to_stderr(text: str) -> None:
    sys.stdout.flush()
    print(text, file=sys.stderr, flush=True)


_MORE_REFUSED = (f"{PROG}: more than {SHOWN_REFUSALS} lines refused: the others are counted, not shown "
                 "(the total comes at the end)")
