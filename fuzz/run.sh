#!/bin/bash
# Builds the libFuzzer harness with clang under ASan + UBSan and runs it.
#   fuzz/run.sh [SECONDS] [JOBS]     (default 60 seconds, 1 job)
# Seeds: fuzz/seeds plus the JSON conformance corpus beside the repository.
# The growing corpus is kept in fuzz/corpus-run/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${2:-1}"
if ! command -v clang++ >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQUELTA_FUZZ=ON -DQUELTA_SANITIZE=ON \
    -DQUELTA_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target fuzz_command -j2 >/dev/null
mkdir -p fuzz/corpus-run
seeds=(fuzz/seeds)
suite=../shared/jsontestsuite/test_parsing
[ -d "$suite" ] && seeds+=("$suite")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build/fuzz/fuzz_command -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
    -jobs="$jobs" -workers="$jobs" -print_final_stats=1 fuzz/corpus-run "${seeds[@]}" 2>&1 | tail -n 25
