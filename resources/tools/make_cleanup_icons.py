#!/usr/bin/env python3
"""Draws the cleanup sheet's icons of the HVRes resource library (32 x 32 PNG files), with
the canvas of make_images.py. Run by hand when a picture changes; the PNGs are kept in the tree."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_images import OUT, Canvas, key  # noqa: E402

W = (255, 255, 255, 255)


def globe(c, col):
    c.disc(16, 16, 14, col + (255,))
    c.ring(16, 16, 9, 1.4, (255, 255, 255, 200))
    c.rect(2, 15, 30, 17, (255, 255, 255, 200))
    c.rect(15, 2, 17, 30, (255, 255, 255, 200))


def keyboard(c, col):
    c.rect(2, 9, 30, 24, col + (255,))
    for row in range(3):
        for k in range(6):
            c.rect(4 + k * 4 + row, 11 + row * 4, 6 + k * 4 + row, 13 + row * 4, W)
    c.rect(9, 21, 23, 23, W)


def chain(c, col):
    c.ring(11, 16, 6, 2.4, col + (255,))
    c.ring(21, 16, 6, 2.4, col + (255,))


def page(c, col):
    c.polygon([(6, 2), (21, 2), (27, 8), (27, 30), (6, 30)], (250, 250, 250, 255))
    c.polygon([(21, 2), (27, 8), (21, 8)], (200, 200, 200, 255))
    for y in range(12, 28, 4):
        c.rect(9, y, 24, y + 1, col + (255,))


def cookie(c, col):
    c.disc(16, 16, 13, col + (255,))
    for x, y in ((11, 11), (20, 10), (15, 18), (22, 20), (10, 22)):
        c.disc(x, y, 2, (70, 40, 20, 255))


def folder(c, col):
    c.rect(3, 8, 14, 12, col + (255,))
    c.rect(3, 11, 29, 27, col + (255,))
    c.rect(3, 14, 29, 15, (255, 255, 255, 120))


def play(c, col):
    c.disc(16, 16, 14, col + (255,))
    c.polygon([(12, 9), (24, 16), (12, 23)], W)


def magnifier(c, col):
    c.ring(13, 13, 9, 3, col + (255,))
    c.disc(13, 13, 7, (200, 230, 255, 160))
    c.polygon([(19, 21), (21, 19), (30, 28), (28, 30)], col + (255,))


def monitor(c, col):
    c.rect(3, 4, 29, 22, col + (255,))
    c.rect(5, 6, 27, 20, (120, 190, 240, 255))
    c.rect(13, 22, 19, 26, col + (255,))
    c.rect(8, 26, 24, 28, col + (255,))


def network(c, col):
    for a, b in (((16, 7), (7, 24)), ((16, 7), (25, 24)), ((7, 24), (25, 24))):
        n = 30
        for i in range(n + 1):
            t = i / n
            c.disc(a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, 1.2, (90, 90, 90, 255))
    for x, y in ((16, 7), (7, 24), (25, 24)):
        c.disc(x, y, 5, col + (255,))


def terminal(c, col):
    c.rect(2, 5, 30, 27, (30, 30, 30, 255))
    c.polygon([(6, 10), (12, 14), (6, 18)], col + (255,))
    c.rect(14, 18, 22, 20, col + (255,))


def bolt(c, col):
    c.polygon([(18, 2), (7, 18), (15, 18), (12, 30), (25, 12), (17, 12)], col + (255,))


def shredder(c, col):
    c.rect(4, 12, 28, 20, col + (255,))
    c.rect(8, 3, 24, 12, (250, 250, 250, 255))
    for x in range(8, 25, 4):
        c.rect(x, 20, x + 2, 30, (250, 250, 250, 255))


def restore(c, col):
    c.ring(16, 17, 10, 3.5, col + (255,))
    c.rect(16, 3, 31, 17, (0, 0, 0, 0))
    for y in range(32):
        for x in range(16, 32):
            if y < 17:
                c.px[y * 32 + x] = [0, 0, 0, 0]
    c.polygon([(16, 2), (25, 9), (16, 15)], col + (255,))


def shield_globe(c, col):
    globe(c, col)
    c.polygon([(22, 14), (30, 17), (29, 24), (22, 30), (15, 24), (15, 17)], (200, 40, 40, 255))


ICONS = [
    (188, globe, (40, 110, 200)),
    (1071, keyboard, (80, 80, 90)),
    (1073, chain, (90, 120, 160)),
    (1078, page, (230, 130, 30)),
    (1092, cookie, (200, 150, 80)),
    (1098, lambda c, col: key(c, 32, col), (230, 170, 40)),
    (1104, shield_globe, (40, 110, 200)),
    (1106, folder, (235, 190, 60)),
    (1112, play, (40, 160, 70)),
    (1113, page, (60, 90, 160)),
    (1115, magnifier, (60, 60, 70)),
    (25005, monitor, (70, 70, 80)),
    (178, network, (40, 140, 180)),
    (181, terminal, (60, 220, 90)),
    (172, bolt, (240, 190, 30)),
    (169, shredder, (180, 40, 40)),
    (1082, restore, (40, 160, 70)),
]

if __name__ == "__main__":
    for ident, painter, col in ICONS:
        c = Canvas(32, 32)
        painter(c, col)
        c.png(os.path.join(OUT, "icon_%d.png" % ident))
