#!/bin/sh
# Inputs made to be slow: many images that are abandoned and dropped, and a long drain after the
# last pixel of an image. Prints the wall and CPU time of lumivert -p on each (median of ROUNDS
# hyperfine runs). Both must stay linear in the input's size.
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
