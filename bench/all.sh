#!/bin/sh
# Every benchmark of BENCHMARKS.md, one after the other, on one build of one commit, so that
# every table comes from the same version. Each script's output goes to bench/results-all/NAME.txt
# with the commit, the load average before and after, and its wall time; nothing else should run
# on the machine meanwhile. About 40 minutes on 15 cores.
#   bench/all.sh [ROUNDS]     default 3 (the APNG peers take minutes a run: they run once)
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
rounds="${1:-3}"
out="$top/bench/results-all"
rm -rf "$out" && mkdir -p "$out"
commit="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo '+changes')"

run() { # name command...
    name="$1"; shift
    {
        echo "commit $commit, $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
        start="$(date +%s)"
        "$@" 2>&1 || echo "exit status $?"
        echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg); $(($(date +%s) - start)) s"
    } >"$out/$name.txt"
    echo "$name: $(tail -n 1 "$out/$name.txt")"
}

run run sh bench/run.sh "$rounds"
run decode sh bench/decode.sh 15
run memory sh bench/memory.sh 100 1000 10000
run apng sh bench/apng.sh 1
run apng_tiny sh bench/apng_tiny.sh
run smallest sh bench/smallest.sh
run hostile sh bench/hostile.sh "$rounds"
run limits sh bench/limits.sh
run batch sh bench/batch.sh "$rounds"
run small_files sh bench/small_files.sh "$rounds" 6
run sync sh bench/sync.sh 10 6
# Its Slurm cluster of its own needs root; for another user it says so and the rest goes on.
run slurm sh bench/slurm.sh "$rounds"
run remote sh bench/remote.sh 5 0-5
# The recording of "Images as they come", made here as bench/memory.sh makes its recordings.
run images sh -c 'work="$(mktemp -d)" && build-bench/bench/bench_make_corpus "$work" --recording 1000 >/dev/null &&
    for how in convert images; do build-bench/bench/images_memory "$work/recording-1000.gif" "$how" 3; done; rm -rf "$work"'
run fs_floor sh bench/fs_floor.sh "$rounds" 15
run callgrind sh bench/callgrind.sh
run micro build-bench/bench/micro
if [ -d build-wasm/web ]; then
    run page node js/bench/page.mjs bench/corpus/photo.gif bench/corpus/anim.gif
    run page_memory node js/bench/page_memory.mjs bench/corpus/page.gif bench/corpus/anim.gif
    run abort sh -c 'for gif in anim photo; do for how in "" --png; do
        node js/bench/abort.mjs $how "bench/corpus/$gif.gif" 20; done; done'
fi
