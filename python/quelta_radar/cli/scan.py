"""``scan``: scores one batch file in one go with the "scan" command."""
from __future__ import annotations

import argparse
import sys

from ..protocol import is_error, position_in_text
from .common import PROG, add_spec_options, radar_for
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


def run(args: argparse.Namespace) -> int:
    radar, _ = radar_for(args)
    text = read_text(args.file)
    response = radar.command('{"cmd":"scan","events":' + text + "}")
    response = position_in_text(radar, response, text)
    if is_error(response):
        print(f"{PROG}: {args.file}: {response}", file=sys.stderr)
        return 1
    Report(args.json).scan_result("scan", response)
    return 0
