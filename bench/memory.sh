#!/bin/sh
# Peak memory against the number of frames: screen recordings of 100, 1,000 and 10,000 frames of
# 640x480 (bench_make_corpus --recording), converted by lumivert -p, lumivert-apng -p, Pillow
# and GraphicsMagick (every frame to a PNG file of its own; up to 1,000 frames), then the corpus's 240-frame
# animation in lumivert-apng, the salvage case (30 broken 8000x8000 images, -r) and a 200 MB
# comment through standard input in both programs. Prints peak RSS (GNU time, KiB) and wall
# time per run; draws bench/memory.svg with gnuplot when it is there. Memory does not depend on
# the machine's load; the times do.
#   bench/memory.sh [FRAMES...]     default 100 1000 10000
#   bench/memory.sh --chart         the chart again from bench/results/memory.tsv
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
table="$top/bench/results/memory.tsv"
chart() {
    awk -F '\t' 'NR > 1 && $1 ~ /^[0-9]+$/ { kib[$1, $2] = $3; n[$1] = 1 }
        function mib(f, c) { return ((f, c) in kib) ? kib[f, c] / 1024 : "NaN" }
        END { print "frames\tlumivert\tlumivert-apng\tPillow\tGraphicsMagick"
              for (f in n) printf "%s\t%s\t%s\t%s\t%s\n", f, mib(f, "lumivert"),
                  mib(f, "lumivert-apng"), mib(f, "Pillow"), mib(f, "GraphicsMagick") }' \
        "$table" | sort -n >"$work/chart.dat"
    gnuplot <<PLOT
set terminal svg size 720,420 font "sans,12"
set output "$top/bench/memory.svg"
set logscale xy
set xlabel "frames of 640x480"
set ylabel "peak RSS (MiB)"
set key left top
plot for [c=2:5] "$work/chart.dat" using 1:c with linespoints title columnheader(c)
PLOT
}
if [ "${1:-}" = --chart ]; then
    chart
    exit 0
fi
. bench/prepare.sh
frames="${*:-100 1000 10000}"
mkdir -p "$top/bench/results"
printf 'input\tcommand\tpeak KiB\tseconds\n' >"$table"
measure() { # LABEL COMMAND... : runs COMMAND in a fresh folder holding in.gif
    label="$1"
    name="$2"
    shift 2
    rm -rf "$work/run" && mkdir "$work/run" && cp "$work/in.gif" "$work/run/"
    (cd "$work/run" && /usr/bin/time -o ../time.txt -f '%M\t%e' "$@" >/dev/null 2>&1) || true
    printf '%s\t%s\t%s\n' "$label" "$name" "$(cat "$work/time.txt" | tail -1)" | tee -a "$table"
}
for n in $frames; do
    build-bench/bench/bench_make_corpus "$work" --recording "$n" >/dev/null
    mv "$work/recording-$n.gif" "$work/in.gif"
    measure "$n" lumivert "$top/build-bench/lumivert" -p in.gif
    measure "$n" lumivert-apng "$top/build-bench/lumivert-apng" -p in.gif
    # GraphicsMagick holds every frame: 10,000 of them would take some 30 GB.
    if [ "$n" -le 1000 ]; then
        measure "$n" Pillow /usr/bin/python3 "$top/bench/pillow_convert.py" in.gif
        measure "$n" GraphicsMagick gm convert in.gif +adjoin frame-%05d.png
    fi
done
cp bench/corpus/anim.gif "$work/in.gif"
measure anim lumivert "$top/build-bench/lumivert" -p in.gif
measure anim lumivert-apng "$top/build-bench/lumivert-apng" -p in.gif
build-bench/bench/bench_make_hostile "$work"
cp "$work/salvage.gif" "$work/in.gif"
measure salvage lumivert "$top/build-bench/lumivert" -p -r in.gif
measure salvage lumivert-apng "$top/build-bench/lumivert-apng" -p -r in.gif
# A 200 MB comment before one 1x1 image, through standard input.
python3 - "$work/in.gif" <<'PY'
import sys
text = (b"lorem ipsum dolor sit amet\r\n" * 7200000)[:200000000]
gif = bytearray(b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xfe")
for i in range(0, len(text), 255):
    gif += bytes([len(text[i:i + 255])]) + text[i:i + 255]
gif += b"\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b"
open(sys.argv[1], "wb").write(gif)
PY
measure comment lumivert sh -c "'$top/build-bench/lumivert' -p <in.gif"
measure comment lumivert-apng sh -c "'$top/build-bench/lumivert-apng' -p <in.gif"
if command -v gnuplot >/dev/null; then
    chart
fi
