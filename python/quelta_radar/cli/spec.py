"""``spec``: shows the built-in spec and checks spec files.

``spec show`` prints the spec used without --spec. ``spec check FILE``
builds a radar from the file, so the radar's reader and validation judge
it and a refusal is reported in the radar's own words; an accepted spec is
then looked over for what the radar accepts but is likely a mistake.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
from typing import Any

from ..jsontext import array_elements, object_members, skip_ws
from .common import PROG, one_line
from .inputs import read_text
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

_TOP = ("venues", "symbols", "signals", "threshold", "limit")
_SIGNAL = ("kind", "params", "weight")
# The meaning of each kind's parameters, in order.
_PARAMS = {
    "oi_delta": ("lookback", "scale"),
    "funding_flip": ("scale",),
    "book_imbalance": ("scale",),
    "liq_cluster": ("window", "scale"),
    "oi_price_divergence": ("lookback", "scale"),
}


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


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _members(text: str, start: int, names: tuple[str, ...]) -> tuple[dict[str, str], list[str]]:
    """The value texts of an object's or array's known fields, and its
    unknown member names."""
    if text[start] == "[":
        elements = array_elements(text, start)[0]
        return {name: text[a:b] for name, (a, b) in zip(names, elements)}, []
    members = object_members(text, start)[0]
    known = {m.key: text[m.value_start:m.value_end] for m in members if m.key in names}
    return known, [m.key for m in members if m.key not in names]


def spec_warnings(text: str) -> list[str]:
    """What an accepted spec text holds that is likely a mistake."""
    warnings = []
    top, unknown = _members(text, skip_ws(text, 0), _TOP)
    warnings += [f"unknown member {json.dumps(name)} is ignored (known: {', '.join(_TOP)})"
                 for name in unknown]
    threshold = _number(top.get("threshold", "0"))
    if threshold is not None and threshold > 1:
        warnings.append(f"threshold {top['threshold']} is above 1: no severity reaches it")
    signals_text = top.get("signals", "[]")
    for index, (a, b) in enumerate(array_elements(signals_text, 0)[0], start=1):
        signal, unknown = _members(signals_text, a, _SIGNAL)
        kind = json.loads(signal["kind"])
        name = f"signal {index} ({kind})"
        warnings += [f"{name}: unknown member {json.dumps(key)} is ignored (known: {', '.join(_SIGNAL)})"
                     for key in unknown]
        if _number(signal.get("weight", "1")) == 0:
            warnings.append(f"{name}: weight 0, its score never counts")
        params_text = signal.get("params", "[]")
        for meaning, (pa, pb) in zip(_PARAMS.get(kind, ()), array_elements(params_text, 0)[0]):
            value = _number(params_text[pa:pb])
            if value is None or not math.isfinite(value):
                continue
            if value == 0 and meaning in ("scale", "lookback", "window"):
                effect = "the signal always scores 0" if meaning == "scale" else "likely a mistake"
                warnings.append(f"{name}: {meaning} 0, {effect}")
            elif 0 < abs(value) < 1e-8:
                warnings.append(f"{name}: {meaning} {params_text[pa:pb]} is below 1e-8 and rounds "
                                "to 0 in the signal's key")
    return warnings
