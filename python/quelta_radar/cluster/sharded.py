"""One radar sharded by symbol over Ray actors, answering exactly like one handle.

``ShardedRadar(spec_json, shards=N)`` spreads the symbols of one radar over N
Ray actors, each owning one ``Radar`` with the same spec, and answers every
command with the very text one ``Radar`` would give, errors included.

How a command travels:

* The driver first runs the command on a local checker, a ``Radar`` that never
  keeps data.  No error text of any command depends on the spec or the
  dataset of the handle that runs it, so the checker answers every failing
  command with the exact error text, and a failing command is never sent to
  any shard.  The checker runs under a fixed, cheap spec that selects every
  symbol, so checking a "scan" costs little more than reading it.
* "feed" and "feed_batch" go to the one shard that owns the symbol (a CRC-32
  of the symbol's UTF-8 bytes, so the owner is the same on every machine and
  in every process).  The checker's own "alerts" after the check names the
  symbol, so the driver never parses the events.
* "alerts" goes to every shard.  The shards' alerts are cut out of their
  answers unchanged and merged by the radar's ranking (severity descending by
  the IEEE 754 total order, then symbol bytes ascending), cut to the current
  spec's limit, and "scanned" is summed.
* "scan" reads no stored state, so by default the driver answers it with its
  own data-less ``Radar`` under the current spec: one native scan, no round
  trip.  With ``scan_on="shards"`` it is split by shard instead: each shard
  gets a "scan" of its own symbols, built from slices of the original text so
  that every event reaches a shard exactly as written, and the answers are
  merged like those of "alerts".
* "reset" and "set_spec" go to every shard; "version" is answered locally.

A shard that dies loses its symbols' state.  The next command that needs it
raises :class:`ShardLostError` naming it, never a smaller result; see
:meth:`ShardedRadar.restart_lost_shards` for the rebuild.
"""
from __future__ import annotations

import zlib
from collections.abc import Iterable, Sequence
from typing import Any

try:
    import ray
    from ray.exceptions import RayActorError
except ImportError as exc:  # pragma: no cover - exercised only without ray
    raise ImportError(
        "quelta_radar.cluster needs Ray: pip install 'quelta_radar[cluster]'") from exc
try:
    from ray.exceptions import ActorUnavailableError
except ImportError:  # pragma: no cover - older Ray has no "unreachable for now" state

    class ActorUnavailableError(RayActorError):  # type: ignore[no-redef]
        """Never raised by this Ray."""

from .._quelta_radar import Radar
from ..protocol import ALERTS, EMPTY_SCAN, OK, RESET
from . import text
from .shard import RadarShard

__all__ = ["ShardedRadar", "ShardLostError", "shard_of"]

# The checker's spec: one cheap signal (window 2), a threshold that selects
# every symbol, so that after a successful feed its "alerts" names the symbol,
# and a limit of 1, so that checking a large "scan" writes a short answer.
_CHECKER_SPEC = '{"signals":[{"kind":"funding_flip","params":[1]}],"threshold":-1,"limit":1}'
_CHECKER_RESTORE = '{"cmd":"set_spec","spec":' + _CHECKER_SPEC + "}"

# No restarts: a restarted actor would come back empty and answer with fewer
# alerts without saying so.  A dead shard stays dead until the caller rebuilds.
_ShardActor: Any = ray.remote(  # type: ignore[call-overload]
    max_restarts=0, max_task_retries=0, max_concurrency=1)(RadarShard)


def shard_of(symbol: str, shards: int) -> int:
    """The shard (0 .. shards-1) that owns ``symbol``: CRC-32 of its UTF-8 bytes modulo ``shards``."""
    return zlib.crc32(symbol.encode("utf-8")) % shards


