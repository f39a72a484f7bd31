"""Spec validation through construction (text reader, then the rules), and
the canonical signal keys as the duplicate message shows them.

The rules are decided in a fixed order and the first failure is reported;
keys compare parameters after rounding to multiples of 1e-8. Non-finite
thresholds and weights cannot come from JSON: tests/cpp/spec_tests.cpp covers
those.
"""
from __future__ import annotations

import json

import pytest


def spec(*signals, threshold=None, limit="absent", venues=None, symbols=None) -> str:
    doc: dict = {"signals": [{"kind": k, "params": p, **({"weight": w} if w is not None else {})}
                             for k, p, w in (s if len(s) == 3 else (*s, None) for s in signals)]}
    if threshold is not None:
        doc["threshold"] = threshold
    if limit != "absent":
        doc["limit"] = limit
    if venues is not None:
        doc["venues"] = venues
    if symbols is not None:
        doc["symbols"] = symbols
    return json.dumps(doc)


A = ("oi_delta", [60, 0.5])

# (spec text, display text of the refusal, or "" when the spec passes)
CASES = [
    # spec-wide rules come first, in order
    (spec(limit=0), "bad spec: at least one signal is required"),
    (spec(("oi_delta", [1]), limit=0), "bad spec: limit must be greater than zero"),
    (spec(A, threshold=-5), ""),
    (spec(A, threshold=0), ""),
    (spec(A, limit=None), ""),
    (spec(A, limit=1), ""),
    (spec(A, limit=18446744073709551615), ""),
    # parameter counts: exact, in both directions
    (spec(("oi_delta", [60])), "bad spec: oi_delta takes 2 parameter(s), got 1"),
    (spec(("funding_flip", [])), "bad spec: funding_flip takes 1 parameter(s), got 0"),
    (spec(("book_imbalance", [0.5, 1])), "bad spec: book_imbalance takes 1 parameter(s), got 2"),
    (spec(("oi_price_divergence", [10, 0.2, 3])), "bad spec: oi_price_divergence takes 2 parameter(s), got 3"),
    (spec(("liq_cluster", [5])), "bad spec: liq_cluster takes 2 parameter(s), got 1"),
    # weights
    (spec(("liq_cluster", [5, 100], -1)), "bad spec: liq_cluster weight must be finite and non-negative"),
    (spec(("liq_cluster", [5, 100], 0)), ""),
    ('{"signals": [{"kind": "liq_cluster", "params": [5, 100], "weight": -0.0}]}', ""),
    (spec(("funding_flip", [1, 2], -1)), "bad spec: funding_flip takes 1 parameter(s), got 2"),
    # duplicates: weight plays no part, kinds keep signals apart
    (spec(A + (1,), A + (2,)), "bad spec: duplicate signal: oi_delta(60,0.5)"),
    (spec(A, ("oi_delta", [60, 0.500000001])), "bad spec: duplicate signal: oi_delta(60,0.5)"),
    (spec(A, ("oi_delta", [60, 0.50000001])), ""),
    (spec(A, ("oi_price_divergence", [60, 0.5])), ""),
    # the first bad signal in list order wins
    (spec(A, ("oi_delta", [1, 2], -1), A), "bad spec: oi_delta weight must be finite and non-negative"),
    (spec(A, A, ("funding_flip", [])), "bad spec: duplicate signal: oi_delta(60,0.5)"),
    # stored lists are never examined
    (spec(A, venues=[""], symbols=["X", "X"]), ""),
    # reader errors stop construction before validation
    ('{"signals": [], "limit": -1}', "parse: invalid value: integer `-1`, expected usize at line 1 column 27"),
]


@pytest.mark.parametrize("text, display", CASES)
def test_validation_rules(probe, text, display):
    answer = probe.ask("construct", text)
    assert answer["message"] == display
    assert answer["ok"] == (display == "")


# (params as written, the key the duplicate message shows)
KEYS = [
    ("[5, 0.05]", "oi_delta(5,0.05)"),
    ("[1e21, 1]", "oi_delta(1000000000000000000000,1)"),
    ("[-0.000000001, 2]", "oi_delta(-0,2)"),
    ("[0.000000001, -0]", "oi_delta(0,-0)"),
    ("[0.7, 0.0005]", "oi_delta(0.7000000000000001,0.0005)"),
    ("[0.100000001, 1e-8]", "oi_delta(0.1,0.00000001)"),
    ("[1e301, -1e301]", "oi_delta(inf,-inf)"),
    ("[123456789.123456789, 4.9e-324]", "oi_delta(123456789.12345678,0)"),
]


@pytest.mark.parametrize("params, key", KEYS)
def test_signal_keys(probe, params, key):
    text = f'{{"signals": [["oi_delta", {params}], ["oi_delta", {params}, 5]]}}'
    assert probe.ask("construct", text)["message"] == f"bad spec: duplicate signal: {key}"


def test_negative_zero_key_differs_from_zero(probe):
    text = '{"signals": [["liq_cluster", [-0.000000001, 2]], ["liq_cluster", [0, 2]]]}'
    assert probe.ask("construct", text)["ok"]
    text = '{"signals": [["liq_cluster", [-0.000000001, 2]], ["liq_cluster", [-0.0, 2]]]}'
    assert probe.ask("construct", text)["message"] == "bad spec: duplicate signal: liq_cluster(-0,2)"
