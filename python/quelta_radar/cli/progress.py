"""Progress of a long replay (or fetch, or import) on standard error.

Shown only when standard error is a terminal: with tqdm when it is installed
(``pip install 'quelta_radar[progress]'``), otherwise as a plain line that
is rewritten a few times a second. Messages printed during a replay go
through ``write`` so that they do not tear the progress line.
"""
from __future__ import annotations

import sys
import time
from typing import Any

__all__ = ["Progress", "make_progress"]


class Progress:
    """No progress display: messages go straight to standard error."""

    def advance(self, nbytes: int, lines: int) -> None:
        pass

    def write(self, message: str) -> None:
        print(message, file=sys.stderr)

    def clear(self) -> None:
        """Takes the progress display off the terminal (before other output);
        it comes back with the next update."""

    def close(self) -> None:
        pass


class _TqdmProgress(Progress):
    def __init__(self, tqdm: Any, total: int | None, what: str, unit: str, counted: str) -> None:
        scaled = {"unit_scale": True, "unit_divisor": 1024} if unit == "B" else {}
        self._bar = tqdm(total=total, unit=unit, desc=what, file=sys.stderr, leave=False, **scaled)
        self._tqdm = tqdm
        self._counted = counted

    def advance(self, nbytes: int, lines: int) -> None:
        self._bar.update(nbytes)
        self._bar.set_postfix_str(f"{lines} {self._counted}", refresh=False)

    def write(self, message: str) -> None:
        self._tqdm.write(message, file=sys.stderr)

    def clear(self) -> None:
        self._bar.clear()

    def close(self) -> None:
        self._bar.close()


class _PlainProgress(Progress):
    _INTERVAL = 0.25

    def __init__(self, total: int | None, what: str, counted: str) -> None:
        self._what = what
        self._counted = counted
        self._total = total
        self._done = 0
        self._next = time.monotonic() + self._INTERVAL
        self._shown = False

    def advance(self, nbytes: int, lines: int) -> None:
        self._done += nbytes
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + self._INTERVAL
        share = f" {100 * self._done // self._total}%" if self._total else ""
        sys.stderr.write(f"\r{self._what}:{share} {lines} {self._counted} ")
        sys.stderr.flush()
        self._shown = True

    def clear(self) -> None:
        if self._shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self._shown = False

    def write(self, message: str) -> None:
        self.clear()
        print(message, file=sys.stderr)

    def close(self) -> None:
        self.clear()


def make_progress(enabled: bool, total: int | None, what: str = "replay", unit: str = "B",
                  counted: str = "lines") -> Progress:
    """A progress display for ``total`` bytes (or other ``unit``; None when
    unknown) named ``what``, counting ``counted`` beside; a silent one unless
    enabled and standard error is a terminal."""
    if not enabled or not sys.stderr.isatty():
        return Progress()
    try:
        from tqdm import tqdm
    except ImportError:
        return _PlainProgress(total, what, counted)
    return _TqdmProgress(tqdm, total, what, unit, counted)
