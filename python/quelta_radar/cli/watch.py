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
from typing import IO, TYPE_CHECKING

from ..input_checks import InputChecks
from ..protocol import ALERTS, position_in_text
from ..refusals import SHOWN_REFUSALS, RefusalLog
from ..table import factors_items
from ..timeunits import format_ts
from .common import PROG, CliError, StoreGiven, add_spec_options, add_ts_unit_option, clock_duration, one_line
from .inputs import close_input, open_input
from .monitoring import add_monitor_options, monitor_options, spec_text
from .notifying import add_notify_options, finish_notifier, open_notifier, with_notifier
from .report import Report
from .resume import given_monitor_options, ignored_spec_options, replaced_options, resumed_from

if TYPE_CHECKING:  # the monitor is imported when watch runs, not when the command line starts
    from ..monitor import Check, InputMark, Monitor, Transition
    from ..monitor.follow import Follower
    from ..monitor.journal import Journal
    from ..monitor.lock import StateLock
    from ..monitor.state import LoadedState
    from ..notify import Notifier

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
(10s of the clock), at the end, and on SIGINT or SIGTERM (each write
replaces the file whole; a FILE that is a link keeps pointing where it
points). A run holds a lock on FILE (FILE.lock beside it) for its life: a
second run on the same FILE is refused (exit status 2). When FILE exists,
the run starts from it: the same radar state and
the same memory of what was reported, and on a FILE input it resumes after
the last line the state covers (after checking those lines are unchanged).
Transitions found after the last save are found again, so after a hard stop
one may be printed twice; none is lost, and a repeat is marked as one
("repeat":true, or "repeat" after the line number) from a journal of what was
printed since the last save (FILE.journal). A resumed run says on stderr after
which line and at which event time it starts. The state's monitor options
hold unless given again: --check-every, --cooldown, --hysteresis, --escalate
and --stale-after given replace the state's (stderr names those that
differ). The state's spec (with any "set_spec" line applied) is used;
--spec, --threshold and --limit only shape a new state (stderr names those
given that differ). A "set_spec" line of the feed gets --threshold and
--limit too, as in `replay`, so the options hold for every spec of the run
(and the table at the end agrees with replay's). A state file that is damaged, of another version or of
another input, or with a field of the wrong type or out of range, is
refused (exit status 2) and left as it is.

Standard input cannot be read again from its start: with --state, stdin is
placed by its first lines instead, and the lines that repeat those the state
covers are skipped, whether it starts with the first line covered or among
the last 1000 (a warning says so; a stream that starts as the covered input
but is not it is refused). For a live file that restarts without a loss:

  tail -n +1 -f feed.jsonl | quelta-radar watch - --state radar.state

--notify FILE delivers every transition to the receivers of a TOML config
(webhooks, Slack, Discord, Telegram, programs): each is committed to the
config's outbox before the run goes on, and sent beside it, retried until
the receiver answers; at the end of the input the run waits up to
--notify-drain for delivery. With --state, a transition found again after a
restart carries the same key and is not queued twice. See docs/notify.md.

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
    parser.register("action", None, StoreGiven)  # a resume tells given options from defaults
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
    add_notify_options(parser)


class _Printer:
    """Writes transitions, one flushed line each; with a journal, marks those
    a run before this one printed (and writes down each check's)."""

    def __init__(self, as_json: bool, ts_unit: str) -> None:
        self.as_json = as_json
        self.ts_unit = ts_unit
        self.follower: Follower | None = None
        self.monitor: Monitor | None = None
        self.journal: Journal | None = None
        self.stopped: int | None = None

    def transition(self, transition: Transition) -> None:
        line = self.follower.line if self.follower is not None else 0
        repeat = self.journal is not None and self.monitor is not None \
            and self.journal.is_repeat(self.monitor.check_ordinal, transition)
        if self.as_json:
            document = transition.to_dict() | {"line": line}
            text = json.dumps(document | {"repeat": True} if repeat else document, separators=(",", ":"))
        else:
            text = self._row(transition, line) + (", repeat)" if repeat else ")")
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def check(self, check: Check) -> None:
        if self.journal is not None and check.transitions:
            from ..monitor.follow import StateWriteError

            try:
                self.journal.record(check.ordinal, check.transitions)
            except OSError as err:
                raise StateWriteError(f"cannot write {self.journal.path}: {err.strerror or err}") from None

    def _row(self, transition: Transition, line: int) -> str:
        severity = f"{transition.severity:.4f}"
        if transition.previous_severity is not None:
            severity += f" (was {transition.previous_severity:.4f})"
        factors = " ".join(factors_items(transition.factors)[:3]) if transition.factors else "-"
        symbol = transition.symbol if transition.symbol.isprintable() else repr(transition.symbol)[1:-1]
        return (f"{format_ts(transition.ts, self.ts_unit)}  {transition.kind:<{_KIND_WIDTH}}  "
                f"{symbol:<{_SYMBOL_WIDTH}}  {severity:<{_SEVERITY_WIDTH}}  {factors}  (line {line}")


def _monitor(args: argparse.Namespace, printer: _Printer,
             notifier: Notifier | None) -> tuple[Monitor, LoadedState | None]:
    """A new monitor, or the one of the state file (with the options given
    on the command line in place of the saved ones)."""
    from ..monitor import Monitor, StateFileError
    from ..monitor.state import load_state

    options = monitor_options(args)
    on_transition = with_notifier(printer.transition, notifier)
    try:
        if args.state is not None and os.path.exists(args.state):
            loaded = load_state(args.state, on_transition=on_transition, on_check=printer.check,
                                **given_monitor_options(args, options))
            return loaded.monitor, loaded
        text, name = spec_text(args)
        try:
            return Monitor(text, on_transition=on_transition, on_check=printer.check, **options), None
        except ValueError as err:
            raise CliError(f"{name}: {one_line(str(err))}") from None
    except StateFileError as err:
        raise CliError(str(err)) from None


def _lock(path: str) -> StateLock:
    """The state's lock, held for the run's life (another run is refused)."""
    from ..monitor import StateFileError
    from ..monitor.lock import StateLock

    lock = StateLock(path)
    try:
        lock.acquire()
    except StateFileError as err:
        raise CliError(str(err)) from None
    except OSError as err:
        raise CliError(f"cannot write state file {path}: {err.strerror or err}") from None
    return lock


def _journal(path: str, monitor: Monitor, *, resuming: bool) -> Journal:
    """The journal of what this run prints, beside the state (see ``monitor.journal``)."""
    from ..monitor.journal import Journal

    try:
        return Journal(path, monitor.check_ordinal, resuming=resuming)
    except OSError as err:
        raise CliError(f"cannot write state file {path}: {err.strerror or err}") from None


def run(args: argparse.Namespace) -> int:
    lock = None if args.state is None else _lock(args.state)
    try:
        return _notifying(args)
    finally:
        if lock is not None:
            lock.release()


def _notifying(args: argparse.Namespace) -> int:
    """The run, with the notifier of --notify around it."""
    printer = _Printer(args.json, args.ts_unit)
    notifier = open_notifier(args, args.ts_unit, lambda: printer.follower.line if printer.follower else None)
    outbox_errors: tuple[type[Exception], ...] = ()
    if notifier is not None:
        from ..notify import OutboxError

        outbox_errors = (OutboxError,)
    try:
        return _watch(args, printer, notifier)
    except outbox_errors as err:  # the outbox cannot take a transition: stop, and save no state past it
        raise CliError(str(err)) from None
    finally:
        if notifier is not None:
            finish_notifier(notifier, args.notify_drain if printer.stopped is None else 0.0)


def _watch(args: argparse.Namespace, printer: _Printer, notifier: Notifier | None) -> int:
    from ..monitor import StateFileError
    from ..monitor.follow import Follower, StateWriteError, StopRequested

    from .specs import override_set_spec_lines

    monitor, loaded = _monitor(args, printer, notifier)
    mark = None if loaded is None else loaded.mark
    override_set_spec_lines(monitor, args.threshold, args.limit)
    printer.monitor = monitor
    journal = None if args.state is None else _journal(args.state, monitor, resuming=loaded is not None)
    printer.journal = journal
    source = stream = open_input(args.file)
    from_file = args.file != "-"
    refused = RefusalLog(_to_stderr, more=_MORE_REFUSED)
    checks = InputChecks(args.ts_unit)
    on_saved = None if journal is None else lambda: journal.saved(monitor.check_ordinal)
    follower = Follower(monitor, on_refused=refused, state_path=args.state, save_every=args.save_every,
                        batch=not args.line_by_line, on_saved=on_saved, checks=checks,
                        wrap_refusal=lambda answer, text: position_in_text(monitor, answer, text))
    printer.follower = follower
    try:
        if mark is not None and from_file:
            try:
                follower.skip_covered(stream, mark, f"state file {args.state}")
            except StateFileError as err:
                raise CliError(str(err)) from None
        if loaded is not None:
            _tell_resumed(args, loaded, from_file)
        follower.handle_stop_signals()
        try:
            if mark is not None and not from_file:
                stream = _place(follower, stream, mark, args.state)
            follower.save()  # at once, so a state file that cannot be written stops the run early
            follower.run(stream)
        except StopRequested:
            pass  # while the stream was being placed: nothing was fed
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
        close_input(source)
        if journal is not None:
            journal.close()
    if follower.stop_signal is not None:
        printer.stopped = follower.stop_signal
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


def _tell_resumed(args: argparse.Namespace, loaded: LoadedState, from_file: bool) -> None:
    """Says where the run resumes and which given options differ from the state."""
    monitor, mark = loaded.monitor, loaded.mark
    notes = [resumed_from(args.state, None if mark is None else mark.line, monitor.event_time, args.ts_unit)]
    if mark is None:
        notes.append(f"warning: state file {args.state} does not say how far into an input it goes: "
                     "every line is fed on top of it")
    elif not from_file:
        notes.append("warning: standard input cannot be checked against the state as a file can: its first "
                     "lines are matched against those the state covers, and only lines that repeat them "
                     "are skipped")
    notes += replaced_options(args, given_monitor_options(args, monitor_options(args)), loaded.saved_options)
    notes += ignored_spec_options(args, monitor.spec_json)
    _note(*notes)


def _place(follower: Follower, stream: IO[bytes], mark: InputMark, path: str) -> IO[bytes]:
    """Standard input placed within what the state covers (see
    ``monitor.overlap``): the lines it repeats are skipped."""
    from ..monitor import StateFileError
    from ..monitor.overlap import LAST_LINES

    try:
        stream, placement = follower.place_stream(stream, mark, f"state file {path}")
    except StateFileError as err:
        raise CliError(str(err)) from None
    count = placement.skipped
    lines = "1 line" if count == 1 else f"{count} lines"
    if placement.how == "start":
        _note(f"standard input starts with the {lines} the state covers (checked against it): skipped")
    elif placement.how == "inside":
        _note(f"standard input starts {lines} before the end of what the state covers: {lines} skipped")
    else:
        _note(f"warning: standard input starts after the lines the state covers (its first line is none of "
              f"the last {min(len(mark.last), LAST_LINES)}): every line is fed; lines the input had in "
              "between, if any, are missed")
    return stream


def _note(*lines: str) -> None:
    sys.stdout.flush()
    for line in lines:
        print(f"quelta-radar: {line}", file=sys.stderr)
    sys.stderr.flush()


def _warn(checks: InputChecks) -> None:
    sys.stdout.flush()
    for warning in checks.warnings():
        print(f"{PROG}: warning: {warning}", file=sys.stderr, flush=True)


def _to_stderr(text: str) -> None:
    sys.stdout.flush()
    print(text, file=sys.stderr, flush=True)


_MORE_REFUSED = (f"{PROG}: more than {SHOWN_REFUSALS} lines refused: the others are counted, not shown "
                 "(the total comes at the end)")
