"""Small GIF files of several kinds for the shell tests of lumivert-batch, each kind of its own
size, palette, pixels and number of images, so that a mix-up of files shows in the outputs.
    python3 small_gifs.py DIR COUNT [PER_FOLDER]
writes DIR/K.gif for K from 0 to COUNT-1, or DIR/(K // PER_FOLDER)/K.gif."""
import os
import struct
import sys


def image_data(pixels):
    # 9-bit codes, a clear code every 250 pixels so that the code width never grows.
    codes, bits, count, out = [], 0, 0, bytearray()
    for n, p in enumerate(pixels):
        if n % 250 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    for code in codes:
        bits |= code << count
        count += 9
        while count >= 8:
            out.append(bits & 255)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits)
    blocks = bytearray([8])
    for i in range(0, len(out), 255):
        blocks += bytes([len(out[i:i + 255])]) + out[i:i + 255]
    return blocks + b"\0"


def small_gif(k):
    shape = k % 6
    w, h = 24 + 9 * shape, 16 + 5 * shape
    gif = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0))
    gif += bytes((c * (k + 3)) % 256 for c in range(768))
    for f in range(1 + shape % 3):
        gif += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        gif += image_data([(x * (k + 1) + f * 7) % (8 + shape * 20) for x in range(w * h)])
    return bytes(gif + b"\x3b")


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    per_folder = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    for k in range(count):
        where = os.path.join(folder, str(k // per_folder)) if per_folder else folder
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, f"{k}.gif"), "wb") as out:
            out.write(small_gif(k))


main()
