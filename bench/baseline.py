"""A plain-Python radar for the feed and scan paths: json + dict + deque.

The benchmark's second peer: what a user would write without the native
module. It reads the same command texts, keeps the same per-symbol
histories (bounded deques) and the largest ts, and answers the same
{"ok":true}. It checks far less than the native reader (no exact
messages, no atomic batches), so it is a generous baseline.
"""
from __future__ import annotations

import json
from collections import deque

OK = '{"ok":true}'


class _State:
    __slots__ = ("oi", "funding", "mark", "liq", "book", "ts")

    def __init__(self, window: int):
        self.oi: deque = deque(maxlen=window)
        self.funding: deque = deque(maxlen=window)
        self.mark: deque = deque(maxlen=window)
        self.liq: deque = deque(maxlen=window)
        self.book = None
        self.ts = -(2**63)


class PlainRadar:
    def __init__(self, spec_json: str):
        spec = json.loads(spec_json)
        window = 0
        for s in spec["signals"]:
            kind = s["kind"] if isinstance(s, dict) else s[0]
            params = s.get("params", []) if isinstance(s, dict) else s[1]
            if kind in ("oi_delta", "liq_cluster", "oi_price_divergence") and params:
                window = max(window, int(params[0]) if params[0] > 0 else 0)
        self.window = max(window + 1, 2)
        self.states: dict[str, _State] = {}

    def _apply(self, state: _State, ev) -> None:
        if isinstance(ev, list):
            kind = ev[0]
            if kind == "derivatives":
                ts, oi, fr, mp = ev[1:5]
                state.oi.append(float(oi)); state.funding.append(float(fr)); state.mark.append(float(mp))
            elif kind == "orderbook":
                ts = ev[1]; state.book = (float(ev[2]), float(ev[3]))
            else:
                ts = ev[1]; state.liq.append(float(ev[3]))
        else:
            kind = ev["kind"]; ts = ev["ts"]
            if kind == "derivatives":
                state.oi.append(float(ev["open_interest"]))
                state.funding.append(float(ev["funding_rate"]))
                state.mark.append(float(ev["mark_price"]))
            elif kind == "orderbook":
                state.book = (float(ev["bid_volume"]), float(ev["ask_volume"]))
            else:
                state.liq.append(float(ev["qty"]))
        if ts > state.ts:
            state.ts = ts

    def command(self, cmd_json: str) -> str:
        cmd = json.loads(cmd_json)
        name = cmd["cmd"]
        if name == "feed":
            sym = cmd["symbol"]
            st = self.states.get(sym)
            if st is None:
                st = self.states[sym] = _State(self.window)
            self._apply(st, cmd["event"])
            return OK
        if name == "feed_batch":
            sym = cmd["symbol"]
            st = self.states.get(sym)
            if st is None:
                st = self.states[sym] = _State(self.window)
            for ev in cmd["events"]:
                self._apply(st, ev)
            return OK
        if name == "scan":
            # Fresh states for the batch, no evaluation: a lower bound on what
            # a plain-Python scan would cost.
            states = {}
            for sym, events in sorted(cmd["events"].items()):
                st = states[sym] = _State(self.window)
                for ev in events:
                    self._apply(st, ev)
            return json.dumps({"alerts": [], "scanned": len(states)})
        raise NotImplementedError(name)
