#!/usr/bin/env python3
# Draws the Vantrelix application icon (a handset with a tilted gravity arrow and its navigation
# wheel) and writes it as a Windows .ico file. Usage: python3 -m vantrelix.make_icon (tools/ on PYTHONPATH) OUTPUT.ico
#
# Image order in the file: 48, 32, 16 px at 4 bits (16 colours), then 48, 32, 16 at 8 bits
# (256 colours), then 48, 32, 16 at 24 bits. Every image is an uncompressed DIB with a 1-bit
# transparency mask.
import math
import struct
import sys

# The standard 16 VGA colours; the flat drawing uses only these.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
       (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
SIZES = (48, 32, 16)
BLACK, NAVY, SILVER, GREY, RED, CYAN = (VGA[i] for i in (0, 4, 7, 8, 9, 14))

def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def round_rect(x, y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    qx = abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - r)
    qy = abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - r)
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = min(1.0, max(0.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def colour_at(x, y, px, smooth):
    """Colour at (x, y) in a 48-unit square, or None outside. px = units per pixel."""
    line = max(px, 2)                            # outline: 2 px at 48, 1 px at 32 and 16
    body = round_rect(x, y, 9, 0, 39, 48, 6)
    if body > 0:
        return None
    if body > -line:
        return BLACK
    # Screen with a gravity arrow tilted 45 degrees.
    screen = round_rect(x, y, 15, 6, 33, 24, 1.5)
    if screen <= 0:
        inset = max(0.0, 3 - px)                 # touches the screen's corner only at 16 px
        tx, ty = 33 - inset, 24 - inset
        head = x <= tx and y <= ty and (tx - x) + (ty - y) <= 9 - inset
        if head or to_segment(x, y, 16.5 + inset, 7.5 + inset, tx - 3, ty - 3) <= 1.6:
            return mix((255, 70, 50), (170, 0, 0), (x + y - 26) / 26) if smooth else RED
        return mix((215, 250, 255), (60, 190, 225), (y - 6) / 18) if smooth else CYAN
    # Navigation wheel: a silver ring with a grey edge around a dark centre button.
    d = math.hypot(x - 24, y - 36)
    if d <= 9:
        if d > 9 - line:
            return (96, 96, 104) if smooth else GREY
        if d <= 3.2:
            return mix((150, 150, 160), (50, 50, 60), (d + (x + y - 60) / 3) / 4) if smooth \
                else GREY
        return mix((255, 255, 255), (150, 150, 165), ((x - 24) + (y - 36) + 9) / 18) \
            if smooth else SILVER
    return mix((40, 70, 170), (5, 15, 80), (x - 9 + y / 2) / 48) if smooth else NAVY


def render(size, smooth):
    """Rows of colours (top row first, None = transparent). Smooth renders are supersampled,
    except at 16 px, where crisp edges read better."""
    px = 48 / size
    n = 4 if smooth and size > 16 else 1
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            hits = [colour_at((i + (a + 0.5) / n) * px, (j + (b + 0.5) / n) * px, px, smooth)
                    for a in range(n) for b in range(n)]
            hits = [h for h in hits if h is not None]
            if len(hits) * 2 < n * n:
                row.append(None)
            else:
                row.append(tuple(round(sum(h[k] for h in hits) / len(hits)) for k in range(3)))
        rows.append(row)
    return rows


def nearest(palette, c):
    return min(range(len(palette)),
               key=lambda k: sum((palette[k][i] - c[i]) ** 2 for i in range(3)))


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def median_cut(colours, count):
    """Up to count colours that stand for the given ones: boxes split at the median."""
    boxes = [sorted(set(colours))]
    while len(boxes) < count:
        spans = [max(max(c[k] for c in bx) - min(c[k] for c in bx) for k in range(3))
                 if len(bx) > 1 else -1 for bx in boxes]
        widest = max(range(len(boxes)), key=spans.__getitem__)
        if spans[widest] <= 0:
            break
        bx = boxes.pop(widest)
        axis = max(range(3), key=lambda k: max(c[k] for c in bx) - min(c[k] for c in bx))
        bx.sort(key=lambda c: c[axis])
        boxes += [bx[:len(bx) // 2], bx[len(bx) // 2:]]
    return [tuple(round(sum(c[k] for c in bx) / len(bx)) for k in range(3)) for bx in boxes]


def dib(rows, bits, palette):
    size = len(rows)
    xor, mask = b"", b""
    for row in reversed(rows):                  # DIB rows run bottom-up
        if bits == 24:
            line = b"".join(bytes((c[2], c[1], c[0])) if c else b"\0\0\0" for c in row)
        else:
            idx = [nearest(palette, c) if c else 0 for c in row]
            if bits == 4:
                line = bytes(idx[i] << 4 | idx[i + 1] for i in range(0, size, 2))
            else:
                line = bytes(idx)
        xor += pad4(line)
        bitsrow = bytearray((size + 7) // 8)
        for i, c in enumerate(row):
            if c is None:
                bitsrow[i // 8] |= 0x80 >> (i % 8)
        mask += pad4(bytes(bitsrow))
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + pal + xor + mask


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    flat = {s: render(s, False) for s in SIZES}
    smooth = {s: render(s, True) for s in SIZES}
    # The 256-colour palette: the VGA colours plus 240 picked from the shaded drawings.
    shades = [c for rows in smooth.values() for row in rows for c in row if c]
    pal256 = VGA + median_cut(shades, 240)
    pal256 += [(0, 0, 0)] * (256 - len(pal256))
    images = [(s, 4, dib(flat[s], 4, VGA)) for s in SIZES]
    images += [(s, 8, dib(smooth[s], 8, pal256)) for s in SIZES]
    images += [(s, 24, dib(smooth[s], 24, [])) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16 if bits == 4 else 0, 0, 1, bits,
                           len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
