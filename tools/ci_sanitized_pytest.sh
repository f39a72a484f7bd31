#!/bin/bash
# Runs the tests that drive the Python modules once with the modules built
# under AddressSanitizer + UndefinedBehaviorSanitizer.
#
#   tools/ci_sanitized_pytest.sh [PYTEST ARGS...]     (default: the whole tests/ tree)
#
# The modules are built with cmake alone (targets _quelta_radar and _batch_scan,
# QUELTA_SANITIZE=ON) into build/asan-module and placed, with a copy of the package's Python
# sources, in build/asan-module/pyroot, which goes first on PYTHONPATH. A
# sitecustomize.py there takes an editable install's import redirect for
# quelta_radar out of the way, so the tests, and every Python subprocess they
# start, import the sanitized modules. The ASan runtime is preloaded (CPython
# itself is not instrumented, and libstdc++ comes along); leak checking is off because the interpreter
# keeps objects alive until exit by design. Tests that need the C++ tool
# programs are left out: the sanitized probe and test programs have their own
# CI step. The run fails on the first sanitizer report (the process aborts)
# and when a module that was imported is not the sanitized one.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/asan-module"
pyroot="$build/pyroot"
python="${PYTHON:-python3}"
python_exe="$(command -v "$python")"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELTA_SANITIZE=ON -DQUELTA_BUILD_MODULE=ON \
    -DQUELTA_BUILD_TOOLS=OFF -DPython_EXECUTABLE="$python_exe" >/dev/null
cmake --build "$build" --target _quelta_radar _batch_scan -j2 >/dev/null

rm -rf "$pyroot"
mkdir -p "$pyroot"
cp -r python/quelta_radar "$pyroot/"
find "$pyroot" -name __pycache__ -prune -exec rm -rf {} + -o -name '*.so' -exec rm -f {} +
cp "$build"/_quelta_radar*.so "$build"/_batch_scan*.so "$pyroot/quelta_radar/"

cat >"$pyroot/sitecustomize.py" <<'EOF'
# Written by tools/ci_sanitized_pytest.sh: drop the import redirect of an
# editable quelta_radar install, so the package on PYTHONPATH is the one used.
import sys

def _redirects_quelta(finder):
    for name in ("known_source_files", "known_wheel_files", "known_packages"):
        if any(str(k).split(".")[0] == "quelta_radar" for k in (getattr(finder, name, None) or ())):
            return True
    return False

sys.meta_path[:] = [f for f in sys.meta_path if not _redirects_quelta(f)]
EOF

cat >"$pyroot/sanitized_run.py" <<EOF
# Written by tools/ci_sanitized_pytest.sh: a pytest plugin that checks the
# sanitized modules are the ones imported and leaves out the tests that need
# the C++ tool programs.
import pytest

TOOL_FIXTURES = {"tools_dir", "probe", "cpp_case"}


def pytest_configure(config):
    import quelta_radar._batch_scan as scanner
    import quelta_radar._quelta_radar as native
    for module in (native, scanner):
        if not module.__file__.startswith("$pyroot/"):
            raise pytest.UsageError("not the sanitized module: " + module.__file__)


def pytest_collection_modifyitems(config, items):
    keep = [i for i in items if not TOOL_FIXTURES & set(getattr(i, "fixturenames", ()))]
    dropped = [i for i in items if i not in keep]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = keep
EOF

export PYTHONPATH="$pyroot${PYTHONPATH:+:$PYTHONPATH}"
# libstdc++ is preloaded with the runtime: CPython does not link it, and
# without it at start-up ASan cannot intercept C++ throws made later by
# extension modules (ours, or matplotlib's), which then abort.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:print_summary=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ "$#" -eq 0 ]; then set -- tests; fi
exec "$python_exe" -m pytest -p sanitized_run -q "$@"
