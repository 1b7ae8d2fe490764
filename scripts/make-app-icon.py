#!/usr/bin/env python3
"""Draws the installer's application icon: a chip with a download arrow on a blue tile.

Writes packaging/icons/quorvinflasher.svg (the hicolor theme's scalable icon) and
packaging/icons/quorvinflasher-SIZE.png for the theme's fixed sizes. Plain Python: the same
shapes are written as SVG and sampled 4 x 4 per pixel into RGBA PNGs with zlib.
"""
import pathlib
import struct
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
SAMPLES = 4
UNITS = 64  # the drawing's own square, scaled to each size
OUT = pathlib.Path(__file__).resolve().parent.parent / "packaging" / "icons"

BLUE, BODY, PIN, WHITE = (38, 110, 200), (38, 50, 56), (207, 216, 220), (255, 255, 255)


def rounded(x0, y0, x1, y1, r, colour):
    return ("rect", (x0, y0, x1, y1, r), colour)


def triangle(a, b, c, colour):
    return ("poly", (a, b, c), colour)


def shapes():
    drawn = [rounded(3, 3, 61, 61, 11, BLUE)]
    for i in range(4):  # four pins on each side of the chip
        p = 20.5 + 7 * i
        drawn += [rounded(11, p, 19, p + 3.5, 0.8, PIN), rounded(45, p, 53, p + 3.5, 0.8, PIN),
                  rounded(p, 11, p + 3.5, 19, 0.8, PIN), rounded(p, 45, p + 3.5, 53, 0.8, PIN)]
    drawn.append(rounded(17, 17, 47, 47, 3, BODY))
    drawn += [rounded(29, 21, 35, 32, 0.5, WHITE), triangle((23, 30.5), (41, 30.5), (32, 40.5), WHITE),
              rounded(23, 40.5, 41, 43.5, 1, WHITE)]
    return drawn


def inside(shape, x, y):
    kind, g, _ = shape
    if kind == "rect":
        x0, y0, x1, y1, r = g
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    (ax, ay), (bx, by), (cx, cy) = g
    def side(px, py, qx, qy):
        return (x - qx) * (py - qy) - (px - qx) * (y - qy)
    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))


def bounds(shape):
    kind, g, _ = shape
    if kind == "rect":
        return g[:4]
    xs, ys = [p[0] for p in g], [p[1] for p in g]
    return min(xs), min(ys), max(xs), max(ys)


def render(size):
    scale = UNITS / size
    drawn = [(s, bounds(s)) for s in shapes()]
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type "none"
        for px in range(size):
            r = g = b = a = 0.0  # premultiplied
            for shape, (x0, y0, x1, y1) in drawn:
                if (px + 1) * scale < x0 or px * scale > x1 or (py + 1) * scale < y0 or py * scale > y1:
                    continue
                hits = sum(inside(shape, (px + (i + 0.5) / SAMPLES) * scale, (py + (j + 0.5) / SAMPLES) * scale)
                           for i in range(SAMPLES) for j in range(SAMPLES))
                cover = hits / SAMPLES ** 2
                colour = shape[2]
                r, g, b = (colour[0] * cover + r * (1 - cover), colour[1] * cover + g * (1 - cover),
                           colour[2] * cover + b * (1 - cover))
                a = cover + a * (1 - cover)
            if a > 0:
                row += bytes([round(r / a), round(g / a), round(b / a), round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def svg():
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" viewBox="0 0 {UNITS} {UNITS}">']
    for kind, g, colour in shapes():
        fill = "#%02x%02x%02x" % colour
        if kind == "rect":
            x0, y0, x1, y1, r = g
            parts.append(f'  <rect x="{x0:g}" y="{y0:g}" width="{x1 - x0:g}" height="{y1 - y0:g}" rx="{r:g}" fill="{fill}"/>')
        else:
            points = " ".join(f"{x:g},{y:g}" for x, y in g)
            parts.append(f'  <polygon points="{points}" fill="{fill}"/>')
    parts.append("</svg>\n")
    return "\n".join(parts)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "quorvinflasher.svg").write_text(svg())
    for size in SIZES:
        (OUT / f"quorvinflasher-{size}.png").write_bytes(png(size, render(size)))


if __name__ == "__main__":
    main()
