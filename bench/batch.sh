#!/bin/sh
# lumivert-batch against the ways of converting a tree without it, on a tree of 1,000 small GIFs
# and on a tree of 1,000 of mixed size (every file of the corpus once, the rest small), at 6 jobs
# and at every core:
#   xargs -n 1   one lumivert process per file (what the README shows without lumivert-batch)
#   xargs -n K   N lumivert processes sharing all files (the target: lumivert-batch within 1.3x)
#   batch        lumivert-batch -j N, and lumivert-batch -S : -j N (through GNU parallel)
#   bench/batch.sh [RUNS]     default 5
set -eu
cd "$(dirname "$0")/.."
runs="${1:-5}"
. bench/prepare.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bin="$(pwd)/build-bench"
mkdir -p "$work/small" "$work/mixed"
i=0
while [ "$i" -lt 1000 ]; do
    i=$((i + 1))
    mkdir -p "$work/small/$((i % 10))"
    cp samples/sample.gif "$work/small/$((i % 10))/$i.gif"
done
. bench/mixed_tree.sh
mixed_tree "$work/mixed"
clean='find . -name "*.png" -o -name "*.p[0-9][0-9]" -o -name "*.p[0-9][0-9][0-9]" -o -name "*.log" | xargs rm -f'
for tree in small mixed; do
    cd "$work/$tree"
    for jobs in 6 "$(nproc)"; do
        share=$((1000 / jobs + 1))
        echo "$tree: $(find . -name '*.gif' | wc -l) files, $jobs at once"
        LUMIVERT_THREADS=1 hyperfine --runs "$runs" --style basic --prepare "$clean" \
            -n "xargs -n 1 -P $jobs" "find . -name '*.gif' -print0 | xargs -0 -n 1 -P $jobs $bin/lumivert -p >/dev/null 2>&1" \
            -n "xargs -n $share -P $jobs" "find . -name '*.gif' -print0 | xargs -0 -n $share -P $jobs $bin/lumivert -p >/dev/null 2>&1" \
            -n "lumivert-batch -j $jobs" "$bin/lumivert-batch -j $jobs . 2>/dev/null || true" \
            -n "lumivert-batch -S : -j $jobs" "$bin/lumivert-batch -S : -j $jobs . 2>/dev/null || true"
    done
done
