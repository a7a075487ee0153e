#!/bin/sh
# Builds the fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a given time.
#   fuzz/run.sh [SECONDS] [JOBS]    default: 600 seconds, 1 job
# Findings land in fuzz/findings/, the growing corpus in fuzz/corpus-run/, job logs in fuzz/logs/.
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
seconds="${1:-600}"
jobs="${2:-1}"
scripts/install-deps.sh --fuzz
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMIVERT_FUZZ=ON -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)" --target fuzz_convert make_corpus
mkdir -p fuzz/corpus-run fuzz/findings fuzz/logs
build-fuzz/fuzz/make_corpus fuzz/corpus-run
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd fuzz/logs
"$top/build-fuzz/fuzz/fuzz_convert" -dict="$top/fuzz/gif.dict" -max_total_time="$seconds" \
    -jobs="$jobs" -workers="$jobs" -close_fd_mask=3 -max_len=4096 -rss_limit_mb=4096 \
    -malloc_limit_mb=8192 -print_final_stats=1 -artifact_prefix="$top/fuzz/findings/" \
    "$top/fuzz/corpus-run"
