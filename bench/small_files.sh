#!/bin/sh
# lumivert-batch on 100,000 tiny GIFs (samples/sample.gif, 441 bytes, in 100 folders) against
# N lumivert processes each given 1/N of the files (xargs -n), which is the target: the batch
# within 1.1x of their time, and its first output within 0.1 s of its start. The two take turns,
# RUNS times each; the medians are printed, with the machine's load before and after.
#   bench/small_files.sh [RUNS] [JOBS]     default 5 runs, 6 jobs
set -eu
cd "$(dirname "$0")/.."
runs="${1:-5}"
jobs="${2:-6}"
cmake -S . -B build-bench -DLUMIVERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-bench -j "$jobs" --target lumivert lumivert-batch > /dev/null
bin="$(pwd)/build-bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work" "$bin" "$runs" "$jobs" "$(pwd)/samples/sample.gif" << 'EOF'
import os, statistics, subprocess, sys, time

work, bin, runs, jobs, sample = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
files = 100000
tree = os.path.join(work, "tree")
data = open(sample, "rb").read()
for folder in range(100):
    os.makedirs(os.path.join(tree, str(folder)))
for i in range(files):
    with open(os.path.join(tree, str(i % 100), f"{i}.gif"), "wb") as out:
        out.write(data)
journal = os.path.join(work, "journal.log")

def clean():
    for folder in range(100):
        path = os.path.join(tree, str(folder))
        for name in os.listdir(path):
            if not name.endswith(".gif"):
                os.unlink(os.path.join(path, name))
    if os.path.exists(journal):
        os.unlink(journal)

def processes():
    share = -(-files // jobs)
    command = (f"find . -name '*.gif' -print0 | xargs -0 -n {share} -P {jobs} "
               f"{bin}/lumivert -p > /dev/null 2>&1")
    start = time.monotonic()
    subprocess.run(command, shell=True, cwd=tree, check=True, env=dict(os.environ, LUMIVERT_THREADS="1"))
    return time.monotonic() - start

def batch():
    # The first output is taken to be there when the journal holds its first record, which is
    # written as soon as the file's outputs are in place.
    start = time.monotonic()
    run = subprocess.Popen([f"{bin}/lumivert-batch", "-j", str(jobs), "-l", journal, "."], cwd=tree,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = None
    while run.poll() is None and first is None:
        try:
            with open(journal, "rb") as f:
                if f.read().count(b"\n") >= 2:
                    first = time.monotonic() - start
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    run.wait()
    return time.monotonic() - start, first

shared, whole, firsts = [], [], []
for _ in range(runs):
    clean()
    shared.append(processes())
    clean()
    seconds, first = batch()
    whole.append(seconds)
    firsts.append(first if first is not None else seconds)
print(f"{files} files, {jobs} at once, {runs} runs each (medians):")
print(f"  {jobs} lumivert processes, 1/{jobs} of the files each: {statistics.median(shared):.2f} s "
      f"({min(shared):.2f}-{max(shared):.2f})")
print(f"  lumivert-batch -j {jobs}: {statistics.median(whole):.2f} s ({min(whole):.2f}-{max(whole):.2f}), "
      f"{statistics.median(whole) / statistics.median(shared):.2f}x")
print(f"  lumivert-batch's first output after {statistics.median(firsts):.3f} s "
      f"({min(firsts):.3f}-{max(firsts):.3f})")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
