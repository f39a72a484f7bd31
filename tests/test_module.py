"""The Python surface of the extension: module, class, arguments, threads."""
from __future__ import annotations

import importlib.util
import os
import sys
import threading

import pytest

import quelta_radar
from quelta_radar import Radar, _quelta_radar

SPEC = '{"signals":[{"kind":"liq_cluster","params":[3,10]}]}'
FEED = '{"cmd":"feed","symbol":"BTC","event":["liquidation",5,"buy",2.5,100]}'
ALERTS = '{"cmd":"alerts"}'
ALERTS_AFTER_FEED = (
    '{"alerts":[{"symbol":"BTC","severity":0.25,'
    '"factors":{"liq_cluster(3,10)":0.25,"severity":0.25},"ts":5}],"scanned":1}'
)
UNSENDABLE_CALL = "_quelta_radar::PyRadar is unsendable, but sent to another thread"
UNSENDABLE_DROP = "_quelta_radar::PyRadar is unsendable, but is being dropped on another thread"


@pytest.fixture
def radar() -> Radar:
    handle = Radar(SPEC)
    assert handle.command(FEED) == '{"ok":true}'
    return handle


# --- module and class ------------------------------------------------------

def test_module_attributes():
    assert _quelta_radar.__version__ == "0.2.0"
    assert _quelta_radar.__all__ == ["__version__", "Radar"]
    assert _quelta_radar.__doc__ == "The native module (`quelta_radar._quelta_radar`)."
    assert Radar.version() == "0.2.0"
    assert Radar(SPEC).version() == "0.2.0"
    assert quelta_radar.__version__ == "0.2.0"
    assert quelta_radar.Radar is _quelta_radar.Radar
    assert {"Radar", "__version__"} <= set(quelta_radar.__all__)
    assert all(hasattr(quelta_radar, name) for name in quelta_radar.__all__)


def test_class_names_docstrings_and_signatures():
    assert Radar.__name__ == "Radar"
    assert Radar.__module__ == "builtins"
    assert Radar.__text_signature__ == "(spec_json)"
    assert Radar.__doc__ == (
        "A radar instance driven by JSON commands.\n\n"
        "`unsendable`: a handle owns a mutable dataset and spec, so it is bound to the\n"
        "thread that created it."
    )
    assert Radar.command.__text_signature__ == "($self, cmd_json)"
    assert Radar.command.__doc__ == "Apply a command JSON and return the resulting response JSON."
    assert Radar.version.__text_signature__ == "()"
    assert Radar.version.__doc__ == "The library version."


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Radar,), {})


def test_second_module_setup_reuses_the_class():
    spec = importlib.util.find_spec("quelta_radar._quelta_radar")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _quelta_radar
    assert again.Radar is Radar
    assert again.__all__ == ["__version__", "Radar"]
    assert again.__version__ == "0.2.0"


# --- construction and command arguments -------------------------------------

TARGETS = {
    "new": ("Radar.__new__()", "spec_json", lambda *a, **k: Radar(*a, **k)),
    "command": ("Radar.command()", "cmd_json", None),  # bound to a fresh handle below
}

# (positional args, keyword args, message with {fn} and {p}, note expected)
ARGUMENT_ERRORS = [
    ((), {}, "{fn} missing 1 required positional argument: '{p}'", False),
    (("{}", "{}"), {}, "{fn} takes 1 positional arguments but 2 were given", False),
    (("{}", "{}", "{}"), {}, "{fn} takes 1 positional arguments but 3 were given", False),
    (("{}",), {"x": "{}"}, "{fn} got an unexpected keyword argument 'x'", False),
    ((), {"x": "{}"}, "{fn} got an unexpected keyword argument 'x'", False),
    (("{}",), {"{p}": "{}"}, "{fn} got multiple values for argument '{p}'", False),
    ((5,), {}, "'int' object is not an instance of 'str'", True),
    ((), {"{p}": 5}, "'int' object is not an instance of 'str'", True),
    ((None,), {}, "'None' is not an instance of 'str'", True),
    ((b"{}",), {}, "'bytes' object is not an instance of 'str'", True),
    ((bytearray(b"{}"),), {}, "'bytearray' object is not an instance of 'str'", True),
    ((1.5,), {}, "'float' object is not an instance of 'str'", True),
]


def _call(target: str, handle: Radar):
    return TARGETS[target][2] if target == "new" else handle.command


