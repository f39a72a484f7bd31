"""The parent's side of the delivery process (see :mod:`.worker`): starts
it, wakes it after each commit, tells whether it still runs, and stops it.

The process is this interpreter (``sys.executable``) running
``quelta_radar.notify.worker`` over the same config file; it inherits the
environment (where the config's secrets may be) and the standard error,
never the standard output, which carries the run's own results. Its
standard input is a pipe of this object's: a byte written wakes it, the
pipe's end stops it, also when this process dies.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

__all__ = ["DeliveryProcess"]


class DeliveryProcess:
    """The delivery process of one config."""

    def __init__(self, config_path: Path, ts_unit: str) -> None:
        self._argv = [sys.executable, "-m", "quelta_radar.notify.worker", os.path.abspath(config_path),
                      "--ts-unit", ts_unit]
        self._process: subprocess.Popen[bytes] | None = None

    def start(self) -> None:
        if self._process is not None:
            return
        self._process = subprocess.Popen(self._argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         close_fds=True)
        assert self._process.stdin is not None
        try:
            os.set_blocking(self._process.stdin.fileno(), False)  # a wake never waits on a full pipe
        except (AttributeError, OSError):
            pass  # where pipes cannot be made non-blocking, the process reads its input at once anyway

    def restart(self) -> None:
        """Starts the process again after it ended."""
        if self._process is not None and self._process.stdin is not None:
            self._process.stdin.close()
        self._process = None
        self.start()

    @property
    def exit_status(self) -> int | None:
        """None while the process runs (or before it started)."""
        return None if self._process is None else self._process.poll()

    def wake(self) -> None:
        """Tells the process that the outbox has something new."""
        process = self._process
        if process is None or process.stdin is None or process.stdin.closed:
            return
        try:
            os.write(process.stdin.fileno(), b"\n")
        except BlockingIOError:
            pass  # wakes are waiting to be read already
        except OSError:
            pass  # the process ended: exit_status says so

    def stop(self, timeout: float) -> None:
        """Ends the process: its input is closed, and after ``timeout``
        seconds it is killed (a request under way goes again with the next
        run, under the same key)."""
        process = self._process
        if process is None:
            return
        if process.stdin is not None:
            try:
                process.stdin.close()
            except OSError:
                pass
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
