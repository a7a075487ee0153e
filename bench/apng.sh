#!/bin/sh
# lumivert-apng against the peers that write APNG (ffmpeg, Pillow) on animated GIFs: the corpus
# animation and a few made with ImageMagick (a rotating picture and a sprite on a transparent
# background, both with optimised frame rectangles). Prints sizes and median times.
#   bench/apng.sh [RUNS]      default 3
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
runs="${1:-3}"
. bench/prepare.sh
work="$top/bench/results/apng"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
cp "$top/bench/corpus/anim.gif" "$top/bench/corpus/anim-rgba.gif" .
# A picture turning once around, 60 frames.
convert -size 320x240 gradient:navy-gold -fill white -draw 'circle 160,120 160,60' \
    -fill crimson -draw 'rectangle 40,40 120,90' base.png
i=0
while [ "$i" -lt 60 ]; do
    convert base.png -distort SRT "$((i * 6))" "turn-$(printf %02d "$i").png"
    i=$((i + 1))
done
convert -delay 5 -loop 0 turn-*.png -layers Optimize rotating.gif
# A ball crossing a transparent field, 80 frames, each cleared to the background.
i=0
while [ "$i" -lt 80 ]; do
    x=$((20 + i * 3)); y=$((60 + (i % 20) * 4))
    convert -size 280x200 xc:none -fill orange -draw "circle $x,$y $((x + 14)),$y" \
        -fill teal -draw "rectangle 0,180 279,199" "ball-$(printf %02d "$i").png"
    i=$((i + 1))
done
convert -dispose Background -delay 4 -loop 0 ball-*.png -layers Optimize sprite.gif
rm -f base.png turn-*.png ball-*.png
cat > pillow_apng.py <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], save_all=True, format="PNG")
PY
lumivert_apng="$top/build-bench/lumivert-apng"
printf '%-10s %10s %14s %10s %10s %12s %10s %10s\n' item "GIF bytes" "lumivert-apng" ffmpeg Pillow "time lv-apng" ffmpeg Pillow
for gif in anim.gif anim-rgba.gif rotating.gif sprite.gif; do
    name="${gif%.gif}"
    hyperfine --runs "$runs" --style none --export-json "$name.json" \
        -n lumivert-apng "$lumivert_apng -p $gif" \
        -n ffmpeg "ffmpeg -v error -y -i $gif -plays 0 -f apng $name-ffmpeg.apng" \
        -n Pillow "/usr/bin/python3 pillow_apng.py $gif $name-pillow.apng" >/dev/null
    /usr/bin/python3 - "$name" "$gif" <<'PY'
import json, os, statistics, sys
name, gif = sys.argv[1], sys.argv[2]
times = {r["command"]: statistics.median(r["times"]) for r in json.load(open(name + ".json"))["results"]}
size = lambda path: os.path.getsize(path)
print(f"{name:10} {size(gif):10} {size(name + '.apng'):14} {size(name + '-ffmpeg.apng'):10} "
      f"{size(name + '-pillow.apng'):10} {times['lumivert-apng']:11.3f}s {times['ffmpeg']:9.3f}s "
      f"{times['Pillow']:9.3f}s")
PY
done
