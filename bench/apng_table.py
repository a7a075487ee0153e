#!/usr/bin/python3
"""The table of bench/apng.sh from the files it left in DIR: size and time of every program on
every animation, and the figures the targets speak of."""
import glob
import json
import os
import statistics
import struct
import sys


def size_without_comments(path):
    data = open(path, "rb").read()
    size, at = 8, 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        keyword = data[at + 8:at + 8 + 8]
        if not (kind in (b"tEXt", b"zTXt") and keyword == b"Comment\0"):
            size += 12 + length
        at += 12 + length
    return size


os.chdir(sys.argv[1])
programs = ["lumivert-apng", "ffmpeg", "Pillow", "apngasm", "apngopt"]
rows = []
for gif in sorted(glob.glob("*.gif")):
    name = gif[:-4]
    times = {r["command"]: statistics.median(r["times"])
             for r in json.load(open(name + ".json"))["results"]}
    for program in ("apngasm", "apngopt"):
        times[program] = float(open(f"{name}-{program}.time").read())
    files = {"lumivert-apng": name + ".apng", "ffmpeg": name + "-ffmpeg.apng",
             "Pillow": name + "-pillow.apng", "apngasm": name + "-apngasm.apng",
             "apngopt": name + "-apngopt.apng"}
    sizes = {p: size_without_comments(f) for p, f in files.items()}
    rows.append((name, os.path.getsize(gif), sizes, times))

print("| animation | GIF | " + " | ".join(programs) + " | " +
      " | ".join("time " + p for p in programs) + " |")
print("|---" * (2 + 2 * len(programs)) + "|")
for name, gif, sizes, times in rows:
    best = min(sizes.values())
    cells = [f"**{sizes[p]:,}**" if sizes[p] == best else f"{sizes[p]:,}" for p in programs]
    print(f"| {name} | {gif:,} | " + " | ".join(cells) + " | " +
          " | ".join(f"{times[p]:.3f} s" for p in programs) + " |")
print()
for p in programs:
    ratios = [s[p] / g for _, g, s, _ in rows]
    large = [s[p] / g for _, g, s, _ in rows if g >= 2048]
    total = sum(s[p] for _, _, s, _ in rows)
    print(f"- {p}: median size / GIF {statistics.median(ratios):.3f} over all, "
          f"{statistics.median(large):.3f} on files of 2 KB and more; total {total:,} bytes")
lv = sum(s["lumivert-apng"] for _, _, s, _ in rows)
opt = sum(s["apngopt"] for _, _, s, _ in rows)
print(f"- total lumivert-apng / apngopt: {lv / opt:.3f}")
larger = [n for n, _, s, _ in rows if s["lumivert-apng"] > s["ffmpeg"]]
print(f"- files where lumivert-apng is larger than ffmpeg: {', '.join(larger) or 'none'}")
for name, gif, sizes, times in rows:
    if gif > 100 * 1024:
        print(f"- {name} ({gif:,} bytes): {times['apngopt'] / times['lumivert-apng']:.1f}x faster "
              f"than apngopt, {times['ffmpeg'] / times['lumivert-apng']:.2f}x faster than ffmpeg")
