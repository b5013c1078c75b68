#!/usr/bin/env python3
"""Draws the demo's sprite, assets/test.png: a 48 x 48 orange orb with a soft
highlight and an anti-aliased edge on a transparent background.

Only the standard library is used, so the picture can be remade anywhere:
    python3 scripts/make-sprite.py assets/test.png
"""
import math
import struct
import sys
import zlib

SIZE = 48


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2.0
    radius = SIZE / 2.0 - 1.5
    d = math.hypot(x - cx, y - cy)
    coverage = max(0.0, min(1.0, radius + 0.5 - d))  # one-pixel soft edge
    if coverage == 0.0:
        return (0, 0, 0, 0)
    # Light from the upper left: a bright spot fading into a darker rim.
    hx, hy = cx - radius * 0.35, cy - radius * 0.35
    light = max(0.0, 1.0 - math.hypot(x - hx, y - hy) / (radius * 1.6))
    rim = d / radius
    r = 200 + 55 * light
    g = 90 + 140 * light ** 2
    b = 20 + 120 * light ** 4
    shade = 1.0 - 0.45 * rim ** 3
    ring = 0.55 if abs(d - radius * 0.62) < 1.0 else 1.0  # a thin groove
    return tuple(int(max(0, min(255, c * shade * ring))) for c in (r, g, b)) + (
        int(round(255 * coverage)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/test.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
