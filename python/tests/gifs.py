"""GIF streams for the tests, made with Pillow: noise, so that every image takes real work."""

import io
import random

from PIL import Image


def noise_gif(width, height, frames=1, seed=1):
    """`frames` images of `width` x `height` random colours of a 256-entry gray table."""
    rng = random.Random(seed)
    images = []
    for _ in range(frames):
        image = Image.frombytes("P", (width, height), rng.randbytes(width * height))
        image.putpalette(bytes(range(256)) * 3)
        images.append(image)
    out = io.BytesIO()
    images[0].save(
        out, "GIF", save_all=True, append_images=images[1:], interlace=0, optimize=False
    )
    return out.getvalue()


def screen(width, height, colours=2):
    """A GIF89a header and screen descriptor with a global table of `colours` (2, 4, ... 256)."""
    bits = colours.bit_length() - 2
    head = b"GIF89a" + width.to_bytes(2, "little") + height.to_bytes(2, "little")
    return head + bytes([0x80 | bits, 0, 0]) + bytes(3 * colours)


def image(width, height, left=0, top=0):
    """An image descriptor of no local table whose data is a clear and an end code alone."""
    box = b"".join(value.to_bytes(2, "little") for value in (left, top, width, height))
    return b"," + box + b"\x00" + b"\x02\x02\x44\x01\x00"
