"""Finding members and elements in JSON texts the radar has accepted, without
decoding their values.

The radar's reader is the only judge of a text: these helpers are given
texts it has already read without error, and only find where things are,
so that a piece can be cut out or replaced while every other byte stays as
written. Nothing is converted: no number is read (a 5,000-digit integer or
``1e400`` stays text) and nesting is walked without recursion, so any text
the radar accepts can be walked, however deep.
"""
from __future__ import annotations

import re
from collections.abc import Callable
from json.decoder import scanstring  # type: ignore[attr-defined]
from typing import NamedTuple

__all__ = ["Member", "TextShapeError", "array_elements", "last_member", "object_members", "skip_ws", "value_end"]

_WHITESPACE = re.compile(r"[ \t\n\r]*")
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.DOTALL)
_SCALAR = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null")
_STRUCTURAL = re.compile(r'["\[\]{}]')
# A flat value: an object or array holding no object or array (strings and
# scalars only), as events are; and an array of such values, as a batch's
# events are. Matched whole by one expression (no step per character in
# Python); anything else is walked.
_FLAT_BODY = r'[^{}\[\]"]*(?:"[^"\\]*(?:\\.[^"\\]*)*"[^{}\[\]"]*)*'
_FLAT_VALUE = r'\{' + _FLAT_BODY + r'\}|\[' + _FLAT_BODY + r'\]'
_FLAT = re.compile(_FLAT_VALUE)
_SEPARATOR = re.compile(r"[ \t\n\r]*,[ \t\n\r]*\Z")


def _flat_elements(text: str, i: int) -> tuple[list[tuple[int, int]], int] | None:
    """The elements of the array at ``i`` when each is a flat value (one
    expression's match each, separated by commas alone), else None."""
    elements: list[tuple[int, int]] = []
    at = skip_ws(text, i + 1)
    if text[at:at + 1] == "]":
        return elements, at + 1
    separator = _SEPARATOR.match
    for found in _FLAT.finditer(text, at):
        start, end = found.span()
        if start != at and (not elements or separator(text, at, start) is None):
            return None  # something else before it: not an array of flat values
        elements.append((start, end))
        at = skip_ws(text, end)
        if text[at:at + 1] == "]":
            return elements, at + 1
        if text[at:at + 1] != ",":
            return None
    return None


class TextShapeError(ValueError):
    """A text was not well-formed JSON where the caller promised it was."""


def skip_ws(text: str, i: int) -> int:
    """The index of the first non-whitespace character at or after ``i``."""
    return _WHITESPACE.match(text, i).end()  # type: ignore[union-attr]


def _string_end(text: str, i: int) -> int:
    found = _STRING.match(text, i)
    if found is None:
        raise TextShapeError(f"no string at {i}")
    return found.end()


def value_end(text: str, i: int) -> int:
    """The index just after the JSON value that starts at ``i``."""
    first = text[i:i + 1]
    if first == '"':
        return _string_end(text, i)
    if first not in ("[", "{"):
        found = _SCALAR.match(text, i)
        if found is None:
            raise TextShapeError(f"no value at {i}")
        return found.end()
    flat = _FLAT.match(text, i)
    if flat is not None:
        return flat.end()
    if first == "[":
        listed = _flat_elements(text, i)
        if listed is not None:
            return listed[1]
    depth = 0
    while True:
        found = _STRUCTURAL.search(text, i)
        if found is None:
            raise TextShapeError("unterminated value")
        mark = found.group()
        if mark == '"':
            i = _string_end(text, found.start())
            continue
        i = found.end()
        depth += 1 if mark in "[{" else -1
        if depth == 0:
            return i


class Member(NamedTuple):
    """One member of a JSON object: its decoded key and where it sits in the text."""

    key: str
    key_start: int    # index of the key's opening quotation mark
    value_start: int  # index of the value's first character
    value_end: int    # index just after the value


def object_members(text: str, i: int,
                   value_end: Callable[[str, int], int] = value_end) -> tuple[list[Member], int]:
    """The members of the object whose "{" is at ``i``, in text order, and
    the index just after its "}". ``value_end`` finds where a value ends (a
    caller that knows its values are shallow may pass a faster one)."""
    members: list[Member] = []
    i = skip_ws(text, i + 1)
    if text[i:i + 1] == "}":
        return members, i + 1
    while True:
        key, after_key = scanstring(text, i + 1)
        value_start = skip_ws(text, skip_ws(text, after_key) + 1)  # past the ":"
        end = value_end(text, value_start)
        members.append(Member(key, i, value_start, end))
        i = skip_ws(text, end)
        if text[i:i + 1] == "}":
            return members, i + 1
        i = skip_ws(text, i + 1)  # past the ","


def array_elements(text: str, i: int) -> tuple[list[tuple[int, int]], int]:
    """(start, end) of every element of the array whose "[" is at ``i``, and
    the index just after its "]"."""
    listed = _flat_elements(text, i)
    if listed is not None:
        return listed
    elements: list[tuple[int, int]] = []
    i = skip_ws(text, i + 1)
    if text[i:i + 1] == "]":
        return elements, i + 1
    while True:
        end = value_end(text, i)
        elements.append((i, end))
        i = skip_ws(text, end)
        if text[i:i + 1] == "]":
            return elements, i + 1
        i = skip_ws(text, i + 1)


def last_member(text: str, key: str, i: int | None = None) -> Member | None:
    """The last member named ``key`` of the object at ``i`` (default: the
    text's top-level value), as the radar's readers keep it; None when the
    value there is not an object or has no such member."""
    start = skip_ws(text, 0) if i is None else i
    if text[start:start + 1] != "{":
        return None
    found = None
    for member in object_members(text, start)[0]:
        if member.key == key:
            found = member
    return found
