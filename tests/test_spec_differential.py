"""Spec readers against the reference oracle, on generated and damaged texts.

A seeded generator writes specs of both shapes (object and array form, every
signal kind as a name or a one-member object, unknown members nested deep,
repeated keys, odd numbers, whitespace and newlines between tokens), swaps
values of the wrong type or broken literals in at any field, and damages the
texts (truncation, a byte dropped or inserted, junk appended). Every text
goes through the text reader, the value reader and construction (reader plus
validation) on both sides; messages must agree byte for byte (positions
included) and successful reads must give the same record.
"""
from __future__ import annotations

import json
import random

import pytest

from oracle_pieces import loose_match

KINDS = ["oi_delta", "funding_flip", "book_imbalance", "liq_cluster", "oi_price_divergence"]
NUMBERS = ["0", "-0", "1", "60", "0.5", "5.0", "1e3", "1E-3", "-1", "2", "0.0005", "0.7",
           "18446744073709551615", "18446744073709551616", "-9223372036854775808",
           "-9223372036854775809", "0.000000001", "-0.000000001", "1.5e-7", "2.5e+20",
           "123456789.123456789", "1e21", "100000000000000000000000000", "4.9e-324", "1e-400"]
# Well-formed values of (mostly) the wrong type for whatever field they land in.
WRONG = ["null", "true", "false", "5", "-1", "1.5", "-0", "1e3", '"x"', r'"q\"b\\s"', "[]", "{}",
         "[1]", '{"a":1}', '"OI_DELTA"', '"price_divergence"', '"oi_delta"', '["oi_delta"]',
         '{"oi_delta":null}', "18446744073709551616", r'"tab\there"', '"\\u00e9t\u00e9"']
# Broken literals: each is a syntax error of its own.
BROKEN = ["nul", "tru", "fals", "-", "01", "1.", "1e", "1e400", "-1e400", '"abc', r'"\x"',
          r'"\ud800"', r'"\udc00x"', r'"\ud800\u0041"', "[1,]", '{"a":1,}', "{,}", "[,1]", "@",
          "'x'", '"\x01"']
LIMITS = ["null", "0", "3", "5.0", "-1", "18446744073709551615", "18446744073709551616", "-0", "1e3"]


class SpecGen:
    def __init__(self, seed: int, wrong: float = 0.0, dup: float = 0.0, broken: float = 0.0):
        self.r = random.Random(seed)
        self.wrong, self.dup, self.broken = wrong, dup, broken

    def ws(self) -> str:
        if self.r.random() < 0.75:
            return ""
        return self.r.choice([" ", "\n", "\t", "  ", "\r\n", " \n  "])

    def maybe_bad(self, text: str) -> str:
        x = self.r.random()
        if x < self.wrong:
            return self.r.choice(WRONG)
        if x < self.wrong + self.broken:
            return self.r.choice(BROKEN)
        return text

    def number(self) -> str:
        return self.r.choice(NUMBERS[:-4] if self.r.random() < 0.8 else NUMBERS)

    def array(self, items: list[str]) -> str:
        return "[" + ",".join(self.ws() + i + self.ws() for i in items) + self.ws() + "]"

    def obj(self, members: list[tuple[str, str]]) -> str:
        body = ",".join(f"{self.ws()}{json.dumps(k)}{self.ws()}:{self.ws()}{v}{self.ws()}" for k, v in members)
        return "{" + body + self.ws() + "}"

    def members(self, members: list[tuple[str, str]]) -> list[tuple[str, str]]:
        self.r.shuffle(members)
        if members and self.r.random() < self.dup:
            members.insert(self.r.randrange(len(members) + 1), self.r.choice(members))
        return members

    def any_value(self, depth: int = 0) -> str:
        c = self.r.randrange(8 if depth < 4 else 5)
        if c == 0:
            return self.r.choice(["null", "true", "false"])
        if c in (1, 2):
            return self.number()
        if c == 3:
            return json.dumps(self.r.choice(["", "x", "a\"b", "é", "\\"]))
        if c == 4:
            return self.r.choice(NUMBERS)
        if c in (5, 6):
            return self.array([self.any_value(depth + 1) for _ in range(self.r.randrange(3))])
        keys = ["any", "deep", "kind", "signals", "x"]
        return self.obj([(self.r.choice(keys), self.any_value(depth + 1)) for _ in range(self.r.randrange(3))])

    def kind(self) -> str:
        name = self.r.choice(KINDS)
        if self.r.random() < 0.1:
            name = self.r.choice(["OI_DELTA", "oi-delta", "price_divergence", "", "oi_delta "])
        if self.r.random() < 0.7:
            return self.maybe_bad(json.dumps(name))
        unit = self.maybe_bad("null")
        return self.maybe_bad("{" + self.ws() + json.dumps(name) + self.ws() + ":" + self.ws() + unit + self.ws() + "}")

    def params(self) -> str:
        count = self.r.choice([0, 1, 1, 2, 2, 2, 3])
        return self.maybe_bad(self.array([self.maybe_bad(self.number()) for _ in range(count)]))

    def signal(self) -> str:
        if self.r.random() < 0.7:
            members = [("kind", self.kind())]
            if self.r.random() < 0.9:
                members.append(("params", self.params()))
            if self.r.random() < 0.5:
                members.append(("weight", self.maybe_bad(self.number())))
            if self.r.random() < 0.2:
                members.append(("note", self.any_value()))
            return self.maybe_bad(self.obj(self.members(members)))
        n = self.r.choice([0, 1, 2, 3, 3, 3, 4])
        items = [self.kind(), self.params(), self.maybe_bad(self.number())][:n] + (["1"] if n == 4 else [])
        return self.maybe_bad(self.array(items))

    def strings(self) -> str:
        names = ["BTC", "ETH", "", 'x"y', "ü"]
        return self.maybe_bad(self.array([self.maybe_bad(json.dumps(self.r.choice(names))) for _ in range(self.r.randrange(3))]))

    def signals(self) -> str:
        return self.maybe_bad(self.array([self.signal() for _ in range(self.r.choice([0, 1, 1, 2, 3]))]))

    def spec(self) -> str:
        if self.r.random() < 0.7:
            members = []
            for key, p, make in (("venues", 0.4, self.strings), ("symbols", 0.4, self.strings),
                                 ("signals", 0.95, self.signals),
                                 ("threshold", 0.5, lambda: self.maybe_bad(self.number())),
                                 ("limit", 0.5, lambda: self.maybe_bad(self.r.choice(LIMITS))),
                                 ("comment", 0.3, self.any_value)):
                if self.r.random() < p:
                    members.append((key, make()))
            text = self.obj(self.members(members))
        else:
            items = [self.strings(), self.strings(), self.signals(), self.maybe_bad(self.number()),
                     self.maybe_bad(self.r.choice(["null", "3", "0"]))]
            n = self.r.choice([0, 1, 2, 3, 3, 4, 5, 5, 5, 6])
            text = self.array(items[:n] + (["null"] if n == 6 else []))
        return self.ws() + self.maybe_bad(text) + self.ws()

    def damage(self, text: str) -> str:
        i = self.r.randrange(len(text) + 1)
        x = self.r.random()
        if x < 0.35:
            return text[:i]
        if x < 0.55:
            return text[:i] + text[i + 1:]
        if x < 0.8:
            return text[:i] + self.r.choice(list('{}[],:" 0-n') + ["\n", "x", ",]", ",}"]) + text[i:]
        return text + self.r.choice([" x", ",", "]", "}", " \n 1", "\n\n  {"])


