"""The two spec readers: the shapes they accept, the records they build, and
their messages side by side.

The text reader (construction) reads in document order and adds
" at line L column C"; the value reader (set_spec) gets a tree whose object
members are sorted and unique, and adds no position. Expected texts are
written out in full.
"""
from __future__ import annotations

import pytest

KINDS = "expected one of `oi_delta`, `funding_flip`, `book_imbalance`, `liq_cluster`, `oi_price_divergence`"
SPEC_LEN = "invalid length 2, expected struct RadarSpec with 5 elements"
SIGNAL_LEN = "invalid length 0, expected struct Signal with 3 elements"
SINGLE_KEY = "invalid value: map, expected map with a single key"


def record(signals: str = "", venues: str = "", symbols: str = "", threshold: str = "0.0", limit: str = "None") -> str:
    return (f"RadarSpec {{ venues: [{venues}], symbols: [{symbols}], signals: [{signals}], "
            f"threshold: {threshold}, limit: {limit} }}")


def sig(kind: str, params: str = "", weight: str = "1.0") -> str:
    return f"Signal {{ kind: {kind}, params: [{params}], weight: {weight} }}"


# (text, record) read alike by both readers.
READS = [
    ('{"signals": [{"kind": "oi_delta", "params": [60, 0.5]}]}', record(sig("OiDelta", "60.0, 0.5"))),
    ('[[], ["BTC"], [["funding_flip", [0.001]]], 0.5]', record(sig("FundingFlip", "0.001"), symbols='"BTC"', threshold="0.5")),
    ("[[], [], []]", record()),
    ('{"signals": [], "limit": null}', record()),
    ('{"signals": [], "limit": 0, "threshold": 1}', record(threshold="1.0", limit="Some(0)")),
    ("[[], [], [], -5, 18446744073709551615]", record(threshold="-5.0", limit="Some(18446744073709551615)")),
    ('{"signals": [{"kind": {"oi_delta": null}, "weight": 2}]}', record(sig("OiDelta", weight="2.0"))),
    ('{"signals": [["liq_cluster", [-1e-9, 2e0], 0], {"kind": "book_imbalance", "params": [1e21]}]}',
     record(sig("LiqCluster", "-1e-9, 2.0", "0.0") + ", " + sig("BookImbalance", "1e21"))),
    # escaped key, unknown members (repeated, nested), empty and repeated names
    (r'{"sig\u006eals": [], "x": 1, "x": [2], "venues": ["", "\u00e9"], "symbols": ["X", "X"]}',
     record(venues='"", "é"', symbols='"X", "X"')),
    ('{"signals": [], "comment": {"any": [1, 2, {"deep": true}]}}', record()),
    ('{"signals": [{"kind": "funding_flip", "note": {"kind": 5}, "params": [1]}]}', record(sig("FundingFlip", "1.0"))),
]


@pytest.mark.parametrize("text, expected", READS)
@pytest.mark.parametrize("mode", ["spec_text", "spec_value"])
def test_reads(probe, mode, text, expected):
    answer = probe.ask(mode, text)
    assert answer == {"ok": True, "message": None, "out": expected}


