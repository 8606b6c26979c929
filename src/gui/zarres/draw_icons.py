#!/usr/bin/env python3
"""Draws the tray monitor's four state icons as 16-colour .ico files, and
the host agent settings dialog's icon.

Run from this folder: python3 draw_icons.py. The pictures: a triangle
pointing right (dark blue outline: normal), the grey triangle crossed by a
red stroke (degraded), the grey triangle filled red under a red X (all
failed), the grey triangle under a red and black chequer (cannot query);
and for the dialog (gui_2/windows/AgentConfigWizard/agent.ico) a teal
toothed disc with a white centre.
"""
import struct

PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, TEAL, GREY, RED, WHITE = 0, 4, 6, 8, 9, 15


def triangle(n):
    """Pixels inside and on the edge of the right-pointing triangle of an n by n picture."""
    inside, edge = set(), set()
    top, bottom, left, right, mid = n // 8, n - 1 - n // 8, n // 5, n - 1 - n // 8, (n - 1) / 2
    for y in range(n):
        for x in range(n):
            if x < left or x > right or y < top or y > bottom:
                continue
            half = (mid - top) * (1 - (x - left) / (right - left))
            if abs(y - mid) <= half + 0.5:
                inside.add((x, y))
    for (x, y) in inside:
        if any((x + dx, y + dy) not in inside for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
            edge.add((x, y))
    return inside, edge


def gear(n):
    pixels = {}
    c = (n - 1) / 2
    for y in range(n):
        for x in range(n):
            d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
            if d <= c * 0.8 or ((x + y) % 4 < 2 and d <= c):
                pixels[(x, y)] = TEAL
            if d <= c * 0.3:
                pixels[(x, y)] = WHITE
    return pixels


def picture(kind, n):
    if kind == 'gear':
        return gear(n)
    pixels = {}
    inside, edge = triangle(n)
    outline = NAVY if kind == 'normal' else GREY
    if kind == 'failed':
        for p in inside:
            pixels[p] = RED
    for p in edge:
        pixels[p] = outline
    if kind == 'degraded':
        for i in range(n):
            pixels[(i, n - 1 - i)] = RED
    if kind == 'failed':
        for i in range(n):
            pixels[(i, i)] = RED
            pixels[(i, n - 1 - i)] = RED
    if kind == 'query':
        for y in range(n // 4, n - n // 4):
            for x in range(n // 4, n - n // 4):
                pixels[(x, y)] = RED if (x // 2 + y // 2) % 2 else BLACK
    return pixels


def image(pixels, n):
    """One icon image: BITMAPINFOHEADER (double height), palette, 4-bit colours and the AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    colour_row = ((n * 4 + 31) // 32) * 4
    mask_row = ((n + 31) // 32) * 4
    colours, mask = b'', b''
    for y in reversed(range(n)):
        row = bytearray(colour_row)
        bits = bytearray(mask_row)
        for x in range(n):
            index = pixels.get((x, y))
            if index is None:
                bits[x // 8] |= 0x80 >> (x % 8)
                index = 0
            row[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colours += bytes(row)
        mask += bytes(bits)
    return header + palette + colours + mask


def icon(kind, sizes):
    images = [image(picture(kind, n), n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n % 256, n % 256, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


for name, kind, sizes in [('normal.ico', 'normal', [16, 32]), ('degraded.ico', 'degraded', [16]),
                          ('failed.ico', 'failed', [16]), ('query.ico', 'query', [16]),
                          ('../../../gui_2/windows/AgentConfigWizard/agent.ico', 'gear', [32, 16])]:
    with open(name, 'wb') as f:
        f.write(icon(kind, sizes))
