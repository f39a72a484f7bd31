"""Durations in ts units and times shown in UTC."""
from __future__ import annotations

import pytest

from quelta_radar.timeunits import format_ts, parse_duration


@pytest.mark.parametrize("text, unit, value", [
    ("30s", "ms", 30_000), ("5m", "ms", 300_000), ("1.5h", "ms", 5_400_000), ("250ms", "ms", 250),
    (".5s", "ms", 500), ("2d", "ms", 172_800_000), ("1000", "ms", 1000),
    ("30s", "s", 30), ("5m", "s", 300), ("2000ms", "s", 2), ("7", "s", 7),
    ("60", "raw", 60), ("0", "raw", 0),
])
def test_durations_convert_by_the_ts_unit(text, unit, value):
    assert parse_duration(text, unit) == value


@pytest.mark.parametrize("text, unit, message", [
    ("500ms", "s", "'500ms' is not a whole number of seconds"),
    ("0.5", "ms", "'0.5' is not a whole number of milliseconds"),
    ("30s", "raw", "'30s': with --ts-unit raw a duration is a plain number of ts units"),
    ("5 minutes", "ms", "not a duration: '5 minutes' (examples: 30s, 5m, 1.5h, 250ms, or a plain number)"),
    ("-5s", "ms", "not a duration: '-5s'"),
])
def test_bad_durations_say_why(text, unit, message):
    with pytest.raises(ValueError) as caught:
        parse_duration(text, unit)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("ts, unit, shown", [
    (1717201680000, "ms", "2024-06-01T00:28:00.000Z"),
    (1717201680123, "ms", "2024-06-01T00:28:00.123Z"),
    (-1, "ms", "1969-12-31T23:59:59.999Z"),
    (1717201680, "s", "2024-06-01T00:28:00Z"),
    (3, "raw", "3"),
    (-9223372036854775808, "ms", "-"), (-9223372036854775808, "s", "-"), (-9223372036854775808, "raw", "-"),
    (9223372036854775807, "ms", "9223372036854775807"),  # beyond year 9999: the plain number
    (9223372036854775807, "s", "9223372036854775807"),
])
def test_times_show_in_utc_and_the_no_data_ts_as_a_dash(ts, unit, shown):
    assert format_ts(ts, unit) == shown


@pytest.mark.parametrize("value, unit, shown", [
    (600_000, "ms", "10m"), (90_000, "ms", "90s"), (1500, "ms", "1500ms"), (86_400_000, "ms", "1d"),
    (3600, "s", "1h"), (45, "s", "45s"), (0, "ms", "0"), (600_000, "raw", "600000"),
])
def test_durations_show_in_the_largest_whole_unit(value, unit, shown):
    from quelta_radar.timeunits import format_duration

    assert format_duration(value, unit) == shown and parse_duration(shown, unit) == value
