#!/bin/sh
# Writes the animation set of the APNG benchmark into DIR with ImageMagick, one GIF of each kind
# an archive holds: full-frame redraws, moving sprites on opaque and on transparent ground,
# every disposal, overlays with transparent pixels, more than 256 colours (a local table per
# frame), interlaced frames, video-like frames that change everywhere, and tiny icons. With
# `tiny`, the set of tiny animations instead (bench/apng_tiny.sh): icons, blinking dots and
# spinners of 1x1 to 32x32 pixels, with and without transparency, from two colours to a few
# hundred, where the chunks around the image data weigh as much as the data itself.
#   bench/make_animations.sh DIR [tiny]
set -eu
mkdir -p "$1"
# Absolute: the frames are drawn in a folder of their own.
out="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
frames() { # COUNT COMMAND... : runs COMMAND with $i set, for i from 0 to COUNT - 1
    count="$1"
    shift
    i=0
    while [ "$i" -lt "$count" ]; do
        n="$(printf %03d "$i")"
        eval "$*"
        i=$((i + 1))
    done
}

if [ "${2:-}" = tiny ]; then
    convert -size 1x1 xc:red xc:blue -loop 0 -delay 50 "$out/dot.gif"
    convert -delay 50 -size 1x1 xc:red xc:none -loop 0 "$out/dot-clear.gif"
    convert -delay 20 -size 2x2 xc:black xc:white xc:gray -loop 0 "$out/blink-2x2.gif"
    convert -delay 10 -size 3x1 xc:red xc:lime xc:blue -loop 2 "$out/strip-3x1.gif"
    convert -delay 10 -size 4x4 pattern:checkerboard \( pattern:checkerboard -negate \) -loop 0 \
        "$out/checker-4x4.gif"
    # Each frame a different set of colours: a palette of many entries over few pixels.
    convert -seed 7 -delay 10 -size 8x8 plasma:red-blue plasma:green-yellow plasma:white-black \
        -loop 0 "$out/plasma-8x8.gif"
    convert -delay 10 -size 6x6 gradient:red-blue gradient:blue-red -loop 0 "$out/gradient-6x6.gif"
    # A dot going round on transparency, each frame cleared.
    i=0
    set --
    while [ "$i" -lt 4 ]; do
        x=$((2 + (i % 2) * 5))
        y=$((2 + (i / 2) * 5))
        convert -size 12x12 xc:none -fill black \
            -draw "rectangle $x,$y $((x + 2)),$((y + 2))" "s-$i.png"
        set -- "$@" "s-$i.png"
        i=$((i + 1))
    done
    convert -dispose Background -delay 10 -loop 0 "$@" "$out/spinner-12x12.gif"
    convert -dispose None -delay 10 -loop 0 "$@" "$out/trail-12x12.gif"
    # A cursor that blinks: the same bar shown and hidden.
    convert -size 16x16 xc:white -fill black -draw 'rectangle 7,2 8,13' bar.png
    convert -delay 50 bar.png -size 16x16 xc:white -loop 0 "$out/cursor-16x16.gif"
    # Noise of a few hundred colours over 32x32: a local table per frame.
    convert -seed 3 -size 32x32 xc: +noise Random n1.png
    convert -seed 4 -size 32x32 xc: +noise Random n2.png
    convert -delay 10 n1.png n2.png -loop 0 "$out/noise-32x32.gif"
    convert -delay 10 -size 24x24 gradient:navy-gold \( -size 24x24 gradient:gold-navy \) \
        -loop 0 "$out/gradient-24x24.gif"
    exit 0
fi

# A counter redrawn whole in every frame; only its bits (five small squares) change.
frames 31 'bits=""; b=0; while [ "$b" -lt 5 ]; do [ $(((i >> b) & 1)) -eq 1 ] && \
    bits="$bits rectangle $((200 - b * 36)),120 $((228 - b * 36)),160"; b=$((b + 1)); done; \
    convert -size 320x240 xc:ivory -fill navy -draw "rectangle 10,10 310,60" -fill black \
    -draw "rectangle 40,180 $((40 + i * 8)),190 ${bits:+$bits}" -fill firebrick \
    -draw "circle 260,200 280,200" f-$n.png'
convert -delay 10 -loop 0 f-*.png "$out/counter.gif"
rm -f f-*.png

# A picture turning once around, frame rectangles optimised.
convert -size 320x240 gradient:navy-gold -fill white -draw 'circle 160,120 160,60' \
    -fill crimson -draw 'rectangle 40,40 120,90' base.png
