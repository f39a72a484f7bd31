"""What a fetched recording covers, kept beside it in ``FILE.covered.json``.

A recording's lines are events only, so what was asked of the venue (which
exchange, timeframe and units, and per symbol and kind which time ranges
were fetched, whether or not they held events) lives in a small JSON file
next to it. A fetch fetches what the ranges do not cover and never the same
range twice, so no event is written twice.

Writes are made safe against a stop at any point: before the recording is
touched, the sidecar records the change it is about to make (an append from
a known size, or a rewrite to a known size); once the recording is changed,
the sidecar records the new coverage. A sidecar that still holds a change on
the next run is settled against the file: an append is cut back to the size
before it, a rewrite that did reach the file is taken as done, one that did
not is forgotten.
"""
from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from .files import append_lines, is_parquet, line_ts, rewrite_merged, temporary_name

__all__ = ["Coverage", "CoverageError", "Ranges", "sidecar_name"]

FORMAT = 1


class CoverageError(ValueError):
    """A sidecar that does not read, or one made for other settings."""


def sidecar_name(path: str) -> str:
    return path + ".covered.json"


class Ranges:
    """Disjoint, sorted half-open ranges [start, end) of milliseconds."""

    __slots__ = ("spans",)

    def __init__(self, spans: Iterable[tuple[int, int]] = ()) -> None:
        merged: list[tuple[int, int]] = []
        for start, end in sorted((int(a), int(b)) for a, b in spans if b > a):
            if merged and start <= merged[-1][1]:
                merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
            else:
                merged.append((start, end))
        self.spans = merged

    def __bool__(self) -> bool:
        return bool(self.spans)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Ranges) and self.spans == other.spans

    def __repr__(self) -> str:
        return f"Ranges({self.spans!r})"

    def union(self, other: "Ranges") -> "Ranges":
        return Ranges(self.spans + other.spans)

    def missing(self, start: int, end: int) -> "Ranges":
        """The parts of [start, end) these ranges do not cover."""
        gaps: list[tuple[int, int]] = []
        at = start
        for a, b in self.spans:
            if b <= at:
                continue
            if a >= end:
                break
            if a > at:
                gaps.append((at, a))
            at = max(at, b)
        if at < end:
            gaps.append((at, end))
        return Ranges(gaps)

    def clip(self, start: int, end: int) -> "Ranges":
        return Ranges((max(a, start), min(b, end)) for a, b in self.spans)


