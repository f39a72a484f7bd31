"""The package without its optional libraries: the core, the sources and the
monitor import without any of them, and each piece that needs one says in
one line which extra to install.

Each case runs in a fresh interpreter in which the optional libraries cannot
be imported (an import hook refuses them, as if they were not installed).
"""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

BLOCK = textwrap.dedent("""\
    import sys

    OPTIONAL = ("ccxt", "cryptofeed", "aiohttp", "ray", "matplotlib", "pyarrow")

    class NotInstalled:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in OPTIONAL:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, NotInstalled())
    """)


def _python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", BLOCK + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120, check=False)


def test_core_sources_and_monitor_import_without_optional_libraries():
    proc = _python("""\
        import quelta_radar
        import quelta_radar.sources
        from quelta_radar import Monitor, commands, parse_alerts, timeunits
        from quelta_radar.sources import Emitter, Resampler

        loaded = sorted(name for name in sys.modules if name.partition(".")[0] in OPTIONAL)
        print(loaded, sorted(set(quelta_radar.__all__) - set(dir(quelta_radar))),
              sorted(set(quelta_radar.sources.__all__) - set(dir(quelta_radar.sources))))
        """)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[] [] []\n", "")


def test_a_program_that_only_drives_a_radar_loads_only_the_radar():
    # The monitor (and the hashing and path libraries under it) comes on
    # first use of one of its names.
    proc = _python("""\
        import quelta_radar
        before = sorted(name for name in sys.modules if name.startswith("quelta_radar"))
        quelta_radar.Monitor
        print(before, "quelta_radar.monitor" in sys.modules)
        """)
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0, "['quelta_radar', 'quelta_radar._quelta_radar', 'quelta_radar.results'] True\n", "")


def test_the_command_line_starts_without_what_only_some_subcommands_run():
    proc = _python("""\
        import quelta_radar.cli.app
        print(sorted(name for name in ("asyncio", "hashlib", "quelta_radar.monitor") if name in sys.modules))
        """)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[]\n", "")


@pytest.mark.parametrize("module, message", [
    ("quelta_radar.sources.ccxt", "quelta_radar.sources.ccxt needs ccxt: pip install 'quelta_radar[ccxt]'"),
    ("quelta_radar.sources.cryptofeed",
     "quelta_radar.sources.cryptofeed needs cryptofeed: pip install 'quelta_radar[cryptofeed]'"),
])
def test_an_adapter_without_its_library_names_the_extra(module, message):
    proc = _python(f"""\
        try:
            import {module}
        except ImportError as err:
            print(err)
        """)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, message + "\n", "")


@pytest.mark.parametrize("argv, message", [
    (["live", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT"],
     "live needs ccxt: pip install 'quelta_radar[ccxt]'"),
    (["fetch", "--exchange", "bybit", "--symbols", "BTC/USDT:USDT", "--since", "2024-06-01", "-o", "x.jsonl"],
     "fetch needs ccxt: pip install 'quelta_radar[ccxt]'"),
    (["replay", "recording.parquet"], "Parquet recordings need pyarrow: pip install 'quelta_radar[parquet]'"),
])
def test_a_subcommand_without_its_library_names_the_extra(argv, message):
    proc = _python(f"""\
        from quelta_radar.cli import main

        sys.argv = ["quelta-radar", *{argv!r}]
        sys.exit(main())
        """)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f"quelta-radar: {message}\n"


@pytest.mark.parametrize("blocked, args, status, message", [
    (("pandas", "matplotlib"), ["--json"], 0, ""),
    (("pandas", "matplotlib"), ["--report", "report.html"], 2,
     "quelta-radar: --report needs matplotlib: pip install 'quelta_radar[evaluate]'\n"),
    (("numpy",), ["--json"], 2, "quelta-radar: quelta_radar.evaluate needs numpy: pip install 'quelta_radar[evaluate]'\n"),
])
def test_evaluate_needs_numpy_only_and_names_the_extra_of_the_rest(tmp_path, blocked, args, status, message):
    from pathlib import Path

    if "numpy" not in blocked:
        pytest.importorskip("numpy")

    sample = Path(__file__).resolve().parent.parent / "examples" / "market.jsonl"
    block = BLOCK.replace("OPTIONAL = (", "OPTIONAL = (" + "".join(f'"{name}", ' for name in blocked), 1)
    code = textwrap.dedent(f"""\
        from quelta_radar.cli import main
        status = main(["evaluate", {str(sample)!r}, "--check-every", "1m", "--cooldown", "5m", "--placebo", "20",
                       *{args!r}])
        print(sorted(name for name in {blocked!r} if name in sys.modules), file=sys.stderr)
        sys.exit(status)
        """)
    proc = subprocess.run([sys.executable, "-c", block + code], capture_output=True, text=True, timeout=120,
                          check=False, cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (status, message + "[]\n")
    if status == 0:
        assert proc.stdout.startswith('{"options":{"check_every_ms":60000,')


@pytest.mark.parametrize("blocked, args, message", [
    ((), ["--ray", "auto"], "quelta-radar: --ray needs Ray: pip install 'quelta_radar[cluster]'\n"),
    (("numpy",), [], "quelta-radar: quelta_radar.evaluate needs numpy: pip install 'quelta_radar[evaluate]'\n"),
    (("matplotlib",), ["--report", "sweep.html"],
     "quelta-radar: --report needs matplotlib: pip install 'quelta_radar[evaluate]'\n"),
])
def test_tune_names_the_extra_it_lacks(tmp_path, blocked, args, message):
    from pathlib import Path

    if "numpy" not in blocked:
        pytest.importorskip("numpy")

    sample = Path(__file__).resolve().parent.parent / "examples" / "market.jsonl"
    block = BLOCK.replace("OPTIONAL = (", "OPTIONAL = (" + "".join(f'"{name}", ' for name in blocked), 1)
    code = textwrap.dedent(f"""\
        from quelta_radar.cli import main
        sys.exit(main(["tune", {str(sample)!r}, "--check-every", "1m", "--grid", "threshold=0.1,0.2", *{args!r}]))
        """)
    proc = subprocess.run([sys.executable, "-c", block + code], capture_output=True, text=True, timeout=120,
                          check=False, cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", message)

