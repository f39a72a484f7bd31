"""Hostile and extreme input through the module: every refusal is exact and
leaves the handle as it was; very large and very deep texts are answered
without crashing, hanging or growing the stack."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from quelta_radar import Radar

SPEC = '{"signals":[{"kind":"liq_cluster","params":[3,10]}],"limit":3}'
SEED = (
    '{"cmd":"feed","symbol":"BTC","event":["liquidation",5,"buy",2.5,100]}',
    '{"cmd":"feed","symbol":"ETH","event":["liquidation",7,"sell",10,100]}',
)
ALERTS = '{"cmd":"alerts"}'
ALERTS_BEFORE = (
    '{"alerts":[{"symbol":"ETH","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":7},'
    '{"symbol":"BTC","severity":0.25,"factors":{"liq_cluster(3,10)":0.25,"severity":0.25},"ts":5}],"scanned":2}'
)
MILLION = 1_000_000
FEED_A = '{"cmd":"feed","symbol":"A","event":'


def error(text: str) -> str:
    return '{"error":' + text + ',"ok":false}'


@pytest.fixture
def radar() -> Radar:
    handle = Radar(SPEC)
    for cmd in SEED:
        assert handle.command(cmd) == '{"ok":true}'
    assert handle.command(ALERTS) == ALERTS_BEFORE
    return handle


# --- refused commands ---------------------------------------------------------
# (id, builder of the command text, literal response). Builders keep the big
# texts out of test collection.

REFUSED = [
    ("empty", lambda: "", error('"parse: EOF while parsing a value at line 1 column 0"')),
    ("whitespace only", lambda: " \t\n\r  \n", error('"parse: EOF while parsing a value at line 3 column 0"')),
    ("million deep arrays in an event",
     lambda: FEED_A + "[" * MILLION + "]" * MILLION + "}",
     error('"parse: recursion limit exceeded at line 1 column 162"')),
    ("million unclosed arrays", lambda: "[" * MILLION,
     error('"parse: recursion limit exceeded at line 1 column 128"')),
    ("million deep objects", lambda: '{"a":' * MILLION,
     error('"parse: recursion limit exceeded at line 1 column 636"')),
    ("million deep unknown member of set_spec",
     lambda: '{"cmd":"set_spec","spec":{"signals":[],"x":' + "[" * MILLION,
     error('"parse: recursion limit exceeded at line 1 column 169"')),
    ("integer of 10,000 digits",
     lambda: '{"cmd":"feed","symbol":"A","event":["derivatives",' + "1" * 10_000 + ",1,1,1]}",
     error('"parse: number out of range at line 1 column 10050"')),
    ("float of 10,000 digits",
     lambda: FEED_A + '["liquidation",1,"buy",1' + "0" * 10_000 + ",1]}",
     error('"parse: number out of range at line 1 column 10059"')),
    ("1e400", lambda: FEED_A + '["derivatives",1,1e400,1,1]}',
     error('"parse: number out of range at line 1 column 57"')),
    ("1e-400 as ts", lambda: FEED_A + '["derivatives",1e-400,1,1,1]}',
     error('"parse: invalid type: floating point `0.0`, expected i64"')),
    ("-0 as ts", lambda: FEED_A + '["derivatives",-0,1,1,1]}',
     error('"parse: invalid type: floating point `-0.0`, expected i64"')),
    ("2^64 as ts", lambda: FEED_A + '["derivatives",18446744073709551616,1,1,1]}',
     error('"parse: invalid type: floating point `1.8446744073709552e+19`, expected i64"')),
    ("raw NUL in a symbol", lambda: '{"cmd":"feed","symbol":"a\x00b","event":["liquidation",1,"buy",1,1]}',
     error('"parse: control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 column 26"')),
    ("escaped NUL as a side", lambda: FEED_A + '{"kind":"liquidation","ts":1,"side":"\\u0000","qty":1,"price":1}}',
     error('"parse: unknown variant `\\u0000`, expected `buy` or `sell`"')),
    ("unknown cmd of 1 MB", lambda: '{"cmd":"' + "c" * 2**20 + '"}',
     error('"bad spec: unknown cmd: ' + "c" * 2**20 + '"')),
    ("feed_batch of 100 MB whose last event is short",
     lambda: '{"cmd":"feed_batch","symbol":"ETH","events":[' + '["liquidation",9,"buy",0.5,100],' * 3_125_000
             + '["liquidation",10,"sell",2.5]]}',
     error('"parse: invalid length 3, expected struct variant Event::Liquidation with 4 elements"')),
    ("scan of a million symbols whose last list is bad",
     lambda: '{"cmd":"scan","events":{' + "".join('"S%07d":[],' % i for i in range(MILLION)) + '"T":{}}}',
     error('"parse: invalid type: map, expected a sequence"')),
]


@pytest.mark.parametrize("build, expected", [
    pytest.param(build, expected, id=name, marks=[pytest.mark.big] if "100 MB" in name else [])
    for name, build, expected in REFUSED
])
def test_refused_command_is_exact_and_changes_nothing(radar, build, expected):
    assert radar.command(build()) == expected
    assert radar.command(ALERTS) == ALERTS_BEFORE


@pytest.mark.parametrize("byte", range(0x20))
def test_every_control_byte_inside_a_string_is_refused(radar, byte):
    where = "line 2 column 0" if byte == 0x0A else "line 1 column 10"
    expected = error(f'"parse: control character (\\\\u0000-\\\\u001F) found while parsing a string at {where}"')
    assert radar.command('{"cmd":"a' + chr(byte) + 'b"}') == expected
    assert radar.command(ALERTS) == ALERTS_BEFORE


def test_failed_set_spec_keeps_spec_and_dataset(radar):
    bad = '{"cmd":"set_spec","spec":{"signals":[["oi_delta",[1,0.1]],["oi_delta",[1,0.100000001]]]}}'
    assert radar.command(bad) == error('"bad spec: duplicate signal: oi_delta(1,0.1)"')
    assert radar.command(ALERTS) == ALERTS_BEFORE


def test_lone_surrogate_at_the_end_of_a_large_command(radar):
    text = '{"cmd":"version","pad":"' + "p" * 2**20 + '\udfff"}'
    with pytest.raises(UnicodeEncodeError) as info:
        radar.command(text)
    assert info.value.__notes__ == ["while processing 'cmd_json'"]
    assert radar.command(ALERTS) == ALERTS_BEFORE


# --- accepted extremes ----------------------------------------------------------

def test_numbers_at_the_edges_are_read(radar):
    fed = [
        FEED_A + '["derivatives",1,1e-400,-0,18446744073709551616]}',
        FEED_A + '["liquidation",2,"buy",0.' + "0" * 10_000 + "1,1]}",
        FEED_A + '["liquidation",3,"buy",' + "9" * 400 + "e-400,1]}",
    ]
    for cmd in fed:
        assert radar.command(cmd) == '{"ok":true}'
    # Liquidations 1e-10001 (read as 0.0) and 0.99...9 (read as 1.0): 1 / 10.
    assert radar.command(ALERTS) == (
        '{"alerts":[{"symbol":"ETH","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":7},'
        '{"symbol":"BTC","severity":0.25,"factors":{"liq_cluster(3,10)":0.25,"severity":0.25},"ts":5},'
        '{"symbol":"A","severity":0.1,"factors":{"liq_cluster(3,10)":0.1,"severity":0.1},"ts":3}],"scanned":3}'
    )


def test_escaped_nul_and_megabyte_keys_pass_through(radar):
    big = "k" * 2**20
    assert radar.command('{"cmd":"feed","symbol":"a\\u0000b","event":["liquidation",1,"buy",30,1]}') == '{"ok":true}'
    assert radar.command('{"cmd":"feed","symbol":"' + big + '","event":["liquidation",2,"buy",40,1]}') == '{"ok":true}'
    assert radar.command('{"' + big + '":[{"' + big + '":1}],"cmd":"version"}') == '{"version":"0.2.0"}'
    assert radar.command(ALERTS) == (
        '{"alerts":[{"symbol":"ETH","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":7},'
        '{"symbol":"a\\u0000b","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":1},'
        '{"symbol":"' + big + '","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":2}],'
        '"scanned":4}'
    )
    spec = '{"' + big + '":"' + big + '","signals":[["funding_flip",[0.001]]]}'
    assert Radar(spec).command(ALERTS) == '{"alerts":[],"scanned":0}'


@pytest.mark.big
def test_command_of_100_megabytes(radar):
    text = ('{"cmd":"feed_batch","symbol":"BTC","events":[' + '["liquidation",9,"buy",0.5,100],' * 3_125_000
            + '["liquidation",10,"sell",1.5,100]]}')
    assert len(text) > 100_000_000
    assert radar.command(text) == '{"ok":true}'
    # The window of 3 keeps 0.5, 0.5 and 1.5 (BTC's first 2.5 long gone).
    assert radar.command(ALERTS) == (
        '{"alerts":[{"symbol":"ETH","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},"ts":7},'
        '{"symbol":"BTC","severity":0.25,"factors":{"liq_cluster(3,10)":0.25,"severity":0.25},"ts":10}],"scanned":2}'
    )


@pytest.mark.big
def test_scan_of_a_million_symbols(radar):
    strong = {"S0123456": 10, "S0500000": 8, "S0999999": 9}
    lists = ",".join('"S%07d":[["liquidation",%d,"buy",%d,1]]' % (i, i, strong.get("S%07d" % i, 1))
                     for i in range(MILLION))
    assert radar.command('{"cmd":"scan","events":{' + lists + "}}") == (
        '{"alerts":[{"symbol":"S0123456","severity":1.0,"factors":{"liq_cluster(3,10)":1.0,"severity":1.0},'
        '"ts":123456},{"symbol":"S0999999","severity":0.9,"factors":{"liq_cluster(3,10)":0.9,"severity":0.9},'
        '"ts":999999},{"symbol":"S0500000","severity":0.8,"factors":{"liq_cluster(3,10)":0.8,"severity":0.8},'
        '"ts":500000}],"scanned":1000000}'
    )
    assert radar.command(ALERTS) == ALERTS_BEFORE


@pytest.mark.parametrize("build, message", [
    (lambda: '{"x":' + "[" * MILLION + "]" * MILLION + ',"signals":[["funding_flip",[0.001]]]}', None),
    (lambda: '{"x":' + '{"a":' * MILLION + "1" + "}" * MILLION + ',"signals":[["funding_flip",[0.001]]]}', None),
    (lambda: '{"x":' + "[" * MILLION, "parse: EOF while parsing a list at line 1 column 1000005"),
    (lambda: '{"x":' + '{"a":' * MILLION + "1", "parse: EOF while parsing an object at line 1 column 5000006"),
], ids=["arrays", "objects", "unclosed arrays", "unclosed objects"])
def test_spec_text_with_a_million_deep_unknown_member(build, message):
    if message is None:
        assert Radar(build()).command(ALERTS) == '{"alerts":[],"scanned":0}'
    else:
        with pytest.raises(ValueError) as info:
            Radar(build())
        assert str(info.value) == message


def test_deep_texts_do_not_grow_the_stack():
    # A thread with a 256 KiB stack reads million-deep texts through both
    # readers; a reader that recursed per level would overflow it at once.
    script = textwrap.dedent("""
        import threading
        from quelta_radar import Radar
        N = 1_000_000
        out = []
        def work():
            r = Radar('{"x":' + '[' * N + ']' * N + ',"signals":[["funding_flip",[0.001]]]}')
            out.append(r.command('{"cmd":"version","x":' + '[' * N + ']' * N + '}'))
            out.append(r.command('{"cmd":"version","x":' + '{"a":' * N))
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("\\n".join(out))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        '{"error":"parse: recursion limit exceeded at line 1 column 148","ok":false}',
        '{"error":"parse: recursion limit exceeded at line 1 column 652","ok":false}',
    ]


