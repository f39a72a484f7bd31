"""A run that resumes from a state file: the monitor options it takes and
what it says about itself on standard error.

The state's options hold unless one is given on the command line: a given
option is used (and saved with the state from then on), and a line says
when it differs from the state's. The state's spec always holds (with any
"set_spec" it saw); --spec, --threshold and --limit only shape a new state,
and a line names each one given that differs from the state's spec.
"""
from __future__ import annotations

import argparse
from typing import Any

from ..timeunits import format_duration, format_ts
from .common import CliError, Duration, given_options

__all__ = ["given_monitor_options", "ignored_spec_options", "replaced_options", "resumed_from"]

# The command line's monitor options (argparse ``dest``) and the Monitor's keywords.
_MONITOR_OPTIONS = {"check_every": "check_every_ms", "cooldown": "cooldown_ms", "hysteresis": "hysteresis",
                    "escalate": "escalate_by", "stale_after": "stale_after_ms"}
_DURATIONS = frozenset({"check_every_ms", "cooldown_ms", "stale_after_ms"})


def given_monitor_options(args: argparse.Namespace, options: dict[str, Any]) -> dict[str, Any]:
    """The Monitor keywords of ``options`` whose option was given on the command line."""
    given = given_options(args)
    return {keyword: options[keyword] for dest, keyword in _MONITOR_OPTIONS.items() if dest in given}


def _shown(keyword: str, value: Any, ts_unit: str) -> str:
    if value is None:
        return "never"
    if keyword in _DURATIONS:
        return format_duration(value, ts_unit)
    return repr(value)


def replaced_options(args: argparse.Namespace, given: dict[str, Any], saved: dict[str, Any]) -> list[str]:
    """One line per given monitor option whose value differs from the state's."""
    lines = []
    for dest, keyword in _MONITOR_OPTIONS.items():
        if keyword in given and given[keyword] != saved.get(keyword):
            value = getattr(args, dest)
            text = value.text if isinstance(value, Duration) else value if isinstance(value, str) else repr(value)
            option = "--" + dest.replace("_", "-")
            lines.append(f"{option} {text} replaces the state's {option[2:]} "
                         f"({_shown(keyword, saved.get(keyword), args.ts_unit)})")
    return lines


def ignored_spec_options(args: argparse.Namespace, state_spec: str) -> list[str]:
    """One line per spec option given (--spec, --threshold, --limit) that
    asks for something other than the state's spec."""
    from ..monitor.spec import spec_limit, spec_threshold, view_spec_text
    from .specs import load_spec_text

    threshold, limit = spec_threshold(state_spec), spec_limit(state_spec)
    lines = []
    if args.spec is not None:
        try:
            text = load_spec_text(args.spec)[0]
            same = view_spec_text(text) == view_spec_text(state_spec) \
                and (args.threshold is not None or spec_threshold(text) == threshold) \
                and (args.limit is not None or spec_limit(text) == limit)
        except (CliError, ValueError, IndexError):  # unreadable: certainly not the state's spec
            same = False
        if not same:
            lines.append(f"--spec {args.spec} is ignored: the state's spec holds")
    if args.threshold is not None and args.threshold != threshold:
        lines.append(f"--threshold {args.threshold!r} is ignored: the state's spec holds "
                     f"(its threshold is {threshold!r})")
    if args.limit is not None and args.limit != limit:
        lines.append(f"--limit {args.limit} is ignored: the state's spec holds "
                     f"(its limit is {'none' if limit is None else limit})")
    return lines


def resumed_from(path: str, line: int | None, event_time: int | None, ts_unit: str) -> str:
    """Where a run resumes: after which input line, at which event time."""
    where = "" if line is None else f" after line {line}"
    when = "no events yet" if event_time is None else f"event time {format_ts(event_time, ts_unit)}"
    return f"resuming from state file {path}{where} ({when})"
