"""A sink for source tests: keeps every command text and answers like a radar."""
from __future__ import annotations


class Recorder:
    def __init__(self) -> None:
        self.texts: list[str] = []

    def command(self, text: str) -> str:
        self.texts.append(text)
        return '{"ok":true}'
