#!/usr/bin/env python3
"""Turns a half-block terminal QR drawing back into a PGM image.

Reads text on stdin (ANSI colour codes allowed), takes the last block of
lines made of the four half-block glyphs, and writes a PGM with `scale`
pixels per module to the path given."""
import re
import sys

GLYPHS = {" ": (0, 0), "▀": (1, 0), "▄": (0, 1), "█": (1, 1)}
out_path = sys.argv[1]
scale = int(sys.argv[2]) if len(sys.argv) > 2 else 4

lines = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", l.rstrip("\n")) for l in sys.stdin]
blocks, current = [], []
for line in lines:
    if line and set(line) <= set(GLYPHS) and set(line) != {" "} or (current and line and set(line) == {" "}):
        current.append(line)
    else:
        if current:
            blocks.append(current)
        current = []
if current:
    blocks.append(current)
if not blocks:
    sys.exit("no QR drawing found")
block = blocks[-1]
width = max(len(l) for l in block)
rows = []
for line in block:
    line = line.ljust(width)
    rows.append([GLYPHS[c][0] for c in line])
    rows.append([GLYPHS[c][1] for c in line])
# A quiet margin of light pixels around whatever was printed.
margin = 4
height, width = len(rows) + 2 * margin, width + 2 * margin
pixels = bytearray()
for y in range(height):
    for _ in range(scale):
        for x in range(width):
            dark = margin <= y < height - margin and margin <= x < width - margin and rows[y - margin][x - margin]
            pixels += bytes([0 if dark else 255]) * scale
with open(out_path, "wb") as f:
    f.write(b"P5 %d %d 255\n" % (width * scale, height * scale) + bytes(pixels))
