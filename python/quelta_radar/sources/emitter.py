"""What every adapter shares: symbol names, the venue/symbol filter, the
joiner, the optional resampler and the sink the events are written to.

A sink is anything with ``command(text: str) -> str`` that answers like a
``Radar``. Every event becomes one "feed" command; an error answer raises
:class:`SinkError` (the events built here are always well-formed, so an
error means the sink itself refused to work).
"""
from __future__ import annotations

import functools
import logging
import math
from collections.abc import Awaitable, Callable, Coroutine, Iterable
from dataclasses import dataclass, field
from typing import Any, ParamSpec, TypeVar

from ..protocol import Sink, is_error
from .events import Event, Liquidation, Orderbook, feed_command
from .health import SourceError, SourceHealth, Status
from .joiner import Joiner
from .normalise import (BookSummary, Contract, FundingIntervals, FundingUnit, OiUnit, OpenInterest, QtyUnit,
                        UnitOptions)
from .resample import DEFAULT_MAX_GAP_INTERVALS, Resampler
from .screen import BadValue, check_event, text_name, time_ms

__all__ = ["Adapter", "Emitter", "Sink", "SinkError", "SourceStats", "contract_of", "number", "screened",
           "screened_async", "to_ms"]

LOG = logging.getLogger("quelta_radar.sources")
_MAX_LOGGED = 10_000  # symbol and field pairs logged (then counted only: names may be garbage)
P = ParamSpec("P")
R = TypeVar("R")

DEFAULT_NAME_FORMAT = "{venue}:{symbol}"


class SinkError(RuntimeError):
    """The sink answered a feed command with an error document."""


@dataclass(slots=True)
class SourceStats:
    """Counters of what happened to the updates an adapter was given."""

    emitted: int = 0          # events written to the sink
    no_time: int = 0          # updates with neither exchange nor receipt time: skipped
    filtered: int = 0         # updates of venues or symbols outside the filter
    incomplete: int = 0       # derivatives updates before OI, funding and mark were all known
    dropped_late: int = 0     # events for an interval that had already closed
    unusable: int = 0         # updates lacking a value the event needs (e.g. an empty book side)
    funding_defaulted: int = 0  # funding rates converted with the default interval
    # updates refused for a bad value (NaN, infinite, negative, malformed), per field
    refused: dict[str, int] = field(default_factory=dict)
    set_aside: int = 0        # updates stamped far ahead of the other symbols' clocks (resampling)
    restarted: int = 0        # streams restarted after a gap too long to fill (resampling)

    @property
    def refused_total(self) -> int:
        return sum(self.refused.values())


def number(value: Any) -> float | None:
    """A quantity given as a number or a numeric text (as data libraries
    hand them over), as a float; None when absent or unusable (not finite
    included). For a market's metadata; an update's values are read with
    :mod:`.screen`, which refuses what this leaves out."""
    if value is None or isinstance(value, bool):
        return None
    try:
        result = float(value)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        return None
    return result if math.isfinite(result) else None


def to_ms(value: Any, unit_seconds: bool = False) -> int | None:
    """A time as whole milliseconds: ``value`` in ms (or in seconds when
    ``unit_seconds``), as a number or a numeric text; None when absent or
    unusable (outside the 64-bit range included)."""
    try:
        return time_ms(value, unit_seconds)
    except BadValue:
        return None


def _emitter_of(owner: Any) -> "Emitter":
    emitter: Emitter = owner if isinstance(owner, Emitter) else owner._emitter
    return emitter


def screened(method: Callable[P, None]) -> Callable[P, None]:
    """An update handler (its first argument an :class:`Emitter` or an
    :class:`Adapter`) that refuses its update, counted and logged, when a
    value in it raises :class:`~.screen.BadValue`."""

    @functools.wraps(method)
    def handle(*args: P.args, **kwargs: P.kwargs) -> None:
        try:
            method(*args, **kwargs)
        except BadValue as bad:
            _emitter_of(args[0]).refuse(bad)

    return handle


