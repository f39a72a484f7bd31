"""``replay``: feeds a JSON-lines file to a radar, line by line.

A line whose object has a "cmd" member is a command and goes to the radar as
it stands. A line whose object has a "symbol" member (and no "cmd") is an
event of that symbol: it is fed with "feed", the line's own text serving as
the event (the event reader ignores the "symbol" member), so every number
reaches the radar exactly as written. Any other line also goes to the radar
as a command, which answers with the error document that says what is wrong
with it. Blank lines are skipped.

Each line is fed on its own. Grouping runs of one symbol into "feed_batch"
would give the same results (the batch reader refuses a whole batch before
ingesting anything), but recorded streams interleave their symbols, so the
runs are short and grouping saves next to nothing.

A line the radar refuses is reported on standard error with its line number
and the error document; the replay goes on with the next line.
"""
from __future__ import annotations

import json
import argparse
import os
import sys
from typing import IO, Any, Protocol

from ..protocol import ALERTS, OK, error_document, is_error, position_in_text
from .common import PROG, CliError, add_spec_options, loads_exact, positive_int, radar_for
from .inputs import BOM, close_input, input_size, open_input
from .progress import Progress
from .report import Report

__all__ = ["Mirror", "Replayer", "add_arguments", "run"]

_PROGRESS_STEP = 256  # lines between progress updates


class Mirror(Protocol):
    """Something that follows the radar's state changes (the plot)."""

    def follow(self, text: str, obj: Any) -> None: ...

    def sample(self, line: int) -> None: ...


class Replayer:
    def __init__(self, radar: Any, report: Report, progress: Progress, every: int | None,
                 mirror: Mirror | None = None, sample_every: int | None = None) -> None:
        self._radar = radar
        self._report = report
        self._progress = progress
        self._every = every
        self._mirror = mirror
        self._sample_every = sample_every
        self._prefixes: dict[str, str] = {}
        self.lines = 0
        self.bad = 0

    def run(self, stream: IO[bytes]) -> None:
        pending_bytes = 0
        number = 0
        last_table = last_sample = 0
        for number, raw in enumerate(stream, start=1):
            self._line(number, raw)
            pending_bytes += len(raw)
            if number % _PROGRESS_STEP == 0:
                self._progress.advance(pending_bytes, number)
                pending_bytes = 0
            if self._every and number % self._every == 0:
                self._report.scan_result(f"after line {number}", self._radar.command(ALERTS))
                last_table = number
            if self._mirror and self._sample_every and number % self._sample_every == 0:
                self._mirror.sample(number)
                last_sample = number
        self._progress.advance(pending_bytes, number)
        self.lines = number
        if last_table != number or number == 0:
            self._report.scan_result(f"end of input ({number} lines)", self._radar.command(ALERTS))
        if self._mirror and last_sample != number:
            self._mirror.sample(number)

    def _line(self, number: int, raw: bytes) -> None:
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as err:
            self._refused(number, error_document(f"line is not UTF-8 text (byte {err.start + 1})"))
            return
        if number == 1 and text.startswith(BOM):
            text = text[1:]
        text = text.rstrip("\r\n")
        if not text or text.isspace():
            return
        try:
            obj = json.loads(text)
        except (ValueError, RecursionError):
            obj = None  # the radar will say what is wrong with it
        if isinstance(obj, dict) and "symbol" in obj and "cmd" not in obj:
            self._feed(number, text, obj)
        else:
            self._command(number, text, obj)

    def _feed_prefix(self, symbol: Any) -> str:
        if not isinstance(symbol, str):
            return '{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":'
        prefix = self._prefixes.get(symbol)
        if prefix is None:
            prefix = '{"cmd":"feed","symbol":' + json.dumps(symbol) + ',"event":'
            self._prefixes[symbol] = prefix
        return prefix

    def _feed(self, number: int, text: str, obj: dict) -> None:
        command = self._feed_prefix(obj["symbol"]) + text + "}"
        response = self._radar.command(command)
        if response == OK:
            if self._mirror:
                self._mirror.follow(command, None)
            return
        self._refused(number, position_in_text(self._radar, response, text))

    def _command(self, number: int, text: str, obj: Any) -> None:
        response = self._radar.command(text)
        if is_error(response):
            self._refused(number, response)
        elif response == OK:
            if self._mirror:
                self._mirror.follow(text, obj)
        elif response.startswith('{"alerts":'):
            cmd = obj.get("cmd") if isinstance(obj, dict) else None
            label = f" ({cmd})" if isinstance(cmd, str) else ""
            self._report.scan_result(f"line {number}{label}", response)
        else:
            self._report.raw(response)

    def _refused(self, number: int, response: str) -> None:
        self.bad += 1
        self._progress.write(f"line {number}: {response}")


NAME = "replay"
SYNOPSIS = "replay FILE|-"
SUMMARY = """feed a JSON-lines file (events and commands) to a radar and
print the ranked alerts, at the end or every N lines"""
HELP = "feed a JSON-lines file and print ranked alerts"
DESCRIPTION = """\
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


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help='JSON-lines file, or "-" for standard input')
    add_spec_options(parser)
    parser.add_argument("--every", type=positive_int, metavar="N",
                        help="also print the alerts table after every N lines")
    parser.add_argument("--plot", metavar="PNG",
                        help="draw severity over time of the top symbols into a PNG file "
                             "(needs matplotlib: pip install 'quelta_radar[plot]'); sampled "
                             "every --every lines, or about 300 times over a file")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress display (it is shown only when stderr is a terminal; "
                             "tqdm is used when installed)")


def run(args: argparse.Namespace) -> int:
    from .plot import SeverityRecorder, require_matplotlib
    from .progress import make_progress
    from .specs import everything, make_radar, spec_threshold

    if args.plot:
        require_matplotlib()
    radar, spec_text = radar_for(args)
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
        close_input(stream)
    if recorder is not None:
        name = os.path.basename(args.file) if args.file != "-" else "standard input"
        recorder.save(args.plot, spec_threshold(spec_text), f"severity over {name}")
    if replayer.bad:
        print(f"{PROG}: {replayer.bad} of {replayer.lines} lines refused", file=sys.stderr)
        return 1
    return 0


def _default_sample_every(stream: IO[bytes]) -> int:
    """About 300 samples over a regular file; every 100 lines otherwise."""
    if input_size(stream) is None:
        return 100
    lines = sum(chunk.count(b"\n") for chunk in iter(lambda: stream.read(1 << 20), b""))
    stream.seek(0)
    return max(1, lines // 300)