def _under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.mark.posix
@pytest.mark.skipif(sys.platform != "linux", reason="needs RLIMIT_AS and /proc")
def test_out_of_memory_raises_memory_error_and_changes_nothing():
    # Address space capped 40 MB above the current use: a million-event batch
    # and a 300,000-symbol scan cannot be read. Each raises MemoryError, the
    # handle keeps its data and works again once memory is there. (Under
    # AddressSanitizer an allocation that fails ends the process instead.)
    if _under_address_sanitizer():
        pytest.skip("the sanitizer's allocator does not report failures as std::bad_alloc")
    script = textwrap.dedent("""
        import resource
        from quelta_radar import Radar
        r = Radar('{"signals":[["liq_cluster",[3,10]]],"limit":3}')
        r.command('{"cmd":"feed","symbol":"A","event":["liquidation",1,"buy",5,1]}')
        r.command('{"cmd":"scan","events":{' + ",".join('"P%d":[["liquidation",1,"buy",1,1]]' % i
                                                          for i in range(5000)) + '}}')  # pool started
        before = r.command('{"cmd":"alerts"}')
        batch = ('{"cmd":"feed_batch","symbol":"A","events":[' + '["liquidation",9,"buy",0.5,100],' * 1_000_000
                 + '["liquidation",10,"sell",1.5,100]]}')
        scan = '{"cmd":"scan","events":{' + ",".join('"S%07d":[["liquidation",%d,"buy",1,1]]' % (i, i)
                                                      for i in range(300_000)) + '}}'
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 40_000_000, resource.RLIM_INFINITY))
        for text in (batch, scan, batch):
            try:
                r.command(text)
                print("answered")
            except MemoryError:
                print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(r.command('{"cmd":"alerts"}') == before)
        print(r.command(batch))
        print(r.command('{"cmd":"alerts"}'))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "MemoryError", "MemoryError", "MemoryError", "True", '{"ok":true}',
        ('{"alerts":[{"symbol":"A","severity":0.25,"factors":{"liq_cluster(3,10)":0.25,"severity":0.25},"ts":10}],'
         '"scanned":1}'),
    ]