def screened_async(method: Callable[P, Awaitable[None]]) -> Callable[P, Coroutine[Any, Any, None]]:
    """:func:`screened` for an async callback."""

    @functools.wraps(method)
    async def handle(*args: P.args, **kwargs: P.kwargs) -> None:
        try:
            await method(*args, **kwargs)
        except BadValue as bad:
            _emitter_of(args[0]).refuse(bad)

    return handle


class Emitter:
    def __init__(self, sink: Sink, *, venue: str | None = None, interval_ms: int | None = None,
                 lateness_ms: int | None = None, symbols: Iterable[str] | None = None,
                 venues: Iterable[str] | None = None, name_format: str = DEFAULT_NAME_FORMAT,
                 oi: OiUnit = "base", funding: FundingUnit = "hourly", liquidation_qty: QtyUnit = "base",
                 depth: int = 20, default_funding_hours: float = 8.0,
                 on_event: Callable[[str, Event], None] | None = None,
                 max_gap_intervals: int = DEFAULT_MAX_GAP_INTERVALS, ahead_tolerance_ms: int | None = None) -> None:
        """``on_event`` is called with each event's name and event just
        before the event is written to the sink. ``max_gap_intervals`` and
        ``ahead_tolerance_ms`` bound what a bad clock does to the resampler
        (see :class:`~.resample.Resampler`)."""
        if not callable(getattr(sink, "command", None)):
            raise TypeError("sink must have a command(text) -> str method (a Radar, ShardedRadar or Monitor)")
        self.units = UnitOptions(oi, funding, liquidation_qty, depth, default_funding_hours)
        self._sink = sink
        self._on_event = on_event
        self._name_format = name_format
        self._symbols = frozenset(symbols) if symbols else None
        self._venues = frozenset(v.lower() for v in venues) if venues else None
        self.stats = SourceStats()
        self._joiner = Joiner(self.units.oi)
        self._funding = FundingIntervals(self.units.funding, self.units.default_funding_hours)
        self._resampler = (Resampler(self._write, interval_ms, lateness_ms, max_gap_intervals=max_gap_intervals,
                                     ahead_tolerance_ms=ahead_tolerance_ms) if interval_ms is not None else None)
        self._names: dict[tuple[str, str], str | None] = {}
        self._logged: set[tuple[str, str]] = set()
        self.current_name = ""  # the name of the update being handled (for refusals)
        self.venue = venue
        self.name(venue or "venue", "symbol")  # a bad format fails here, not on the first update

    # -- names and filter -------------------------------------------------
    def name(self, venue: str, symbol: str) -> str:
        try:
            return self._name_format.format(venue=venue, symbol=symbol)
        except (KeyError, IndexError, ValueError) as err:
            raise ValueError(f"name_format {self._name_format!r} must use only {{venue}} and {{symbol}}: {err}") from None

    def accept(self, venue: str, symbol: str) -> str | None:
        """The emitted name of the venue's symbol, or None when the filter
        leaves it out (counted)."""
        key = (venue, symbol)
        name = self._names.get(key, "")
        if name == "":
            self.current_name = ascii(symbol)
            text_name(venue, "venue")
            text_name(symbol)
            name = self.name(venue, symbol)
            if self._venues is not None and venue.lower() not in self._venues:
                name = None
            elif self._symbols is not None and name not in self._symbols and symbol not in self._symbols:
                name = None
            self._names[key] = name
        if name is None:
            self.stats.filtered += 1
        else:
            self.current_name = name
        return name

    def refuse(self, bad: BadValue) -> None:
        """Count an update refused for a bad value and log it, once per
        symbol and field."""
        self.stats.refused[bad.field] = self.stats.refused.get(bad.field, 0) + 1
        key = (self.current_name, bad.field)
        if key not in self._logged and len(self._logged) < _MAX_LOGGED:
            self._logged.add(key)
            shown = ascii(bad.value)
            if len(shown) > 80:
                shown = shown[:77] + "..."
            LOG.warning("%s: update refused, %s = %s is not a usable value; further ones of this symbol "
                        "and field are counted only", ascii(self.current_name)[1:-1], bad.field, shown)

    # -- updates ----------------------------------------------------------
    @screened
    def derivatives(self, name: str, ts: int | None, *, open_interest: OpenInterest | None = None,
                    funding_rate: float | None = None, mark_price: float | None = None,
                    funding: dict[str, Any] | None = None) -> None:
        """One update of any of OI, funding and mark. ``funding`` holds the
        interval hints for the rate: given, market, funding_time,
        next_funding_time (hours and ms)."""
        self.current_name = name
        if ts is None:
            self.stats.no_time += 1
            return
        if funding_rate is not None:
            funding_rate = self._funding.convert(name, funding_rate, **(funding or {}))
            self.stats.funding_defaulted = self._funding.defaulted
        event = self._joiner.update(name, ts, open_interest=open_interest, funding_rate=funding_rate,
                                    mark_price=mark_price)
        if event is not None:
            self._add(name, event)
        else:
            self.stats.incomplete = self._joiner.incomplete

    @screened
    def liquidation(self, name: str, ts: int | None, side: str | None, qty: float | None,
                    price: float | None) -> None:
        self.current_name = name
        if ts is None:
            self.stats.no_time += 1
            return
        if side not in ("buy", "sell") or qty is None or price is None:
            self.stats.unusable += 1
            return
        self._add(name, Liquidation(ts, side, qty, price))  # type: ignore[arg-type]

    @screened
    def book(self, name: str, ts: int | None, summary: BookSummary | None) -> None:
        self.current_name = name
        if ts is None:
            self.stats.no_time += 1
            return
        if summary is None:
            self.stats.unusable += 1
            return
        self._add(name, Orderbook(ts, summary.bid_volume, summary.ask_volume, summary.best_bid, summary.best_ask))

    def mark_price(self, name: str) -> float | None:
        return self._joiner.mark_price(name)

    def flush(self) -> None:
        """Close every open interval (only with ``interval_ms``)."""
        if self._resampler is not None:
            self._resampler.flush()
            self._sync_resampler()

    # -- output -----------------------------------------------------------
    def _add(self, name: str, event: Event) -> None:
        check_event(event)
        if self._resampler is None:
            self._write(name, event)
        else:
            try:
                self._resampler.add(name, event)
            finally:
                self._sync_resampler()

    def _sync_resampler(self) -> None:
        assert self._resampler is not None
        self.stats.dropped_late = self._resampler.dropped_late
        self.stats.set_aside = self._resampler.set_aside
        self.stats.restarted = self._resampler.restarted

    def _write(self, name: str, event: Event) -> None:
        text = feed_command(name, event)
        if self._on_event is not None:
            self._on_event(name, event)
        response = self._sink.command(text)
        if is_error(response):
            raise SinkError(f"the sink refused an event of {name}: {response}")
        self.stats.emitted += 1


def contract_of(size: Any, inverse: Any) -> Contract:
    """A market's contract: its size (1 when absent or unusable) and whether
    it is inverse."""
    value = number(size)
    return Contract(value if value is not None and math.isfinite(value) and value > 0 else 1.0, bool(inverse))


class Adapter:
    """What every adapter shares: the emitter it writes through, its
    counters and the closing of open intervals."""

    _emitter: Emitter
    health: SourceHealth

    @property
    def status(self) -> Status:
        """connecting, live, stalled or failed (see :mod:`.health`)."""
        return self.health.status

    @property
    def last_error(self) -> SourceError | None:
        """The last failure met, with its cause, or None."""
        return self.health.last_error

    @property
    def stats(self) -> SourceStats:
        """Counters of what happened to the updates given so far."""
        return self._emitter.stats

    def flush(self) -> None:
        """Close every open interval (only when resampling)."""
        self._emitter.flush()
