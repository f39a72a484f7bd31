#!/bin/bash
# Looks for reads of memory that was never written, with valgrind memcheck
# (AddressSanitizer and UndefinedBehaviorSanitizer cannot see them).
#
#   tools/ci_memcheck.sh [PYTEST ARGS...]   (default: every test that drives the tools)
#
# Builds the probe, the C++ test programs and the replay programs of the fuzz
# harnesses without optimisation (-O0: locals stay in memory, where memcheck
# follows them) into build/memcheck, then runs under memcheck:
#   * the tests that drive the probe and the C++ test cases, without the
#     million-bracket texts (marker "deep") and with the long random
#     differential runs at 15 % of their inputs (the full runs are in the
#     main suite);
#   * each fuzz harness over its committed seeds and the JSON conformance
#     corpus.
# The first memcheck error ends the program with status 99 and fails the run;
# its report (with the origin of the unwritten value) is on standard error.
# QUELTA_ORACLE, when set, is passed on to the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/memcheck"
python="${PYTHON:-python3}"
if ! command -v valgrind >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" \
    -DQUELTA_BUILD_TOOLS=ON -DQUELTA_BUILD_MODULE=OFF -DQUELTA_WERROR=ON >/dev/null
mapfile -t cpp_tests < <(cd tests/cpp && ls *.cpp | sed 's/\.cpp$//')
cmake --build "$build" -j2 --target radar_probe fuzz_command_replay fuzz_spec_text_replay "${cpp_tests[@]}" >/dev/null

memcheck=(valgrind -q --error-exitcode=99 --exit-on-first-error=yes --track-origins=yes)

echo "-- the fuzz harnesses over their seeds and the conformance corpus"
corpus="$root/tests/data/jsontestsuite/test_parsing"
for harness in fuzz_command fuzz_spec_text; do
    "${memcheck[@]}" "$build/${harness}_replay" -q "fuzz/seeds/$harness" "$corpus"
done

echo "-- the tests that drive the tools"
if [ "$#" -eq 0 ]; then
    mapfile -t tool_tests < <(grep -l -E 'probe|cpp_case' tests/test_*.py)
    set -- -q -m "not deep" "${tool_tests[@]}"
fi
QUELTA_TOOLS_DIR="$build" QUELTA_TOOL_WRAPPER="${memcheck[*]}" QUELTA_ROUNDS_SCALE=0.15 \
    "$python" -m pytest "$@"