def generated_texts() -> list[str]:
    texts = []
    for seed in range(400):
        gen = SpecGen(seed, wrong=(0.0, 0.03, 0.08)[seed % 3], dup=0.1, broken=(0.0, 0.02)[seed % 2])
        text = gen.spec()
        texts += [text, gen.damage(text)]
    # Every prefix of two specs that use every construct once.
    for whole in ('{"venues": ["A"], "symbols": [], "signals": [{"kind": {"oi_delta": null}, '
                  '"params": [60, 0.5], "weight": 2}, ["liq_cluster", [-1e-9, 2e0], 0.5]], '
                  '"x": [{"y": [true, null]}], "threshold": 0.25, "limit": 3}',
                  '[["A"],\n ["B"], [{"params": [1], "kind": "funding_flip"}, [{"book_imbalance"\n:null}, [0.1]]], 1, null]'):
        texts += [whole[:i] for i in range(len(whole) + 1)]
    return texts


def disagreement(mode: str, ours: dict, ref: dict) -> str | None:
    if ref["ok"]:
        if not ours["ok"]:
            return f"we refused: {ours['message']!r}"
        if mode != "construct" and ours["out"] != ref["out"]:
            return f"records differ: {ours['out']!r} vs {ref['out']!r}"
        return None
    message = ours["message"]
    if ref["expect"] is not None:
        return None if message == ref["expect"] else f"{message!r} vs {ref['expect']!r}"
    if ref["skip"] in ("kind-key-not-string", "kind-extra-member-position"):
        # Our own message under our position rule (the oracle spells it out).
        return None if message == ref["out"] else f"{message!r} vs {ref['out']!r}"
    return None if loose_match(message, ref["loose"]) else f"{message!r} vs pieces {ref['loose']!r}"


@pytest.mark.parametrize("mode", ["spec_text", "spec_value", "construct"])
def test_readers_agree_with_the_oracle(probe, oracle, mode):
    failures = []
    compared = 0
    for text in generated_texts():
        ref = oracle.ask(mode, text)
        if mode == "spec_value" and ref["skip"] == "input":
            continue  # not JSON: the command reader's business
        compared += 1
        problem = disagreement(mode, probe.ask(mode, text), ref)
        if problem:
            failures.append(f"{text!r}: {problem}")
    assert compared > 300
    assert failures == [], f"{len(failures)} disagreements, first ones:\n" + "\n".join(failures[:10])
