"""``scan``: scores one batch file in one go with the "scan" command."""
from __future__ import annotations

import argparse
import sys

from ..protocol import is_error, syntax_error
from .common import PROG, add_spec_options, add_ts_unit_option, radar_for
from .inputs import read_text
from .report import Report

__all__ = ["add_arguments", "run"]

NAME = "scan"
SYNOPSIS = "scan FILE|-"
SUMMARY = """score one batch file ({"SYMBOL": [events...]}) in one go"""
HELP = "score one batch file in one go"
DESCRIPTION = """\
Score one batch in one go with the "scan" command: FILE holds a JSON object
that maps each symbol to the list of its events, e.g.
  {"BTC-PERP": [{"kind":"orderbook","ts":1,"bid_volume":900,"ask_volume":100,
                 "best_bid":67000,"best_ask":67001}], "ETH-PERP": []}
Every symbol is scored from its own events alone. A batch the radar refuses
is reported on stderr with the radar's error document (exit status 1)."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help='batch file, or "-" for standard input')
    add_spec_options(parser)
    add_ts_unit_option(parser)


_JSON_LINES_HINT = " (a file of JSON lines is read by `replay`)"


def run(args: argparse.Namespace) -> int:
    radar, _ = radar_for(args)
    text = read_text(args.file)
    # The file must be exactly one JSON value, as the reader reads it, before
    # it goes into the command: text after the value would become members
    # of the command and could change which command runs.
    refused = syntax_error(text)
    if refused is None:
        response = radar.command('{"cmd":"scan","events":' + text + "}")
        refused = response if is_error(response) else None
    if refused is not None:
        hint = _JSON_LINES_HINT if _looks_like_json_lines(refused, text) else ""
        print(f"{PROG}: {args.file}: {refused}{hint}", file=sys.stderr)
        return 1
    Report(args.json, args.ts_unit).scan_result("scan", response)
    return 0


def _looks_like_json_lines(refused: str, text: str) -> bool:
    """A value that ends where its line ends, followed by more text."""
    return "trailing characters at line " in refused and " column 1\"" in refused and "\n" in text
