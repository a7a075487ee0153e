#!/bin/sh
# lumivert-apng against the programs that write APNG, on the animation set of
# bench/make_animations.sh (made once into bench/animations/) and the corpus animation: ffmpeg
# (-f apng), Pillow (save_all), APNG Assembler (apngasm, from the composited frames that apngdis
# writes of lumivert-apng's file) and APNG Optimizer (apngopt, run on lumivert-apng's file).
# lumivert-apng runs with -s, as ffmpeg writes no Software text; sizes count every chunk but the
# text chunks that carry the GIF's comments (ffmpeg drops them).
# Times: the median of RUNS hyperfine runs for lumivert-apng, ffmpeg and Pillow; one run for
# apngasm and apngopt, which take seconds to minutes. Writes bench/results/apng/table.md.
#   bench/apng.sh [RUNS]      default 3
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
runs="${1:-3}"
. bench/prepare.sh
[ -f bench/animations/walker.gif ] || sh bench/make_animations.sh bench/animations
work="$top/bench/results/apng"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
cp "$top"/bench/animations/*.gif "$top/bench/corpus/anim.gif" "$top/bench/corpus/anim-rgba.gif" .
cat > pillow_apng.py <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], save_all=True, format="PNG")
PY
lumivert_apng="$top/build-bench/lumivert-apng"
seconds() { # COMMAND...: its wall time in seconds, one run
    /usr/bin/time -f %e -o time.txt "$@" >/dev/null 2>&1
    cat time.txt
}
for gif in *.gif; do
    name="${gif%.gif}"
    hyperfine --runs "$runs" --style none --export-json "$name.json" \
        -n lumivert-apng "$lumivert_apng -p -s $gif" \
        -n ffmpeg "ffmpeg -v error -y -i $gif -plays 0 -f apng $name-ffmpeg.apng" \
        -n Pillow "/usr/bin/python3 pillow_apng.py $gif $name-pillow.apng" >/dev/null
    mkdir "$name-frames"
    cp "$name.apng" "$name-frames/in.apng"
    (cd "$name-frames" && apngdis in.apng >/dev/null && rm in.apng)
    # apngasm reads each frame's delay from the .txt file that apngdis writes beside it.
    echo "$(seconds apngasm "$name-apngasm.apng" "$name-frames"/apngframe*.png)" > "$name-apngasm.time"
    echo "$(seconds apngopt "$name.apng" "$name-apngopt.apng")" > "$name-apngopt.time"
    rm -rf "$name-frames"
done
/usr/bin/python3 "$top/bench/apng_table.py" . > table.md
cat table.md
