"""Random JSON texts and random damage to them, for the differential runs."""
from __future__ import annotations

import random


def random_json(rng: random.Random, depth: int = 0) -> str:
    pick = rng.random()
    if depth > 4 or pick < 0.45:
        return rng.choice([
            "null", "true", "false", "0", "-0", "1.5", "-12", "1e5", "2.5E-3", "123456789012345678901",
            "18446744073709551615", "-9223372036854775808", "1e308", "4.9e-324", "0.30000000000000004",
            '"abc"', '"a\\"b"', '"\\u00e9\\n"', '"\\ud83d\\ude00"', '""', '"x y"', "1E+2", "-0.0",
        ])
    if pick < 0.7:
        items = [random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
        return "[" + ",".join(items) + "]"
    keys = [rng.choice(['"a"', '"b"', '"cmd"', '""', '"ab"', '"\\u0061"']) for _ in range(rng.randint(0, 4))]
    return "{" + ",".join(f"{k}:{random_json(rng, depth + 1)}" for k in keys) + "}"


def mutate(rng: random.Random, text: str) -> str:
    ops = rng.randint(1, 3)
    for _ in range(ops):
        i = rng.randint(0, len(text))
        choice = rng.random()
        if choice < 0.3:
            text = text[:i]
        elif choice < 0.6:
            text = text[:i] + rng.choice(list('[]{},:"\\ \n\t-+.eE0123456789tfnu\x01x/')) + text[i:]
        elif choice < 0.8 and text:
            text = text[:i] + text[i + 1:]
        else:
            text = text[:i] + rng.choice([" ", "\n", "\r\n", "\t"]) + text[i:]
    return text
