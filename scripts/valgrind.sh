#!/bin/sh
# Runs the programs under valgrind's memcheck over every test fixture, whole and cut in half
# (lumivert streaming to disk, lumivert with salvage, Adam7 and histograms, lumivert-apng with
# salvage, each on three threads), and the library's C program of the fork test: any invalid
# access, use of uninitialised memory or memory lost fails. The sanitizer build covers the rest
# of the suite; memcheck adds the reads of uninitialised memory that AddressSanitizer misses.
# Usage: scripts/valgrind.sh [BUILD]; without BUILD, build/ is configured and built first.
set -eu
memcheck="valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"

# One run, as xargs starts it: --run BUILD PROGRAM LETTERS GIF, the letters joined by commas. A
# status of 1 is the program's own answer to a broken GIF; anything else but 0 fails.
if [ "${1:-}" = --run ]; then
    build="$2" program="$3" letters="$(echo "$4" | tr , ' ')" gif="$5"
    folder="$(mktemp -d "$(dirname "$gif")/run-XXXXXX")"
    cp "$gif" "$folder/in.gif"
    status=0
    # shellcheck disable=SC2086
    (cd "$folder" && LUMIVERT_THREADS=3 $memcheck "$build/$program" $letters in.gif) \
        >"$folder/log" 2>&1 || status=$?
    if [ "$status" -gt 1 ]; then
        echo "$program $letters $(basename "$gif"): status $status"
        cat "$folder/log"
        exit 1
    fi
    exit 0
fi

cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
    cmake -S . -B build
    cmake --build build -j "$(nproc)"
fi
build="$(cd "${1:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tests/fixture_files" "$work" >/dev/null
for gif in "$work"/*.gif; do
    head -c "$(($(wc -c <"$gif") / 2))" "$gif" >"${gif%.gif}-half.gif"
done
failed=0
for gif in "$work"/*.gif; do
    printf '%s\n' "lumivert -p $gif" "lumivert -r,-i,-h,-p $gif" "lumivert-apng -r,-p $gif"
done | xargs -P "$(nproc)" -L 1 sh "$(pwd)/scripts/valgrind.sh" --run "$build" || failed=1
echo "== the fork test's C program"
$memcheck "$build/tests/fork_child" || failed=1
[ "$failed" -eq 0 ] && echo "valgrind: no errors in $(ls "$work"/*.gif | wc -l) inputs"
