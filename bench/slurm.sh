#!/bin/sh
# A Slurm job array of 4 tasks against one lumivert-batch on the same CPUs: 20,000 copies of
# samples/sample.gif in 100 folders, converted under -O by 4 tasks of --shard slurm on a cluster
# on this machine (tests/support/slurm_cluster.sh: 2 nodes of 2 tasks' CPUs each, no binding), and
# by lumivert-batch -j CPUS; in turns, RUNS times each, the outputs removed and the disk synced
# before each run; the medians are printed (range in brackets). The array's time runs from
# sbatch to the moment squeue no longer lists it (a look every 50 ms); the tasks' span, from the
# first task's start to the last one's end as they write them, leaves out Slurm's scheduling,
# which the last line shows on its own.
# The target: the array within 1.2x of the one batch. As root, with slurm-wlm and munge.
#   bench/slurm.sh [RUNS] [CPUS]     default 5 runs, every CPU of the machine
set -eu
cd "$(dirname "$0")/.."
top="$(pwd)"
runs="${1:-5}"
cpus="${2:-$(nproc)}"
per_task=$(((cpus + 3) / 4))
[ "$(id -u)" -eq 0 ] || { echo "bench/slurm.sh: slurmd needs root"; exit 1; }
cmake -S . -B build-bench -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench -j 4 --target lumivert-batch > /dev/null
batch="$top/build-bench/lumivert-batch"
work="$(mktemp -d -p "${BENCH_DIR:-$top/build-bench}")"
. "$top/tests/support/slurm_cluster.sh"
trap 'slurm_cluster_stop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
cd "$work"
mkdir cluster
slurm_cluster_start "$work/cluster" 2 $((2 * per_task))

folder=0
while [ "$folder" -lt 100 ]; do
    mkdir -p "tree/$folder"
    i=0
    while [ "$i" -lt 200 ]; do
        cp "$top/samples/sample.gif" "tree/$folder/$i.gif"
        i=$((i + 1))
    done
    folder=$((folder + 1))
done
cat > array.sh << EOF
#!/bin/sh
date +%s%N > "start.\$SLURM_ARRAY_TASK_ID"
"$batch" --continue --shard slurm -O out -l "journal.\$SLURM_ARRAY_TASK_ID" tree
date +%s%N > "end.\$SLURM_ARRAY_TASK_ID"
EOF
milliseconds() {
    echo $(($(date +%s%N) / 1000000))
}
array_listed() {
    [ -n "$(squeue -h -j "$job" -o %i 2> /dev/null)" ]
}

echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
round=0
while [ "$round" -lt "$runs" ]; do
    round=$((round + 1))
    rm -rf out journal.* local.log start.* end.* && sync
    start="$(milliseconds)"
    job=$(sbatch --parsable --array=0-3 --cpus-per-task="$per_task" -o /dev/null -e task.%a.err array.sh)
    while array_listed; do sleep 0.05; done
    end="$(milliseconds)"
    first=$(cat start.* | sort -n | head -n 1)
    last=$(cat end.* | sort -n | tail -n 1)
    echo "array $((end - start)) $(((last - first) / 1000000)) $((first / 1000000 - start)) $((end - last / 1000000))"
    [ "$(find out -name '*.png' | wc -l)" -eq 20000 ] || echo "the array left $(find out -name '*.png' | wc -l) PNGs"
    rm -rf out && sync
    start="$(milliseconds)"
    "$batch" -j "$cpus" -O out -l local.log tree 2> /dev/null
    echo "batch $(($(milliseconds) - start))"
done > times.txt
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
python3 - "$cpus" "$per_task" times.txt << 'EOF'
import statistics, sys

cpus, per_task, times = sys.argv[1], sys.argv[2], sys.argv[3]
array, span, before, after, batch = [], [], [], [], []
for line in open(times):
    word = line.split()
    if word[0] == "array":
        array.append(int(word[1]) / 1000)
        span.append(int(word[2]) / 1000)
        before.append(int(word[3]) / 1000)
        after.append(int(word[4]) / 1000)
    elif word[0] == "batch":
        batch.append(int(word[1]) / 1000)
    else:
        print(line, end="")

def shown(times):
    return f"{statistics.median(times):.2f} s ({min(times):.2f}-{max(times):.2f})"

base = statistics.median(batch)
print(f"20000 files, {len(batch)} runs each (medians):")
print(f"  lumivert-batch -j {cpus}: {shown(batch)}")
print(f"  4 array tasks of {per_task} CPUs, sbatch to the end: {shown(array)}, "
      f"{statistics.median(array) / base:.2f}x")
print(f"  4 array tasks, first start to last end: {shown(span)}, {statistics.median(span) / base:.2f}x")
print(f"  sbatch to the first task's start: {shown(before)}; the last task's end to squeue's: {shown(after)}")
EOF
