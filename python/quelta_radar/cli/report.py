"""Standard output of the subcommands: scan results as tables (or as the raw
response documents with --json)."""
from __future__ import annotations

import json
import sys

from ..table import render

__all__ = ["Report"]


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


class Report:
    def __init__(self, as_json: bool) -> None:
        self._as_json = as_json
        self._tables = 0

    def scan_result(self, heading: str, response: str) -> None:
        """One scan-result document: a heading and its table, or the
        document itself on one line."""
        if self._as_json:
            self.raw(response)
            return
        doc = json.loads(response)
        alerts = doc["alerts"]
        summary = f"{_count(len(alerts), 'alert')}, {_count(doc['scanned'], 'symbol')} scanned"
        lines = [f"{heading}: {summary}"]
        lines.extend(render(alerts))
        if self._tables:
            lines.insert(0, "")
        self._tables += 1
        sys.stdout.write("\n".join(lines) + "\n")

    def raw(self, response: str) -> None:
        sys.stdout.write(response + "\n")
