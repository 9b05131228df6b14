#!/usr/bin/env python3
"""Draws the Vellumark logo: a 130 x 32, 8-bit, 256-colour uncompressed BMP.

The picture is made here from first principles (a small pixel font and a few
shapes), so that the bitmap in the repository can be made again exactly:

    python3 ui/logo/draw_logo.py ui/logo/vellumark_logo.bmp

The file is a BITMAPINFOHEADER BMP (40-byte header), BI_RGB, bottom-up rows
padded to 4 bytes, with a full 256-entry palette.
"""

import struct
import sys

WIDTH, HEIGHT = 130, 32

# 5 x 7 glyphs of the wordmark, '#' a set pixel.
GLYPHS = {
    "V": ["#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
}

# Palette: 0-127 the night-blue ground, dark to light; 128-191 the gold of the
# mark, dark to light; 192-255 greys, black to white.
def palette():
    entries = []
    for i in range(128):
        t = i / 127
        entries.append((int(14 + 40 * t), int(20 + 52 * t), int(38 + 92 * t)))
    for i in range(64):
        t = i / 63
        entries.append((int(120 + 135 * t), int(84 + 126 * t), int(20 + 80 * t)))
    for i in range(64):
        v = int(255 * i / 63)
        entries.append((v, v, v))
    return entries

GOLD_DARK, GOLD, GOLD_LIGHT = 140, 176, 191
WHITE = 255


def draw():
    px = [[0] * WIDTH for _ in range(HEIGHT)]
    # Ground: a gentle diagonal gradient.
    for y in range(HEIGHT):
        for x in range(WIDTH):
            px[y][x] = min(127, int(10 + 40 * (x / WIDTH) + 30 * (1 - y / HEIGHT)))
    # The mark: a gold ring with a stamped V inside, centred at (11, 15.5).
    cx, cy = 11.0, 15.5
    for y in range(HEIGHT):
        for x in range(23):
            d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
            if 8.5 <= d <= 10.2:
                px[y][x] = GOLD if d < 9.5 else GOLD_DARK
    for r, row in enumerate(GLYPHS["V"]):
        for c, ch in enumerate(row):
            if ch == "#":
                for dy in range(2):
                    for dx in range(2):
                        px[9 + 2 * r + dy][6 + 2 * c + dx] = GOLD_LIGHT
    # The wordmark, 2 x 2 pixels a font pixel, 2 pixels between letters.
    x0, y0 = 23, 9
    for letter in "VELLUMARK":
        for r, row in enumerate(GLYPHS[letter]):
            for c, ch in enumerate(row):
                if ch == "#":
                    for dy in range(2):
                        for dx in range(2):
                            px[y0 + 2 * r + dy][x0 + 2 * c + dx] = WHITE
        x0 += 12
    # A gold rule under the wordmark.
    for x in range(23, 129):
        px[26][x] = GOLD
    return px


def write_bmp(path, pixels, entries):
    row_bytes = (WIDTH + 3) & ~3
    image = bytearray()
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        row = bytes(pixels[y]) + bytes(row_bytes - WIDTH)
        image += row
    colour_table = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in entries)
    header_size = 14 + 40 + len(colour_table)
    file_header = struct.pack("<2sIHHI", b"BM", header_size + len(image), 0, 0, header_size)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(image), 2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(file_header + info + colour_table + image)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: draw_logo.py OUT.bmp")
    write_bmp(sys.argv[1], draw(), palette())
