"""Where the variants of a sweep run: one child process per task on this
machine (at most ``workers`` at once), or Ray tasks on a cluster.

Either way one process computes each task from its own inputs, so the
answers are the same whichever executor and however many workers. A task
whose process dies (a signal, SIGKILL included, or a lost Ray worker) runs
once more; one that dies twice, or raises, is reported failed with its
reason while the others go on. Ctrl-C stops the workers; what finished is
kept (``Outcome.interrupted``).
"""
from __future__ import annotations

import multiprocessing
import os
import re
import signal
import sys
import tempfile
import traceback
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import Any

from .kill_hook import KILL_HOOK

__all__ = ["REACH_TIMEOUT", "Failure", "Outcome", "VersionMismatch", "check_reachable", "ray_cpus", "run_local", "run_ray", "versions"]

Work = Callable[[Any], Any]
Progress = Callable[[str], None]


@dataclass(frozen=True, slots=True)
class Failure:
    """A task that did not give an answer, and why."""

    reason: str


@dataclass(slots=True)
class Outcome:
    """Task index -> the work's answer or a Failure; whether Ctrl-C cut it short."""

    results: dict[int, Any] = field(default_factory=dict)
    interrupted: bool = False


class VersionMismatch(RuntimeError):
    """A worker's package or numpy differs from the driver's."""


def versions() -> dict[str, str | None]:
    """The versions a worker must share with the driver."""
    from .. import __version__

    try:
        import numpy
        numpy_version: str | None = numpy.__version__
    except ImportError:  # pragma: no cover - numpy comes with the evaluate extra
        numpy_version = None
    return {"quelta_radar": __version__, "numpy": numpy_version,
            "python": ".".join(map(str, sys.version_info[:2]))}


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


# -- local processes --------------------------------------------------------------------------


def _child(conn: Connection, work: Work, task: Any) -> None:
    # Ctrl-C at the terminal reaches the whole process group: the parent
    # decides, the children carry on until it stops them.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    answer: tuple[str, ...]
    try:
        answer = ("ok", work(task))
    except BaseException as err:  # noqa: BLE001 - everything is reported to the parent
        answer = ("error", f"{type(err).__name__}: {err}", traceback.format_exc())
    conn.send(answer)
    conn.close()


def _context() -> Any:
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("fork" if "fork" in methods else "spawn")


def _receive(conn: Connection) -> Any:
    try:
        return conn.recv() if conn.poll() else None
    except (EOFError, OSError):
        return None


def run_local(tasks: Sequence[Any], work: Work, recordings: Sequence[str], *, workers: int,
              progress: Progress | None = None, retries: int = 1) -> Outcome:
    """Every task in its own child process (``work`` gets ``(task, paths)``),
    at most ``workers`` at once, started in task order."""
    context = _context()
    outcome = Outcome()
    paths = list(recordings)
    pending = list(range(len(tasks)))[::-1]
    attempts = [0] * len(tasks)
    running: dict[int, tuple[Any, Connection]] = {}   # index -> (process, conn)
    try:
        while pending or running:
            while pending and len(running) < max(1, workers):
                index = pending.pop()
                attempts[index] += 1
                receive, send = context.Pipe(duplex=False)
                process = context.Process(target=_child, args=(send, work, (tasks[index], paths)),
                                          daemon=True)
                process.start()
                send.close()
                running[index] = (process, receive)
            ready = set(wait([conn for _, conn in running.values()]
                             + [process.sentinel for process, _ in running.values()]))
            for index, (process, conn) in list(running.items()):
                if conn not in ready and process.sentinel not in ready:
                    continue
                answer = _receive(conn)   # the answer, or None when the child died first
                process.join()
                conn.close()
                del running[index]
                if answer is not None and answer[0] == "ok":
                    outcome.results[index] = answer[1]
                elif answer is not None:
                    outcome.results[index] = Failure(answer[1])
                else:
                    code = process.exitcode or 0
                    reason = (f"worker died ({_signal_name(-code)})" if code < 0
                              else f"worker exited with status {code}")
                    if attempts[index] <= retries:
                        if progress:
                            label = getattr(tasks[index], "label", f"task {index}")
                            progress(f"{label}: {reason}; running it again")
                        pending.append(index)
                        continue
                    outcome.results[index] = Failure(f"{reason}, {attempts[index]} times")
                if progress:
                    progress(f"{len(outcome.results)}/{len(tasks)} done")
    except KeyboardInterrupt:
        outcome.interrupted = True
        for process, _ in running.values():
            process.kill()
        for process, conn in running.values():
            process.join()
            conn.close()
    return outcome


# -- Ray --------------------------------------------------------------------------------------


_CLUSTER_HINT = "--ray needs Ray: pip install 'quelta_radar[cluster]'"


def _ray() -> Any:
    try:
        import ray
    except ImportError:
        raise RuntimeError(_CLUSTER_HINT) from None
    return ray


def _ray_task(driver: dict[str, str | None], work: Work, task: Any, names: list[str], *data: bytes) -> Any:
    """One task on a Ray worker: refuse a worker whose versions differ, write
    sent recordings to a scratch folder, run the work."""
    import socket

    mine = versions()
    if mine != driver:
        differ = ", ".join(f"{name} {mine.get(name)} (driver {driver[name]})" for name in driver
                           if mine.get(name) != driver[name])
        raise VersionMismatch(f"worker on {socket.gethostname()} has {differ}: install the driver's "
                              "versions on every node")
    if not data:
        return work((task, names))
    with tempfile.TemporaryDirectory(prefix="quelta-tune-") as folder:
        paths = []
        for number, (name, content) in enumerate(zip(names, data)):
            path = os.path.join(folder, f"{number}-{os.path.basename(name)}")
            with open(path, "wb") as out:
                out.write(content)
            paths.append(path)
        return work((task, paths))


