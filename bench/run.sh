#!/bin/sh
# Whole-process benchmark: lumivert (every core, and one thread) against the floor program and the
# peers a user would pick, alternately (one hyperfine run of every command per round), over the
# corpus. Prints a table of medians, ratios to the floor, peak memory and output sizes against
# the floor's, leaves the raw data in bench/results/ and draws bench/wall-time.svg.
#   bench/run.sh [ROUNDS]     default 5 rounds
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
rounds="${1:-5}"
. bench/prepare.sh
results="$top/bench/results"
rm -rf "$results" && mkdir -p "$results"
lumivert="$top/build-bench/lumivert"
floor="$top/build-bench/bench/floor"
decode_only="$top/build-bench/bench/decode_only"
pillow="$top/bench/pillow_convert.py"

commands_for() { # item input -> one command per line: "name<TAB>command"
    item="$1"; input="$2"
    if [ "$item" = icons ]; then
        printf 'lumivert\t%s icons/*.gif | cat >/dev/null\n' "$lumivert"
        printf 'lumivert 1 thread\tLUMIVERT_THREADS=1 %s icons/*.gif | cat >/dev/null\n' "$lumivert"
        printf 'floor\t%s icons/*.gif | cat >/dev/null\n' "$floor"
        printf 'decode only\t%s icons/*.gif\n' "$decode_only"
        printf 'lumivert -p\t%s -p icons/*.gif\n' "$lumivert"
        printf 'ImageMagick\tmogrify -format png icons/*.gif\n'
        printf 'GraphicsMagick\tgm mogrify -format png icons/*.gif\n'
        printf 'netpbm\tfor f in icons/*.gif; do giftopnm $f | pnmtopng > $f.nb.png; done\n'
        printf 'Pillow\t/usr/bin/python3 %s icons/*.gif\n' "$pillow"
        return
    fi
    printf 'lumivert\t%s %s | cat >/dev/null\n' "$lumivert" "$input"
    printf 'lumivert 1 thread\tLUMIVERT_THREADS=1 %s %s | cat >/dev/null\n' "$lumivert" "$input"
    printf 'floor\t%s %s | cat >/dev/null\n' "$floor" "$input"
    printf 'decode only\t%s %s\n' "$decode_only" "$input"
    printf 'lumivert -p\t%s -p %s\n' "$lumivert" "$input"
    printf 'ImageMagick\t/usr/bin/convert %s im-%%d.png\n' "$input"
    printf 'GraphicsMagick\tgm convert %s +adjoin gm-%%d.png\n' "$input"
    printf 'netpbm\tgiftopnm --image=all %s | pamsplit - nb-%%d.pnm && for f in nb-*.pnm; do pnmtopng $f > $f.png; done\n' "$input"
    printf 'Pillow\t/usr/bin/python3 %s %s\n' "$pillow" "$input"
}

for item in photo photo-il page anim gray gray8 icons; do
    work="$results/work-$item"
    mkdir -p "$work"
    if [ "$item" = icons ]; then
        cp -r bench/corpus/icons "$work/"
        input=icons
    else
        cp "bench/corpus/$item.gif" "$work/"
        input="$item.gif"
    fi
    commands_for "$item" "$input" > "$results/$item.commands"
    # Output sizes: lumivert's and the floor's files, each made in a folder of its own; lumivert
    # without its Software text, which the floor does not write.
    for program in "$lumivert -s" "$floor"; do
        sizes="$results/sizes-$item"
        rm -rf "$sizes" && mkdir -p "$sizes"
        if [ "$item" = icons ]; then cp -r bench/corpus/icons "$sizes/"; else cp "bench/corpus/$item.gif" "$sizes/"; fi
        # shellcheck disable=SC2086
        (cd "$sizes" && if [ "$item" = icons ]; then $program icons/*.gif; else $program "$input"; fi) >/dev/null 2>&1 || true
        bytes="$(find "$sizes" -type f ! -name '*.gif' -exec cat {} + | wc -c)"
        name="${program%% *}"
        printf '%s\t%s\n' "${name##*/}" "$bytes" >> "$results/$item.sizes"
        rm -rf "$sizes"
    done
    cd "$work"
    # Peak memory, once per command.
    while IFS="$(printf '\t')" read -r name command; do
        kb="$(/usr/bin/time -f %M sh -c "$command" 2>&1 >/dev/null | tail -n 1)"
        printf '%s\t%s\n' "$name" "$kb" >> "$results/$item.memory"
    done < "$results/$item.commands"
    round=1
    while [ "$round" -le "$rounds" ]; do
        set --
        while IFS="$(printf '\t')" read -r name command; do
            set -- "$@" -n "$name" "$command"
        done < "$results/$item.commands"
        hyperfine --runs 1 --ignore-failure --style none --export-json "$results/$item.round$round.json" "$@" >/dev/null
        round=$((round + 1))
    done
    cd "$top"
done
/usr/bin/python3 bench/report.py "$results"
bench/chart.sh "$results"
