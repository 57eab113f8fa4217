#!/usr/bin/env python3
"""Draws the installer window's images: the window icon (64 x 64 PNG), the refresh icon
(32 x 32 ICO), the secure-boot mark (13 x 16 ICO) the style sheet's drop-down arrow (10 x 6 PNG) and check box tick (12 x 12 PNG). Everything is drawn from simple shapes with
4 x 4 supersampling; run it again after changing a shape: python3 make_images.py OUTDIR"""
import math
import struct
import sys
import zlib

ACCENT = (0x2d, 0x8e, 0x57)
ACCENT_DARK = (0x25, 0x6e, 0x44)
INK = (0x1f, 0x29, 0x33)
WHITE = (0xff, 0xff, 0xff)
SS = 4


def render(w, h, shade):
    """shade(x, y) -> (r, g, b, a) or None for each sub-pixel sample; averaged with premultiplied alpha."""
    px = []
    for y in range(h):
        row = []
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                    if c:
                        a = c[3] / 255.0
                        acc[0] += c[0] * a
                        acc[1] += c[1] * a
                        acc[2] += c[2] * a
                        acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                row.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(a * 255)),))
            else:
                row.append((0, 0, 0, 0))
        px.append(row)
    return px


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def window_icon(x, y):
    # A USB stick seen from above: green body, white connector, a small boot arrow on the body.
    if in_round_rect(x, y, 22, 4, 42, 20, 2):
        if in_round_rect(x, y, 26, 8, 30, 12, 0.5) or in_round_rect(x, y, 34, 8, 38, 12, 0.5):
            return INK + (255,)
        return (0xd4, 0xd7, 0xdd, 255)
    if in_round_rect(x, y, 14, 18, 50, 60, 7):
        if in_round_rect(x, y, 16, 20, 48, 58, 5.5):
            # play triangle: the stick boots what it carries
            tx, ty = x - 26, y - 39
            if 0 <= tx <= 16 and abs(ty) <= 9 * (1 - tx / 16.0):
                return WHITE + (255,)
            g = (y - 18) / 42.0
            c = tuple(int(ACCENT[i] * (1 - g) + ACCENT_DARK[i] * g) for i in range(3))
            return c + (255,)
        return ACCENT_DARK + (255,)
    return None


def refresh_icon(x, y):
    # Circular arrow, open at the top right, with its head pointing clockwise.
    cx, cy = 16, 16
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    ang = math.degrees(math.atan2(dy, dx))  # 0 = right, 90 = down
    if 8 <= r <= 12 and not (-90 < ang < -30):
        return ACCENT + (255,)
    # head at the end of the arc (angle -90, top), pointing right
    hx, hy = x - 16, y - 6
    if -4 <= hx <= 4 and abs(hy) <= 6 * (1 - (hx + 4) / 8.0):
        return ACCENT + (255,)
    return None


def secure_icon(x, y):
    # Padlock: shackle ring above a body with a keyhole.
    if in_round_rect(x, y, 1, 7, 12, 15.5, 1.5):
        if math.hypot(x - 6.5, y - 10.5) <= 1.4 or (5.9 <= x <= 7.1 and 10.5 <= y <= 13.2):
            return WHITE + (255,)
        return ACCENT + (255,)
    r = math.hypot(x - 6.5, y - 6)
    if y <= 7.5 and 2.8 <= r <= 4.6 and (y <= 6 or abs(x - 6.5) >= 2.8):
        return INK + (255,)
    return None


def down_arrow(x, y):
    # Drop-down mark of the combo boxes: a small solid triangle pointing down.
    if 0 <= y <= 6 and abs(x - 5) <= 5 * (1 - y / 6.0):
        return INK + (255,)
    return None


def check_mark(x, y):
    # The tick of a checked check box: a white stroke of width 2 from (2, 6) to (5, 9) to (10, 3).
    def near(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= 1.1
    if near(2, 6, 5, 9) or near(5, 9, 10, 3):
        return WHITE + (255,)
    return None


def png(px):
    h, w = len(px), len(px[0])
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(px):
    # One 32-bit BMP image: header, directory entry, DIB header of doubled height, BGRA rows bottom
    # up, then the 1-bit AND mask (rows padded to 32 bits), all zero because alpha carries the shape.
    h, w = len(px), len(px[0])
    mask_row = ((w + 31) // 32) * 4
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(px) for p in row)
    mask = b"\x00" * (mask_row * h)
    dib = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = dib + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22) + image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(out + "/window_icon.png", "wb") as f:
        f.write(png(render(64, 64, window_icon)))
    with open(out + "/down_arrow.png", "wb") as f:
        f.write(png(render(10, 6, down_arrow)))
    with open(out + "/check.png", "wb") as f:
        f.write(png(render(12, 12, check_mark)))
    with open(out + "/refresh.ico", "wb") as f:
        f.write(ico(render(32, 32, refresh_icon)))
    with open(out + "/secure.ico", "wb") as f:
        f.write(ico(render(13, 16, secure_icon)))


main()