@pytest.mark.parametrize("target", ["new", "command"])
@pytest.mark.parametrize("args, kwargs, message, noted", ARGUMENT_ERRORS)
def test_argument_errors(radar, target, args, kwargs, message, noted):
    fn, param = TARGETS[target][:2]
    kwargs = {k.replace("{p}", param): v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        _call(target, radar)(*args, **kwargs)
    assert str(info.value) == message.format(fn=fn, p=param)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{param}'"] if noted else [])
    # The handle is untouched and free after a refused call.
    assert radar.command(ALERTS) == ALERTS_AFTER_FEED


@pytest.mark.parametrize("target", ["new", "command"])
@pytest.mark.parametrize("text", ["\ud800", '{"cmd":"\udfff"}'])
def test_lone_surrogates_raise_the_encoding_error_with_a_note(radar, target, text):
    param = TARGETS[target][1]
    with pytest.raises(UnicodeEncodeError) as info:
        _call(target, radar)(text)
    assert info.value.reason == "surrogates not allowed"
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert radar.command(ALERTS) == ALERTS_AFTER_FEED


def test_keywords_work_like_positions():
    by_keyword = Radar(spec_json=SPEC)
    by_position = Radar(SPEC)
    assert by_keyword.command(cmd_json=FEED) == by_position.command(FEED) == '{"ok":true}'
    assert by_keyword.command(cmd_json=ALERTS) == by_position.command(ALERTS) == ALERTS_AFTER_FEED


def test_str_subclasses_are_taken_as_text():
    class Text(str):
        pass

    handle = Radar(Text(SPEC))
    assert handle.command(Text(FEED)) == '{"ok":true}'


def test_non_ascii_text_round_trips(radar):
    assert radar.command('{"cmd":"fééd"}') == '{"error":"bad spec: unknown cmd: fééd","ok":false}'
    assert radar.command('{"cmd":"feed","symbol":"€uro","event":["liquidation",1,"buy",5,1]}') == '{"ok":true}'
    assert '"symbol":"€uro"' in radar.command(ALERTS)


@pytest.mark.parametrize("text, message", [
    ("", "parse: EOF while parsing a value at line 1 column 0"),
    ("{}", "parse: missing field `signals` at line 1 column 2"),
    ('{"signals":[]}', "bad spec: at least one signal is required"),
    ('{"signals":[{"kind":"oi_delta","params":[1]}]}', "bad spec: oi_delta takes 2 parameter(s), got 1"),
])
def test_construction_failure_raises_value_error(text, message):
    with pytest.raises(ValueError) as info:
        Radar(text)
    assert str(info.value) == message
    assert type(info.value) is ValueError


def test_failed_command_returns_error_text_and_handle_stays_usable(radar):
    assert radar.command("{") == '{"error":"parse: EOF while parsing an object at line 1 column 1","ok":false}'
    assert radar.command(ALERTS) == ALERTS_AFTER_FEED


# --- threads -----------------------------------------------------------------

def _run_in_thread(fn) -> None:
    thread = threading.Thread(target=fn)
    thread.start()
    thread.join()


def test_command_from_another_thread_is_refused(radar):
    seen: list[BaseException] = []

    def call() -> None:
        try:
            radar.command(FEED)
        except BaseException as exc:  # noqa: BLE001 - the test inspects it
            seen.append(exc)

    _run_in_thread(call)
    assert [(type(e), str(e)) for e in seen] == [(RuntimeError, UNSENDABLE_CALL)]
    # The refused call changed nothing and left the handle free.
    assert radar.command(ALERTS) == ALERTS_AFTER_FEED


def test_argument_errors_come_before_the_thread_check(radar):
    seen: list[BaseException] = []

    def call() -> None:
        try:
            radar.command()
        except BaseException as exc:  # noqa: BLE001
            seen.append(exc)

    _run_in_thread(call)
    assert [str(e) for e in seen] == ["Radar.command() missing 1 required positional argument: 'cmd_json'"]


def test_version_is_callable_from_any_thread(radar):
    seen: list[str] = []
    _run_in_thread(lambda: seen.append(radar.version()))
    assert seen == ["0.2.0"]


@pytest.fixture
def unraisable(monkeypatch):
    """What the handles report through the unraisable hook (reports from
    elsewhere in the process go on to the usual hook)."""
    seen: list[tuple[type, str]] = []
    previous = sys.unraisablehook

    def hook(report) -> None:
        if str(report.exc_value).startswith("_quelta_radar::"):
            seen.append((report.exc_type, str(report.exc_value)))
        else:
            previous(report)

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return seen


def test_drop_on_another_thread_is_reported_as_unraisable(unraisable):
    box = [Radar(SPEC)]
    box[0].command(FEED)
    _run_in_thread(box.clear)
    assert unraisable == [(RuntimeError, UNSENDABLE_DROP)]


def test_handle_created_on_another_thread_dropped_here(unraisable):
    box: list[Radar] = []
    _run_in_thread(lambda: box.append(Radar(SPEC)))
    with pytest.raises(RuntimeError, match="sent to another thread"):
        box[0].command(ALERTS)
    box.clear()
    assert unraisable == [(RuntimeError, UNSENDABLE_DROP)]
    # Handles of this thread are unaffected, and nothing was reported for them.
    handle = Radar(SPEC)
    assert handle.command(FEED) == '{"ok":true}'
    del handle
    assert len(unraisable) == 1


def test_owner_thread_is_not_confused_with_a_later_thread(unraisable):
    # A thread started after the owner ended often gets the owner's platform
    # id again; it is still another thread.
    box: list[Radar] = []
    _run_in_thread(lambda: box.append(Radar(SPEC)))
    seen: list[str] = []

    def call_then_drop() -> None:
        try:
            box[0].command(ALERTS)
        except RuntimeError as exc:
            seen.append(str(exc))
        box.clear()

    _run_in_thread(call_then_drop)
    assert seen == [UNSENDABLE_CALL]
    assert unraisable == [(RuntimeError, UNSENDABLE_DROP)]


def test_drop_on_owner_thread_reports_nothing(unraisable):
    handle = Radar(SPEC)
    handle.command(FEED)
    del handle
    assert unraisable == []


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_handles_dropped_on_another_thread_release_their_data(unraisable):
    # Each handle holds about 12 MB of history; twenty dropped on a worker
    # thread would pin about 240 MB if their data were kept.
    spec = '{"signals":[{"kind":"oi_delta","params":[1000000,1]}]}'
    batch = '{"cmd":"feed_batch","symbol":"S","events":[' + '["derivatives",1,1,1,1],' * 499_999 + '["derivatives",1,1,1,1]]}'

    def one_round() -> None:
        box = [Radar(spec)]
        assert box[0].command(batch) == '{"ok":true}'
        _run_in_thread(box.clear)

    one_round()
    one_round()
    start = _resident_bytes()
    for _ in range(20):
        one_round()
    growth = _resident_bytes() - start
    assert len(unraisable) == 22
    assert growth < 60_000_000, growth
