#!/usr/bin/python3
"""Draws the program's icon, Update.ico: one 32 x 32 image with 32 bits per pixel (4,286 bytes).

A graphite rounded square with an amber arrow pointing down onto a tray. Run by hand after a
change of the drawing; the .ico file is committed.
"""
import os
import struct

SIZE = 32
SAMPLES = 4  # samples per pixel along each axis, for smooth edges


def rounded_square(x, y):
    r = 6.0
    cx = min(max(x, r + 1.0), SIZE - 1.0 - r)
    cy = min(max(y, r + 1.0), SIZE - 1.0 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 1.0 <= x <= SIZE - 1.0 and 1.0 <= y <= SIZE - 1.0


def arrow(x, y):
    shaft = 13.0 <= x <= 19.0 and 5.0 <= y <= 15.0
    head = 15.0 <= y <= 22.0 and abs(x - 16.0) <= (22.0 - y) * 1.2
    return shaft or head


def tray(x, y):
    bottom = 24.0 <= y <= 27.0 and 7.0 <= x <= 25.0
    sides = 20.0 <= y <= 27.0 and (7.0 <= x <= 10.0 or 22.0 <= x <= 25.0)
    return bottom or sides


def colour(x, y):
    """Straight (not premultiplied) RGBA of one sample."""
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    if arrow(x, y) or tray(x, y):
        return (240, 160, 48, 255)
    shade = 1.0 - y / SIZE * 0.35
    return (int(70 * shade), int(74 * shade), int(82 * shade), 255)


def pixel(px, py):
    total = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            r, g, b, a = colour(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            total[3] += a
    if total[3] == 0:
        return (0, 0, 0, 0)
    alpha = total[3] / (SAMPLES * SAMPLES)
    return tuple(int(round(c / total[3])) for c in total[:3]) + (int(round(alpha)),)


def main():
    rows = []
    for py in range(SIZE - 1, -1, -1):  # bottom-up, as bitmaps are stored
        row = bytearray()
        for px in range(SIZE):
            r, g, b, a = pixel(px, py)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    xor = b"".join(rows)
    and_mask = bytes(SIZE * SIZE // 8)  # all zero: the alpha channel decides
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask),
                         0, 0, 0, 0)
    image = header + xor + and_mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = directory + entry + image
    assert len(data) == 4286, len(data)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "Update.ico"), "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
