#!/bin/sh
# lumivert-batch on 100,000 tiny GIFs (100 folders) against the file system's floor
# (bench/fs_floor.cpp: the same walk, each input read and as many 100-byte files written through
# a temporary file and a rename, on as many threads), in turns, RUNS times each, on two trees:
# samples/sample.gif (441 bytes, 2 images, 2 outputs an input) and a 16x16 icon (55 bytes, 1
# image). The batch runs as it does by default (its journal synced) and with --no-sync, the
# floor without syncing and syncing as the synced batch does (a syncfs at most every 20 ms while
# files finish). The target: the batch within 1.2x of the floor, like against like. Medians are
# printed, with the machine's load. BEFORE=path/to/an/older/lumivert-batch adds that one's runs
# (synced and --no-sync), for a change's before and after.
#   bench/fs_floor.sh [RUNS] [THREADS]     default 5 runs, every CPU
set -eu
cd "$(dirname "$0")/.."
runs="${1:-5}"
threads="${2:-$(nproc)}"
cmake -S . -B build-bench -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench -j 6 --target lumivert-batch > /dev/null
c++ -O2 -std=c++17 -pthread -o build-bench/fs_floor bench/fs_floor.cpp
bin="$(pwd)/build-bench"
work="$(mktemp -d -p "${BENCH_DIR:-$(pwd)/build-bench}")"
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work" "$bin" "$runs" "$threads" "$(pwd)/samples/sample.gif" "${BEFORE:-}" << 'PY'
import os, statistics, subprocess, sys, time

work, bin, runs, threads, sample, before = sys.argv[1:7]
runs = int(runs)
files = 100000
icon = bytes.fromhex("47494638396110001000f00000ff000000000021f90400000000002c00000000"
                     "1000100000020e848fa9cbed0fa39cb4da8bb33e05003b")
journal = os.path.join(work, "journal.log")

def make(tree, data):
    for folder in range(100):
        os.makedirs(os.path.join(tree, str(folder)))
    for i in range(files):
        with open(os.path.join(tree, str(i % 100), f"{i}.gif"), "wb") as out:
            out.write(data)

def clean(tree):
    subprocess.run(["find", tree, "-type", "f", "!", "-name", "*.gif", "-delete"], check=True)
    subprocess.run(["rm", "-f", journal], check=True)
    subprocess.run(["sync"], check=True)

def timed(command, tree):
    start = time.monotonic()
    subprocess.run(command, cwd=tree, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start

for label, data, outputs in (("sample.gif, 2 outputs an input", open(sample, "rb").read(), 2),
                             ("16x16 icon, 1 output an input", icon, 1)):
    tree = os.path.join(work, "tree")
    make(tree, data)
    ways = {
        "floor": [f"{bin}/fs_floor", threads, str(outputs), "."],
        "floor, synced": [f"{bin}/fs_floor", threads, str(outputs), ".", "sync"],
        "lumivert-batch": [f"{bin}/lumivert-batch", "-j", threads, "-l", journal, "."],
        "lumivert-batch --no-sync": [f"{bin}/lumivert-batch", "-j", threads, "--no-sync", "-l", journal, "."],
    }
    if before:
        ways["lumivert-batch before"] = [before, "-j", threads, "-l", journal, "."]
        ways["lumivert-batch before --no-sync"] = [before, "-j", threads, "--no-sync", "-l", journal, "."]
    times = {name: [] for name in ways}
    for _ in range(runs):
        for name, command in ways.items():
            clean(tree)
            times[name].append(timed(command, tree))
    floor = statistics.median(times["floor"])
    synced_floor = statistics.median(times["floor, synced"])
    print(f"{files} files, {label}, {threads} threads, {runs} runs each (medians;"
          " a synced batch against the synced floor, the rest against the floor):")
    for name, seconds in times.items():
        median = statistics.median(seconds)
        base = synced_floor if name.startswith("lumivert-batch") and "--no-sync" not in name else floor
        print(f"  {name}: {median:.2f} s ({min(seconds):.2f}-{max(seconds):.2f}), {median / base:.2f}x")
    subprocess.run(["rm", "-rf", tree], check=True)
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
