#!/bin/sh
# lumivert-apng on the corpus animation under an address-space limit (ulimit -v, KiB) at one
# thread, four and the default count: each must fit where one thread does. Prints the exit
# status and the peak address space (VmPeak) of an unlimited run at each count.
#   bench/limits.sh [KIB]     default 512000
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
limit="${1:-512000}"
. bench/prepare.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp bench/corpus/anim.gif "$work/"
cd "$work"
for threads in 1 4 default; do
    setting=""
    [ "$threads" = default ] || setting="LUMIVERT_THREADS=$threads"
    status=0
    (ulimit -v "$limit" && env $setting "$top/build-bench/lumivert-apng" -p anim.gif) >/dev/null 2>&1 || status=$?
    env $setting "$top/build-bench/lumivert-apng" -p anim.gif >/dev/null 2>&1 &
    pid=$!
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        kib="$(awk '/^VmPeak/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
        [ -n "$kib" ] && peak="$kib"
        sleep 0.01
    done
    wait "$pid" || true
    printf 'threads %-7s under ulimit -v %s: exit %s; unlimited VmPeak %s KiB\n' \
        "$threads" "$limit" "$status" "$peak"
done
