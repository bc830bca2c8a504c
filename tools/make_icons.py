#!/usr/bin/env python3
"""Draws the launcher's packaging icons (icons/*.png, icon.ico, icon.icns) and
the page's mark image, with nothing but the standard library: a rounded
square with a blue gradient and a golden ring-and-tail "Q". Run it again only
to change the artwork; its output is committed."""
import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 3
TOP = (0x3D, 0x6F, 0xB6)
BOTTOM = (0x1B, 0x2A, 0x44)
GOLD = (0xF3, 0xD2, 0x7A)


def coverage_rounded_square(x, y):
    # unit square [0.03, 0.97] with corner radius 0.22
    lo, hi, r = 0.03, 0.97, 0.22
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def on_mark(x, y):
    ring = abs(math.hypot(x - 0.48, y - 0.46) - 0.24) <= 0.075
    # the tail: a thick segment from the ring's lower right outwards
    ax, ay, bx, by = 0.58, 0.58, 0.76, 0.76
    t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
    tail = math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= 0.08
    return ring or tail


def sample(x, y):
    if not coverage_rounded_square(x, y):
        return None
    if on_mark(x, y):
        return GOLD
    k = (x + y) / 2
    return tuple(round(TOP[i] * (1 - k) + BOTTOM[i] * k) for i in range(3))


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / (n * n))])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    icons = os.path.join(root, "icons")
    os.makedirs(icons, exist_ok=True)
    pngs = {s: png(s, render(s)) for s in (16, 24, 32, 48, 64, 128, 256, 512)}

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    write(os.path.join(icons, "32x32.png"), pngs[32])
    write(os.path.join(icons, "128x128.png"), pngs[128])
    write(os.path.join(icons, "128x128@2x.png"), pngs[256])
    write(os.path.join(icons, "icon.ico"), ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    write(os.path.join(icons, "icon.icns"),
          icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256]),
                (b"ic09", pngs[512])]))
    write(os.path.join(root, "ui", "public", "QuorvaleMark.png"), pngs[128])
    return 0


if __name__ == "__main__":
    sys.exit(main())
