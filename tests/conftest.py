"""Shared fixtures: the C++ tools (probe, test programs) and the oracle.

QUELTA_TOOLS_DIR names a build directory that holds radar_probe and the C++
test programs (CI builds it once, normal and sanitized); without it the
tools are configured and built into build/tools on first use.
QUELTA_ORACLE names the reference oracle binary (tools/build_oracle.sh
builds it into oracle-build/ of the repository, where it is also found);
without it the tests that need the oracle are skipped.

Every case of the C++ test programs is its own test item: a test that takes
the ``cpp_case`` argument is run once per case the programs list.

Uninitialised-read checks (CI runs both):
QUELTA_TOOL_WRAPPER is a command line put before every tool program the
tests start (the probe and the C++ test cases), e.g. valgrind memcheck, or
wine for a Windows build in QUELTA_TOOLS_DIR (whose programs end in ".exe").
QUELTA_TWIN_TOOLS_DIRS lists further build directories (separated by the
path separator) whose probes answer every probe request beside the main
one; any difference fails the test that asked. CI points it at builds whose
unwritten locals start as a pattern and as zero.
QUELTA_ROUNDS_SCALE (a factor, default 1) scales the number of generated
inputs of the long random differential runs (CI lowers it under valgrind).
"""
from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _build_tools() -> Path:
    build = ROOT / "build" / "tools"
    if not (build / "build.ninja").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
             "-DQUELTA_BUILD_TOOLS=ON", "-DQUELTA_BUILD_MODULE=OFF",
             "-DCMAKE_BUILD_TYPE=Release"],
            check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2"], check=True, stdout=subprocess.DEVNULL)
    return build


def _tools_dir() -> Path:
    env = os.environ.get("QUELTA_TOOLS_DIR")
    if env:
        return Path(env)
    return _build_tools()


@pytest.fixture(scope="session")
def tools_dir() -> Path:
    return _tools_dir()


def tool_path(tools_dir: Path, name: str) -> Path:
    """The program NAME of a tools folder (NAME.exe in a Windows build)."""
    exe = tools_dir / name
    return exe if exe.exists() or not exe.with_suffix(".exe").exists() else exe.with_suffix(".exe")


class LineTool:
    """A long-lived process speaking one JSON request/answer per line."""

    def __init__(self, argv: list[str]):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8", bufsize=1)

    def ask(self, mode: str, text: str | None = None, *, raw: bytes | None = None) -> dict:
        req = {"mode": mode}
        if raw is not None:
            req["hex"] = raw.hex()
        else:
            req["text"] = text
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"tool exited with {self.proc.wait()}")
        return json.loads(line)

    def close(self) -> int:
        """Ends the tool and returns its exit status (a sanitizer report at
        exit, such as a leak, makes it non-zero)."""
        if self.proc.stdin:
            self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def _wrapped(argv: list[str]) -> list[str]:
    return shlex.split(os.environ.get("QUELTA_TOOL_WRAPPER", "")) + argv


class TwinTools:
    """The main probe and its twin builds: every request goes to all of
    them, and the twins must answer exactly as the main one does."""

    def __init__(self, main: LineTool, twins: dict[str, LineTool]):
        self.main = main
        self.twins = twins

    def ask(self, mode: str, text: str | None = None, *, raw: bytes | None = None) -> dict:
        answer = self.main.ask(mode, text, raw=raw)
        for name, twin in self.twins.items():
            other = twin.ask(mode, text, raw=raw)
            assert other == answer, f"the {name} build answered otherwise: {other!r} (request {mode} {text!r} {raw!r})"
        return answer

    def close(self) -> int:
        return max(tool.close() for tool in (self.main, *self.twins.values()))


@pytest.fixture(scope="session")
def probe(tools_dir: Path):
    twin_dirs = [Path(d) for d in os.environ.get("QUELTA_TWIN_TOOLS_DIRS", "").split(os.pathsep) if d]
    tool = TwinTools(LineTool(_wrapped([str(tool_path(tools_dir, "radar_probe"))])),
                     {str(d): LineTool([str(tool_path(d, "radar_probe"))]) for d in twin_dirs})
    yield tool
    assert tool.close() == 0, "the probe exited with an error (see its standard error)"


@pytest.fixture(scope="session")
def scaled_rounds():
    """n -> the number of generated inputs a long random run makes: n,
    scaled by QUELTA_ROUNDS_SCALE."""
    scale = float(os.environ.get("QUELTA_ROUNDS_SCALE", "1"))
    return lambda n: max(1, round(n * scale))


def _oracle_path() -> Path | None:
    env = os.environ.get("QUELTA_ORACLE")
    if env and Path(env).exists():
        return Path(env)
    built = ROOT / "oracle-build" / "target" / "release" / "jsonoracle"
    return built if built.exists() else None


@pytest.fixture(scope="session")
def oracle():
    path = _oracle_path()
    if path is None:
        pytest.skip("reference oracle not built (tools/build_oracle.sh)")
    tool = LineTool([str(path)])
    yield tool
    tool.close()


# Every tests/cpp/*.cpp is one test program of the same name (see CMakeLists.txt).
CPP_TEST_PROGRAMS = tuple(sorted(path.stem for path in (ROOT / "tests" / "cpp").glob("*.cpp")))


class CppCase(NamedTuple):
    program: Path
    name: str

    def run(self) -> subprocess.CompletedProcess[str]:
        return subprocess.run(_wrapped([str(self.program), "--run", self.name]), capture_output=True, text=True)


def _cpp_cases() -> list[CppCase]:
    tools = _tools_dir()
    cases = []
    for program in CPP_TEST_PROGRAMS:
        exe = tool_path(tools, program)
        listed = subprocess.run(_wrapped([str(exe), "--list"]), capture_output=True, text=True, check=True)
        cases.extend(CppCase(exe, name) for name in listed.stdout.split())
    return cases


# Tests that need more than the installed package carry a marker, so that a
# run with only a wheel (the release jobs) can leave them out with -m.
FIXTURE_MARKERS = {"probe": "tools", "cpp_case": "tools", "tools_dir": "tools", "oracle": "oracle"}


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        for fixture in getattr(item, "fixturenames", ()):
            if fixture in FIXTURE_MARKERS:
                item.add_marker(FIXTURE_MARKERS[fixture])


def _tools_left_out(config: pytest.Config) -> bool:
    """A run with -m "not tools" lists no C++ cases (and builds nothing)."""
    return "not tools" in (config.getoption("markexpr") or "")


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "cpp_case" in metafunc.fixturenames:
        cases = [] if _tools_left_out(metafunc.config) else _cpp_cases()
        metafunc.parametrize("cpp_case", cases,
                             ids=[f"{case.program.name}::{case.name}" for case in cases])


@pytest.fixture(scope="session")
def local_ray():
    """Ray for the tests: started once per session, a new Ray of this
    process's own (never a cluster another process started on this machine)
    that listens on 127.0.0.1 only; one already initialised in this process
    is used as it is. The Ray module."""
    ray = pytest.importorskip("ray")
    started = not ray.is_initialized()
    if started:
        from quelta_radar.cluster.loopback import init_loopback_ray

        init_loopback_ray(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    if started:
        ray.shutdown()
