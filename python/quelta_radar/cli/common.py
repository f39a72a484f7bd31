"""What the subcommands share: the program name, the fatal-error type, the
types of numeric options, the spec options (--spec, --threshold, --limit,
--json) with the radar they describe, and the unit of ts (--ts-unit) with
the durations it converts."""
from __future__ import annotations

import argparse
import math
from typing import Any

from ..protocol import loads_exact
from ..timeunits import TS_UNITS, parse_duration, parse_seconds

__all__ = [
    "PROG",
    "CliError",
    "Duration",
    "StoreGiven",
    "add_spec_options",
    "add_ts_unit_option",
    "add_unit_options",
    "clock_duration",
    "duration",
    "finite_float",
    "given_options",
    "loads_exact",
    "not_negative_int",
    "one_line",
    "positive_int",
    "radar_for",
]

PROG = "quelta-radar"


class CliError(Exception):
    """A problem that stops the run: printed as one line, exit status 2."""


class StoreGiven(argparse.Action):
    """The plain "store" action that also notes each option given on the
    command line, so a value given can be told from a default (even one
    given equal to it): ``parser.register("action", None, StoreGiven)``
    before the options are added; :func:`given_options` reads the notes."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        setattr(namespace, self.dest, values)
        if option_string is not None:
            given = getattr(namespace, "given_options", None)
            if given is None:
                given = set()
                setattr(namespace, "given_options", given)
            given.add(self.dest)


def given_options(args: argparse.Namespace) -> set[str]:
    """The ``dest`` names of the options given on the command line (for a
    parser whose store action is :class:`StoreGiven`)."""
    given: set[str] = getattr(args, "given_options", None) or set()
    return given


def one_line(text: str) -> str:
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _whole_number(text: str, least: int, rule: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{rule}: {text}")
    return value


def positive_int(text: str) -> int:
    """An option value that must be a whole number of at least 1."""
    return _whole_number(text, 1, "must be at least 1")


def not_negative_int(text: str) -> int:
    """An option value that must be a whole number of at least 0."""
    return _whole_number(text, 0, "must not be negative")


def finite_float(text: str) -> float:
    """An option value that must be a finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite: {text}")
    return value


def add_spec_options(parser: argparse.ArgumentParser,
                     json_help: str | None = "print the radar's response documents instead of tables") -> None:
    """--spec, --threshold, --limit and (unless ``json_help`` is None)
    --json; read back by :func:`radar_for`."""
    parser.add_argument("--spec", metavar="FILE",
                        help="radar spec as JSON (default: the built-in spec, shown by `quelta-radar spec show`)")
    parser.add_argument("--threshold", type=finite_float, metavar="X",
                        help="override the spec's alert threshold")
    parser.add_argument("--limit", type=positive_int, metavar="N",
                        help="override the spec's limit on the number of alerts")
    if json_help is not None:
        parser.add_argument("--json", action="store_true", help=json_help)


def add_ts_unit_option(parser: argparse.ArgumentParser) -> None:
    """--ts-unit ms|s|raw (default ms): how to read the events' ts, for
    showing times and converting durations (see :mod:`quelta_radar.timeunits`)."""
    parser.add_argument("--ts-unit", choices=TS_UNITS, default="ms",
                        help="what ts counts: milliseconds (ms, default) or seconds (s) since "
                             "1970, shown in UTC, or plain numbers (raw); durations convert by it")


class Duration:
    """A duration option as given (``30s``, ``5m``, ``1000``); its value in
    ts units depends on --ts-unit, so it is converted once all options are read."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def to(self, ts_unit: str) -> int:
        """The duration in ts units; ValueError when it has none there."""
        return parse_duration(self.text, ts_unit)

    def __repr__(self) -> str:
        return f"Duration({self.text!r})"


def duration(text: str) -> Duration:
    """An option value that must read as a duration (30s, 5m, 1.5h, 250ms or
    a plain number of ts units)."""
    try:
        parse_duration(text, "ms")
    except ValueError as err:
        if str(err).startswith("not a duration"):
            raise argparse.ArgumentTypeError(str(err)) from None
    return Duration(text)


def clock_duration(text: str) -> float:
    """An option value that must read as a duration of the clock, above 0, in
    seconds (10, 0.5, 30s, 5m, 250ms): --ts-unit never changes it."""
    try:
        seconds = parse_seconds(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None
    if seconds <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return seconds


def radar_for(args: argparse.Namespace, built_in: str = "default") -> tuple[Any, str]:
    """The radar of the spec options and the spec text it was built from
    (the ``built_in`` spec, "default" or "live", without --spec); the
    spec's likely mistakes are printed on standard error first."""
    from .spec_lint import warn_about_spec
    from .specs import load_spec_text, make_radar, with_overrides

    text, name = load_spec_text(args.spec, built_in)
    radar = make_radar(text, name)
    if args.threshold is not None or args.limit is not None:
        text = with_overrides(text, args.threshold, args.limit)
        given = [f"--{opt} {value}" for opt, value in (("threshold", args.threshold), ("limit", args.limit))
                 if value is not None]
        radar = make_radar(text, f"{name} with {' '.join(given)}")
    warn_about_spec(text, name)
    return radar, text


def add_unit_options(parser: argparse.ArgumentParser) -> None:
    """The units a recording's events are written in (--oi, --funding,
    --liquidation-qty), as the live adapters take them."""
    parser.add_argument("--oi", choices=("base", "quote"), default="base",
                        help="open interest in base units (default) or quote notional")
    parser.add_argument("--funding", choices=("hourly", "8h", "raw"), default="hourly",
                        help="funding rate per hour (default), per 8 hours, or per the venue's interval")
    parser.add_argument("--liquidation-qty", choices=("base", "quote"), default="base",
                        help="liquidation quantity in base units (default) or quote notional")
