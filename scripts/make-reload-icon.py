#!/usr/bin/env python3
"""Draws the window's 24 x 24 reload picture (a circular arrow) into gui/resources/reload.png.

Plain Python: the ring and the arrowhead are sampled 4 x 4 per pixel for smooth edges and
written as an RGBA PNG with zlib.
"""
import math
import pathlib
import struct
import zlib

SIZE = 24
SAMPLES = 4
COLOUR = (38, 110, 200)
CENTRE = (SIZE / 2, SIZE / 2)
OUTER, INNER = 9.5, 6.0
GAP_START, GAP_END = math.radians(-20), math.radians(50)  # the open part of the ring
HEAD = [(21.8, 7.2), (13.6, 8.4), (19.6, 15.0)]          # arrowhead triangle at the gap


def in_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def covered(x, y):
    dx, dy = x - CENTRE[0], y - CENTRE[1]
    r = math.hypot(dx, dy)
    angle = math.atan2(-dy, dx)
    on_ring = INNER <= r <= OUTER and not (GAP_START <= angle <= GAP_END)
    return on_ring or in_triangle((x, y), *HEAD)


def pixel(px, py):
    hits = sum(covered(px + (i + 0.5) / SAMPLES, py + (j + 0.5) / SAMPLES)
               for i in range(SAMPLES) for j in range(SAMPLES))
    return COLOUR + (round(255 * hits / SAMPLES ** 2),)


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = pathlib.Path(__file__).resolve().parent.parent / "gui" / "resources" / "reload.png"
    out.write_bytes(png(rows))
    print(out)


if __name__ == "__main__":
    main()
