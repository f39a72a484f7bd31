"""``replay``: feeds a JSON-lines file to a radar and prints ranked alerts.

A line whose object has a "cmd" member is a command and goes to the radar as
it stands. A line whose object has a "symbol" member (and no "cmd") is an
event of that symbol, the line's own text serving as the event (the event
reader ignores the "symbol" member), so every number reaches the radar
exactly as written. Blank lines are skipped.

Event lines are read in large chunks and sent as one "feed_batch" per
symbol between two checkpoints (see :mod:`quelta_radar.line_feed`): the end
of input, every --every lines, every sample of the plot and every command
line. Results are read only at checkpoints, so they are those of feeding
line by line (``--line-by-line`` does exactly that, for comparison).

A line the radar refuses is reported on standard error with its line number
and the error document; the replay goes on with the next line.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType
from typing import IO, Any, Protocol

from ..input_checks import InputChecks
from ..line_feed import BatchFeeder, EventRun, LineAnswer, OtherLine, line_ts, read_blocks
from ..protocol import ALERTS, OK, is_error
from ..refusals import SHOWN_REFUSALS, RefusalLog
from ..timeunits import format_ts
from .common import (PROG, CliError, Duration, add_spec_options, add_ts_unit_option, duration,
                     positive_int, radar_for)
from .inputs import close_input, input_size, open_input
from .progress import Progress
from .report import Report

__all__ = ["Mirror", "Replayer", "add_arguments", "run"]


class Mirror(Protocol):
    """Something that follows the radar's state changes (the plot)."""

    def follow(self, text: str) -> None: ...

    def sample(self, line: int) -> None: ...


class InterruptGate:
    """Ctrl-C as KeyboardInterrupt, but never in the middle of feeding: an
    interrupt that comes while the radar is being fed is raised once the
    feeding step is done, so the radar and its mirror stay alike."""

    def __init__(self) -> None:
        self._busy = False
        self._pending = False

    def handler(self, signum: int, frame: FrameType | None) -> None:
        if self._busy:
            self._pending = True
        else:
            raise KeyboardInterrupt

    @contextmanager
    def feeding(self) -> Iterator[None]:
        self._busy = True
        try:
            yield
        finally:
            self._busy = False
        if self._pending:
            self._pending = False
            raise KeyboardInterrupt


_MORE_REFUSED = (f"{PROG}: more than {SHOWN_REFUSALS} lines refused: the others are counted, "
                 "not shown (the total comes at the end)")


