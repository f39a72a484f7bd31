"""Per-day CSV market datasets into radar events, streamed.

Three widely used schemas, recognised by their header (columns are read by
name, in any order; an empty field is missing):

* ``derivative_ticker``: ``exchange,symbol,timestamp,local_timestamp,
  funding_timestamp,funding_rate,predicted_funding_rate,open_interest,
  last_price,index_price,mark_price``: derivatives events (open interest,
  the funding rate over the interval learnt from the spacing of
  ``funding_timestamp``, the mark price), once all three are known;
* ``liquidations``: ``exchange,symbol,timestamp,local_timestamp,id,side,
  price,amount``: one liquidation per row (``side`` is the liquidation
  order's side: "sell" means a long was liquidated);
* ``book_snapshot_5``: ``exchange,symbol,timestamp,local_timestamp,
  asks[0].price,asks[0].amount, ... bids[4].amount``: order books of 5
  levels a side (the live adapters sum 20).

Timestamps are microseconds: ts = timestamp // 1000. Units are those of
:mod:`quelta_radar.sources.normalise`, through the same :class:`Emitter`
the live adapters use. Quantities (open interest, liquidation amounts, book
sizes) that a venue gives in contracts need the venue's ccxt markets to
convert (contract size, inverse or not) and are refused without them; the
venues of :data:`BASE_UNIT_VENUES` give base units.

Files are read as streams (gzip by its magic bytes or plain) and merged by
ts, so memory stays flat however large the files. Rows that do not read and
rows whose ts goes backwards in their file are skipped, counted and
reported with their line numbers.
"""
from __future__ import annotations

import csv
import gzip
import heapq
import io
import json
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import IO, Any

from ..protocol import OK
from .emitter import Emitter, contract_of, number
from .events import Event
from .normalise import LINEAR, Contract, OpenInterest, book_summary, liquidation_qty

__all__ = ["BASE_UNIT_VENUES", "DatasetError", "FileReport", "ImportReport", "Markets", "SCHEMAS", "import_csv"]

SCHEMAS = ("derivative_ticker", "liquidations", "book_snapshot_5")
BOOK_LEVELS = 5
# Dataset venue names whose open interest, liquidation amounts and book sizes
# are in the base currency for every symbol (USD-M futures, linear only).
BASE_UNIT_VENUES = frozenset({"binance-futures"})
_BAD_LINES_SHOWN = 10


class DatasetError(ValueError):
    """A file that cannot be imported as a whole (unknown header, contracts
    without markets); the message says why."""


@dataclass(slots=True)
class FileReport:
    path: str
    schema: str = ""
    rows: int = 0
    bad: int = 0
    bad_lines: list[int] = field(default_factory=list)
    backwards: int = 0
    backwards_lines: list[int] = field(default_factory=list)

    def line(self) -> str:
        parts = [f"{self.path}: {self.schema}, {self.rows} rows"]
        if self.bad:
            parts.append(f"{self.bad} rows that do not read (lines {_lines(self.bad_lines, self.bad)})")
        if self.backwards:
            parts.append(f"{self.backwards} rows with ts going backwards, skipped (lines "
                         f"{_lines(self.backwards_lines, self.backwards)})")
        if self.schema == "book_snapshot_5":
            parts.append(f"books of {BOOK_LEVELS} levels a side (live sums 20)")
        return "; ".join(parts)


def _lines(shown: list[int], count: int) -> str:
    text = ", ".join(map(str, shown))
    return text + (", ..." if count > len(shown) else "")


@dataclass(slots=True)
class ImportReport:
    files: list[FileReport] = field(default_factory=list)
    events: int = 0
    incomplete: int = 0        # ticker rows before open interest, funding and mark were all known
    funding_defaulted: int = 0  # rates converted with the default interval (before the spacing was seen)
    dropped_late: int = 0

    def lines(self) -> list[str]:
        return [report.line() for report in self.files]


