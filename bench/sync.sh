#!/bin/sh
# What syncing the outputs before their journal records costs: lumivert-batch on 1,000 copies
# of samples/sample.gif in one folder, with and without --no-sync, in turns, RUNS times each at
# -j 1 and -j JOBS, the outputs removed and the disk synced before each run; the medians are
# printed. The target: the synced run within 1.25x of the other. Run it on a disk, not tmpfs.
#   bench/sync.sh [RUNS] [JOBS]     default 10 runs, 6 jobs
set -eu
cd "$(dirname "$0")/.."
runs="${1:-10}"
jobs="${2:-6}"
cmake -S . -B build-bench -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench -j "$jobs" --target lumivert-batch > /dev/null
batch="$(pwd)/build-bench/lumivert-batch"
work="$(mktemp -d -p "${BENCH_DIR:-$(pwd)/build-bench}")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/t"
i=0
while [ "$i" -lt 1000 ]; do
    i=$((i + 1))
    cp samples/sample.gif "$work/t/$i.gif"
done
milliseconds() {
    echo $(($(date +%s%N) / 1000000))
}
for j in 1 "$jobs"; do
    for round in $(seq "$runs"); do
        for mode in --no-sync --sync; do
            rm -f "$work"/t/*.png "$work"/t/*.p01
            sync
            start="$(milliseconds)"
            if [ "$mode" = --sync ]; then
                "$batch" -j "$j" -l "$work/j.log" "$work/t" 2> /dev/null
            else
                "$batch" -j "$j" --no-sync -l "$work/j.log" "$work/t" 2> /dev/null
            fi
            echo "$j $mode $(($(milliseconds) - start))"
        done
    done
done | sort -k1,1n -k2,2 -k3,3n | awk '
    { times[$1 " " $2] = times[$1 " " $2] " " $3; count[$1 " " $2]++ }
    END {
        for (key in times) {
            n = split(substr(times[key], 2), t, " ")
            median[key] = n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
        }
        for (key in median) {
            split(key, part, " ")
            if (part[2] == "--sync") {
                plain = median[part[1] " --no-sync"]
                printf "-j %s: %d ms without sync, %d ms synced, %.2fx\n", part[1], plain, median[key], median[key] / plain
            }
        }
    }'
