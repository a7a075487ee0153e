#!/bin/sh
# Decode-only times per corpus item: lumivert's reader (decode_only) against Wuffs's GIF decoder
# (wuffs_decode), each process alone, with hyperfine: medians, and the ratio of the fastest runs,
# which a loaded machine disturbs least. Wuffs's columns are left out when its single-file release
# was not found at configure time.
#   bench/decode.sh [RUNS]     default 30 runs of each command
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
runs="${1:-30}"
. bench/prepare.sh
ours="$top/build-bench/bench/decode_only"
wuffs="$top/build-bench/bench/wuffs_decode"
out="$top/bench/results/decode"
rm -rf "$out" && mkdir -p "$out"
cd bench/corpus
printf 'load before: %s\n' "$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '| item | lumivert decode | Wuffs decode | lumivert / Wuffs | fastest runs |\n|---|---|---|---|---|\n'
for item in photo photo-il page anim anim-rgba gray gray8 icons; do
    if [ "$item" = icons ]; then input="$(echo icons/*.gif)"; else input="$item.gif"; fi
    set -- -n lumivert "$ours $input"
    [ -x "$wuffs" ] && set -- "$@" -n wuffs "$wuffs $input"
    hyperfine -N --warmup 3 --runs "$runs" --style none --export-json "$out/$item.json" "$@" \
        >/dev/null 2>>"$out/hyperfine.log"
    /usr/bin/python3 - "$out/$item.json" "$item" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours = results["lumivert"]
wuffs = results.get("wuffs")
if wuffs:
    print(f"| {sys.argv[2]} | {ours['median'] * 1000:.1f} ms | {wuffs['median'] * 1000:.1f} ms | "
          f"{ours['median'] / wuffs['median']:.2f} | {ours['min'] / wuffs['min']:.2f} |")
else:
    print(f"| {sys.argv[2]} | {ours['median'] * 1000:.1f} ms | - | - | - |")
PY
done
printf 'load after: %s\n' "$(cut -d ' ' -f 1-3 /proc/loadavg)"
