"""An exclusive lock on a state file for the life of a run, so that two runs
never write one state.

The lock is taken on a file beside the state's resolved path
(``<state>.lock``, which stays there: removing a lock file would let a
third run lock a new one while the second still holds the old), with
``flock`` on POSIX systems and ``msvcrt.locking`` on Windows; the system
drops it when the process ends, however it ends. The lock file is opened
without following a symbolic link planted in its place. While the lock is
held no other run saves this state, so temporary files a killed run left
behind are removed.
"""
from __future__ import annotations

import os
import sys
from types import TracebackType

from .state import TEMPORARY_SUFFIX, StateFileError, temporary_prefix

__all__ = ["LOCK_SUFFIX", "StateInUseError", "StateLock"]

LOCK_SUFFIX = ".lock"
_RANDOM_NAME_LENGTH = 8  # what tempfile puts between the prefix and the suffix


class StateInUseError(StateFileError):
    """Another run holds the state file's lock."""


class StateLock:
    """The lock of the state at ``path``; :meth:`acquire` takes it or raises
    ``StateInUseError`` (another run holds it) or ``OSError`` (the lock file
    cannot be made)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self.target = os.path.realpath(self.path)
        self._descriptor: int | None = None

    def acquire(self) -> None:
        flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
        descriptor = os.open(self.target + LOCK_SUFFIX, flags, 0o644)
        try:
            if not _try_lock(descriptor):
                raise StateInUseError(f"state file {self.path} is in use by another run")
        except BaseException:
            os.close(descriptor)
            raise
        self._descriptor = descriptor
        self._remove_leftovers()

    def release(self) -> None:
        if self._descriptor is not None:
            _unlock(self._descriptor)
            os.close(self._descriptor)
            self._descriptor = None

    def __enter__(self) -> StateLock:
        self.acquire()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.release()

    def _remove_leftovers(self) -> None:
        folder, prefix = os.path.dirname(self.target), temporary_prefix(self.target)
        try:
            names = os.listdir(folder)
        except OSError:
            return
        for name in names:
            if name.startswith(prefix) and name.endswith(TEMPORARY_SUFFIX) \
                    and len(name) == len(prefix) + _RANDOM_NAME_LENGTH + len(TEMPORARY_SUFFIX):
                try:
                    os.unlink(os.path.join(folder, name))  # a link is removed, never followed
                except OSError:
                    pass


if sys.platform == "win32":
    import msvcrt

    def _try_lock(descriptor: int) -> bool:
        try:
            msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True

    def _unlock(descriptor: int) -> None:
        try:
            os.lseek(descriptor, 0, os.SEEK_SET)
            msvcrt.locking(descriptor, msvcrt.LK_UNLCK, 1)
        except OSError:
            pass  # closing drops it too
else:
    import fcntl

    def _try_lock(descriptor: int) -> bool:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def _unlock(descriptor: int) -> None:
        pass  # closing drops it
