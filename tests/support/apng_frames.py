#!/usr/bin/python3
"""Decodes an APNG (or PNG) file and writes what a viewer would show: the frame count, the loop
count (-1 when the decoder does not tell), the canvas size, then for every frame its duration in
milliseconds and its composited RGBA pixels. The decoder is Pillow, or with --apngdis Debian's
apngdis, which writes every composited frame as a PNG file (read back with Pillow).
    apng_frames.py [--apngdis] IN.apng OUT"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image


def pillow_frames(path):
    image = Image.open(path)
    loop = image.info.get("loop", -1)
    frames = []
    for k in range(getattr(image, "n_frames", 1)):
        image.seek(k)
        frames.append((int(round(image.info.get("duration", 0))), image.convert("RGBA")))
    return loop, image.width, image.height, frames


def apngdis_frames(path):
    work = tempfile.mkdtemp()
    try:
        shutil.copy(path, os.path.join(work, "in.apng"))
        subprocess.run(["apngdis", "in.apng"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        frames = []
        for name in sorted(glob.glob(os.path.join(work, "apngframe*.png"))):
            with open(name[:-4] + ".txt") as text:
                numerator, denominator = text.read().strip().split("=")[1].split("/")
            duration = int(round(int(numerator) * 1000 / int(denominator)))
            frames.append((duration, Image.open(name).convert("RGBA")))
        return -1, frames[0][1].width, frames[0][1].height, frames
    finally:
        shutil.rmtree(work)


arguments = sys.argv[1:]
decode = pillow_frames
if arguments[0] == "--apngdis":
    decode = apngdis_frames
    arguments = arguments[1:]
loop, width, height, frames = decode(arguments[0])
with open(arguments[1], "wb") as out:
    out.write(struct.pack("<iiii", len(frames), loop, width, height))
    for duration, frame in frames:
        out.write(struct.pack("<i", duration))
        out.write(frame.tobytes())
