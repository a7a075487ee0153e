#!/bin/sh
# The whole corpus as a batch, one lumivert process per file and as many at once as there are
# CPUs (xargs -P), once with the default thread count and once with LUMIVERT_THREADS=1: threads
# must not make a full machine slower.
#   bench/batch.sh [RUNS]     default 5
set -eu
cd "$(dirname "$0")/.."
runs="${1:-5}"
. bench/prepare.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r bench/corpus/. "$work/"
lumivert="$(pwd)/build-bench/lumivert"
batch="find . -name '*.gif' -print0 | xargs -0 -n 1 -P $(nproc) $lumivert -p >/dev/null 2>&1"
cd "$work"
echo "$(find . -name '*.gif' | wc -l) files, $(nproc) at once"
hyperfine --runs "$runs" --style basic -n "default threads" "$batch" \
    -n "LUMIVERT_THREADS=1" "LUMIVERT_THREADS=1 $batch"
