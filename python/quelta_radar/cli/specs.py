"""The spec a command-line run works with: the built-in default or a file,
optionally with the threshold and limit overridden, turned into a Radar.

Overrides change only the members they name, in the original text: the
radar's reader stays the only judge of everything else in it (a number
Python cannot hold, nesting deeper than Python recurses)."""
from __future__ import annotations

import json
from typing import Any

from ..jsontext import array_elements, last_member, object_members, skip_ws
from .common import CliError, one_line
from .inputs import read_text

__all__ = [
    "DEFAULT_SPEC",
    "DEFAULT_SPEC_TEXT",
    "LIVE_SPEC",
    "LIVE_SPEC_TEXT",
    "everything",
    "load_spec_text",
    "make_radar",
    "override_set_spec_lines",
    "set_spec_everything",
    "set_spec_with_overrides",
    "spec_threshold",
    "with_overrides",
]

# All five signals, tuned for minute snapshots such as those of ``sample``:
# lookbacks of 15 snapshots (the last quarter hour), the ten most recent
# liquidations, and scales at which a quiet market scores around 0.05 while a
# planted anomaly saturates its signal at 1. With equal weights one saturated
# signal alone lifts the severity to about 0.2, so the threshold sits at 0.15.
DEFAULT_SPEC: dict[str, Any] = {
    "signals": [
        {"kind": "oi_delta", "params": [15, 0.25], "weight": 1.0},
        {"kind": "funding_flip", "params": [0.001], "weight": 1.0},
        {"kind": "book_imbalance", "params": [0.6], "weight": 1.0},
        {"kind": "liq_cluster", "params": [10, 200], "weight": 1.0},
        {"kind": "oi_price_divergence", "params": [15, 0.1], "weight": 1.0},
    ],
    "threshold": 0.15,
    "limit": 20,
}


DEFAULT_SPEC_TEXT = json.dumps(DEFAULT_SPEC)

# The spec of a live exchange (``live``, ``serve --exchange``): events
# resampled into one group per minute, funding per hour, liquidations in
# quote currency. The reasoning behind each scale is in docs/sources.md
# ("The built-in live spec"); revisit them with recordings of the markets
# watched.
LIVE_SPEC: dict[str, Any] = {
    "signals": [
        {"kind": "oi_delta", "params": [15, 0.1], "weight": 1.0},
        {"kind": "funding_flip", "params": [0.000125], "weight": 1.0},
        {"kind": "book_imbalance", "params": [0.6], "weight": 1.0},
        {"kind": "liq_cluster", "params": [10, 1_000_000], "weight": 1.0},
        {"kind": "oi_price_divergence", "params": [15, 0.05], "weight": 1.0},
    ],
    "threshold": 0.15,
    "limit": 20,
}

LIVE_SPEC_TEXT = json.dumps(LIVE_SPEC)

BUILT_IN = {"default": (DEFAULT_SPEC_TEXT, "default spec"), "live": (LIVE_SPEC_TEXT, "built-in live spec")}


def load_spec_text(path: str | None, built_in: str = "default") -> tuple[str, str]:
    """The spec text and a name for messages: the file's text, or the
    built-in spec (``"default"`` or ``"live"``) when no path is given."""
    if path is None:
        return BUILT_IN[built_in]
    return read_text(path, f"spec {path}"), f"spec {path}"


def make_radar(text: str, name: str) -> Any:
    """A Radar built from the spec text; a spec the radar refuses is fatal."""
    from .. import Radar  # the native module; imported only when a radar is needed

    try:
        return Radar(text)
    except ValueError as err:
        raise CliError(f"{name}: {one_line(str(err))}") from None


