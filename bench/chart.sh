#!/bin/sh
# Draws bench/wall-time.svg from bench/run.sh's medians (RESULTS/medians.tsv) with gnuplot: wall
# time per item for lumivert (every core and one thread), the floor and every peer, on a
# logarithmic scale. A command that failed on an item gets no bar but the word "fails" in its
# place, so that a failure never reads as a fast run; a command missing for an item is left out.
#   bench/chart.sh [RESULTS]      default bench/results
set -eu
cd "$(dirname "$0")/.."
results="${1:-bench/results}"
columns="lumivert|lumivert 1 thread|floor|ImageMagick|GraphicsMagick|netpbm|Pillow"
table="$results/chart.dat"
failures="$results/chart-failures.dat"
tics="$results/chart-tics.gp"
# The bars are placed here, not by gnuplot's histogram style, whose empty slot (or stub) for a
# missing value reads as a very fast run: this way the failure's slot can carry the word. Item
# i's cluster starts at i * (commands + gap), one unit per command. One
# block per command (gnuplot's index) of "x seconds"; the failures as "x y"; the item names as
# tic marks at their clusters' middles.
awk -F '\t' -v columns="$columns" -v failures="$failures" -v tics="$tics" '
    BEGIN { n = split(columns, name, "|"); gap = 1.5 }
    {
        if ($4 == 0) time[$1, $2] = $3; else failed[$1, $2] = 1
        if (!($1 in seen)) { seen[$1] = 1; items[++m] = $1 }
    }
    END {
        for (c = 1; c <= n; ++c) {
            printf "# %s\n", name[c]
            for (i = 1; i <= m; ++i) {
                x = (i - 1) * (n + gap) + (c - 1)
                if ((items[i], name[c]) in time) printf "%s\t%s\n", x, time[items[i], name[c]]
                if ((items[i], name[c]) in failed) printf "%s\t0.04\n", x > failures
            }
            # gnuplot needs every block to hold a point; this one lies outside the range.
            printf "-10\t1\n\n\n"
        }
        printf "-10\t1\n" > failures
        printf "set xtics ("  > tics
        for (i = 1; i <= m; ++i) {
            printf "%s\"%s\" %s", (i > 1 ? ", " : ""), items[i], (i - 1) * (n + gap) + (n - 1) / 2 > tics
        }
        printf ")\nset xrange [-1:%s]\n", m * (n + gap) - gap > tics
    }' "$results/medians.tsv" > "$table"
gnuplot <<GNUPLOT
set terminal svg size 900,420 dynamic font "sans,12" background "white"
set output "bench/wall-time.svg"
set title "Wall time per corpus item (median; lower is better; 15 cores)"
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [0.03:*]
set ylabel "seconds (log scale)"
set grid ytics
set key outside right top vertical
set xtics nomirror scale 0
load "$tics"
array names[7] = ["lumivert", "lumivert 1 thread", "floor", "ImageMagick", "GraphicsMagick", "netpbm", "Pillow"]
plot for [c=1:7] "$table" index (c - 1) using 1:2 with boxes linecolor c title names[c], \
     "$failures" using 1:2:("fails") with labels rotate by 90 left font "sans,11" textcolor "black" notitle
GNUPLOT
echo "bench/wall-time.svg"
