"""``spec``: shows the built-in spec and checks spec files.

``spec show`` prints the spec used without --spec. ``spec check FILE``
builds a radar from the file, so the radar's reader and validation judge
it and a refusal is reported in the radar's own words; an accepted spec is
then looked over for what the radar accepts but is likely a mistake.
"""
from __future__ import annotations

import argparse
import json
import sys

from .common import PROG, one_line
from .inputs import read_text
from .spec_lint import spec_warnings
from .specs import DEFAULT_SPEC, LIVE_SPEC

__all__ = ["add_arguments", "run", "spec_warnings"]

NAME = "spec"
SYNOPSIS = "spec ACTION"
SUMMARY = "print the built-in spec (show) or check a spec file (check FILE)"
HELP = "print the built-in spec or check a spec file"
DESCRIPTION = """\
  spec show         print the built-in spec (the one used without --spec), ready
                    to be saved and edited: quelta-radar spec show > spec.json
  spec show --live  print the built-in spec of a live exchange (used by `live`
                    and `serve --exchange` without --spec): minute intervals,
                    funding per hour, liquidations in quote currency
  spec check FILE   read FILE as the radar does and say whether it accepts it,
                    with the radar's own message when it does not (exit status
                    1); then warn about what the radar accepts but is likely a
                    mistake: unknown members (a misspelt "thresold"), a weight
                    or scale of 0, a threshold above 1 (no severity reaches
                    it), a parameter below 1e-8 (it rounds to 0 in the
                    signal's key) and a lookback or window of 0."""

def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="spec_action", metavar="ACTION", required=True)
    show = actions.add_parser("show", help="print the built-in spec")
    show.add_argument("--live", action="store_true",
                      help="the built-in spec of a live exchange (live, serve --exchange): minute "
                           "intervals, funding per hour, liquidations in quote currency")
    check = actions.add_parser("check", help="check a spec file")
    check.add_argument("file", metavar="FILE", help='spec file, or "-" for standard input')


def run(args: argparse.Namespace) -> int:
    if args.spec_action == "show":
        sys.stdout.write(json.dumps(LIVE_SPEC if args.live else DEFAULT_SPEC, indent=2) + "\n")
        return 0
    from .. import Radar

    text = read_text(args.file, f"spec {args.file}")
    try:
        Radar(text)
    except ValueError as err:
        print(f"{PROG}: spec {args.file}: {one_line(str(err))}", file=sys.stderr)
        return 1
    warnings = spec_warnings(text)
    for warning in warnings:
        print(f"warning: {warning}")
    print(f"spec {args.file}: accepted" + (f", {len(warnings)} warning" + ("s" if len(warnings) > 1 else "")
                                         if warnings else ""))
    return 0
