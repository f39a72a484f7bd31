"""How a refused string is quoted inside a message: the same debug form as
the reference reader, character for character (escapes for quotes and
backslashes, named escapes, \\u{...} for control characters, characters that
are not printable and grapheme extenders; printable text kept as it is)."""
from __future__ import annotations

import json
import random

import pytest

SPECIAL = ["a\u0301", "\u0301a", "\u00a0", "\u200b", "\u00ad", "\ue000", "\U000f0000", "\u0378", "\u2028",
           "\u3000", "é", "日本", "\U0001F600", "\u0600", "\ufeff", "\u0903", "\U0001FAE8", "\u0900",
           "\U00011F00", "\x7f", "\x1b", "\t\r\n", "\x00", 'q"uote\\', "'", "\U000E0020", "\u115f"]


def refused(text: str) -> str:
    return json.dumps(text)  # a JSON string: refused where an event must be


@pytest.mark.parametrize("text", SPECIAL)
def test_special_characters(probe, oracle, text):
    ours = probe.ask("event_value", refused(text))
    ref = oracle.ask("event_value", refused(text))
    assert ours["message"] == ref["raw"]


def test_random_characters_from_every_plane(probe, oracle):
    rng = random.Random(77)
    for _ in range(3000):
        cps = [rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
                           rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000)])
               for _ in range(rng.randint(1, 4))]
        text = "".join(chr(c) for c in cps)
        ours = probe.ask("event_value", refused(text))
        ref = oracle.ask("event_value", refused(text))
        assert ours["message"] == ref["raw"], [hex(c) for c in cps]
