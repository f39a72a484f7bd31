"""Market sources: real exchange data into the radar.

Adapters turn the structures of data libraries into radar events and write
them as "feed" commands into a *sink* (anything with ``command(str) -> str``:
a ``Radar``, a ``ShardedRadar``, a monitor). The pieces they share are pure
Python and usable alone:

* :class:`Joiner` joins open interest, funding rate and mark price per symbol;
* the unit rules in :mod:`quelta_radar.sources.normalise`;
* :class:`Resampler` turns each symbol's stream into one group of events per
  time interval, closed by event time;
* :class:`Emitter` puts them together behind one filter and one sink.

The adapters live in their own modules so that their libraries are imported
only when used: :mod:`quelta_radar.sources.ccxt` (extra ``[ccxt]``) and
:mod:`quelta_radar.sources.cryptofeed` (extra ``[cryptofeed]``).
"""
from .emitter import Emitter, Sink, SinkError, SourceStats
from .health import SourceError, SourceFailed, SourceHealth, describe_error
from .events import Derivatives, Event, Liquidation, Orderbook, event_json, feed_command, record_line
from .joiner import Joiner
from .normalise import Contract, OpenInterest, UnitOptions, book_summary, interval_hours
from .resample import Resampler
from .specfilter import spec_filters

__all__ = [
    "Contract",
    "Derivatives",
    "Emitter",
    "Event",
    "Joiner",
    "Liquidation",
    "OpenInterest",
    "Orderbook",
    "Resampler",
    "Sink",
    "SinkError",
    "SourceError",
    "SourceFailed",
    "SourceHealth",
    "SourceStats",
    "UnitOptions",
    "book_summary",
    "describe_error",
    "event_json",
    "feed_command",
    "interval_hours",
    "record_line",
    "spec_filters",
]
