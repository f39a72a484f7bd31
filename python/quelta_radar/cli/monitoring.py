"""The options of the subcommands that follow a feed with a monitor
(``watch`` and ``serve``): when it checks, how it reports, and the spec it
starts from."""
from __future__ import annotations

import argparse
from typing import Any

from .common import CliError, Duration, duration, finite_float

__all__ = ["above_zero", "add_monitor_options", "monitor_options", "not_negative", "spec_text"]

# The defaults, as given, and their plain numbers for --ts-unit raw. Checks
# run every minute: the built-in spec's snapshots are a minute apart, so a
# check between two of them sees nothing new. A symbol is stale after five
# minutes without an event: at a check every minute a live symbol's newest
# event is at most about two minutes behind the newest seen (its snapshot of
# this minute may not have come yet), so five is three snapshots missed in a
# row, a feed that stopped, not one that is late.
_DEFAULTS = {"check_every": ("1m", "60000"), "cooldown": ("5m", "300000"),
             "stale_after": ("5m", "300000")}
NEVER = "never"


def add_monitor_options(parser: argparse.ArgumentParser, check_every_default: str | None = None) -> None:
    """--check-every, --cooldown, --hysteresis, --escalate, --stale-after;
    read back by :func:`monitor_options`. ``check_every_default`` is the
    help's wording of --check-every's default for a subcommand that sets
    its own."""
    parser.add_argument("--check-every", type=duration, metavar="DURATION",
                        help="check whenever event time crosses a multiple of this (default "
                             + (check_every_default or "1m; 60000 with --ts-unit raw") + ")")
    parser.add_argument("--cooldown", type=duration, metavar="DURATION",
                        help="a cleared symbol opens again only after this much event time "
                             "(default 5m; 300000 with --ts-unit raw)")
    parser.add_argument("--hysteresis", type=not_negative, default=0.05, metavar="X",
                        help="an open symbol clears below threshold - X (default 0.05)")
    parser.add_argument("--escalate", type=above_zero, default=0.1, metavar="X",
                        help="report an open symbol again when its severity rose by X (default 0.1)")
    parser.add_argument("--stale-after", type=_duration_or_never, metavar="DURATION|never",
                        help="clear a symbol whose newest event is this far behind the newest event "
                             "seen, and open it only once it is fed again (default 5m, five minute "
                             "snapshots; 300000 with --ts-unit raw; never: no staleness)")


def _duration_or_never(text: str) -> Duration | str:
    return NEVER if text == NEVER else duration(text)


def above_zero(text: str) -> float:
    """An option value that must be a finite number above 0."""
    value = finite_float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def not_negative(text: str) -> float:
    """An option value that must be a finite number, 0 or above."""
    value = finite_float(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _duration(args: argparse.Namespace, name: str) -> int | None:
    given: Duration | str | None = getattr(args, name)
    if given is None:
        given = Duration(_DEFAULTS[name][args.ts_unit == "raw"])
    return given.to(args.ts_unit) if isinstance(given, Duration) else None  # NEVER


def monitor_options(args: argparse.Namespace) -> dict[str, Any]:
    """The Monitor's keyword arguments from the options (durations in ts units)."""
    try:
        return {"check_every_ms": _duration(args, "check_every"),
                "cooldown_ms": _duration(args, "cooldown"),
                "stale_after_ms": _duration(args, "stale_after"),
                "hysteresis": args.hysteresis, "escalate_by": args.escalate}
    except ValueError as err:
        raise CliError(str(err)) from None


def spec_text(args: argparse.Namespace, built_in: str = "default") -> tuple[str, str]:
    """The spec text of --spec (or the ``built_in`` one, "default" or
    "live") with --threshold and --limit applied, and a name for messages;
    its likely mistakes are printed on standard error first."""
    from .spec_lint import warn_about_spec
    from .specs import load_spec_text, make_radar, with_overrides

    text, name = load_spec_text(args.spec, built_in)
    make_radar(text, name)  # a spec the radar refuses stops here, in its words
    if args.threshold is not None or args.limit is not None:
        text = with_overrides(text, args.threshold, args.limit)
    warn_about_spec(text, name)
    return text, name
