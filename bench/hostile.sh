#!/bin/sh
# Inputs made to be slow: many images that are abandoned and dropped, and a long drain after the
# last pixel of an image. Prints the wall and CPU time of lumivert -p on each (median of ROUNDS
# hyperfine runs). Both must stay linear in the input's size. Then lumivert-apng on a 44-byte
# animation of two 1x1 images on a 65535x65535 screen, with its peak memory: beyond the
# planner's budget, its frames are written as given.
#   bench/hostile.sh [ROUNDS]     default 5
set -eu
cd "$(dirname "$0")/.."
rounds="${1:-5}"
. bench/prepare.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build-bench/bench/bench_make_hostile "$work"
ls -l "$work"
cd "$work"
for input in dropped.gif drain.gif; do
    hyperfine --runs "$rounds" --ignore-failure --style basic \
        "$OLDPWD/build-bench/lumivert -p $input >/dev/null 2>&1"
done
# GIF89a, a 65535x65535 screen without a colour table, twice a 1x1 image, the trailer.
image='\054\0\0\0\0\01\0\01\0\0\02\02\114\01\0'
printf "GIF89a\377\377\377\377\0\0\0$image$image;" > screen.gif
hyperfine --runs "$rounds" --style basic "$OLDPWD/build-bench/lumivert-apng -p screen.gif >/dev/null 2>&1"
/usr/bin/time -o memory.txt -f 'screen.gif: peak memory %M KiB' "$OLDPWD/build-bench/lumivert-apng" -p \
    screen.gif >/dev/null 2>&1
cat memory.txt
