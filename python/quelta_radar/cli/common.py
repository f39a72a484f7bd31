"""What the subcommands share: the program name, the fatal-error type, the
types of numeric options and the spec options (--spec, --threshold,
--limit, --json) with the radar they describe."""
from __future__ import annotations

import argparse
import json
import math
from typing import Any

__all__ = [
    "PROG",
    "CliError",
    "add_spec_options",
    "finite_float",
    "loads_exact",
    "one_line",
    "positive_int",
    "radar_for",
]

PROG = "quelta-radar"


class CliError(Exception):
    """A problem that stops the run: printed as one line, exit status 2."""


def one_line(text: str) -> str:
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _int_or_negative_zero(literal: str) -> int | float:
    return -0.0 if literal == "-0" else int(literal)


def loads_exact(text: str) -> Any:
    """json.loads, except that "-0" stays the float negative zero as the
    radar reads it (so a value written back reads the same)."""
    return json.loads(text, parse_int=_int_or_negative_zero)


def positive_int(text: str) -> int:
    """An option value that must be a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def finite_float(text: str) -> float:
    """An option value that must be a finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite: {text}")
    return value


def add_spec_options(parser: argparse.ArgumentParser) -> None:
    """--spec, --threshold, --limit and --json; read back by :func:`radar_for`."""
    parser.add_argument("--spec", metavar="FILE",
                        help="radar spec as JSON (default: the built-in spec, see examples/spec.json)")
    parser.add_argument("--threshold", type=finite_float, metavar="X",
                        help="override the spec's alert threshold")
    parser.add_argument("--limit", type=int, metavar="N",
                        help="override the spec's limit on the number of alerts")
    parser.add_argument("--json", action="store_true",
                        help="print the radar's response documents instead of tables")


def radar_for(args: argparse.Namespace) -> tuple[Any, str]:
    """The radar of the spec options and the spec text it was built from."""
    from .specs import load_spec_text, make_radar, with_overrides

    text, name = load_spec_text(args.spec)
    radar = make_radar(text, name)
    if args.threshold is None and args.limit is None:
        return radar, text
    text = with_overrides(text, args.threshold, args.limit)
    given = [f"--{opt} {value}" for opt, value in (("threshold", args.threshold), ("limit", args.limit))
             if value is not None]
    return make_radar(text, f"{name} with {' '.join(given)}"), text