# (text, text reader message, value reader message or None when it reads).
BOTH = [
    # missing members and short arrays
    ("{}", "missing field `signals` at line 1 column 2", "missing field `signals`"),
    ('{"signals": [{"params": [1], "weight": 2}]}', "missing field `kind` at line 1 column 41", "missing field `kind`"),
    ("[]", f"{SPEC_LEN} at line 1 column 2", SPEC_LEN),
    ("[[], []]", f"{SPEC_LEN} at line 1 column 8", SPEC_LEN),
    ('{"signals": [[]]}', f"{SIGNAL_LEN} at line 1 column 15", SIGNAL_LEN),
    # the outer type
    ("5", "invalid type: integer `5`, expected struct RadarSpec at line 1 column 1",
     "invalid type: integer `5`, expected struct RadarSpec"),
    ('"spec"', 'invalid type: string "spec", expected struct RadarSpec at line 1 column 6',
     'invalid type: string "spec", expected struct RadarSpec'),
    ("null", "invalid type: null, expected struct RadarSpec at line 1 column 4",
     "invalid type: null, expected struct RadarSpec"),
    ('{"signals": [5]}', "invalid type: integer `5`, expected struct Signal at line 1 column 14",
     "invalid type: integer `5`, expected struct Signal"),
    # member types
    ('{"venues": ["a", 1], "signals": []}', "invalid type: integer `1`, expected a string at line 1 column 18",
     "invalid type: integer `1`, expected a string"),
    ('{"signals": [{"kind": "oi_delta", "params": "x"}]}',
     'invalid type: string "x", expected a sequence at line 1 column 47', 'invalid type: string "x", expected a sequence'),
    ('{"signals": [{"kind": "oi_delta", "params": [1, "x"]}]}',
     'invalid type: string "x", expected f64 at line 1 column 51', 'invalid type: string "x", expected f64'),
    ('{"signals": [], "threshold": null}', "invalid type: null, expected f64 at line 1 column 33",
     "invalid type: null, expected f64"),
    ("{\n  \"signals\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 14",
     "invalid type: integer `5`, expected a sequence"),
    # limit
    ('{"signals": [], "limit": 3.0}', "invalid type: floating point `3.0`, expected usize at line 1 column 28",
     "invalid type: floating point `3.0`, expected usize"),
    ('{"signals": [], "limit": 1e3}', "invalid type: floating point `1000.0`, expected usize at line 1 column 28",
     "invalid type: floating point `1000.0`, expected usize"),
    ('{"signals": [], "limit": 18446744073709551616}',
     "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 45",
     "invalid type: floating point `1.8446744073709552e+19`, expected usize"),
    ('{"signals": [], "limit": -0}', "invalid type: floating point `-0.0`, expected usize at line 1 column 27",
     "invalid type: floating point `-0.0`, expected usize"),
    ('{"signals": [], "limit": -1}', "invalid value: integer `-1`, expected usize at line 1 column 27",
     "invalid value: integer `-1`, expected usize"),
    ('{"signals": [], "limit": "3"}', 'invalid type: string "3", expected usize at line 1 column 28',
     'invalid type: string "3", expected usize'),
    # kinds
    ('{"signals": [{"kind": "OI_DELTA"}]}', f"unknown variant `OI_DELTA`, {KINDS} at line 1 column 32",
     f"unknown variant `OI_DELTA`, {KINDS}"),
    ('{"signals": [{"kind": "price_divergence"}]}', f"unknown variant `price_divergence`, {KINDS} at line 1 column 40",
     f"unknown variant `price_divergence`, {KINDS}"),
    ('{"signals": [["oi-delta"]]}', f"unknown variant `oi-delta`, {KINDS} at line 1 column 24",
     f"unknown variant `oi-delta`, {KINDS}"),
    ('{"signals": [{"kind": {"oi_delta": 5}}]}', "invalid type: integer `5`, expected unit at line 1 column 36",
     "invalid type: integer `5`, expected unit"),
    ('{"signals": [{"kind": {"liq_clusters": null}}]}', f"unknown variant `liq_clusters`, {KINDS} at line 1 column 37",
     f"unknown variant `liq_clusters`, {KINDS}"),
    # where the readers part ways
    ('{"venues": 5, "limit": -1, "signals": []}', "invalid type: integer `5`, expected a sequence at line 1 column 12",
     "invalid value: integer `-1`, expected usize"),
    ('{"signals": [], "signals": []}', "duplicate field `signals` at line 1 column 25", None),
    ('{"signals": [{"kind": "oi_delta", "params": [], "kind": "funding_flip"}]}',
     "duplicate field `kind` at line 1 column 54", None),
    ('{"signals": [], "limit": null, "limit": 1}', "duplicate field `limit` at line 1 column 38", None),
    ("[[], [], [], 0, null, []]", "trailing characters at line 1 column 23", "invalid length 6, expected fewer elements in array"),
    ('{"signals": [["oi_delta", [1, 2], 1, 4]]}', "trailing characters at line 1 column 38",
     "invalid length 4, expected fewer elements in array"),
    ('{"signals": [{"kind": 5}]}', "expected value at line 1 column 23", "invalid type: integer `5`, expected string or map"),
    ('{"signals": [{"kind": null}]}', "expected value at line 1 column 23", "invalid type: null, expected string or map"),
    ('{"signals": [{"kind": ["oi_delta"]}]}', "expected value at line 1 column 23",
     "invalid type: sequence, expected string or map"),
    ('{"signals": [{"kind": {}}]}', "expected value at line 1 column 24", SINGLE_KEY),
    ('{"signals": [{"kind": {"oi_delta": null, "x": null}}]}', "expected value at line 1 column 40", SINGLE_KEY),
    ('{"signals": [{"kind": {"oi_delta": null\n , "x": null}}]}', "expected value at line 2 column 2", SINGLE_KEY),
]