def _spec_members(text: str, values: dict[str, str]) -> str:
    """The spec text with the members named in ``values`` set to the given JSON texts: the
    member's value replaced where the spec has it, the member added where it
    has not. Every other byte stays as written; the text must be one the
    radar has accepted (so a member appears at most once)."""
    start = skip_ws(text, 0)
    if text[start] == "[":  # array form: venues, symbols, signals, threshold, limit
        elements, end = array_elements(text, start)
        slots = {"threshold": 3, "limit": 4}
        edits = [(elements[slots[k]][0], elements[slots[k]][1], v)
                 for k, v in values.items() if slots[k] < len(elements)]
        missing = [slots[k] for k in values if slots[k] >= len(elements)]
        if missing:
            tail = {3: "0.0", 4: "null"}
            tail.update({slots[k]: v for k, v in values.items()})
            added = "".join("," + tail[i] for i in range(len(elements), max(missing) + 1))
            edits.append((end - 1, end - 1, added))
    else:
        members, end = object_members(text, start)
        found = {m.key: m for m in members if m.key in values}
        edits = [(found[k].value_start, found[k].value_end, v) for k, v in values.items() if k in found]
        added = "".join(f'"{k}":{v},' for k, v in values.items() if k not in found)
        if added:
            edits.append((start + 1, start + 1, added if members else added[:-1]))
    for begin, finish, value in sorted(edits, reverse=True):
        text = text[:begin] + value + text[finish:]
    return text


def _overrides(threshold: float | None, limit: int | None) -> dict[str, str]:
    values = {}
    if threshold is not None:
        values["threshold"] = repr(float(threshold))
    if limit is not None:
        values["limit"] = str(limit)
    return values


def with_overrides(text: str, threshold: float | None, limit: int | None) -> str:
    """The accepted spec text with "threshold" and "limit" set where given
    (not None), every other byte as written."""
    values = _overrides(threshold, limit)
    return _spec_members(text, values) if values else text


def set_spec_with_overrides(command: str, threshold: float | None, limit: int | None) -> str:
    """An accepted "set_spec" command with the overrides applied to its spec."""
    values = _overrides(threshold, limit)
    member = last_member(command, "spec")
    if not values or member is None:
        return command
    spec = command[member.value_start:member.value_end]
    return command[:member.value_start] + _spec_members(spec, values) + command[member.value_end:]


def override_set_spec_lines(monitor: Any, threshold: float | None, limit: int | None) -> None:
    """Makes a monitor give --threshold and --limit to every "set_spec"
    command it is given (a line of the feed), as ``replay`` does: the
    options hold for every spec of the run. A command the radar refuses
    goes on as written, so it is refused as the radar reads it."""
    if threshold is None and limit is None:
        return
    from .. import Radar
    from ..line_feed import command_name
    from ..protocol import OK

    command = monitor.command

    def overriding(text: str) -> str:
        if "set_spec" in text and command_name(text) == "set_spec" \
                and Radar(DEFAULT_SPEC_TEXT).command(text) == OK:
            text = set_spec_with_overrides(text, threshold, limit)
        return str(command(text))

    setattr(monitor, "command", overriding)


def everything(text: str) -> str:
    """The accepted spec text made to report every symbol it scans: a
    threshold below any severity and no limit."""
    return _spec_members(text, {"threshold": "-1.0", "limit": "null"})


def set_spec_everything(command: str) -> str:
    """An accepted "set_spec" command whose spec reports every symbol."""
    member = last_member(command, "spec")
    if member is None:
        return command
    return ('{"cmd":"set_spec","spec":'
            + everything(command[member.value_start:member.value_end]) + "}")


def spec_threshold(text: str) -> float | None:
    """The threshold written in an accepted spec text (for drawing it)."""
    start = skip_ws(text, 0)
    if text[start] == "[":
        elements = array_elements(text, start)[0]
        value = text[elements[3][0]:elements[3][1]] if len(elements) > 3 else "0.0"
    else:
        member = last_member(text, "threshold", start)
        value = "0.0" if member is None else text[member.value_start:member.value_end]
    try:
        return float(value)
    except ValueError:
        return None