class Markets:
    """ccxt markets (``exchange.markets`` saved as JSON: a mapping or a
    list of market entries), found by the venue's own symbol id."""

    def __init__(self, entries: Any) -> None:
        values = entries.values() if isinstance(entries, Mapping) else entries
        self._by_id: dict[str, Contract] = {}
        for market in values:
            if isinstance(market, Mapping) and isinstance(market.get("id"), str):
                contract = contract_of(market.get("contractSize"), market.get("inverse"))
                self._by_id.setdefault(market["id"].upper(), contract)
                self._by_id.setdefault(market["id"].upper().replace("-", "").replace("_", ""), contract)

    @classmethod
    def load(cls, path: str) -> "Markets":
        with open(path, encoding="utf-8") as handle:
            return cls(json.load(handle))

    def contract(self, symbol: str) -> Contract | None:
        key = symbol.upper()
        return self._by_id.get(key) or self._by_id.get(key.replace("-", "").replace("_", ""))


def _open_text(path: str) -> IO[str]:
    raw = open(path, "rb")
    if raw.peek(2)[:2] == b"\x1f\x8b":
        return io.TextIOWrapper(gzip.GzipFile(fileobj=raw), encoding="utf-8", newline="")
    return io.TextIOWrapper(raw, encoding="utf-8-sig", newline="")


def _schema(header: list[str], path: str) -> str:
    names = set(header)
    base = {"exchange", "symbol", "timestamp"}
    if base <= names and {"funding_rate", "open_interest", "mark_price", "funding_timestamp"} <= names:
        return "derivative_ticker"
    if base <= names and {"side", "price", "amount"} <= names:
        return "liquidations"
    book = {f"{side}[{i}].{what}" for side in ("asks", "bids") for i in range(BOOK_LEVELS)
            for what in ("price", "amount")}
    if base <= names and book <= names:
        return "book_snapshot_5"
    raise DatasetError(f"{path}: the header is none of {', '.join(SCHEMAS)} (it reads {','.join(header[:6])}...)")


# one parsed row: (ts, file order, row order, kind, venue, symbol, values)
_Row = tuple[int, int, int, str, str, str, tuple[Any, ...]]


def _rows(path: str, order: int, report: FileReport) -> Iterator[_Row]:
    with _open_text(path) as text:
        reader = csv.reader(text)
        header = next(reader, None)
        if header is None:
            raise DatasetError(f"{path} is empty")
        schema = report.schema = _schema([name.strip() for name in header], path)
        column = {name.strip(): index for index, name in enumerate(header)}
        parse = _PARSERS[schema]
        last_ts: int | None = None
        for row in reader:
            line = reader.line_num
            if not row:
                continue
            report.rows += 1
            try:
                venue, symbol = row[column["exchange"]], row[column["symbol"]]
                ts = int(row[column["timestamp"]]) // 1000
                values = parse(row, column)
                if not venue or not symbol:
                    raise ValueError("no exchange or symbol")
            except (ValueError, IndexError):
                report.bad += 1
                if len(report.bad_lines) < _BAD_LINES_SHOWN:
                    report.bad_lines.append(line)
                continue
            if last_ts is not None and ts < last_ts:
                report.backwards += 1
                if len(report.backwards_lines) < _BAD_LINES_SHOWN:
                    report.backwards_lines.append(line)
                continue
            last_ts = ts
            yield ts, order, line, schema, venue, symbol, values


def _optional(row: list[str], column: Mapping[str, int], name: str) -> float | None:
    text = row[column[name]].strip()
    if not text:
        return None
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"{name} is not finite")
    return value


