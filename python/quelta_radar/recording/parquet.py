"""Parquet recordings (extra ``[parquet]``, pyarrow).

One row per recording line: ``symbol``, ``kind``, ``ts``, the event's fields
as columns (empty where the kind has none) and ``line``, the line's exact
text. A reader needs only ``line``: :class:`ParquetLines` gives the lines
back as the bytes of the JSON-lines file they came from (each line followed
by "\\n"), so ``replay``, ``watch`` and ``serve`` read a Parquet recording
exactly as its JSON-lines twin, and a ``--state`` position in it (lines
covered, their length and fingerprint) is its row index with a fingerprint.

Parquet files are written whole (through a temporary file and a rename) and
never appended to.
"""
from __future__ import annotations

import io
import json
from collections.abc import Iterator
from typing import IO, Any

__all__ = ["COLUMNS", "ParquetLines", "ParquetRows", "open_lines", "require_pyarrow"]

# column -> pyarrow type name; "line" last
COLUMNS: tuple[tuple[str, str], ...] = (
    ("symbol", "string"), ("kind", "string"), ("ts", "int64"),
    ("open_interest", "float64"), ("funding_rate", "float64"), ("mark_price", "float64"),
    ("bid_volume", "float64"), ("ask_volume", "float64"), ("best_bid", "float64"), ("best_ask", "float64"),
    ("side", "string"), ("qty", "float64"), ("price", "float64"),
    ("line", "string"),
)
_FIELDS = tuple(name for name, _ in COLUMNS if name != "line")
ROWS_PER_GROUP = 65_536


def require_pyarrow() -> Any:
    """pyarrow's parquet module; ImportError naming the extra when missing."""
    try:
        import pyarrow.parquet
    except ImportError:
        raise ImportError("Parquet recordings need pyarrow: pip install 'quelta_radar[parquet]'") from None
    return pyarrow.parquet


def _schema() -> Any:
    import pyarrow as pa

    return pa.schema([(name, getattr(pa, kind)()) for name, kind in COLUMNS])


def _value(obj: dict[str, Any], name: str) -> Any:
    value = obj.get(name)
    if name == "ts":
        return value if isinstance(value, int) and not isinstance(value, bool) else None
    if name in ("symbol", "kind", "side"):
        return value if isinstance(value, str) else None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


class ParquetRows:
    """Writes lines as rows of a Parquet file, a row group at a time."""

    def __init__(self, stream: IO[bytes]) -> None:
        self._pq = require_pyarrow()
        self._schema = _schema()
        self._writer = self._pq.ParquetWriter(stream, self._schema, compression="zstd")
        self._columns: dict[str, list[Any]] = {name: [] for name, _ in COLUMNS}
        self.rows = 0

    def add(self, line: str) -> None:
        """One line (without its line end); the columns are read from its JSON."""
        try:
            obj = json.loads(line)
        except ValueError:
            obj = None
        columns = self._columns
        if isinstance(obj, dict):
            for name in _FIELDS:
                columns[name].append(_value(obj, name))
        else:
            for name in _FIELDS:
                columns[name].append(None)
        columns["line"].append(line)
        self.rows += 1
        if len(columns["line"]) >= ROWS_PER_GROUP:
            self._flush()

    def _flush(self) -> None:
        if not self._columns["line"]:
            return
        import pyarrow as pa

        table = pa.Table.from_pydict(self._columns, schema=self._schema)
        self._writer.write_table(table, row_group_size=ROWS_PER_GROUP)
        self._columns = {name: [] for name, _ in COLUMNS}

    def close(self) -> None:
        self._flush()
        self._writer.close()


def _line_batches(path: str) -> Iterator[bytes]:
    """The ``line`` column, a row group at a time, as "\\n"-ended lines;
    ValueError at once for a file that is not a Parquet recording."""
    pq = require_pyarrow()
    try:
        handle = pq.ParquetFile(path)
    except OSError:
        raise
    except Exception as err:  # pyarrow raises its own ArrowInvalid for a file that is not Parquet
        raise ValueError(f"{path} is not a Parquet recording: {err}") from None
    if "line" not in handle.schema_arrow.names:
        raise ValueError(f"{path} is not a Parquet recording: it has no \"line\" column")
    return _batches(handle)


def _batches(handle: Any) -> Iterator[bytes]:
    for batch in handle.iter_batches(columns=["line"], batch_size=8192):
        lines = batch.column(0).to_pylist()
        if lines:
            yield ("\n".join("" if line is None else line for line in lines) + "\n").encode("utf-8")


class ParquetLines(io.RawIOBase):
    """A Parquet recording read as the bytes of its lines."""

    def __init__(self, path: str) -> None:
        super().__init__()
        self._batches = _line_batches(path)
        self._data = b""
        self._at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        while self._at >= len(self._data):
            batch = next(self._batches, None)
            if batch is None:
                return 0
            self._data, self._at = batch, 0
        count = min(len(buffer), len(self._data) - self._at)
        buffer[:count] = self._data[self._at:self._at + count]
        self._at += count
        return count


def open_lines(path: str) -> IO[bytes]:
    """A buffered byte stream of the recording's lines (``read1`` included)."""
    return io.BufferedReader(ParquetLines(path), buffer_size=1 << 18)
