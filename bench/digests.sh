#!/bin/sh
# The outputs of the whole corpus against bench/corpus.sha256, the digests recorded from commit
# db28ae0 (before the outputs were written while the stream is read), at 1 and 16 threads.
# Usage: bench/digests.sh BUILD CORPUS [--record]
#   BUILD   a build folder with lumivert and lumivert-apng
#   CORPUS  a folder written by bench_make_corpus
# With --record the manifest is written from BUILD instead of compared.
set -eu
build="$(cd "$1" && pwd)"
corpus="$(cd "$2" && pwd)"
manifest="$(cd "$(dirname "$0")" && pwd)/corpus.sha256"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
digests() {
    threads="$1"
    for item in photo photo-il page anim gray gray8 anim-rgba; do
        mkdir "$work/$item"
        cp "$corpus/$item.gif" "$work/$item/"
        (cd "$work/$item" && LUMIVERT_THREADS="$threads" "$build/lumivert" "$item.gif" >out 2>err &&
             LUMIVERT_THREADS="$threads" "$build/lumivert-apng" -p "$item.gif" >>out 2>>err)
    done
    mkdir "$work/icons"
    cp -r "$corpus/icons" "$work/icons/"
    (cd "$work/icons/icons" && LUMIVERT_THREADS="$threads" "$build/lumivert" ./*.gif >../out 2>../err)
    (cd "$work" && find . -type f ! -name '*.gif' | LC_ALL=C sort | xargs sha256sum)
    rm -rf "${work:?}"/*
}
if [ "${3:-}" = --record ]; then
    digests 1 >"$manifest"
    exit 0
fi
status=0
for threads in 1 16; do
    digests "$threads" >"$work.now"
    if ! cmp -s "$work.now" "$manifest"; then
        echo "outputs differ at $threads threads:"
        diff "$manifest" "$work.now" | head -20
        status=1
    fi
    rm -f "$work.now"
done
[ "$status" -eq 0 ] && echo "every output of the corpus is the recorded one"
exit "$status"
