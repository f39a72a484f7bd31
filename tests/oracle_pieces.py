"""Matching a message against the reference oracle's loose pieces."""
from __future__ import annotations


def loose_match(message: str, pieces: list[str]) -> bool:
    """True when `message` starts with the first piece, ends with the last and
    holds the pieces between them in order, without overlaps."""
    if not message.startswith(pieces[0]) or not message.endswith(pieces[-1]):
        return False
    at = len(pieces[0])
    for piece in pieces[1:-1]:
        found = message.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return len(message) - len(pieces[-1]) >= at