@pytest.mark.parametrize("text, text_message, value_message", BOTH)
def test_messages_of_both_readers(probe, text, text_message, value_message):
    assert probe.ask("spec_text", text) == {"ok": False, "message": text_message, "out": None}
    by_value = probe.ask("spec_value", text)
    if value_message is None:
        assert by_value["ok"], by_value
    else:
        assert by_value == {"ok": False, "message": value_message, "out": None}


# Texts only the text reader can meet (the command reader refuses them first).
TEXT_ONLY = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  \n ", "EOF while parsing a value at line 2 column 1"),
    ('{"signals": []} x', "trailing characters at line 1 column 17"),
    ('{"signals": []}\n\t \r\n', None),
    ('{"signals": [] , "signals"   }', "duplicate field `signals` at line 1 column 30"),
    ('{"signals": [{"kind": {5: null}}]}', "key must be a string at line 1 column 24"),
    ('{"signals": [{"kind": {\n  [: null}}]}', "key must be a string at line 2 column 3"),
    ('{"signals": [{"kind": {"oi_delta": null}', "EOF while parsing an object at line 1 column 40"),
    ('{"signals": [{"kind": {', "EOF while parsing a value at line 1 column 23"),
    ('{"signals": [{"kind": ', "EOF while parsing a value at line 1 column 22"),
    ('{"signals": [{"kind": {"oi_delta" null}}]}', "expected `:` at line 1 column 35"),
    ('{"signals": [{"kind": {"oi_delta": nul}}]}', "expected ident at line 1 column 39"),
    ("[[], [], [], 0, null,]", "trailing comma at line 1 column 22"),
    ("[[], [], [], 0, null, ", "trailing characters at line 1 column 22"),
    ('{"signals": [["oi_delta", [1, 2], 1,]]}', "trailing comma at line 1 column 37"),
    ('{"signals": [], "threshold": 1e400}', "number out of range at line 1 column 34"),
    ('{"signals": [], "venues": [], 5: 1}', "key must be a string at line 1 column 31"),
    ('{"signals": [], }', "trailing comma at line 1 column 17"),
    ('{"signals": [] "venues": []}', "expected `,` or `}` at line 1 column 16"),
    ('{"signals" []}', "expected `:` at line 1 column 12"),
    ('{"signals": [{"kind": "oi_delta" "params": []}]}', "expected `,` or `}` at line 1 column 34"),
    ('{"signals": [1 2]}', "invalid type: integer `1`, expected struct Signal at line 1 column 14"),
    ('{"signals": [], "threshold": tru}', "expected ident at line 1 column 33"),
    ('{"signals": [], "x": [1, {"a": }]}', "expected value at line 1 column 32"),
]


@pytest.mark.parametrize("text, message", TEXT_ONLY)
def test_text_reader_only(probe, text, message):
    answer = probe.ask("spec_text", text)
    if message is None:
        assert answer["ok"], answer
    else:
        assert answer == {"ok": False, "message": message, "out": None}


@pytest.mark.deep
@pytest.mark.parametrize("opening, closing", [("[", "]"), ('{"a":', "}"), ('[{"b":', "}]")])
def test_deep_unknown_members_are_skipped(probe, opening, closing):
    depth = 1_000_000
    deep = opening * depth + "1" * (opening != "[") + closing * depth
    answer = probe.ask("spec_text", '{"x": ' + deep + ', "signals": [["oi_delta", [1, 2]]]}')
    assert answer["ok"], answer["message"]
    # a fault after the deep member is still placed exactly
    answer = probe.ask("spec_text", '{"x": ' + deep + ', "signals": 5}')
    column = 6 + len(deep) + 14
    assert answer["message"] == f"invalid type: integer `5`, expected a sequence at line 1 column {column}"
