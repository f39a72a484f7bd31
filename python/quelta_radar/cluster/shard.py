"""One shard of a ShardedRadar: a Radar handle that lives inside a Ray actor.

A handle answers only on the thread that created it.  The actor is a plain
synchronous actor with one call at a time, so Ray runs its constructor and
every method on the actor process's main thread; the shard still records
the thread of every call so that this can be checked rather than assumed.
"""
from __future__ import annotations

import os
import threading

from .._quelta_radar import Radar
from ..protocol import OK


class RadarShard:
    """Owns one Radar; built from the radar's spec text and, after a
    "set_spec", the last accepted "set_spec" command, so a replacement shard
    starts under exactly the spec the other shards hold."""

    def __init__(self, spec_json: str, set_spec_command: str | None) -> None:
        self._owner = threading.get_ident()
        self._threads = {self._owner}
        self._radar = Radar(spec_json)
        if set_spec_command is not None:
            answer = self._radar.command(set_spec_command)
            if answer != OK:
                raise RuntimeError("a replacement shard refused the current spec: " + answer)

    def command(self, cmd_json: str) -> str:
        self._threads.add(threading.get_ident())
        return self._radar.command(cmd_json)

    def commands(self, cmd_jsons: list[str]) -> list[str]:
        """Runs the commands in order; their answers in the same order."""
        self._threads.add(threading.get_ident())
        return [self._radar.command(c) for c in cmd_jsons]

    def threads(self) -> tuple[int, list[int]]:
        """The creating thread and every thread that has run a call so far."""
        self._threads.add(threading.get_ident())
        return self._owner, sorted(self._threads)

    def pid(self) -> int:
        """The process the shard lives in."""
        return os.getpid()