frames 60 'convert base.png -distort SRT "$((i * 6))" f-$n.png'
convert -delay 5 -loop 0 f-*.png -layers Optimize "$out/rotating.gif"
rm -f f-*.png base.png

# A ball crossing a transparent field, each frame cleared to the background.
frames 80 'x=$((20 + i * 3)); y=$((60 + (i % 20) * 4)); convert -size 280x200 xc:none -fill orange \
    -draw "circle $x,$y $((x + 14)),$y" -fill teal -draw "rectangle 0,180 279,199" f-$n.png'
convert -dispose Background -delay 4 -loop 0 f-*.png -layers Optimize "$out/sprite-background.gif"
rm -f f-*.png

# A walker on a patterned opaque ground: small frames drawn over what is there.
convert -size 400x200 pattern:checkerboard -fill darkgreen -draw 'rectangle 0,150 399,199' ground.png
frames 48 'x=$((i * 7)); convert ground.png -fill purple -draw "rectangle $x,100 $((x + 20)),149" \
    -fill yellow -draw "circle $((x + 10)),90 $((x + 10)),80" f-$n.png'
convert -delay 6 -loop 3 f-*.png -layers Optimize "$out/walker.gif"
rm -f f-*.png

# A ground drawn once, then sprites that each restore it (disposal 3).
convert -size 300x200 gradient:skyblue-white ground.png
set -- -dispose None -delay 20 ground.png -dispose Previous
frames 24 'convert -size 30x30 xc:none -fill red -draw "circle 15,15 15,$((2 + i % 12))" s-$n.png'
i=0
for s in s-*.png; do
    set -- "$@" -delay 8 -page "+$((10 + i * 11))+$((40 + (i % 6) * 20))" "$s"
    i=$((i + 1))
done
convert "$@" -loop 0 "$out/restore-previous.gif"
rm -f s-*.png ground.png

# Blocks appearing one by one over a dithered ground, transparent pixels for what stays.
convert -size 360x120 -seed 7 plasma:wheat-tan ground.png
frames 20 'blocks=""; b=0; while [ "$b" -le "$i" ]; do \
    blocks="$blocks rectangle $((10 + b * 17)),40 $((22 + b * 17)),$((70 + b % 3 * 8))"; b=$((b + 1)); done; \
    convert ground.png -fill maroon -draw "$blocks" f-$n.png'
convert -delay 12 -loop 0 f-*.png -layers OptimizeTransparency "$out/typing.gif"
rm -f f-*.png ground.png

# More than 256 colours: every frame a gradient of its own hue with a local table.
frames 12 'convert -size 240x160 "gradient:hsl($((i * 30)),90%,40%)-hsl($((i * 30 + 60)),90%,70%)" \
    -fill white -draw "circle $((40 + i * 14)),80 $((50 + i * 14)),80" f-$n.png'
convert -delay 15 -loop 0 f-*.png "$out/hues.gif"
rm -f f-*.png

# Video-like: waves that move everywhere in every frame, dithered.
frames 30 'convert -size 400x240 -seed 3 xc: -fx "0.5+0.5*sin((i+$i*3)/9)*cos(j/11+$i/5)" \
    -colorspace gray +level-colors midnightblue,orange f-$n.png'
convert -delay 4 -loop 0 f-*.png -layers Optimize "$out/waves.gif"
rm -f f-*.png

# Interlaced frames of a bar chart growing.
frames 16 'convert -size 200x150 xc:white -fill steelblue -draw "rectangle 20,$((140 - i * 8)) 60,140" \
    -fill darkorange -draw "rectangle 80,$((140 - i * 5)) 120,140" -fill seagreen \
    -draw "rectangle 140,$((140 - i * 3)) 180,140" f-$n.png'
convert -delay 10 -loop 0 f-*.png -layers Optimize -interlace GIF "$out/chart-interlaced.gif"
rm -f f-*.png

# Tiny icons: a spinner and a blinking cursor.
frames 8 'convert -size 16x16 xc:none -stroke gray30 -strokewidth 2 -draw "line 8,8 $((8 + (i % 3) * 3 - 3)),$((i < 4 ? 2 : 14))" f-$n.png'
convert -dispose Background -delay 10 -loop 0 f-*.png "$out/spinner.gif"
rm -f f-*.png
convert -size 24x24 xc:white f-0.png
convert -size 24x24 xc:white -fill black -draw 'rectangle 10,4 12,19' f-1.png
convert -delay 50 -loop 0 f-0.png f-1.png "$out/cursor.gif"
rm -f f-*.png
