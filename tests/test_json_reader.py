"""The command reader: conformance corpus, syntax messages and positions,
number classes, and a seeded differential run against the reference oracle."""
from __future__ import annotations

import json
import math
import random
import struct
from pathlib import Path

import pytest

from random_json import mutate, random_json

SUITE = Path(__file__).resolve().parent / "data" / "jsontestsuite" / "test_parsing"

MESSAGES = (
    "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
    "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
    "expected ident", "expected value", "key must be a string", "invalid escape", "invalid number",
    "number out of range", "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape", "unexpected end of hex escape", "trailing comma",
    "trailing characters", "recursion limit exceeded",
)


def suite_files(prefix: str) -> list[Path]:
    return sorted(p for p in SUITE.iterdir() if p.name.startswith(prefix))


def same_tree(a, b) -> bool:
    """Structural equality that tells 1 from 1.0 and -0.0 from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same_tree(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_tree(a[k], b[k]) for k in a)
    return a == b


def test_conformance_corpus(probe):
    accepted = refused = 0
    for path in suite_files("y_") + suite_files("n_") + suite_files("i_"):
        ours = probe.ask("value", raw=path.read_bytes())
        if path.name.startswith("y_"):
            assert ours["ok"], (path.name, ours)
            accepted += 1
        elif path.name.startswith("n_"):
            assert not ours["ok"], (path.name, ours)
            assert ours["message"].startswith(MESSAGES), (path.name, ours)
            refused += 1
        elif not ours["ok"]:
            assert ours["message"].startswith(MESSAGES), (path.name, ours)
    assert accepted > 90 and refused > 180


def test_conformance_corpus_against_oracle(probe, oracle):
    compared = 0
    for path in suite_files("y_") + suite_files("n_") + suite_files("i_"):
        raw = path.read_bytes()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            continue  # the oracle reads text; these are covered above
        ours = probe.ask("value", raw=raw)
        ref = oracle.ask("value", text)
        assert ours["ok"] == ref["ok"], (path.name, ours, ref)
        if ref["ok"]:
            assert same_tree(json.loads(ours["out"]), json.loads(ref["out"])), path.name
        else:
            assert ours["message"] == ref["expect"], (path.name, ours, ref)
        compared += 1
    assert compared > 280


@pytest.mark.parametrize("raw, message", [
    (b'"a\xffb"', "invalid unicode code point at line 1 column 5"),
    (b'["\xc3"]', "invalid unicode code point at line 1 column 4"),
    (b'"\xed\xa0\x80"', "invalid unicode code point at line 1 column 5"),
    (b'\xef\xbb\xbf{}', "expected value at line 1 column 1"),
    (b'[1]\xff', "trailing characters at line 1 column 4"),
])
def test_bytes_that_are_not_utf8(probe, raw, message):
    assert probe.ask("value", raw=raw)["message"] == message


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   \n ", "EOF while parsing a value at line 2 column 1"),
    ('{"cmd":"version"} x', "trailing characters at line 1 column 19"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ('{"a":1 "b"}', "expected `,` or `}` at line 1 column 8"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("nulx", "expected ident at line 1 column 4"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ("-x", "invalid number at line 1 column 2"),
    ("01", "invalid number at line 1 column 2"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("1.e5", "invalid number at line 1 column 3"),
    ("1e", "EOF while parsing a value at line 1 column 2"),
    ("1e+x", "invalid number at line 1 column 4"),
    ("1e400", "number out of range at line 1 column 5"),
    ("-1e400", "number out of range at line 1 column 6"),
    ("1e99999999999", "number out of range at line 1 column 12"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u12G4"', "invalid escape at line 1 column 6"),
    ('"\\u12', "EOF while parsing a string at line 1 column 5"),
    ('"\\uDC00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\uD800x"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\uD800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('"a\tb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"a":', "EOF while parsing a value at line 1 column 5"),
    ("[\n\n  ]x", "trailing characters at line 3 column 4"),
    ("]", "expected value at line 1 column 1"),
])
def test_syntax_messages_and_positions(probe, text, message):
    assert probe.ask("value", text)["message"] == message


@pytest.mark.parametrize("text, tree", [
    ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("-9223372036854775809", "-9.223372036854776e+18"),
    ("-0", "-0.0"),
    ("-0.0e5", "-0.0"),
    ("1e-400", "0.0"),
    ("-1e-400", "-0.0"),
    ("0e99999999999", "0.0"),
    ("1e-99999999999", "0.0"),
    ("4.9e-324", "5e-324"),
    ("2.4703282292062328e-324", "5e-324"),
    ("0.1", "0.1"),
    ("1" + "0" * 400 + "e-400", "1.0"),
    ('{"b":1,"a":2,"b":3}', '{"a":2,"b":3}'),
    ('{"ab":1,"a":2,"":3}', '{"":3,"a":2,"ab":1}'),
    ('"\\ud83d\\ude00\\/"', '"\U0001F600/"'),
])
def test_number_classes_and_objects(probe, text, tree):
    answer = probe.ask("value", text)
    assert answer["ok"], answer
    assert answer["out"] == tree


@pytest.mark.deep
def test_depth_limit(probe):
    assert probe.ask("value", "[" * 127 + "]" * 127)["ok"]
    assert probe.ask("value", "[" * 128 + "]" * 128)["message"] == \
        "recursion limit exceeded at line 1 column 128"
    deep = '{"a":' * 1_000_000
    assert probe.ask("value", deep)["message"] == "recursion limit exceeded at line 1 column 636"


# ---------------------------------------------------------------- differential


def test_differential_against_oracle(probe, oracle, scaled_rounds):
    rng = random.Random(20261215)
    rounds = scaled_rounds(3000)
    checked = 0
    for n in range(rounds):
        text = random_json(rng)
        if n % 3:
            text = mutate(rng, text)
        ours = probe.ask("value", text)
        ref = oracle.ask("value", text)
        assert ours["ok"] == ref["ok"], (text, ours, ref)
        if ref["ok"]:
            assert same_tree(json.loads(ours["out"]), json.loads(ref["out"])), text
        else:
            assert ours["message"] == ref["expect"], (text, ours, ref)
        checked += 1
    assert checked == rounds
