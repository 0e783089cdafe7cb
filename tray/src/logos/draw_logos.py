#!/usr/bin/env python3
"""Draws Dezudov's four tray logos: 744 x 744 RGBA PNG files, a disc in the logo's colour with a
white ring inside it on a transparent ground. Run from this folder to redraw them."""

import math
import struct
import zlib

SIZE = 744
COLOURS = {
    "default_logo": (128, 134, 142),
    "red_logo": (214, 40, 40),
    "green_logo": (34, 160, 70),
    "blue_logo": (36, 100, 220),
}
SAMPLES = 3  # per axis and pixel, for smooth edges


def coverage(x, y):
    """(disc, ring) coverage of the pixel at x, y, each 0.0 to 1.0."""
    centre = SIZE / 2
    disc = ring = 0
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            r = math.hypot(x + (i + 0.5) / SAMPLES - centre, y + (j + 0.5) / SAMPLES - centre) / centre
            if r <= 0.96:
                disc += 1
                if 0.56 <= r <= 0.72:
                    ring += 1
    n = SAMPLES * SAMPLES
    return disc / n, ring / n


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    cover = [[coverage(x, y) for x in range(SIZE)] for y in range(SIZE)]
    for name, (r, g, b) in COLOURS.items():
        rows = []
        for y in range(SIZE):
            row = []
            for x in range(SIZE):
                disc, ring = cover[y][x]
                mix = ring / disc if disc else 0.0
                row += [round(r + (255 - r) * mix), round(g + (255 - g) * mix), round(b + (255 - b) * mix),
                        round(255 * disc)]
            rows.append(row)
        with open(name + ".png", "wb") as f:
            f.write(png(rows))


if __name__ == "__main__":
    main()
