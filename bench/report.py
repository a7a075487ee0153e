#!/usr/bin/python3
"""Prints the tables of bench/run.sh: median wall time per command and item over the rounds, the
ratio to the floor program, peak memory, and lumivert's output size against the floor's; writes
the medians to medians.tsv for bench/chart.sh. A command that exited non-zero is marked failed."""
import glob
import json
import os
import statistics
import sys

results = sys.argv[1]
items = ["photo", "photo-il", "page", "anim", "gray", "gray8", "icons"]
print(f"{'item':9} {'command':18} {'median s':>9} {'x floor':>8} {'x lumivert -p':>14} {'peak MiB':>9}")
summary = []
with open(os.path.join(results, "medians.tsv"), "w") as tsv:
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
        sizes = {}
        with open(os.path.join(results, f"{item}.sizes")) as lines:
            for line in lines:
                name, size = line.rstrip("\n").split("\t")
                sizes[name] = int(size)
        medians = {name: statistics.median(values) for name, values in times.items()}
        floor = medians.get("floor")
        quiet = medians.get("lumivert -p")
        for name in order:
            m = medians[name]
            note = "  (failed)" if name in failed else ""
            print(f"{item:9} {name:18} {m:9.3f} {m / floor:8.2f} {m / quiet:14.2f} "
                  f"{memory.get(name, float('nan')):9.1f}{note}")
            tsv.write(f"{item}\t{name}\t{m:.4f}\t{1 if name in failed else 0}\n")
        summary.append((item, medians["lumivert"], medians["lumivert 1 thread"], floor,
                        sizes["lumivert"] / sizes["floor"],
                        memory["lumivert"] - memory["floor"], medians.get("decode only")))

print()
print("| item | lumivert | 1 thread | floor | decode only | lumivert / floor | 1 thread / floor | decode only / floor | size / floor's | memory over the floor's |")
print("|---|---|---|---|---|---|---|---|---|---|")
for item, default, one, floor, size, memory, decode in summary:
    print(f"| {item} | {default:.3f} s | {one:.3f} s | {floor:.3f} s | {decode:.3f} s | "
          f"**{default / floor:.2f}** | {one / floor:.2f} | {decode / floor:.2f} | {size:.4f} | "
          f"{memory:+.1f} MiB |")
