#!/usr/bin/env bash
# The Windows x64 check, on a Linux machine: cross-builds the JSON library,
# the core, the protocol, the probe, the C++ tests and the abi3 extension
# modules (_quelta_radar, _batch_scan) with MinGW-w64 (the -posix compiler, everything static), then under
# Wine runs the C++ tests and the probe-driven tests through one long-lived
# Windows probe, and holds that probe to the native build's answers byte for
# byte on a few thousand generated requests (a second run under a C locale
# with a decimal comma).
#
#   bash tools/windows/check.sh
#
# Installs what it needs with apt (as root, or through sudo), and the package
# with pip unless it is importable already. Builds into
# build/windows (native reference probe: $QUELTA_TOOLS_DIR when it holds one,
# else build/tools); the Wine prefix lives in build/windows/wineprefix.
# QUELTA_ORACLE, when set, adds the tests against the reference oracle.
# Ends with "N passed, M failed"; the exit status is 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
build="$root/build/windows"
started=$(date +%s)
step() { printf '\n== windows: %s (%ds)\n' "$1" "$(( $(date +%s) - started ))"; }

step "packages (g++-mingw-w64-x86-64, wine)"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 \
    cmake ninja-build g++ >/dev/null
cross=x86_64-w64-mingw32

step "python package (some probe-driven tests hold the module to the probe)"
python3 -c "import quelta_radar" 2>/dev/null || python3 -m pip install -q .

step "native reference probe"
native="${QUELTA_TOOLS_DIR:-}"
if [ -z "$native" ] || [ ! -x "$native/radar_probe" ]; then
    native="$root/build/tools"
    cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUELTA_BUILD_TOOLS=ON -DQUELTA_BUILD_MODULE=OFF >/dev/null
    ninja -C "$native" -j2 radar_probe >/dev/null
fi

step "python headers for Windows x64 (stable ABI)"
pyinclude="$build/python-include"
rm -rf "$pyinclude"
mkdir -p "$pyinclude"
cp -r "$(python3 -c 'import sysconfig; print(sysconfig.get_path("include"))')"/. "$pyinclude"/
cp tools/windows/pyconfig.h "$pyinclude/pyconfig.h"
implib="$build/python3/libpython3.dll.a"

step "cross-build ($cross, -posix threads, static)"
cpp_tests=()
for src in tests/cpp/*.cpp; do cpp_tests+=("$(basename "$src" .cpp)"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/mingw-w64-x86_64.cmake" \
    -DQUELTA_BUILD_TOOLS=ON -DQUELTA_BUILD_MODULE=ON -DQUELTA_WERROR=ON \
    -DQUELTA_PYTHON_INCLUDE_DIR="$pyinclude" -DQUELTA_PYTHON_LIBRARY="$implib" >/dev/null
ninja -C "$build" -j2 radar_probe "${cpp_tests[@]}" >/dev/null

step "extension modules (.pyd against python3.dll)"
modules=(_quelta_radar _batch_scan)
# One import library for both: python3.def lists the Python names either
# module's objects import.
mapfile -t module_objects < <(ninja -C "$build" -t targets all |
    sed -n 's#^\(CMakeFiles/_\(quelta_radar\|batch_scan\)\.dir/[^:]*\.obj\): .*#\1#p')
ninja -C "$build" -j2 "${module_objects[@]}" >/dev/null
mkdir -p "$(dirname "$implib")"
(cd "$build" && python3 "$root/tools/windows/python3_def.py" --nm "$cross-nm" --include "$pyinclude" \
    --out "$build/python3/python3.def" "${module_objects[@]}")
"$cross-dlltool" -d "$build/python3/python3.def" -D python3.dll -l "$implib"
ninja -C "$build" -j2 "${modules[@]}" >/dev/null
for module in "${modules[@]}"; do
    "$cross-objdump" -p "$build/$module.pyd" > "$build/$module-objdump.txt"
done

passed=0
failed=0
verdict() {  # verdict NAME COMMAND...: one check, passed when the command succeeds
    local name="$1"; shift
    if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
for module in "${modules[@]}"; do
    dlls="$(sed -n 's/^\tDLL Name: //p' "$build/$module-objdump.txt" | sort -u)"
    exports="$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^\t\[/ {print $NF} on && !/^\t\[/ {on=0}' \
        "$build/$module-objdump.txt")"
    echo "$module: imported DLLs: $(echo "$dlls" | tr '\n' ' ')"
    echo "$module: exported names: $(echo "$exports" | tr '\n' ' ')"
    python_dlls="$(echo "$dlls" | grep -i '^python' || true)"
    verdict "$module imports python3.dll and no other Python DLL" [ "$python_dlls" = "python3.dll" ]
    verdict "$module exports only PyInit_$module" [ "$exports" = "PyInit_$module" ]
done

step "Wine prefix"
export WINEPREFIX="$build/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all WINEARCH=win64
# One persistent server for the whole run; the first program boots the
# prefix, detached from any output the tests capture.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit >/dev/null 2>&1 </dev/null

step "C++ tests and probe-driven tests under Wine (one probe process)"
mapfile -t tool_tests < <(grep -l -E 'probe|cpp_case' tests/test_*.py)
report="$build/pytest-report.txt"
set +e
QUELTA_TOOLS_DIR="$build" QUELTA_TOOL_WRAPPER=wine \
    python3 -m pytest -q -p no:cacheprovider -o console_output_style=classic "${tool_tests[@]}" | tee "$report"
set -e
summary="$(tail -n 1 "$report")"
count() { echo "$summary" | grep -oE "[0-9]+ $1" | grep -oE '[0-9]+' || echo 0; }
passed=$((passed + $(count passed)))
failed=$((failed + $(count failed) + $(count error)))

# compare LABEL SEED CANDIDATE-ARGS...: generated requests, Windows probe
# against the native one; every identical answer counts as passed.
compare() {
    local label="$1" seed="$2" report="$build/compare-$1.txt"
    shift 2
    set +e
    python3 tools/windows/compare_probes.py --seed "$seed" --reference "$native/radar_probe" \
        --candidate "wine $build/radar_probe.exe $*" | tee "$report"
    set -e
    local last
    last="$(tail -n 1 "$report")"
    passed=$((passed + $(echo "$last" | grep -oE '^[0-9]+' || echo 0)))
    failed=$((failed + $(echo "$last" | grep -oE '[0-9]+ different' | grep -oE '[0-9]+' || echo 1)))
}

step "the Windows probe against the native one, byte for byte"
compare plain 21

step "the same under a C locale with a decimal comma (German_Germany.1252)"
point="$(echo '{"mode":"decimal_point","text":""}' | wine "$build/radar_probe.exe" --locale German_Germany.1252 || true)"
verdict "the German locale is in force in the Windows probe (decimal comma)" [ "$point" = '{"ok":true,"message":null,"out":","}' ]
compare german 22 --locale German_Germany.1252

step "done"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