class Replayer:
    """Feeds one input to the radar and prints the tables of its checkpoints:
    every ``every`` lines, or (``every_ts``, in ts units) whenever event time
    (the newest ts the radar accepted) crosses a multiple of ``every_ts``."""

    def __init__(self, radar: Any, report: Report, progress: Progress, every: int | None,
                 mirror: Mirror | None = None, sample_every: int | None = None, *,
                 batch: bool = True, rewrite: Any = None, gate: InterruptGate | None = None,
                 every_ts: int | None = None, ts_unit: str = "ms") -> None:
        self._radar = radar
        self._report = report
        self._progress = progress
        self._every = every
        self._every_ts = every_ts
        self._ts_unit = ts_unit
        self._mirror = mirror
        self._sample_every = sample_every
        self._gate = gate or InterruptGate()
        self.checks = InputChecks(ts_unit)
        self._feeder = BatchFeeder(radar, self._refused, rewrite=rewrite, batch=batch,
                                   on_accepted=mirror.follow if mirror is not None else None,
                                   checks=self.checks)
        self._refusals = RefusalLog(self._progress.write, more=_MORE_REFUSED)
        self._event_time: int | None = None
        self._boundary: int | None = None
        self.lines = 0

    @property
    def bad(self) -> int:
        return self._feeder.refused

    def _next_checkpoint(self, after: int) -> int | None:
        steps = [step for step in (self._every, self._sample_every if self._mirror else None) if step]
        return min((after // step + 1) * step for step in steps) if steps else None

    def _checkpoint(self, line: int) -> None:
        if self._every and line % self._every == 0:
            self._report.scan_result(f"after line {line}", self._radar.command(ALERTS))
        if self._mirror and self._sample_every and line % self._sample_every == 0:
            self._mirror.sample(line)

    def run(self, stream: IO[bytes]) -> None:
        """Feeds every line of ``stream``; call :meth:`finish` afterwards,
        also after a KeyboardInterrupt."""
        if self._every_ts is not None:
            self._run_by_event_time(stream)
            return
        checkpoint = self._next_checkpoint(0)
        for block in read_blocks(stream, on_bytes=self._read):
            if isinstance(block, EventRun):
                while checkpoint is not None and checkpoint <= block.last:
                    head, block = block.split(checkpoint - block.first + 1)
                    with self._gate.feeding():
                        self._feeder.add(head)
                        self._feeder.flush()
                    self.lines = head.last
                    self._checkpoint(checkpoint)
                    checkpoint = self._next_checkpoint(checkpoint)
                if block.lines:
                    with self._gate.feeding():
                        self._feeder.add(block)
                    self.lines = block.last
            else:
                with self._gate.feeding():
                    answer = self._feeder.line(block)
                self.lines = block.number
                self._answered(block, answer)
                if block.number == checkpoint:
                    self._checkpoint(checkpoint)
                    checkpoint = self._next_checkpoint(checkpoint)

    # ----- checkpoints of event time ------------------------------------------

    def _run_by_event_time(self, stream: IO[bytes]) -> None:
        """As :meth:`run`, with a checkpoint right after each line that moves
        event time across a multiple of ``every_ts``: such a line (one whose
        ts reaches the next multiple, or whose ts is not plain) is fed on its
        own after the lines queued before it, the others in batches."""
        for block in read_blocks(stream, on_bytes=self._read):
            if isinstance(block, OtherLine):
                with self._gate.feeding():
                    answer = self._feeder.line(block)
                self.lines = block.number
                self._answered(block, answer)
                self._advanced(_accepted_ts(answer, block.raw))
                continue
            exact = block.timestamps()
            stamps: list[int | None] = [line_ts(raw) for raw in block.lines] if exact is None else list(exact)
            start = 0
            count = len(block.lines)
            while start < count:
                limit = self._next_boundary_ts()
                end = next((i for i in range(start, count)
                            if (ts := stamps[i]) is None or limit is None or ts >= limit), count)
                if end > start:
                    head = block.split(end)[0].split(start)[1]
                    with self._gate.feeding():
                        self._feeder.add(head)
                    self.lines = head.last
                if end < count:
                    line = OtherLine(block.first + end, block.lines[end])
                    with self._gate.feeding():
                        answer = self._feeder.line(line)
                    self.lines = line.number
                    self._advanced(_accepted_ts(answer, line.raw))
                start = end + 1

    def _next_boundary_ts(self) -> int | None:
        """The smallest ts that starts a checkpoint (None before the first event)."""
        assert self._every_ts is not None
        return None if self._boundary is None else (self._boundary + 1) * self._every_ts

    def _advanced(self, ts: int | None) -> None:
        if ts is None or self._every_ts is None:
            return
        if self._event_time is not None and ts <= self._event_time:
            return
        self._event_time = ts
        boundary = ts // self._every_ts
        if self._boundary is None:
            self._boundary = boundary
        elif boundary != self._boundary:
            self._boundary = boundary
            heading = f"at {format_ts(ts, self._ts_unit)} (line {self.lines})"
            self._report.scan_result(heading, self._radar.command(ALERTS))
            if self._mirror is not None:
                self._mirror.sample(self.lines)

    def finish(self, interrupted: bool = False) -> None:
        """Feeds what is still queued and prints the final table."""
        with self._gate.feeding():
            self._feeder.flush()
        self._progress.clear()
        heading = (f"interrupted after line {self.lines}" if interrupted
                   else f"end of input ({self.lines} lines)")
        self._report.scan_result(heading, self._radar.command(ALERTS))
        if self._mirror:
            self._mirror.sample(self.lines)

    def _read(self, nbytes: int) -> None:
        self._progress.advance(nbytes, self.lines)

    def _answered(self, line: OtherLine, answer: LineAnswer) -> None:
        if answer.kind != "command" or answer.response == OK:
            return
        if answer.response.startswith('{"alerts":'):
            label = f" ({answer.cmd})" if answer.cmd is not None else ""
            self._report.scan_result(f"line {line.number}{label}", answer.response)
        elif not is_error(answer.response):
            self._report.raw(answer.response)

    def _refused(self, number: int, response: str) -> None:
        self._refusals(number, response)
        if number == 1 and "parse: EOF while parsing" in response:
            # A first line that opens a value it does not close: one JSON
            # document spread over lines, not JSON lines.
            self._progress.write(f"{PROG}: hint: the input looks like one JSON document over several lines; "
                                 "replay reads JSON lines, one object per line (a batch "
                                 '{"SYMBOL": [events...]} is read by `quelta-radar scan`)')


def _accepted_ts(answer: LineAnswer, raw: bytes) -> int | None:
    """The newest ts the radar took in with one line: an event line's, or
    the largest of an accepted "feed" or "feed_batch" command's events."""
    if answer.kind == "event":
        return line_ts(raw)
    if answer.kind != "command" or answer.response != OK or answer.cmd not in ("feed", "feed_batch"):
        return None
    import json

    try:
        doc = json.loads(answer.text)
        events = [doc["event"]] if answer.cmd == "feed" else doc["events"]
        stamps = [event["ts"] if isinstance(event, dict) else event[1] for event in events]
        return max((ts for ts in stamps if isinstance(ts, int)), default=None)
    except (ValueError, KeyError, IndexError, TypeError):
        return None


NAME = "replay"
SYNOPSIS = "replay FILE|-"
SUMMARY = """feed a JSON-lines file (events and commands) to a radar and
print the ranked alerts, at the end or every N lines"""
HELP = "feed a JSON-lines file and print ranked alerts"
DESCRIPTION = """\
Feed a JSON-lines file to a radar, then print the ranked alerts. FILE (or
standard input) may be compressed, gzip (.gz) or zstd (.zst: pip install
'quelta_radar[zstd]'): it is recognised by its first bytes, whatever its
name, and read decompressed.

Each line is one JSON object:
  * a command, recognised by its "cmd" member, is sent as it stands, e.g.
      {"cmd":"reset"}   {"cmd":"alerts"}   {"cmd":"set_spec","spec":{...}}
    ("alerts" and "scan" lines print their result like a checkpoint);
  * an event, recognised by its "symbol" member, is fed for that symbol, e.g.
      {"symbol":"BTC-PERP","kind":"derivatives","ts":1717200000000,
       "open_interest":15234.5,"funding_rate":0.0001,"mark_price":67012.5}
Blank lines are skipped. A line the radar refuses is reported on stderr with
its line number and the radar's error document; the replay goes on, and the
number of bad lines is given at the end (exit status 1). Ctrl-C stops after
the line being fed, prints the final table, writes the plot (exit status 130).

--every N prints the table after every N lines; --every with a unit (30s,
5m, 1h) prints it whenever event time (the newest ts fed) crosses a multiple
of that duration, right after the line that crossed it.

Event lines go to the radar as one "feed_batch" per symbol between two
checkpoints (the end, every --every, plot samples, command lines): the
results are exactly those of feeding line by line (--line-by-line), faster.
A "set_spec" line gets --threshold and --limit too.

The table shows rank, symbol, severity, the highest-scoring signals and the
time of the symbol's latest event."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help='JSON-lines file, or "-" for standard input')
    add_spec_options(parser)
    add_ts_unit_option(parser)
    parser.add_argument("--every", type=_every, metavar="N|DURATION",
                        help="also print the alerts table after every N lines (a whole number), or "
                             "whenever event time crosses a multiple of DURATION (30s, 5m, 1h: a "
                             "value with a unit)")
    parser.add_argument("--plot", metavar="PNG",
                        help="draw severity over time of the top symbols into a PNG file "
                             "(needs matplotlib: pip install 'quelta_radar[plot]'); sampled "
                             "at every --every, or about 300 times over a file")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress display (it is shown only when stderr is a terminal; "
                             "tqdm is used when installed)")
    parser.add_argument("--line-by-line", action="store_true",
                        help="feed every event line on its own instead of in batches per symbol "
                             "(slower; the results are the same)")


def _every(text: str) -> int | Duration:
    """--every: a whole number counts lines, a value with a unit is event time."""
    if not text.strip().strip("0123456789.+-"):  # no unit: a number of lines
        return positive_int(text)
    return duration(text)


def _every_ts(args: argparse.Namespace) -> int | None:
    """--every DURATION in ts units (None for a count of lines)."""
    if not isinstance(args.every, Duration):
        return None
    if args.ts_unit == "raw":
        raise CliError(f"--every {args.every.text}: a duration needs --ts-unit ms or s "
                       "(a whole number counts lines)")
    try:
        value = args.every.to(args.ts_unit)
    except ValueError as err:
        raise CliError(f"--every: {err}") from None
    if value < 1:
        raise CliError(f"--every must be longer than zero: {args.every.text}")
    return value


def _set_spec_rewriter(args: argparse.Namespace) -> Any:
    """With --threshold or --limit: a "set_spec" line gets them too. The
    line is first judged as written (by a radar of its own), so a refused
    line is reported exactly as the radar reads it."""
    if args.threshold is None and args.limit is None:
        return None
    from .. import Radar
    from .specs import DEFAULT_SPEC_TEXT, set_spec_with_overrides

    def rewrite(cmd: str, text: str) -> str:
        if cmd != "set_spec":
            return text
        judged = Radar(DEFAULT_SPEC_TEXT).command(text)
        if judged != OK:
            return judged if is_error(judged) else text
        return set_spec_with_overrides(text, args.threshold, args.limit)

    return rewrite


def run(args: argparse.Namespace) -> int:
    from .plot import SeverityRecorder, check_plot_path, require_matplotlib
    from .progress import make_progress
    from .specs import everything, make_radar, spec_threshold

    if args.plot:
        require_matplotlib()
        check_plot_path(args.plot)
    every_ts = _every_ts(args)
    every_lines = None if every_ts is not None else args.every
    radar, spec_text = radar_for(args)
    stream = open_input(args.file)
    recorder = None
    sample_every = None
    if args.plot:
        recorder = SeverityRecorder(make_radar(everything(spec_text), "plot spec"), args.ts_unit)
        if every_ts is None:
            sample_every = every_lines or _default_sample_every(stream)
    size = input_size(stream)
    progress = make_progress(not args.no_progress, size)
    report = Report(args.json, args.ts_unit, before_output=progress.clear)
    gate = InterruptGate()
    replayer = Replayer(radar, report, progress, every_lines, recorder, sample_every,
                        batch=not args.line_by_line, rewrite=_set_spec_rewriter(args), gate=gate,
                        every_ts=every_ts, ts_unit=args.ts_unit)
    interrupted = False
    previous = signal.signal(signal.SIGINT, gate.handler) if _main_thread() else None
    try:
        try:
            replayer.run(stream)
        except KeyboardInterrupt:
            interrupted = True
        replayer.finish(interrupted)
    except BrokenPipeError:
        raise  # our reader went away, handled in main
    except OSError as err:
        raise CliError(f"cannot read {args.file}: {err.strerror or err}") from None
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
        progress.close()
        close_input(stream)
    if recorder is not None:
        name = os.path.basename(args.file) if args.file != "-" else "standard input"
        recorder.save(args.plot, spec_threshold(spec_text), f"severity over {name}")
    for warning in replayer.checks.warnings():
        print(f"{PROG}: warning: {warning}", file=sys.stderr)
    if interrupted:
        return 130
    if replayer.bad:
        print(f"{PROG}: {replayer.bad} of {replayer.lines} lines refused", file=sys.stderr)
        return 1
    return 0


def _main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def _default_sample_every(stream: IO[bytes]) -> int:
    """About 300 samples over a regular file; every 100 lines otherwise."""
    if input_size(stream) is None:
        return 100
    lines = sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
    stream.seek(0)
    return max(1, lines // 300)
