#!/bin/sh
# Instruction counts (valgrind's callgrind, exact and repeatable) of lumivert and the floor
# program on every corpus item: the whole process, and the decoding alone (the reader's steps,
# read_gif_begin and read_gif_next, against giflib's DGifSlurp, inclusive). The items run in
# parallel.
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
. bench/prepare.sh
out="$top/bench/results/callgrind"
rm -rf "$out" && mkdir -p "$out"

measure() { # item program-name program
    item="$1"; name="$2"; program="$3"
    work="$out/work-$item-$name"
    mkdir -p "$work"
    if [ "$item" = icons ]; then
        cp -r bench/corpus/icons "$work/"
    else
        cp "bench/corpus/$item.gif" "$work/"
    fi
    (cd "$work" && if [ "$item" = icons ]; then set -- icons/*.gif; else set -- "$item.gif"; fi &&
        valgrind --tool=callgrind --callgrind-out-file="$out/$item.$name.out" \
            "$program" "$@" >/dev/null 2>&1)
    rm -rf "$work"
}

for item in photo photo-il page anim gray icons; do
    measure "$item" lumivert "$top/build-bench/lumivert" &
    measure "$item" floor "$top/build-bench/bench/floor" &
done
wait

inclusive() { # file function
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
        grep -E "[: ]$2[ (]" | head -n 1 | awk '{gsub(",", "", $1); print $1}'
}
total() {
    callgrind_annotate "$1" 2>/dev/null | grep 'PROGRAM TOTALS' | awk '{gsub(",", "", $1); print $1}'
}
printf '%-9s %15s %15s %7s %15s %15s %7s\n' item lumivert floor ratio reading DGifSlurp ratio
for item in photo photo-il page anim gray icons; do
    l="$(total "$out/$item.lumivert.out")"
    f="$(total "$out/$item.floor.out")"
    ld=$(($(inclusive "$out/$item.lumivert.out" 'lumivert::read_gif_begin') +
        $(inclusive "$out/$item.lumivert.out" 'lumivert::read_gif_next')))
    fd="$(inclusive "$out/$item.floor.out" DGifSlurp)"
    printf '%-9s %15s %15s %7.3f %15s %15s %7.3f\n' "$item" "$l" "$f" \
        "$(echo "$l / $f" | bc -l)" "$ld" "$fd" "$(echo "$ld / $fd" | bc -l)"
done
