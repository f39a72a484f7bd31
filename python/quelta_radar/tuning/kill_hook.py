"""Test hook: a worker that SIGKILLs itself in the middle of a variant, so
that the tests of the executors' retries kill a real process at a known
point every time instead of racing to catch one.

``QUELTA_TUNE_TEST_KILL=K:MARKER[:TIMES]`` (TIMES default 1): an attempt at
a task that holds variant K appends its process id as one line to the file
MARKER (every worker must see it: the tests run on one machine) and, while
the file then holds at most TIMES lines, SIGKILLs its own process. So the
first TIMES attempts die after the first recording's monitor pass and the
next one runs to its end. Unset (always, outside the tests), nothing
happens. The local executor's children inherit the variable; ``run_ray``
passes it on to its tasks' workers.
"""
from __future__ import annotations

import os
import signal
from collections.abc import Iterable

__all__ = ["KILL_HOOK", "die_if_asked"]

KILL_HOOK = "QUELTA_TUNE_TEST_KILL"


def die_if_asked(indices: Iterable[int]) -> None:
    """SIGKILLs this process when the hook names one of ``indices`` and has
    not yet killed as many attempts as it asks."""
    setting = os.environ.get(KILL_HOOK)
    if not setting:
        return
    variant, _, rest = setting.partition(":")
    marker, times = rest, "1"
    head, _, tail = rest.rpartition(":")
    if head and tail.isdigit():
        marker, times = head, tail
    if int(variant) not in set(indices):
        return
    with open(marker, "a", encoding="ascii") as out:
        out.write(f"{os.getpid()}\n")
    with open(marker, encoding="ascii") as seen:
        attempts = len(seen.read().splitlines())
    if attempts <= int(times):
        os.kill(os.getpid(), signal.SIGKILL)