REACH_TIMEOUT = 10.0   # seconds for the cluster's port to answer before Ray is asked to join it


def _host_port(address: str) -> tuple[str, int] | None:
    """(host, port) of a ``HOST:PORT`` or ``ray://HOST:PORT`` address, else None."""
    rest = address.removeprefix("ray://")
    host, colon, port = rest.rpartition(":")
    if not colon or not port.isdigit() or not host:
        return None
    return host.removeprefix("[").removesuffix("]"), int(port)


def check_reachable(address: str, timeout: float = REACH_TIMEOUT) -> None:
    """RuntimeError (one line) unless something answers at the cluster's
    address within ``timeout`` seconds. Ray itself retries an address where
    nothing answers for minutes; a plain connect says so at once. "auto"
    is checked through RAY_ADDRESS when that is set."""
    import socket

    target = os.environ.get("RAY_ADDRESS", "") if address == "auto" else address
    where = _host_port(target) if target else None
    if where is None:
        return
    try:
        socket.create_connection(where, timeout=timeout).close()
    except TimeoutError:
        reason = f"no answer within {timeout:g} s"
    except OSError as err:
        reason = err.strerror or type(err).__name__
    else:
        return
    raise RuntimeError(f"cannot reach the Ray cluster at {address}: nothing answers at {where[0]}:{where[1]} "
                       f"({reason})")


def _joined(address: str | None, init_options: dict[str, Any] | None, timeout: float = REACH_TIMEOUT) -> Any:
    """Ray, joined to the cluster at ``address`` ("auto": the one this
    machine belongs to) unless already initialised; None starts a Ray on
    this machine, listening on 127.0.0.1 only."""
    ray = _ray()
    if not ray.is_initialized():
        options = dict(init_options or {})
        if address is not None:
            check_reachable(address, timeout)
        try:
            if address is None:  # a new Ray of this process's own, even when another runs on this machine
                from ..cluster.loopback import init_loopback_ray

                options.setdefault("include_dashboard", False)
                options.pop("_node_ip_address", None)
                init_loopback_ray(**options)
            else:
                ray.init(address=address, **options)
        except (ConnectionError, RuntimeError, ValueError) as err:
            where = "a new local Ray" if address is None else f"the Ray cluster at {address}"
            raise RuntimeError(f"cannot start or reach {where}: {' '.join(str(err).split())}") from None
    return ray


def ray_cpus(address: str | None, init_options: dict[str, Any] | None = None,
             timeout: float = REACH_TIMEOUT) -> int:
    """The CPUs of the Ray cluster (Ray started or joined first; ``timeout``
    seconds for the cluster's address to answer)."""
    ray = _joined(address, init_options, timeout)
    return max(1, int(ray.cluster_resources().get("CPU", 1)))


def run_ray(tasks: Sequence[Any], work: Work, recordings: Sequence[str], *, address: str | None,
            send_files: bool = True, progress: Progress | None = None, retries: int = 1,
            init_options: dict[str, Any] | None = None) -> Outcome:
    """Every task as a Ray task (``work`` gets ``(task, paths)``); Ray runs a
    task whose worker died once more (``max_retries``). With ``send_files``
    each recording goes once into the object store; without, the workers
    read the paths themselves (every node must see them, at the same path)."""
    ray = _joined(address, init_options)
    remote = ray.remote(max_retries=retries, retry_exceptions=False)(_ray_task)
    hook = os.environ.get(KILL_HOOK)
    if hook:  # the tests' kill hook reaches the workers, which Ray started before it was set
        remote = remote.options(runtime_env={"env_vars": {KILL_HOOK: hook}})
    names = [os.path.abspath(path) for path in recordings]
    data = []
    if send_files:
        for path in recordings:
            with open(path, "rb") as raw:
                data.append(ray.put(raw.read()))
    driver = versions()
    refs = {remote.remote(driver, work, task, names, *data): index for index, task in enumerate(tasks)}
    outcome = Outcome()
    waiting = list(refs)
    try:
        while waiting:
            done, waiting = ray.wait(waiting, num_returns=1)
            for ref in done:
                index = refs[ref]
                try:
                    outcome.results[index] = ray.get(ref)
                except ray.exceptions.RayTaskError as err:
                    cause = getattr(err, "cause", None)
                    if isinstance(cause, VersionMismatch):
                        for other in waiting:
                            ray.cancel(other, force=True)
                        raise VersionMismatch(str(cause)) from None
                    outcome.results[index] = Failure(f"{type(cause).__name__}: {cause}" if cause else str(err))
                except ray.exceptions.RayError as err:
                    missing = re.search(r"No module named '(quelta_radar[\w.]*)'", str(err))
                    if missing is not None:  # a worker with another package: the task cannot even be read
                        for other in waiting:
                            ray.cancel(other, force=True)
                        raise VersionMismatch(
                            f"a worker cannot import {missing.group(1)}: install the driver's quelta_radar "
                            f"{driver['quelta_radar']} on every node") from None
                    outcome.results[index] = Failure(f"worker died ({type(err).__name__}), {retries + 1} times")
                if progress:
                    progress(f"{len(outcome.results)}/{len(tasks)} done")
    except KeyboardInterrupt:
        outcome.interrupted = True
        for ref in waiting:
            ray.cancel(ref, force=True)
    return outcome
