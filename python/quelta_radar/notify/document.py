"""What a notification says: its key, its JSON document, its short text
for people, and the alert-manager (version 4) payload of a group.

The ``dedup_key`` of a transition is derived from what defines it: the
spec text, the ordinal of the check that found it (counted from the
monitor's first check, kept in the state file), the check's event time, the
symbol and the kind. A restarted run that finds a transition again finds
the same key; two transitions never share one: two checks of a monitor may
share an event time, never an ordinal, and two monitors started afresh,
whose ordinals both start at 1, part by event time (unless they watch the
same data, where the same key is the same transition).
"""
from __future__ import annotations

import hashlib
import json
from collections.abc import Sequence
from functools import lru_cache
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any

from ..table import factors_items
from ..timeunits import format_ts

if TYPE_CHECKING:  # the delivery process builds messages without the monitor
    from ..monitor import Transition

__all__ = ["alertmanager_payload", "dedup_key", "document", "group_key", "message_text", "venue_of"]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_ZERO_TIME = "0001-01-01T00:00:00Z"
ALERT_NAME = "quelta_radar"


def dedup_key(spec_text: str, check_ordinal: int, ts: int, symbol: str, kind: str) -> str:
    """The key of a transition: 32 hex digits of a SHA-256 over an
    unambiguous encoding of what defines it."""
    spec_hash = _spec_hash(spec_text)
    defining = json.dumps([spec_hash, check_ordinal, ts, symbol, kind], ensure_ascii=True)
    return hashlib.sha256(defining.encode("ascii")).hexdigest()[:32]


@lru_cache(maxsize=8)
def _spec_hash(spec_text: str) -> str:
    return hashlib.sha256(spec_text.encode("utf-8")).hexdigest()


def group_key(keys: Sequence[str]) -> str:
    """The key of a message that carries several notifications."""
    if len(keys) == 1:
        return keys[0]
    return hashlib.sha256(",".join(keys).encode("ascii")).hexdigest()[:32]


def venue_of(symbol: str) -> str | None:
    """The venue of a symbol named "VENUE:SYMBOL" (as `live` names them)."""
    venue, colon, rest = symbol.partition(":")
    return venue if colon and venue and rest else None


def document(transition: Transition, *, key: str, check_ordinal: int, line: int | None, ts_unit: str,
             opened_ts: int | None) -> dict[str, Any]:
    """The JSON document of one transition (what a webhook receives)."""
    return {
        "dedup_key": key,
        "kind": transition.kind,
        "symbol": transition.symbol,
        "venue": venue_of(transition.symbol),
        "severity": transition.severity,
        "previous_severity": transition.previous_severity,
        "factors": transition.factors,
        "ts": transition.ts,
        "time": None if ts_unit == "raw" else format_ts(transition.ts, ts_unit),
        "opened_ts": opened_ts,
        "check": check_ordinal,
        "line": line,
    }


def _line(doc: dict[str, Any]) -> str:
    severity = f"{doc['severity']:.4f}"
    if doc.get("previous_severity") is not None:
        severity += f" (was {doc['previous_severity']:.4f})"
    factors = doc.get("factors") or {}
    top = ", ".join(factors_items(factors)[:3]) if factors else "-"
    when = doc.get("time") or str(doc.get("ts"))
    return f"{doc['symbol']} {doc['kind']} {severity} | {top} | {when}"


def message_text(docs: Sequence[dict[str, Any]]) -> str:
    """A short readable text: one line per notification (symbol, kind,
    severity, top factors, time in UTC)."""
    head = "quelta-radar" if len(docs) == 1 else f"quelta-radar: {len(docs)} transitions"
    return head + "\n" + "\n".join(_line(doc) for doc in docs)


def _rfc3339(ts: int | None, ts_unit: str) -> str:
    if ts is None or ts_unit == "raw":
        return _ZERO_TIME
    try:
        moment = _EPOCH + (timedelta(seconds=ts) if ts_unit == "s" else timedelta(milliseconds=ts))
    except OverflowError:
        return _ZERO_TIME
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def _labels(doc: dict[str, Any]) -> dict[str, str]:
    labels = {"alertname": ALERT_NAME, "symbol": str(doc["symbol"])}
    if doc.get("venue"):
        labels["venue"] = str(doc["venue"])
    return labels


def _fingerprint(labels: dict[str, str]) -> str:
    text = json.dumps(sorted(labels.items()), ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()[:16]


def alertmanager_payload(docs: Sequence[dict[str, Any]], *, receiver: str, ts_unit: str) -> dict[str, Any]:
    """The alert-manager webhook payload (version 4) of a group: one alert
    per notification; a "cleared" is resolved (``endsAt`` its time), the
    others firing since the episode opened (``startsAt``)."""
    alerts = []
    for doc in docs:
        labels = _labels(doc)
        resolved = doc["kind"] == "cleared"
        starts = doc.get("opened_ts")
        alerts.append({
            "status": "resolved" if resolved else "firing",
            "labels": labels,
            "annotations": {
                "summary": _line(doc), "kind": str(doc["kind"]), "severity": f"{doc['severity']:.4f}",
                "factors": json.dumps(doc.get("factors") or {}, separators=(",", ":")),
                "dedup_key": str(doc["dedup_key"]),
            },
            "startsAt": _rfc3339(starts if starts is not None else doc["ts"], ts_unit),
            "endsAt": _rfc3339(doc["ts"], ts_unit) if resolved else _ZERO_TIME,
            "generatorURL": "",
            "fingerprint": _fingerprint(labels),
        })
    firing = any(alert["status"] == "firing" for alert in alerts)
    common = {"alertname": ALERT_NAME}
    return {
        "version": "4",
        "groupKey": f"{{}}:{{receiver={json.dumps(receiver)}}}",
        "truncatedAlerts": 0,
        "status": "firing" if firing else "resolved",
        "receiver": receiver,
        "groupLabels": {},
        "commonLabels": common,
        "commonAnnotations": {},
        "externalURL": "",
        "alerts": alerts,
    }
