#!/bin/sh
# lumivert-apng against ffmpeg (-f apng) on the tiny animations of `bench/make_animations.sh DIR
# tiny` (made once into bench/animations-tiny/): whole files in bytes, lumivert-apng with -s as
# ffmpeg writes no Software text (ffmpeg writes a pHYs chunk of 21 bytes, lumivert-apng none).
# Writes bench/results/apng-tiny/table.md.
#   bench/apng_tiny.sh
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
. bench/prepare.sh
[ -f bench/animations-tiny/dot.gif ] || sh bench/make_animations.sh bench/animations-tiny tiny
work="$top/bench/results/apng-tiny"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
cp "$top"/bench/animations-tiny/*.gif .
{
    echo "| animation | GIF | lumivert-apng | ffmpeg | lumivert-apng - ffmpeg |"
    echo "|---|---|---|---|---|"
    for gif in *.gif; do
        name="${gif%.gif}"
        "$top/build-bench/lumivert-apng" -p -s "$gif" >/dev/null 2>&1
        ffmpeg -v error -y -i "$gif" -plays 0 -f apng "$name-ffmpeg.apng"
        l="$(wc -c < "$name.apng")"
        f="$(wc -c < "$name-ffmpeg.apng")"
        echo "| $name | $(wc -c < "$gif") | $l | $f | $((l - f)) |"
    done
} > table.md
cat table.md