class ShardLostError(RuntimeError):
    """Shards died and their symbols' state is gone.

    ``lost`` lists the dead shards (numbered from 0) and ``shards`` is their
    total count.  Nothing is answered until the caller rebuilds (see
    :meth:`ShardedRadar.restart_lost_shards`).
    """

    def __init__(self, lost: Sequence[int], shards: int, reason: str) -> None:
        self.lost = sorted(lost)
        self.shards = shards
        names = ", ".join(str(i) for i in self.lost)
        which = f"shard {names} of {shards} is" if len(self.lost) == 1 else \
            f"shards {names} of {shards} are"
        super().__init__(
            f"{which} gone ({reason}): its symbols' state is lost; rebuild by calling "
            "restart_lost_shards() and replaying the recent events of the symbols "
            "it owned (shard_of(symbol) in lost), or reset and replay all recent events")


class ShardedRadar:
    """A radar whose symbols live in ``shards`` Ray actors; same contract as ``Radar``.

    ``command(cmd_json)`` returns byte for byte what one ``Radar`` built from
    ``spec_json`` would return for the same sequence of commands.  The
    constructor raises like ``Radar(spec_json)`` for a bad spec.  Like a
    ``Radar``, the object is bound to the thread that created it.

    ``address`` is passed to ``ray.init`` when Ray is not yet initialised in
    this process (None starts a local Ray; "auto" joins the running cluster).
    ``actor_options`` go to Ray's ``.options()`` of every shard actor (for
    example ``{"num_cpus": 1}`` or custom resources to place shards).
    ``scan_on`` is "driver" (answer "scan" locally, the fast way) or "shards"
    (split each batch over the shards, so no batch is scanned in the driver).
    """

    def __init__(self, spec_json: str, shards: int = 2, address: str | None = None, *,
                 actor_options: dict[str, Any] | None = None, scan_on: str = "driver") -> None:
        if isinstance(shards, bool) or not isinstance(shards, int):
            raise TypeError(f"shards must be an int, not {type(shards).__name__}")
        if shards < 1:
            raise ValueError(f"shards must be at least 1, got {shards}")
        if scan_on not in ("driver", "shards"):
            raise ValueError(f'scan_on must be "driver" or "shards", got {scan_on!r}')
        # Refuses a bad spec with exactly Radar's exception; afterwards it
        # answers "scan" (it never holds data).
        self._scanner = Radar(spec_json)
        self._scan_on_shards = scan_on == "shards"
        self._checker = Radar(_CHECKER_SPEC)
        self._spec_json = spec_json
        self._set_spec_command: str | None = None
        self._limit = text.spec_text_limit(spec_json)
        self._count = shards
        self._actor_options = dict(actor_options or {})
        self._lost: set[int] = set()
        self._closed = False
        if not ray.is_initialized():
            ray.init(address=address)
        self._shards = [self._new_shard() for _ in range(shards)]
        self._wait_ready(range(shards))

    # ----- the command path -------------------------------------------------

    def command(self, cmd_json: str) -> str:
        """Apply a command JSON and return the response JSON one ``Radar`` would return.

        Raises :class:`ShardLostError` when a shard the command needs is gone.
        """
        checked = self._check(cmd_json)
        if not checked.startswith(('{"ok"', '{"alerts"')):
            return checked  # an error or the version: nothing to send
        if checked.startswith('{"alerts"'):
            return self._scan_or_alerts(cmd_json, checked)
        owner = self._owner_of_checked_feed()
        if owner is not None:
            return self._call([(owner, cmd_json)])[0]
        return self._handle_broadcast_ok(cmd_json, checked)

    def commands(self, cmd_jsons: Iterable[str]) -> list[str]:
        """Answers a sequence of commands exactly as ``[command(c) for c in cmd_jsons]`` would.

        Feeds between two other commands are grouped by shard and sent in one
        call per shard, all shards at once, which saves round trips and lets
        shards ingest in parallel.  If a shard is found gone, the feeds of
        this call that went to the other shards may have been applied; the
        rebuild is then "reset" and a replay (see :meth:`restart_lost_shards`).
        """
        answers: list[str | None] = []
        pending: dict[int, list[tuple[int, str]]] = {}
        try:
            for cmd_json in cmd_jsons:
                checked = self._check(cmd_json)
                if checked.startswith('{"ok"'):
                    owner = self._owner_of_checked_feed()
                    if owner is not None:
                        pending.setdefault(owner, []).append((len(answers), cmd_json))
                        answers.append(None)
                        continue
                if checked.startswith(('{"ok"', '{"alerts"')):
                    self._flush(pending, answers)
                    if checked.startswith('{"alerts"'):
                        checked = self._scan_or_alerts(cmd_json, checked)
                    else:
                        checked = self._handle_broadcast_ok(cmd_json, checked)
                answers.append(checked)
        except BaseException:
            # As with command() one at a time, what came before the text that
            # raised (a TypeError for a non-str, say) still takes effect.
            self._flush(pending, answers)
            raise
        self._flush(pending, answers)
        assert all(a is not None for a in answers)
        return answers  # type: ignore[return-value]

    def _check(self, cmd_json: str) -> str:
        if self._closed:
            raise RuntimeError("ShardedRadar is closed")
        return self._checker.command(cmd_json)

    def _owner_of_checked_feed(self) -> int | None:
        """After a successful check: the owner shard if it was a feed, else None.

        A successful "feed" or non-empty "feed_batch" leaves exactly one symbol
        in the checker, which its "alerts" names (the checker's threshold
        selects everything); "reset", "set_spec" and an empty "feed_batch"
        leave none.
        """
        symbol = text.only_symbol(self._checker.command(ALERTS))
        if symbol is None:
            return None
        self._checker.command(RESET)
        return shard_of(symbol, self._count)

    def _handle_broadcast_ok(self, cmd_json: str, checked: str) -> str:
        # A checked "set_spec" has replaced the checker's spec: put it back
        # first, whatever happens next (cheap, and harmless for the others).
        self._checker.command(_CHECKER_RESTORE)
        name = text.command_name(cmd_json)
        if name == "feed_batch":
            return checked  # an empty batch: it changes nothing anywhere
        if name == "set_spec":
            limit = text.set_spec_limit(cmd_json)
            self._require_alive(range(self._count))
            if self._scanner.command(cmd_json) != OK:
                raise text.ProtocolMismatch("the scanner refused a checked spec")
            # Recorded before sending: shards that survive a loss in the middle
            # of the broadcast hold this spec, and a replacement starts with it.
            self._limit = limit
            self._set_spec_command = cmd_json
        elif name != "reset":
            raise text.ProtocolMismatch(f'unexpected command "{name}" answered {checked}')
        answers = self._call([(i, cmd_json) for i in range(self._count)])
        return answers[0]

    def _scan_or_alerts(self, cmd_json: str, checked: str) -> str:
        # The checker holds no data, so its "alerts" is empty; a "scan" with
        # symbols answers something else there (its threshold selects all).
        if checked == EMPTY_SCAN and text.command_name(cmd_json) == "alerts":
            calls = [(i, cmd_json) for i in range(self._count)]
        elif not self._scan_on_shards:
            return self._scanner.command(cmd_json)
        else:
            by_shard: dict[int, list[str]] = {}
            for symbol, entry in text.scan_entries(cmd_json).items():
                by_shard.setdefault(shard_of(symbol, self._count), []).append(entry)
            calls = [(i, text.scan_command(entries)) for i, entries in sorted(by_shard.items())]
            if not calls:
                return EMPTY_SCAN
        return text.merged_scan_result(self._call(calls), self._limit)

    # ----- remote calls and shard loss ---------------------------------------

    def _flush(self, pending: dict[int, list[tuple[int, str]]], answers: list[str | None]) -> None:
        if not pending:
            return
        groups = sorted(pending.items())
        pending.clear()
        self._require_alive(i for i, _ in groups)
        refs = [self._shards[i].commands.remote([c for _, c in group]) for i, group in groups]
        results = self._get(refs, [i for i, _ in groups])
        for (_, group), shard_answers in zip(groups, results):
            for (position, _), answer in zip(group, shard_answers):
                answers[position] = answer

    def _call(self, calls: list[tuple[int, str]]) -> list[str]:
        """One remote "command" per (shard, text), all at once; the answers in call order."""
        self._require_alive(i for i, _ in calls)
        refs = [self._shards[i].command.remote(cmd) for i, cmd in calls]
        return self._get(refs, [i for i, _ in calls])

    def _get(self, refs: list[Any], indices: list[int]) -> list[Any]:
        """The results of calls to the shards ``indices``; a dead shard raises ShardLostError."""
        try:
            return ray.get(refs)
        except ActorUnavailableError:
            raise  # unreachable for now, not gone: the caller may retry
        except RayActorError as first:
            lost, reason = [], _death_reason(first)
            for index, ref in zip(indices, refs):
                try:
                    ray.get(ref)
                except ActorUnavailableError:
                    pass
                except RayActorError as err:
                    lost.append(index)
                    reason = _death_reason(err)
            if not lost:
                raise
            self._lost.update(lost)
            raise ShardLostError(lost, self._count, reason) from first

    def _require_alive(self, indices: Iterable[int]) -> None:
        lost = sorted(set(indices) & self._lost)
        if lost:
            raise ShardLostError(lost, self._count, "lost earlier, not yet restarted")

    def _new_shard(self) -> Any:
        actor = _ShardActor.options(**self._actor_options) if self._actor_options else _ShardActor
        return actor.remote(self._spec_json, self._set_spec_command)

    def _wait_ready(self, indices: Iterable[int]) -> None:
        # Ray's own error tells best why a new shard could not start (for
        # example quelta_radar missing on its machine).
        ray.get([self._shards[i].threads.remote() for i in indices])

    # ----- rebuilding and diagnostics -----------------------------------------

    @property
    def shards(self) -> int:
        """How many shards the radar has."""
        return self._count

    def shard_of(self, symbol: str) -> int:
        """The shard that owns ``symbol``."""
        return shard_of(symbol, self._count)

    def lost_shards(self) -> list[int]:
        """Asks every shard whether it is alive; the shards found gone (also remembered)."""
        for index, shard in enumerate(self._shards):
            if index in self._lost:
                continue
            try:
                ray.get(shard.threads.remote())
            except ActorUnavailableError:
                raise
            except RayActorError:
                self._lost.add(index)
        return sorted(self._lost)

    def restart_lost_shards(self) -> list[int]:
        """Replaces every dead shard by an empty one under the current spec; returns their numbers.

        A replacement holds no market data.  To rebuild, replay the recent
        events (histories are short: a symbol keeps at most its window of
        events) of the symbols the replaced shards owned, that is those with
        ``shard_of(symbol)`` in the returned list; or send "reset" and replay
        the recent events of every symbol.
        """
        restarted = self.lost_shards()
        for index in restarted:
            try:
                ray.kill(self._shards[index])
            except Exception:  # noqa: BLE001 - the actor is already gone
                pass
            self._shards[index] = self._new_shard()
        self._wait_ready(restarted)
        self._lost.clear()
        return restarted

    def shard_actor(self, index: int) -> Any:
        """The Ray actor handle of shard ``index``, for inspection (``threads``, ``pid``)
        or fault drills; commands sent to it directly bypass the radar's checks."""
        return self._shards[index]

    def close(self) -> None:
        """Stops every shard actor; the radar answers no further command."""
        self._closed = True
        for shard in self._shards:
            try:
                ray.kill(shard)
            except Exception:  # noqa: BLE001 - already gone
                pass

    def __enter__(self) -> ShardedRadar:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _death_reason(err: BaseException) -> str:
    message = str(err)
    if "ray.kill" in message:
        return "actor killed"
    if "exited" in message or "died" in message:
        return "actor died"
    return type(err).__name__
