#!/bin/sh
# lumivert-batch -S over three ssh hosts against lumivert-batch on this machine, on the same
# CPUs: three sshd instances on 127.0.0.2-4 (tests/support/sshd_hosts.sh), each pinned with the
# batch to the CPUs CPUS, and the local run pinned to them too, at -j N (N the CPUs) here and
# -j N/3 on each host. Two trees: 10,000 copies of samples/sample.gif in 20 folders, and the
# mixed tree of bench/batch.sh (the corpus once, the rest small). RUNS rounds, the two in turns;
# the medians, their ratio and the ssh logins of a remote run are printed. The target: -S within
# 2x of the local run. Needs sshd (Debian's openssh-server) and GNU parallel; run as root or as
# a user sshd lets in with a key. BATCH=PATH measures another build's lumivert-batch (an older
# commit's, say) on the same trees and hosts.
#   bench/remote.sh [RUNS] [CPUS]     default 5 runs, CPUs 0-5
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
runs="${1:-5}"
cpus="${2:-0-5}"
cmake -S . -B build-bench -DLUMIVERT_BENCH=ON -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench -j 6 > /dev/null
[ -f bench/corpus/anim-rgba.gif ] || build-bench/bench/bench_make_corpus bench/corpus
batch="${BATCH:-$top/build-bench/lumivert-batch}"
count="$(taskset -c "$cpus" nproc)"
per_host=$((count / 3 > 0 ? count / 3 : 1))
work="$(mktemp -d -p "${BENCH_DIR:-$top/build-bench}")"
. tests/support/sshd_hosts.sh
trap 'stop_daemons; rm -rf "$work"' EXIT
hosts_prepare
sshd_pin="$cpus"
for n in 2 3 4; do
    start_sshd "127.0.0.$n" "host$n"
    host_entry "host$n" "127.0.0.$n" "$port"
done
hosts_finish
for n in 2 3 4; do
    $PARALLEL_SSH "host$n" true < /dev/null
done

mkdir -p "$work/small"
i=0
while [ "$i" -lt 10000 ]; do
    mkdir -p "$work/small/$((i % 20))"
    cp samples/sample.gif "$work/small/$((i % 20))/$i.gif"
    i=$((i + 1))
done
. bench/mixed_tree.sh
mixed_tree "$work/mixed"

milliseconds() {
    echo $(($(date +%s%N) / 1000000))
}
logins() {
    cat "$work"/host?.log | grep -c "Accepted publickey"
}
for tree in small mixed; do
    for round in $(seq "$runs"); do
        for where in local remote; do
            find "$work/$tree" -name '*.p[n0-9]*' -delete
            before="$(logins)"
            start="$(milliseconds)"
            if [ "$where" = local ]; then
                taskset -c "$cpus" "$batch" -j "$count" -l "$work/j.log" "$work/$tree" 2> /dev/null
            else
                taskset -c "$cpus" "$batch" -S host2,host3,host4 -j "$per_host" -l "$work/j.log" \
                    "$work/$tree" 2> /dev/null
            fi
            echo "$tree $where $(($(milliseconds) - start)) $(($(logins) - before))"
        done
    done
done | sort -k1,1 -k2,2 -k3,3n | awk -v count="$count" -v per_host="$per_host" '
    { times[$1 " " $2] = times[$1 " " $2] " " $3; logins[$1 " " $2] = $4 }
    END {
        for (key in times) {
            n = split(substr(times[key], 2), t, " ")
            median[key] = n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
        }
        for (tree in median) {
            split(tree, part, " ")
            if (part[2] != "remote") continue
            local = median[part[1] " local"]
            printf "%s: local -j %d %d ms, -S three hosts -j %d %d ms (%d logins), %.2fx\n",
                part[1], count, local, per_host, median[tree], logins[tree], median[tree] / local
        }
    }'