@dataclass
class Coverage:
    """The sidecar of one recording: the settings it was fetched with, the
    covered ranges per symbol and kind, the newest event ts written and the
    size of the recording it describes."""

    path: str
    settings: dict[str, Any]
    ranges: dict[str, dict[str, Ranges]] = field(default_factory=dict)
    last_ts: int | None = None
    size: int = 0
    pending: dict[str, Any] | None = None

    @property
    def sidecar(self) -> str:
        return sidecar_name(self.path)

    # -- reading ------------------------------------------------------------
    @classmethod
    def open(cls, path: str, settings: Mapping[str, Any]) -> "Coverage":
        """The coverage of the recording at ``path``: read from its sidecar
        (which must hold the same ``settings``), or empty for a new file.
        CoverageError for a sidecar that does not read or does not match, and
        for an existing recording without a sidecar (it cannot be resumed)."""
        sidecar = sidecar_name(path)
        if not os.path.exists(sidecar):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                raise CoverageError(f"{path} exists without {os.path.basename(sidecar)}, so what it covers is "
                                    "unknown; remove it or write to another file")
            return cls(path, dict(settings))
        try:
            with open(sidecar, encoding="utf-8") as handle:
                data = json.load(handle)
            if data.get("format") != FORMAT:
                raise CoverageError(f"{sidecar}: format {data.get('format')!r} is not {FORMAT}")
            coverage = cls(path, data["settings"],
                           {symbol: {kind: Ranges(tuple(span) for span in spans) for kind, spans in kinds.items()}
                            for symbol, kinds in data["ranges"].items()},
                           data.get("last_ts"), int(data.get("size", 0)), data.get("pending"))
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as err:
            if isinstance(err, CoverageError):
                raise
            raise CoverageError(f"{sidecar} does not read: {err}") from None
        differ = [key for key in sorted(set(settings) | set(coverage.settings))
                  if settings.get(key) != coverage.settings.get(key)]
        if differ:
            key = differ[0]
            raise CoverageError(f"{path} was fetched with {key} {coverage.settings.get(key)!r}, not "
                                f"{settings.get(key)!r}; write to another file")
        coverage._settle()
        if not os.path.exists(path):  # the recording was removed: its sidecar covers nothing any more
            return cls(path, dict(settings))
        if os.path.getsize(path) != coverage.size:
            raise CoverageError(f"{path} has changed since it was fetched ({os.path.getsize(path)} bytes, "
                                f"{os.path.basename(sidecar)} says {coverage.size}); write to another file")
        return coverage

    def _settle(self) -> None:
        """Finishes or undoes a change a stopped run left half made."""
        pending, self.pending = self.pending, None
        if pending is None:
            return
        size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        if os.path.exists(temporary_name(self.path)):
            os.unlink(temporary_name(self.path))
        if pending["kind"] == "append":
            if size > pending["size_before"]:
                with open(self.path, "r+b") as handle:
                    handle.truncate(pending["size_before"])
        elif pending["kind"] == "rewrite" and size == pending["size_after"]:
            self._apply(pending)
        self.size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        self._save()

    # -- changing -------------------------------------------------------------
    def covered(self, symbol: str, kind: str) -> Ranges:
        return self.ranges.get(symbol, {}).get(kind, Ranges())

    def begin(self, kind: str, added: Mapping[tuple[str, str], Ranges], last_ts: int | None,
              size_after: int | None = None) -> None:
        """Records a change about to be made to the recording: ``kind`` is
        "append" or "rewrite" (with the size the rewritten file will have)."""
        self.pending = {"kind": kind, "size_before": self.size, "size_after": size_after, "last_ts": last_ts,
                        "added": [[symbol, what, ranges.spans] for (symbol, what), ranges in added.items()]}
        self._save()

    def commit(self) -> None:
        """The recording now holds the change :meth:`begin` announced."""
        pending, self.pending = self.pending, None
        if pending is not None:
            self._apply(pending)
        self.size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        self._save()

    def write(self, lines: list[str], added: Mapping[tuple[str, str], Ranges]) -> str:
        """Puts ``lines`` (in ts order) into the recording and marks ``added``
        as covered: appended when they all come at or after its newest event
        (JSON lines), else merged into a rewritten file. How it was done:
        "appended", "rewritten" or "unchanged"."""
        if not lines:
            self.begin("append", added, None)
            self.commit()
            return "unchanged"
        first, last = line_ts(lines[0]), line_ts(lines[-1])
        exists = os.path.exists(self.path)
        if not is_parquet(self.path) and (not exists or self.last_ts is None or first >= self.last_ts):
            self.begin("append", added, last)
            append_lines(self.path, lines)
            self.commit()
            return "appended"
        writer = rewrite_merged(self.path, lines)
        try:
            size = writer.close()
            self.begin("rewrite", added, last, size)
            writer.commit()
        except BaseException:
            writer.discard()
            raise
        self.commit()
        return "rewritten"

    def _apply(self, pending: Mapping[str, Any]) -> None:
        for symbol, kind, spans in pending["added"]:
            kinds = self.ranges.setdefault(symbol, {})
            kinds[kind] = kinds.get(kind, Ranges()).union(Ranges(tuple(span) for span in spans))
        last = pending.get("last_ts")
        if last is not None and (self.last_ts is None or last > self.last_ts):
            self.last_ts = last

    def _save(self) -> None:
        data = {"format": FORMAT, "settings": self.settings,
                "ranges": {symbol: {kind: ranges.spans for kind, ranges in kinds.items()}
                           for symbol, kinds in self.ranges.items()},
                "last_ts": self.last_ts, "size": self.size, "pending": self.pending}
        temporary = self.sidecar + ".tmp"
        with open(temporary, "w", encoding="utf-8") as handle:
            json.dump(data, handle, indent=1)
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, self.sidecar)
