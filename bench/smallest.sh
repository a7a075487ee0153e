#!/bin/sh
# What --smallest buys and costs: on every corpus item (and the icons) and the animations of
# bench/make_animations.sh, the bytes of lumivert -p -s (the default) and of lumivert -p -s
# --smallest, and of `optipng -o2` run on the default's files, which is what a user does today
# to get smaller files; then lumivert-apng -p -s, with and without --smallest, against
# `apngopt` run on the default's file. Sizes are whole files; times are the wall and the CPU
# (user + system) of one run, /usr/bin/time's. Writes bench/results/smallest/table.md.
#   bench/smallest.sh
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
. bench/prepare.sh
[ -f bench/animations/walker.gif ] || sh bench/make_animations.sh bench/animations
lumivert="$top/build-bench/lumivert"
lumivert_apng="$top/build-bench/lumivert-apng"
work="$top/bench/results/smallest"
rm -rf "$work" && mkdir -p "$work"
cd "$work"

# COMMAND...: runs it in the current folder; prints "wall cpu" in seconds.
timed() {
    /usr/bin/time -f '%e %U %S' -o time.txt "$@" >/dev/null 2>&1
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' time.txt
}

# FILES...: their bytes in all.
bytes() {
    cat "$@" | wc -c
}

png_row() { # ITEM INPUT... (files or one folder)
    item="$1"
    shift
    for way in default smallest optipng; do
        rm -rf "$item-$way" && mkdir "$item-$way" && cp -r "$@" "$item-$way/"
    done
    inputs="$(cd "$item-default" && find . -name '*.gif' | sort)"
    # shellcheck disable=SC2086 # one argument per input
    default="$(cd "$item-default" && timed "$lumivert" -p -s $inputs)"
    # shellcheck disable=SC2086
    smallest="$(cd "$item-smallest" && timed "$lumivert" -p -s --smallest $inputs)"
    # shellcheck disable=SC2086
    (cd "$item-optipng" && "$lumivert" -p -s $inputs >/dev/null 2>&1)
    outputs="$(cd "$item-optipng" && find . -type f ! -name '*.gif' | sort)"
    # shellcheck disable=SC2086
    optipng="$(cd "$item-optipng" && timed optipng -quiet -o2 $outputs)"
    # shellcheck disable=SC2086
    d="$(cd "$item-default" && bytes $outputs)"
    # shellcheck disable=SC2086
    s="$(cd "$item-smallest" && bytes $outputs)"
    # shellcheck disable=SC2086
    o="$(cd "$item-optipng" && bytes $outputs)"
    echo "png $item $d $s $o $default $smallest $optipng" >> rows.txt
    rm -rf "$item-default" "$item-smallest" "$item-optipng"
}

apng_row() { # ITEM GIF
    rm -rf "$1-apng" && mkdir "$1-apng" && cp "$2" "$1-apng/in.gif"
    cd "$1-apng"
    default="$(timed "$lumivert_apng" -p -s in.gif)"
    d="$(bytes in.apng)"
    apngopt_time="$(timed apngopt in.apng opt.apng)"
    a="$(bytes opt.apng)"
    smallest="$(timed "$lumivert_apng" -p -s --smallest in.gif)"
    s="$(bytes in.apng)"
    cd ..
    echo "apng $1 $d $s $a $default $smallest $apngopt_time" >> rows.txt
    rm -rf "$1-apng"
}

: > rows.txt
for item in photo photo-il page anim gray gray8; do
    png_row "$item" "$top/bench/corpus/$item.gif"
done
png_row icons "$top/bench/corpus/icons"
for gif in "$top"/bench/animations/*.gif; do
    [ -f "$gif" ] || continue
    name="$(basename "$gif" .gif)"
    png_row "$name" "$gif"
done
for gif in "$top/bench/corpus/anim.gif" "$top/bench/corpus/anim-rgba.gif" \
    "$top"/bench/animations/*.gif; do
    [ -f "$gif" ] || continue
    apng_row "$(basename "$gif" .gif)" "$gif"
done

awk '
function ratio(a, b) { return b > 0 ? sprintf("%.3f", a / b) : "-" }
$1 == "png" {
    if (!png) {
        print "| lumivert | default bytes | --smallest | x default | optipng -o2 of default | --smallest x optipng | wall default / --smallest / optipng (s) | CPU default / --smallest / optipng (s) |"
        print "|---|---|---|---|---|---|---|---|"
        png = 1
    }
    print "| " $2 " | " $3 " | " $4 " | " ratio($4, $3) " | " $5 " | " ratio($4, $5) " | " $6 " / " $8 " / " $10 " | " $7 " / " $9 " / " $11 " |"
    if ($2 !~ /^(photo|photo-il|page|anim|gray|gray8|icons)$/) {
        rd += $3; rs += $4; ro += $5; rcs += $9; rco += $11
    }
    td += $3; ts += $4; to += $5; tcs += $9; tco += $11
}
$1 == "apng" {
    if (png && !apng) {
        if (rd > 0) print "| animations (bench/animations) | " rd " | " rs " | " ratio(rs, rd) " | " ro " | " ratio(rs, ro) " | | CPU --smallest / optipng " ratio(rcs, rco) " |"
        print "| all | " td " | " ts " | " ratio(ts, td) " | " to " | " ratio(ts, to) " | | CPU --smallest / optipng " ratio(tcs, tco) " |"
        print ""
        print "| lumivert-apng | default bytes | --smallest | apngopt of default | default x apngopt | --smallest x apngopt | wall default / --smallest / apngopt (s) | CPU default / --smallest (s) |"
        print "|---|---|---|---|---|---|---|---|"
        apng = 1
    }
    print "| " $2 " | " $3 " | " $4 " | " $5 " | " ratio($3, $5) " | " ratio($4, $5) " | " $6 " / " $8 " / " $10 " | " $7 " / " $9 " |"
    ad += $3; as += $4; aa += $5
}
END {
    print "| all | " ad " | " as " | " aa " | " ratio(ad, aa) " | " ratio(as, aa) " | | |"
}' rows.txt > table.md
cat table.md
