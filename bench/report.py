#!/usr/bin/python3
"""Prints the table of bench/run.sh: median wall time per command and item over the rounds,
the ratio to the floor program, and peak memory. A command that exited non-zero is marked as failed."""
import glob
import json
import os
import statistics
import sys

results = sys.argv[1]
items = ["photo", "photo-il", "page", "anim", "gray", "icons"]
print(f"{'item':9} {'command':15} {'median s':>9} {'x floor':>8} {'x lumivert -p':>14} {'peak MiB':>9}")
for item in items:
    times = {}
    failed = set()
    order = []
    for path in sorted(glob.glob(os.path.join(results, f"{item}.round*.json"))):
        for result in json.load(open(path))["results"]:
            name = result["command"]
            if name not in times:
                order.append(name)
            times.setdefault(name, []).extend(result["times"])
            if any(code != 0 for code in result.get("exit_codes", [])):
                failed.add(name)
    if not times:
        continue
    memory = {}
    with open(os.path.join(results, f"{item}.memory")) as lines:
        for line in lines:
            name, kb = line.rstrip("\n").split("\t")
            memory[name] = int(kb) / 1024 if kb.isdigit() else float("nan")
    medians = {name: statistics.median(values) for name, values in times.items()}
    floor = medians.get("floor")
    quiet = medians.get("lumivert -p")
    for name in order:
        m = medians[name]
        note = "  (failed)" if name in failed else ""
        print(f"{item:9} {name:15} {m:9.3f} {m / floor:8.2f} {m / quiet:14.2f} "
              f"{memory.get(name, float('nan')):9.1f}{note}")
