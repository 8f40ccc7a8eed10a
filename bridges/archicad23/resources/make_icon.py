#!/usr/bin/env python3
"""Draws the add-on's icon, selvox.ico: 16, 32 and 48 pixel images of a scanned wall cut by a
plan line, as 32-bit images with an alpha channel. Run it to redraw the committed file."""
import math
import random
import struct
import sys


def draw(size):
    """Rows of (b, g, r, a) pixels, top row first."""
    pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]
    radius = size * 0.18
    for y in range(size):
        for x in range(size):
            # A rounded square of dark slate blue.
            dx = max(radius - x - 0.5, x + 0.5 - (size - radius), 0)
            dy = max(radius - y - 0.5, y + 0.5 - (size - radius), 0)
            if math.hypot(dx, dy) <= radius:
                pixels[y][x] = (92, 60, 38, 255)
    # The scan: points thicker near the scanner, forming a wall with a door gap.
    rng = random.Random(23)
    for _ in range(size * size // 3):
        u, v = rng.random(), rng.random()
        if 0.42 < u < 0.58 and v > 0.45:
            continue  # the door
        x = int(size * (0.18 + 0.64 * u))
        y = int(size * (0.18 + 0.64 * v))
        shade = 200 + rng.randrange(56)
        pixels[y][x] = (shade, shade, int(shade * 0.75), 255)
    # The plan cut: a red line across the wall.
    line = int(size * 0.55)
    for x in range(int(size * 0.12), int(size * 0.88)):
        pixels[line][x] = (40, 40, 230, 255)
        if size >= 32:
            pixels[line + 1][x] = (40, 40, 230, 255)
    return pixels


def dib(size):
    """The image as an icon directory entry expects it: a bitmap header, the colour rows bottom up,
    then the 1-bit mask (unused with alpha, all zero), rows padded to four bytes."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes(c for pixel in row for c in pixel) for row in reversed(draw(size)))
    mask_row = ((size + 31) // 32) * 4
    return header + rows + bytes(mask_row * size)


def main(path):
    sizes = [16, 32, 48]
    images = [dib(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as out:
        out.write(directory + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "selvox.ico")
