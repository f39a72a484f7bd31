"""One monitor pass over recordings: each file gets a fresh monitor, and
every check's full view (each symbol's factors) goes to a callback."""
from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from ..line_feed import decompressed

__all__ = ["view_pass"]


def view_pass(paths: Sequence[str], spec_json: str, monitor_options: dict[str, Any],
              on_check: Callable[[Any], None]) -> int:
    """Feeds every file to its own monitor (batched, as ``watch`` does) and
    hands each check to ``on_check``; the number of refused lines."""
    from ..monitor import Monitor
    from ..monitor.follow import Follower

    refused = 0
    for path in paths:
        monitor = Monitor(spec_json, on_check=on_check, **monitor_options)

        def count(line: int, answer: str) -> None:
            nonlocal refused
            refused += 1

        follower = Follower(monitor, on_refused=count, track_input=False)
        with open(path, "rb") as raw:
            follower.run(decompressed(raw, path))
    return refused
