"""Standard output of the subcommands: scan results as tables (or as the raw
response documents with --json)."""
from __future__ import annotations

import json
import sys
from collections.abc import Callable

from ..table import render

__all__ = ["Report"]


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


class Report:
    """``before_output`` is called before anything is written (to take a
    progress display off the terminal first)."""

    def __init__(self, as_json: bool, ts_unit: str = "raw",
                 before_output: Callable[[], None] | None = None) -> None:
        self._as_json = as_json
        self._ts_unit = ts_unit
        self._before_output = before_output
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
        lines.extend(render(alerts, ts_unit=self._ts_unit))
        if self._tables:
            lines.insert(0, "")
        self._tables += 1
        self._write("\n".join(lines) + "\n")

    def raw(self, response: str) -> None:
        self._write(response + "\n")

    def _write(self, text: str) -> None:
        if self._before_output is not None:
            self._before_output()
        sys.stdout.write(text)
        if self._before_output is not None:
            sys.stdout.flush()  # out before the progress display comes back
