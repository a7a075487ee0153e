#!/usr/bin/python3
"""Decodes an APNG (or PNG) file with Pillow, an independent decoder, and writes what a viewer
would show: the frame count, the loop count (-1 when the file has none), the canvas size, then
for every frame its duration in milliseconds and its composited RGBA pixels.
    apng_frames.py IN.apng OUT"""
import struct
import sys

from PIL import Image

image = Image.open(sys.argv[1])
frames = getattr(image, "n_frames", 1)
loop = image.info.get("loop", -1)
with open(sys.argv[2], "wb") as out:
    out.write(struct.pack("<iiii", frames, loop, image.width, image.height))
    for k in range(frames):
        image.seek(k)
        duration = int(round(image.info.get("duration", 0)))
        out.write(struct.pack("<i", duration))
        out.write(image.convert("RGBA").tobytes())
