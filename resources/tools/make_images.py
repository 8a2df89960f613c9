#!/usr/bin/env python3
"""Draws the pictures of the HVRes resource library (icons and wizard bitmaps) and writes
them as PNG files. Run by hand when a picture changes; the PNGs are kept in the tree."""
import math
import os
import struct
import sys
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "HVRes", "images")


class Canvas:
    def __init__(self, w, h, bg=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(bg) for _ in range(w * h)]

    def put(self, x, y, c, a=1.0):
        if 0 <= x < self.w and 0 <= y < self.h:
            d = self.px[y * self.w + x]
            ca = (c[3] / 255.0 if len(c) > 3 else 1.0) * a
            da = d[3] / 255.0
            oa = ca + da * (1 - ca)
            if oa <= 0:
                return
            for i in range(3):
                d[i] = int(round((c[i] * ca + d[i] * da * (1 - ca)) / oa))
            d[3] = int(round(oa * 255))

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, c)

    def vgradient(self, x0, y0, x1, y1, c0, c1):
        for y in range(y0, y1):
            t = (y - y0) / max(1, y1 - y0 - 1)
            c = tuple(int(c0[i] + (c1[i] - c0[i]) * t) for i in range(3)) + (255,)
            for x in range(x0, x1):
                self.put(x, y, c)

    def disc(self, cx, cy, r, c):
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r - 1), int(cx + r + 2)):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                a = max(0.0, min(1.0, r - d + 0.5))
                if a > 0:
                    self.put(x, y, c, a)

    def ring(self, cx, cy, r, width, c):
        for y in range(int(cy - r - 2), int(cy + r + 3)):
            for x in range(int(cx - r - 2), int(cx + r + 3)):
                d = abs(math.hypot(x + 0.5 - cx, y + 0.5 - cy) - r)
                a = max(0.0, min(1.0, width / 2 - d + 0.5))
                if a > 0:
                    self.put(x, y, c, a)

    def polygon(self, pts, c):
        ys = [p[1] for p in pts]
        for y in range(int(min(ys)), int(max(ys)) + 1):
            yc = y + 0.5
            xs = []
            for i in range(len(pts)):
                (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for i in range(0, len(xs) - 1, 2):
                for x in range(int(round(xs[i])), int(round(xs[i + 1]))):
                    self.put(x, y, c)

    def png(self, path):
        raw = b"".join(b"\x00" + bytes(v for p in self.px[y * self.w:(y + 1) * self.w] for v in p)
                       for y in range(self.h))
        def chunk(t, d):
            return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(data)


NAVY = (20, 50, 120)
TEAL = (0, 120, 130)
GOLD = (230, 170, 40)
WHITE = (255, 255, 255)


def shield(c, s, col):
    k = s / 32.0
    pts = [(16 * k, 2 * k), (28 * k, 7 * k), (27 * k, 18 * k), (16 * k, 30 * k), (5 * k, 18 * k), (4 * k, 7 * k)]
    c.polygon(pts, col + (255,))
    inner = [(16 * k, 6 * k), (24 * k, 9.5 * k), (23.5 * k, 17.5 * k), (16 * k, 26 * k)]
    c.polygon(inner, (255, 255, 255, 90))


def key(c, s, col):
    k = s / 32.0
    c.ring(10 * k, 12 * k, 6 * k, 3.2 * k, col + (255,))
    c.polygon([(14 * k, 15 * k), (16 * k, 13 * k), (29 * k, 26 * k), (27 * k, 28 * k)], col + (255,))
    c.polygon([(22 * k, 21 * k), (24 * k, 19 * k), (27 * k, 22 * k), (25 * k, 24 * k)], col + (255,))


def disk(c, s, col):
    k = s / 32.0
    c.rect(int(3 * k), int(9 * k), int(29 * k), int(25 * k), col + (255,))
    c.rect(int(5 * k), int(11 * k), int(27 * k), int(17 * k), (220, 230, 240, 255))
    c.disc(24 * k, 21 * k, 1.6 * k, (80, 220, 90, 255))


def gear(c, s, col):
    k = s / 32.0
    for i in range(8):
        a = i * math.pi / 4
        cx, cy = 16 * k + math.cos(a) * 11 * k, 16 * k + math.sin(a) * 11 * k
        c.disc(cx, cy, 3 * k, col + (255,))
    c.disc(16 * k, 16 * k, 10.5 * k, col + (255,))
    c.disc(16 * k, 16 * k, 4 * k, (0, 0, 0, 0))
    # punch the hole: clear alpha
    for y in range(s):
        for x in range(s):
            if math.hypot(x + 0.5 - 16 * k, y + 0.5 - 16 * k) < 4 * k:
                c.px[y * s + x] = [0, 0, 0, 0]


def info(c, s, col):
    k = s / 32.0
    c.disc(16 * k, 16 * k, 14 * k, col + (255,))
    c.disc(16 * k, 9 * k, 2.2 * k, WHITE + (255,))
    c.rect(int(14 * k), int(13 * k), int(18.5 * k), int(25 * k), WHITE + (255,))


def help_mark(c, s, col):
    # A question mark on a disc: the Help buttons.
    k = s / 32.0
    c.disc(16 * k, 16 * k, 14 * k, col + (255,))
    c.ring(16 * k, 12 * k, 5 * k, 3.2 * k, WHITE + (255,))
    # the ring's lower left quarter goes: the hook of the mark
    for y in range(int(12 * k), int(19 * k)):
        for x in range(int(8 * k), int(16 * k)):
            d = math.hypot(x + 0.5 - 16 * k, y + 0.5 - 12 * k)
            if d < 14 * k:
                c.px[y * s + x] = list(col) + [255]
    c.rect(int(14.4 * k), int(16 * k), int(17.8 * k), int(21 * k), WHITE + (255,))
    c.disc(16 * k, 24.5 * k, 2 * k, WHITE + (255,))


def cancel_mark(c, s, col):
    # A white cross on a red disc: the buttons that close a window or stop a job.
    k = s / 32.0
    c.disc(16 * k, 16 * k, 14 * k, col + (255,))
    for a, b in (((10, 10), (22, 22)), ((22, 10), (10, 22))):
        n = 40
        for i in range(n + 1):
            t = i / n
            c.disc((a[0] + (b[0] - a[0]) * t) * k, (a[1] + (b[1] - a[1]) * t) * k, 2 * k, WHITE + (255,))


def icon(name, ident, painter, col):
    for s in (32,):
        c = Canvas(s, s)
        painter(c, s, col)
        c.png(os.path.join(OUT, "icon_%d.png" % ident))


def header_bitmap(ident):
    c = Canvas(49, 49, (255, 255, 255, 255))
    shield(c, 49, NAVY)
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def watermark(ident, accent, painter):
    w, h = 164, 314
    c = Canvas(w, h, (255, 255, 255, 255))
    c.vgradient(0, 0, w, h, (16, 40, 100), accent)
    for i in range(7):
        c.ring(w * 0.5, h * 0.78, 30 + i * 18, 1.2, (255, 255, 255, 40))
    sub = Canvas(96, 96)
    painter(sub, 96, WHITE)
    for y in range(96):
        for x in range(96):
            p = sub.px[y * 96 + x]
            if p[3]:
                c.put(34 + x, 40 + y, tuple(p[:3]) + (p[3],))
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def marks_strip(ident):
    """State marks of the key-data list: four 16 x 16 cells on the mask colour (black), which
    the list makes transparent. 1 empty box, 2 green tick, 3 grey tick, 4 red cross."""
    c = Canvas(64, 16, (0, 0, 0, 255))
    # Pixel patterns: a tick three pixels thick and a cross of two-pixel diagonals.
    tick = [(x, (7 + x - 4 if x <= 6 else 8 - (x - 7)) + t) for x in range(4, 12) for t in range(3)]
    cross = [(4 + d + t, 4 + d) for d in range(8) for t in (0, 1) if 4 + d + t <= 11] + \
            [(11 - d - t, 4 + d) for d in range(8) for t in (0, 1) if 11 - d - t >= 4]
    marks = [(None, None), (tick, (0, 140, 40)), (tick, (150, 150, 150)), (cross, (200, 30, 30))]
    for i, (pixels, col) in enumerate(marks):
        x = i * 16
        c.rect(x + 2, 2, x + 14, 14, (96, 96, 96, 255))      # frame (never pure black)
        c.rect(x + 3, 3, x + 13, 13, WHITE + (255,))
        for px, py in pixels or []:
            c.put(x + px, py, col + (255,))
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def row_icons_strip(ident):
    """Row icons of the key-data list, 16 x 16 each on a transparent ground: 0 certificate,
    1 smartcard, 2 disk, 3 task."""
    c = Canvas(64, 16)
    # 0: certificate: a sheet with lines and a seal
    c.rect(2, 1, 13, 15, (90, 90, 90, 255))
    c.rect(3, 2, 12, 14, WHITE + (255,))
    for y in (4, 6, 8):
        c.rect(5, y, 11, y + 1, (120, 140, 170, 255))
    c.disc(10.5, 11.5, 3, GOLD + (255,))
    # 1: smartcard: a rounded card with a chip
    c.rect(17, 4, 31, 13, NAVY + (255,))
    c.rect(16, 5, 32, 12, NAVY + (255,))
    c.rect(19, 6, 24, 10, GOLD + (255,))
    c.rect(21, 6, 22, 10, (170, 120, 20, 255))
    # 2: disk: a drive with a label and a light
    c.rect(33, 3, 47, 13, TEAL + (255,))
    c.rect(35, 5, 45, 8, (220, 230, 240, 255))
    c.disc(43.5, 10.5, 1.3, (80, 220, 90, 255))
    # 3: task: a clipboard with a tick
    c.rect(50, 2, 62, 15, (120, 80, 40, 255))
    c.rect(51, 4, 61, 14, WHITE + (255,))
    c.rect(53, 1, 59, 4, (90, 90, 100, 255))
    c.polygon([(52, 9), (54, 9), (55, 11), (58, 6), (60, 6), (55, 13)], (0, 140, 40, 255))
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def splash_bitmap(ident):
    """The splash picture: a light panel with a dark band at the top, room for the title
    that slides in, the product name and the small print below."""
    w, h = 420, 320
    c = Canvas(w, h, (255, 255, 255, 255))
    c.vgradient(0, 0, w, h, (236, 242, 250), (200, 214, 236))
    c.vgradient(0, 0, w, 8, NAVY, (30, 70, 140))
    c.rect(40, 232, w - 40, 233, (120, 140, 170, 255))
    for i in range(5):
        c.ring(w - 60, 70, 24 + i * 16, 1.0, (16, 40, 100, 30))
    c.rect(0, h - 1, w, h, (16, 40, 100, 255))
    c.rect(w - 1, 0, w, h, (16, 40, 100, 255))
    c.rect(0, 0, 1, h, (16, 40, 100, 255))
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def splash_logo(ident, painter, col):
    """A logo of the splash on the key colour magenta, which is left out when drawn."""
    s = 36
    c = Canvas(s, s, (255, 0, 255, 255))
    sub = Canvas(s, s)
    painter(sub, s, col)
    for y in range(s):
        for x in range(s):
            p = sub.px[y * s + x]
            if p[3] >= 128:
                c.px[y * s + x] = list(p[:3]) + [255]
    c.png(os.path.join(OUT, "bitmap_%d.png" % ident))


def on_magenta(sub, w, h):
    """A picture drawn on transparency, put on the mask colour magenta (left out when drawn)."""
    c = Canvas(w, h, (255, 0, 255, 255))
    for y in range(h):
        for x in range(w):
            p = sub.px[y * w + x]
            if p[3] >= 128:
                c.px[y * w + x] = list(p[:3]) + [255]
    return c


def folder(c, x, y, s, col):
    k = s / 32.0
    c.rect(int(x + 3 * k), int(y + 7 * k), int(x + 13 * k), int(y + 11 * k), col + (255,))
    c.rect(int(x + 3 * k), int(y + 10 * k), int(x + 29 * k), int(y + 27 * k), col + (255,))
    c.rect(int(x + 4 * k), int(y + 13 * k), int(x + 28 * k), int(y + 26 * k), tuple(min(255, v + 40) for v in col) + (255,))


def places_strip(ident):
    """The places bar's five 32 x 32 icons: history (a clock), desktop (a screen), documents
    (a folder with a page), favourites (a star) and web folders (a globe on a folder)."""
    s = 32
    sub = Canvas(5 * s, s)
    # 0: history
    sub.disc(16, 16, 13, NAVY + (255,))
    sub.disc(16, 16, 11, WHITE + (255,))
    sub.rect(15, 7, 17, 17, NAVY + (255,))
    sub.rect(16, 15, 23, 17, NAVY + (255,))
    # 1: desktop
    x = s
    sub.rect(x + 3, 4, x + 29, 22, (60, 60, 70, 255))
    sub.vgradient(x + 5, 6, x + 27, 20, (70, 140, 220), (30, 80, 170))
    sub.rect(x + 13, 22, x + 19, 26, (60, 60, 70, 255))
    sub.rect(x + 8, 26, x + 24, 29, (60, 60, 70, 255))
    # 2: documents
    x = 2 * s
    folder(sub, x, 0, s, GOLD)
    sub.rect(x + 10, 4, x + 23, 20, WHITE + (255,))
    for yy in (7, 10, 13, 16):
        sub.rect(x + 12, yy, x + 21, yy + 1, (120, 120, 130, 255))
    # 3: favourites
    x = 3 * s
    pts = []
    for i in range(10):
        a = -math.pi / 2 + i * math.pi / 5
        r = 14 if i % 2 == 0 else 6
        pts.append((x + 16 + math.cos(a) * r, 17 + math.sin(a) * r))
    sub.polygon(pts, GOLD + (255,))
    # 4: web folders
    x = 4 * s
    folder(sub, x, 0, s, GOLD)
    sub.disc(x + 20, 18, 9, TEAL + (255,))
    sub.ring(x + 20, 18, 5, 1.2, WHITE + (255,))
    sub.rect(x + 11, 17, x + 29, 19, WHITE + (255,))
    on_magenta(sub, 5 * s, s).png(os.path.join(OUT, "bitmap_%d.png" % ident))


def places_button(ident, save):
    """The 16 x 16 picture of the places dialog's open (a folder) or save (a disk) button."""
    s = 16
    sub = Canvas(s, s)
    if save:
        disk(sub, s, NAVY)
    else:
        folder(sub, 0, 0, s, GOLD)
    on_magenta(sub, s, s).png(os.path.join(OUT, "bitmap_%d.png" % ident))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    header_bitmap(8256)
    watermark(8257, (0, 110, 150), disk)       # disk creation
    watermark(8258, (20, 120, 90), key)        # disk mount
    watermark(8259, (90, 60, 140), gear)       # driver setup
    watermark(8260, (140, 40, 40), shield)     # shredder
    marks_strip(213)                            # key-data list: state marks
    row_icons_strip(216)                        # key-data list: row icons
    splash_bitmap(1022)                         # splash screen
    splash_logo(144, key, GOLD)                 # splash: logo while the title moves
    splash_logo(2091, shield, NAVY)             # splash: logo once it has arrived
    places_button(282, False)                  # places file dialog: open
    places_button(283, True)                   # places file dialog: save
    places_strip(284)                          # places file dialog: the five places
    icon("shield", 32100, shield, NAVY)
    icon("key", 32101, key, GOLD)
    icon("disk", 32102, disk, TEAL)
    icon("gear", 32103, gear, (90, 90, 100))
    icon("info", 32104, info, (30, 90, 200))
    icon("help", 1922, help_mark, (30, 90, 200))
    icon("cancel", 147, cancel_mark, (200, 40, 40))
    print("written to", os.path.normpath(OUT), file=sys.stderr)
