#!/usr/bin/python3
"""Pillow as a peer: every frame of each GIF named on the command line to a PNG file."""
import sys

from PIL import Image, ImageSequence

for name in sys.argv[1:]:
    with Image.open(name) as image:
        for number, frame in enumerate(ImageSequence.Iterator(image)):
            frame.save(f"{name}.pil-{number}.png")
