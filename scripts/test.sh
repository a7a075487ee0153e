#!/bin/sh
# Runs every test: the normal build, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of the parallel compression and of decoders on several
# threads built with ThreadSanitizer, and the end-to-end tests under valgrind. Exits non-zero on
# any failure.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-sanitize -DLUMIVERT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j "$jobs"
# The run over real ssh hosts checks the batch against sshd and GNU parallel, whose timing it
# depends on; the normal build runs it, and the batch's own code is under the sanitizers in
# batch.end_to_end.
real_hosts='^batch\.real_hosts$'
# Reports go to files of their own: a test that captures standard error would otherwise swallow
# the report of the very fault that ends it.
logs="$(pwd)/build-sanitize/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:log_path="$logs/asan" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path="$logs/ubsan" \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -E "$real_hosts" || status=1
CC=clang CXX=clang++ cmake -S . -B build-tsan -DLUMIVERT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:log_path="$logs/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(writer|threads|apng|decoders|batch|pool|library|progress|arguments|stream|digests)\.' -E "$real_hosts" || status=1
reports="$(grep -l -E 'ERROR: |WARNING: ThreadSanitizer|runtime error' "$logs"/* 2>/dev/null || true)"
if [ -n "$reports" ]; then
    echo "sanitizer reports:"
    for report in $reports; do cat "$report"; done
    status=1
fi
[ "$status" -eq 0 ]
scripts/valgrind.sh
# The WebAssembly build: its npm package in Node and its page in Debian's chromium, against the
# programs built above.
scripts/test-wasm.sh build
