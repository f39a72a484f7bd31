#!/bin/bash
# Builds the libFuzzer harnesses with clang under ASan + UBSan and runs them.
#   fuzz/run.sh [SECONDS] [JOBS] [TARGET]
#     SECONDS  total fuzzing time (default 60); with TARGET "all" it is split
#              evenly between the harnesses
#     JOBS     parallel fuzzing processes per harness (default 1)
#     TARGET   fuzz_command, fuzz_spec_text or all (default all)
# Seeds: fuzz/seeds/<harness>/ plus the JSON conformance corpus in
# tests/data/jsontestsuite. The growing corpus is kept in fuzz/corpus-run/<harness>/ (not
# committed); crash inputs and job logs go to build/fuzz/artifacts/.
# Exits non-zero on the first finding, after printing its report.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-60}"
jobs="${2:-1}"
target="${3:-all}"
if ! command -v clang++ >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
fi

case "$target" in
    all) targets=(fuzz_command fuzz_spec_text) ;;
    fuzz_command|fuzz_spec_text) targets=("$target") ;;
    *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac
per_target=$(( seconds / ${#targets[@]} ))
[ "$per_target" -ge 1 ] || per_target=1

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQUELTA_FUZZ=ON -DQUELTA_SANITIZE=ON \
    -DQUELTA_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target "${targets[@]}" -j2 >/dev/null

artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
suite="$root/tests/data/jsontestsuite/test_parsing"

status=0
for t in "${targets[@]}"; do
    corpus="$root/fuzz/corpus-run/$t"
    mkdir -p "$corpus"
    seeds=("$root/fuzz/seeds/$t")
    [ -d "$suite" ] && seeds+=("$suite")
    log="$artifacts/$t.log"
    echo "== $t: ${per_target}s, $jobs job(s)"
    args=(-max_total_time="$per_target" -max_len=8192 -timeout=10 -rss_limit_mb=4096
          -print_final_stats=1 -artifact_prefix="$artifacts/$t-")
    rc=0
    if [ "$jobs" -gt 1 ]; then
        # Several processes: libFuzzer writes one log per job into the
        # working directory, so they run from the artifacts directory.
        (cd "$artifacts" && "$root/build/fuzz/$t" "${args[@]}" -jobs="$jobs" -workers="$jobs" \
            "$corpus" "${seeds[@]}") >"$log" 2>&1 || rc=$?
        cat "$artifacts"/fuzz-*.log >>"$log" 2>/dev/null || true
        rm -f "$artifacts"/fuzz-*.log
    else
        "$root/build/fuzz/$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
    fi
    if [ "$rc" -ne 0 ]; then
        echo "!! $t found a fault (exit $rc); report follows, full log in $log"
        grep -v '^#[0-9]' "$log" | tail -n 80
        status=1
    else
        grep -E '^(Done|stat::|#[0-9]+.*(DONE|pulse))' "$log" | tail -n 12
    fi
done
exit "$status"