def _ticker(row: list[str], column: Mapping[str, int]) -> tuple[Any, ...]:
    funding_ts = row[column["funding_timestamp"]].strip()
    return (_optional(row, column, "open_interest"), _optional(row, column, "funding_rate"),
            _optional(row, column, "mark_price"), int(funding_ts) // 1000 if funding_ts else None)


def _liquidation(row: list[str], column: Mapping[str, int]) -> tuple[Any, ...]:
    side = row[column["side"]].strip().lower()
    if side not in ("buy", "sell"):
        raise ValueError(f"side {side!r}")
    price, amount = _optional(row, column, "price"), _optional(row, column, "amount")
    if price is None or amount is None:
        raise ValueError("no price or amount")
    return side, price, amount


def _book(row: list[str], column: Mapping[str, int]) -> tuple[Any, ...]:
    sides = []
    for side in ("bids", "asks"):
        levels = []
        for i in range(BOOK_LEVELS):
            price = _optional(row, column, f"{side}[{i}].price")
            amount = _optional(row, column, f"{side}[{i}].amount")
            if price is None or amount is None:
                break
            levels.append((price, amount))
        sides.append(levels)
    return tuple(sides)


_PARSERS: dict[str, Callable[[list[str], Mapping[str, int]], tuple[Any, ...]]] = {
    "derivative_ticker": _ticker, "liquidations": _liquidation, "book_snapshot_5": _book}


class _Discard:
    def command(self, text: str) -> str:
        return OK


def import_csv(paths: list[str], write: Callable[[str, Event], None], *, markets: Markets | None = None,
               interval_ms: int | None = None, oi: str = "base", funding: str = "hourly",
               liquidation_qty_unit: str = "base", default_funding_hours: float = 8.0,
               name_format: str = "{venue}:{symbol}") -> ImportReport:
    """Streams the CSV files at ``paths`` (merged by ts) into events, each
    handed to ``write(name, event)`` in ts order. DatasetError for a file
    whose header is none of the schemas, or quantities in contracts without
    ``markets``."""
    report = ImportReport()
    emitter = Emitter(_Discard(), interval_ms=interval_ms, oi=oi,  # type: ignore[arg-type]
                      funding=funding, liquidation_qty=liquidation_qty_unit,  # type: ignore[arg-type]
                      depth=BOOK_LEVELS, default_funding_hours=default_funding_hours, name_format=name_format,
                      on_event=write)
    contracts: dict[tuple[str, str], Contract] = {}

    def contract(venue: str, symbol: str) -> Contract:
        key = (venue, symbol)
        found = contracts.get(key)
        if found is None:
            found = markets.contract(symbol) if markets is not None else None
            if found is None:
                if venue not in BASE_UNIT_VENUES:
                    where = "is not in --markets" if markets is not None else "needs --markets FILE (ccxt markets)"
                    raise DatasetError(f"{venue} {symbol}: quantities in contracts; {symbol} {where} to convert "
                                       "them to base units")
                found = LINEAR
            contracts[key] = found
        return found

    streams = []
    for order, path in enumerate(paths):
        file_report = FileReport(path)
        report.files.append(file_report)
        streams.append(_rows(path, order, file_report))
    for ts, _, _, schema, venue, symbol, values in heapq.merge(*streams):
        name = emitter.accept(venue, symbol)
        if name is None:
            continue
        unit = contract(venue, symbol)
        if schema == "derivative_ticker":
            open_interest, rate, mark, funding_ts = values
            amount = OpenInterest.of(unit, contracts=open_interest) if open_interest is not None else None
            emitter.derivatives(name, ts, open_interest=amount, funding_rate=rate, mark_price=mark,
                                funding={"next_funding_time": funding_ts})
        elif schema == "liquidations":
            side, price, amount = values
            qty = liquidation_qty(emitter.units.liquidation_qty, unit, price=price, contracts=amount)
            emitter.liquidation(name, ts, side, qty, price)
        else:
            bids, asks = values
            emitter.book(name, ts, book_summary(bids, asks, BOOK_LEVELS, unit))
    emitter.flush()
    stats = emitter.stats
    report.events = stats.emitted
    report.incomplete = stats.incomplete
    report.funding_defaulted = stats.funding_defaulted
    report.dropped_late = stats.dropped_late
    return report
