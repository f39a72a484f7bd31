"""``Monitor``: a sink that answers every command as a ``Radar`` with the
same spec would, and watches the alerts for transitions.

Inside are two radars fed with the same events: the user's (whose answers
are returned) and a view with the same signals, threshold 0 and no limit,
which shows every symbol's severity, also those below the threshold or
pushed out by the limit.

Event time is the newest ``ts`` of all accepted events. After a command
whose events move it across a multiple of ``check_every_ms``, one check
runs; a "feed_batch" is one command, so a check never splits one. Cooldown
and staleness are measured in event time as well, so replaying a recording
reproduces a live run exactly. (The ``_ms`` names follow the usual unit of
``ts``; the monitor only compares and adds values in whatever unit the
events use.)
"""
from __future__ import annotations

import bisect
import math
import os
import re
import threading
from collections.abc import Callable, Sequence
from json.decoder import scanstring  # type: ignore[attr-defined]
from json.encoder import encode_basestring_ascii as _quote
from typing import Any

from .._quelta_radar import Radar
from ..jsontext import Member, array_elements, object_members, skip_ws, value_end
from ..protocol import ALERTS, OK
from ..results import NO_DATA_TS, Alert, parse_alerts
from . import fastpath
from .bulk import HeldBatch, flat_array_end, held_by_native_scan, held_by_scans
from .fastpath import feed_match as _feed_match
from .retained import RetainedSymbol, event_kind_ts
from .spec import ring_capacity, spec_limit, spec_threshold, view_spec_text
from .transitions import Check, Memory, Transition

__all__ = ["Monitor", "checking_monitor"]

# A check evaluates every symbol anew (the view's "alerts") rather than the
# changed ones (a "scan" of their held events) when these hold more than this
# many events per symbol of the dataset: reading one alert of "alerts" costs
# about as much as a few held events of a scan.
_FULL_CHECK_COST = 4
# A batch in the builders' layout is read by the scans in Python (rather
# than one expression's match per event) from this length of text (about 100
# events), where their fixed cost is repaid; the native scan reads batches of
# every length faster than the expression.
_SCANNED_LAYOUT_BATCH = 10_000
_KIND = re.compile('"kind":"(derivatives|orderbook|liquidation)"')
# What a spec decides, restored whole when a set_spec() fails half way.
_SPEC_STATE = ("_radar", "_view", "_spec_text", "_threshold", "_limit", "_capacity")
_checking = threading.local()  # the monitor whose check is calling back, per thread


def checking_monitor() -> "Monitor | None":
    """The monitor whose check is calling ``on_transition`` or ``on_check``
    in this thread (None outside such a call): a callback reads the check's
    ``check_ordinal`` and ``spec_json`` from it."""
    return getattr(_checking, "monitor", None)


def _whole(name: str, value: Any, *, minimum: int, optional: bool = False) -> Any:
    if value is None and optional:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        raise ValueError(f"{name} must be a whole number of at least {minimum}, got {value!r}")
    return value


def _fraction(name: str, value: Any, *, positive: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value) \
            or value < 0 or (positive and value == 0):
        raise ValueError(f"{name} must be a finite number {'above' if positive else 'of at least'} 0, "
                         f"got {value!r}")
    return float(value)


