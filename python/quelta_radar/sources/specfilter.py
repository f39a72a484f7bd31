"""The venues and symbols a radar spec lists, as an adapter's filter.

The engine stores a spec's ``venues`` and ``symbols`` without using them;
a live source uses them to choose what it feeds. Only those two members are
read here: numbers are kept as their text and never converted, so nothing
in the spec goes through a lossy step (the spec itself reaches the radar as
the user wrote it).
"""
from __future__ import annotations

import json
from typing import Any

__all__ = ["spec_filters"]


def _no_constant(name: str) -> Any:
    raise ValueError(f"not JSON: {name}")


_READER = json.JSONDecoder(parse_float=str, parse_int=str, parse_constant=_no_constant)


def _texts(value: Any, member: str) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise ValueError(f"spec member {member!r} must be an array of texts")
    return list(value)


def spec_filters(spec_text: str) -> tuple[list[str], list[str]]:
    """The spec's ``venues`` and ``symbols`` lists (empty when absent), from
    a spec text in object or array form."""
    value = _READER.decode(spec_text)
    if isinstance(value, dict):  # a repeated key: the last wins, as in the command reader
        return (_texts(value.get("venues", []), "venues"), _texts(value.get("symbols", []), "symbols"))
    if isinstance(value, list):
        venues = _texts(value[0], "venues") if len(value) > 0 else []
        symbols = _texts(value[1], "symbols") if len(value) > 1 else []
        return venues, symbols
    raise ValueError("a spec must be a JSON object or array")
