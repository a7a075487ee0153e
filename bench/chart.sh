#!/bin/sh
# Draws bench/wall-time.svg from bench/run.sh's medians (RESULTS/medians.tsv) with gnuplot: wall
# time per item for lumivert (every core and one thread), the floor and every peer, on a
# logarithmic scale. A command that failed on an item is left out of that item.
#   bench/chart.sh [RESULTS]      default bench/results
set -eu
cd "$(dirname "$0")/.."
results="${1:-bench/results}"
columns="lumivert|lumivert 1 thread|floor|ImageMagick|GraphicsMagick|netpbm|Pillow"
table="$results/chart.dat"
# One row per item, one column per command, "NaN" where it failed or is missing.
awk -F '\t' -v columns="$columns" '
    BEGIN { n = split(columns, name, "|") }
    { if ($4 == 0) time[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; items[++m] = $1 } }
    END {
        printf "item"; for (c = 1; c <= n; ++c) printf "\t\"%s\"", name[c]; printf "\n"
        for (i = 1; i <= m; ++i) {
            printf "%s", items[i]
            for (c = 1; c <= n; ++c) printf "\t%s", ((items[i], name[c]) in time) ? time[items[i], name[c]] : "NaN"
            printf "\n"
        }
    }' "$results/medians.tsv" > "$table"
gnuplot <<GNUPLOT
set terminal svg size 900,420 dynamic font "sans,12" background "white"
set output "bench/wall-time.svg"
set title "Wall time per corpus item (median; lower is better; 15 cores)"
set style data histogram
set style histogram cluster gap 1.5
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [0.03:*]
set ylabel "seconds (log scale)"
set grid ytics
set key outside right top vertical
set datafile missing "NaN"
set xtics nomirror
plot for [c=2:8] "$table" using c:xtic(1) title columnheader(c)
GNUPLOT
echo "bench/wall-time.svg"