class Monitor:
    """A radar sink that reports alert transitions (opened, escalated,
    cleared) at event-time checks; see the package documentation."""

    _full_check_cost = _FULL_CHECK_COST
    # Batches of flat events are read by scans over their text (see
    # :mod:`.bulk`); False reads every event on its own. The scans are the
    # native batch scanner's one pass; False takes the scans in Python. (The
    # differential tests and the benchmark compare the three roads.)
    _bulk_batches = True
    _native_batches = True

    def __init__(self, spec_json: str, *, check_every_ms: int | None = 1000, cooldown_ms: int = 300_000,
                 hysteresis: float = 0.05, escalate_by: float = 0.1, stale_after_ms: int | None = None,
                 on_transition: Callable[[Transition], None] | None = None,
                 on_check: Callable[[Check], None] | None = None) -> None:
        self.check_every_ms: int | None = _whole("check_every_ms", check_every_ms, minimum=1, optional=True)
        self.cooldown_ms: int = _whole("cooldown_ms", cooldown_ms, minimum=0)
        self.hysteresis = _fraction("hysteresis", hysteresis, positive=False)
        self.escalate_by = _fraction("escalate_by", escalate_by, positive=True)
        self.stale_after_ms: int | None = _whole("stale_after_ms", stale_after_ms, minimum=1, optional=True)
        self.on_transition = on_transition
        self.on_check = on_check
        self._radar = Radar(spec_json)  # ValueError for a spec the radar refuses
        self._take_spec(spec_json)
        self._symbols: dict[str, RetainedSymbol] = {}
        self._memory = Memory()
        self._event_time: int | None = None
        self._boundary: int | None = None
        self._pending: list[Transition] = []
        self._last_check: Check | None = None
        self.check_ordinal = 0  # checks run since the first one (saved with the state)
        self._feed_prefixes: dict[str, str] = {}
        # The view's evaluation of every symbol as of the last check, ranked,
        # and the symbols fed since: a check evaluates only those again.
        self._changed: set[str] = set()
        self._evaluated: dict[str, Alert] | None = None  # None: evaluate every symbol at the next check
        self._rank_keys: list[tuple[float, str]] = []
        self._ranked: list[Alert] = []

    def _take_spec(self, text: str) -> None:
        self._spec_text = text
        self._threshold = spec_threshold(text)
        self._limit = spec_limit(text)
        self._capacity = ring_capacity(text)
        self._view = Radar(view_spec_text(text))

    # -- the sink ---------------------------------------------------------

    @property
    def spec_json(self) -> str:
        """The current spec text (after any "set_spec")."""
        return self._spec_text

    @property
    def event_time(self) -> int | None:
        """The newest ts of all accepted events (None before the first)."""
        return self._event_time

    def command(self, text: str) -> str:
        """Runs a command and answers exactly as a ``Radar`` with this spec
        would; a check follows when the command's events crossed a
        ``check_every_ms`` boundary."""
        answer = self._radar.command(text)
        if answer != OK:
            return answer  # refused, or "alerts", "scan", "version": nothing changed
        fed = _feed_match(text)  # a "feed" as quelta_radar.commands writes it: no JSON walk
        if fed is not None:
            quoted, event, kind, ts_text = fed.groups()
            if self._view.command(text) != OK:
                self._mirror(text)  # raises
            symbol = quoted if "\\" not in quoted else fastpath.unquote(quoted)
            retained = self._symbols.get(symbol)
            if retained is None:
                retained = self._retained(symbol)
            self._changed.add(symbol)
            ts = int(ts_text)
            retained.apply(kind, ts, event)
            if self._event_time is None or ts > self._event_time:
                self._event_time = ts
                self._after_events()
            return answer
        if self._took_fast(text):
            return answer
        start = skip_ws(text, 0)
        arrays: dict[int, list[tuple[int, int]]] = {}  # the elements of the arrays walked, by start
        flat: dict[int, int] = {}  # the ends of the arrays of flat events walked, by start
        held_at: dict[int, HeldBatch] = {}  # the arrays the native scan read, by start
        bulk, native = self._bulk_batches, self._native_batches

        def walk(text: str, at: int) -> int:
            if text[at] != "[":
                return value_end(text, at)
            if bulk and native:
                # The first "]" closes the array when everything before it
                # reads as flat events: the scan started at a token and
                # ends at one, so that "]" is no string's.
                close = text.find("]", at)
                held = held_by_native_scan(text, at + 1, close, self._capacity) if close > 0 else None
                if held is not None:
                    held_at[at] = held
                    return close + 1
            if bulk:
                flat_end = flat_array_end(text, at)
                if flat_end is not None:
                    flat[at] = flat_end
                    return flat_end
            elements, end = array_elements(text, at)
            arrays[at] = elements
            return end

        members = {member.key: member for member in object_members(text, start, walk)[0]}  # the last of a name
        name = _string(text, members["cmd"])
        if name == "feed":
            self._mirror(text)
            event = members["event"]
            self._apply(_string(text, members["symbol"]), (text[event.value_start:event.value_end],))
        elif name == "feed_batch":
            self._mirror(text)
            at = members["events"].value_start
            symbol = _string(text, members["symbol"])
            held = held_at.get(at)
            if held is None and not native and at in flat:  # (the native scan has refused the others)
                held = held_by_scans(text, at + 1, flat[at] - 1, self._capacity)
            if held is not None:
                self._apply_held(symbol, held)
            else:
                events = arrays[at] if at in arrays else array_elements(text, at)[0]
                self._apply(symbol, [text[a:b] for a, b in events])
        elif name == "reset":
            self._mirror(text)
            self._symbols.clear()
            self._forget_evaluations()
        elif name == "set_spec":
            spec = members["spec"]
            self._take_spec(text[spec.value_start:spec.value_end])
            self._symbols.clear()
            self._forget_evaluations()
        self._after_events()
        return answer

    def _took_fast(self, text: str) -> bool:
        """Takes an accepted "feed_batch" command in the layout
        quelta_radar.commands writes, recognized without a JSON walk (see
        :mod:`.fastpath`; "feed" is recognized in :meth:`command`); False
        for any other text."""
        if text.startswith('{"cmd":"feed_batch","symbol":'):
            if self._bulk_batches and (self._native_batches or len(text) >= _SCANNED_LAYOUT_BATCH):
                envelope = fastpath.feed_batch_envelope(text)
                held = None if envelope is None else self._held(*envelope[1:])
                if envelope is not None and held is not None:
                    self._mirror(text)
                    self._apply_held(envelope[0], held)
                    self._after_events()
                    return True
            batch = fastpath.feed_batch(text)
            if batch is None:
                return False
            symbol, events = batch
            self._mirror(text)
            if events:
                apply = self._retained(symbol).apply
                newest = self._event_time
                for event, kind, ts_text in events:
                    ts = int(ts_text)
                    apply(kind, ts, event)
                    if newest is None or ts > newest:
                        newest = ts
                self._event_time = newest
            self._after_events()
            return True
        return False

    def feed_text(self, symbol: str, event_json: str, event: Any = None) -> str:
        """The "feed" command for an event given as JSON text (a line of a
        recording), answered as ``command`` would; the text is what a save
        keeps. ``event`` is the text already parsed, when the caller has it."""
        if type(symbol) is not str:
            return self.command('{"cmd":"feed","symbol":' + _dumps(symbol) + ',"event":' + event_json + "}")
        prefix = self._feed_prefixes.get(symbol)
        if prefix is None:
            prefix = self._feed_prefixes[symbol] = '{"cmd":"feed","symbol":' + _quote(symbol) + ',"event":'
        text = prefix + event_json + "}"
        answer = self._radar.command(text)
        if answer != OK:
            return answer
        self._mirror(text)
        kind, ts = event_kind_ts(event_json if event is None else event)
        self._retained(symbol).apply(kind, ts, event_json)
        if self._event_time is None or ts > self._event_time:
            self._event_time = ts
            self._after_events()
        return answer

    def feed_texts(self, symbol: str, event_jsons: Sequence[str], timestamps: Sequence[int]) -> str:
        """One "feed_batch" of events given as JSON texts (lines of a
        recording, ``timestamps`` their "ts" values), answered as ``command``
        would; the texts are what a save keeps, as with :meth:`feed_text`.
        At most one check follows, after the whole batch: a caller that
        wants the checks of feeding the events one by one sends, in one
        batch, only events that cannot cross a check boundary between them
        (see :meth:`next_check_ts`)."""
        if not event_jsons:
            return OK
        text = '{"cmd":"feed_batch","symbol":' + _quote(symbol) + ',"events":[' + ",".join(event_jsons) + "]}"
        answer = self._radar.command(text)
        if answer != OK:
            return answer
        self._mirror(text)
        retained = self._retained(symbol)
        for event_json, ts in zip(event_jsons, timestamps):
            retained.apply(_kind_of(event_json), ts, event_json)
        newest = max(timestamps)
        if self._event_time is None or newest > self._event_time:
            self._event_time = newest
            self._after_events()
        return answer

    def next_check_ts(self) -> int | None:
        """The smallest ts whose acceptance runs a check (or sets the first
        check boundary, when no event came yet); None without checks.
        Events below it may share one batch without changing any check."""
        if self.check_every_ms is None:
            return None
        if self._boundary is None:
            return -(2 ** 63)  # the first event sets the boundary: it goes alone
        return (self._boundary + 1) * self.check_every_ms

    def _mirror(self, text: str) -> None:
        answer = self._view.command(text)
        if answer != OK:  # both radars read the same text; only a fault can part them
            raise RuntimeError(f"the monitor's view refused what its radar accepted: {answer}")

    def _retained(self, symbol: str) -> RetainedSymbol:
        """The symbol's held events (new when it has none), marked as changed
        since the last check: its events are about to be applied."""
        self._changed.add(symbol)
        retained = self._symbols.get(symbol)
        if retained is None:
            retained = self._symbols[symbol] = RetainedSymbol(self._capacity)
        return retained

    def _apply(self, symbol: str, events: Any) -> None:
        if not events:
            return  # an empty batch creates no state
        retained = self._retained(symbol)
        for event in events:
            kind, ts = event_kind_ts(event)
            retained.apply(kind, ts, event)
            self._advance(ts)

    def _held(self, text: str, start: int, end: int) -> HeldBatch | None:
        """What the flat events of ``text[start:end]``, the inside of an
        accepted batch's array, leave held (see :mod:`.bulk`); None for a
        batch the per-event road reads."""
        read = held_by_native_scan if self._native_batches else held_by_scans
        return read(text, start, end, self._capacity)

    def _apply_held(self, symbol: str, held: HeldBatch) -> None:
        """Applies a batch read by scans (one event or more)."""
        self._advance(self._retained(symbol).apply_held(held))

    def _advance(self, ts: int) -> None:
        if self._event_time is None or ts > self._event_time:
            self._event_time = ts

    def _after_events(self) -> None:
        if self._event_time is None or self.check_every_ms is None:
            return
        boundary = self._event_time // self.check_every_ms
        if self._boundary is None:
            self._boundary = boundary
        elif boundary != self._boundary:
            self._boundary = boundary
            self.check()

    # -- checks -----------------------------------------------------------

    def view(self) -> list[Alert]:
        """Every symbol's severity and factors, ranked (no threshold, no limit)."""
        return parse_alerts(self._view.command(ALERTS))

    def check(self) -> list[Transition]:
        """Runs one check now and returns its transitions (which also go to
        ``on_transition``, or wait for ``poll()``)."""
        now = self._event_time if self._event_time is not None else NO_DATA_TS
        self.check_ordinal += 1
        changed = self._changed
        full = self._evaluate()
        evaluated = self._evaluated
        assert evaluated is not None
        memory = self._memory
        if full:
            candidates = self._ranked
        else:
            # Only a symbol fed since the last check, one open, or one in its
            # cooldown can change: any other one was decided on at an earlier
            # check with the same severity, and staleness only grows.
            names = changed | memory.reported.keys() | memory.quiet_until.keys()
            candidates = sorted((evaluated[name] for name in names if name in evaluated), key=_rank)
        transitions = memory.decide(
            now, candidates, self._threshold, hysteresis=self.hysteresis, escalate_by=self.escalate_by,
            cooldown=self.cooldown_ms, stale_after=self.stale_after_ms, present=evaluated)
        self._changed = set()
        # The user's alerts are the view's symbols at or above the threshold, in
        # the view's order (the same ranking), cut to the limit: what "alerts"
        # answers, without a second scan.
        alerts: list[Alert] = []
        if self._limit is None or self._limit > 0:
            for alert in self._ranked:
                if alert.severity < self._threshold:
                    break
                alerts.append(alert)
                if self._limit is not None and len(alerts) == self._limit:
                    break
        check = Check(now, alerts, list(self._ranked), transitions, self.check_ordinal)
        self._last_check = check
        outer = getattr(_checking, "monitor", None)
        _checking.monitor = self
        try:
            if self.on_transition is None:
                self._pending.extend(transitions)
            else:
                for transition in transitions:
                    self.on_transition(transition)
            if self.on_check is not None:
                self.on_check(check)
        finally:
            _checking.monitor = outer
        return transitions

    def _forget_evaluations(self) -> None:
        self._evaluated = None
        self._changed = set()

    def _evaluate(self) -> bool:
        """Brings the ranked evaluations up to date: every symbol anew (the
        view's "alerts"; returns True) when nothing is known yet or when that
        is cheaper, else only the symbols fed since the last check, by a
        "scan" of their held events (which rebuild their states exactly)."""
        evaluated = self._evaluated
        changed = [name for name in self._changed if name in self._symbols]
        if evaluated is not None:
            held = sum(self._symbols[name].held() for name in changed)
            if held <= self._full_check_cost * len(evaluated):
                if changed:
                    self._update(parse_alerts(self._view.command(self._scan_of(changed))))
                return False
        ranked = parse_alerts(self._view.command(ALERTS))
        self._evaluated = {alert.symbol: alert for alert in ranked}
        self._ranked = ranked
        self._rank_keys = [_rank(alert) for alert in ranked]
        return True

    def _scan_of(self, names: list[str]) -> str:
        return ('{"cmd":"scan","events":{'
                + ",".join(_quote(name) + ":[" + ",".join(self._symbols[name].replay_texts()) + "]"
                           for name in names) + "}}")

    def _update(self, alerts: list[Alert]) -> None:
        evaluated, keys, ranked = self._evaluated, self._rank_keys, self._ranked
        assert evaluated is not None
        for alert in alerts:
            old = evaluated.get(alert.symbol)
            if old is not None:
                at = bisect.bisect_left(keys, _rank(old))
                del keys[at], ranked[at]
            key = _rank(alert)
            at = bisect.bisect_left(keys, key)
            keys.insert(at, key)
            ranked.insert(at, alert)
            evaluated[alert.symbol] = alert

    def poll(self) -> list[Transition]:
        """The transitions found since the last poll (when there is no
        ``on_transition``), oldest first."""
        pending, self._pending = self._pending, []
        return pending

    @property
    def last_check(self) -> Check | None:
        return self._last_check

    def retained(self, symbol: str) -> RetainedSymbol | None:
        """The events held for ``symbol`` (None for a symbol it holds none
        of), to read and never to change: what a display shows beside the
        scores (the dashboard's market columns)."""
        return self._symbols.get(symbol)

    # -- spec and state -----------------------------------------------------

    def set_spec(self, spec_json: str) -> None:
        """Takes a new spec and keeps the history: the events the monitor
        holds are replayed into radars built for the new spec (unlike the
        "set_spec" command, which empties the dataset).

        What comes back: each symbol's rings as far as they were held (a
        longer window does not bring back values the old one had dropped;
        a shorter one keeps the newest) and its latest order book. A
        symbol's newest ts becomes that of its held events, which is older
        when the event that carried it had left its ring. Raises ValueError
        (and changes nothing) for a spec the radar refuses."""
        radar = Radar(spec_json)
        before = {name: getattr(self, name) for name in _SPEC_STATE}
        self._forget_evaluations()
        self._radar = radar
        self._take_spec(spec_json)
        try:
            self._replay({symbol: retained.replay_texts(restore_time=False)
                          for symbol, retained in self._symbols.items()})
        except BaseException:
            for name, value in before.items():
                setattr(self, name, value)
            raise

    def _replay(self, texts_by_symbol: dict[str, list[str]]) -> None:
        """Feeds each symbol's events (JSON texts) to both radars as one batch
        and holds them anew."""
        symbols: dict[str, RetainedSymbol] = {}
        for symbol, texts in texts_by_symbol.items():
            if not texts:
                continue
            batch = '{"cmd":"feed_batch","symbol":' + _quote(symbol) + ',"events":[' + ",".join(texts) + "]}"
            for radar in (self._radar, self._view):
                answer = radar.command(batch)
                if answer != OK:
                    raise ValueError(f"events of {symbol!r} refused on replay: {answer}")
            retained = symbols[symbol] = RetainedSymbol(self._capacity)
            for text in texts:
                kind, ts = event_kind_ts(text)
                retained.apply(kind, ts, text)
        self._symbols = symbols
        self._forget_evaluations()

    def save(self, path: str | os.PathLike[str], *, input_mark: Any = None) -> None:
        """Writes the monitor's state to ``path`` atomically (see
        ``quelta_radar.monitor.state``)."""
        from .state import write_state

        write_state(path, self, input_mark)

    @classmethod
    def load(cls, path: str | os.PathLike[str], **options: Any) -> "Monitor":
        """A monitor rebuilt from a state file; keyword options (callbacks,
        or numbers that replace the saved ones) as for the constructor.
        Raises ``StateFileError`` for a file that cannot be used."""
        from .state import read_state

        return read_state(path, **options)[0]


def _rank(alert: Alert) -> tuple[float, str]:
    """The view's order: severity descending, then symbol (code points
    compare as the radar's UTF-8 bytes do)."""
    return (-alert.severity, alert.symbol)


def _kind_of(event_json: str) -> str:
    """The kind of an event text the radar accepted: read from the text when
    it is a flat object with one "kind" member (without escapes a match can
    only be that member), else from its exact parse."""
    if event_json.count("{") == 1 and "[" not in event_json and "\\" not in event_json:
        kinds = _KIND.findall(event_json)
        if len(kinds) == 1:
            return str(kinds[0])
    return event_kind_ts(event_json)[0]


def _string(text: str, member: Member) -> str:
    """The text value of a member of a command the radar accepted."""
    return str(scanstring(text, member.value_start + 1)[0])


def _dumps(value: Any) -> str:
    import json

    return json.dumps(value, separators=(",", ":"))
