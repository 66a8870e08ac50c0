#!/usr/bin/env python3
"""Renders the Ambla icon drawing (a walking pad on a dark rounded square) into RGBA PNG files.

The web app's PNG icons and the Windows executable's icon images all come from this one drawing;
web/icon.svg is the same drawing by hand, so a change here goes there too. Python standard library only.

    render-icons.py --web                               rewrite web/icon-192.png and web/icon-512.png
    render-icons.py --size 48 --depth 8 --out i48.png   one square image, for the executable's icon group
"""

import argparse
import math
import os
import struct
import sys
import zlib

CANVAS = 512  # the drawing's own units; every coordinate below is on this grid
MAX_SIZE = 4096

DARK = (0x0A, 0x0C, 0x0B)
LIME = (0xC2, 0xF0, 0x4A)
# Raster-only fill of the hollow between the frame and the deck, a shade darker than the background.
HOLLOW = (1, 1, 1)

STROKE = 26
DECK_TOP = 300
FRAME = ((150, DECK_TOP), (196, 168), (316, 168), (362, DECK_TOP))

# Painted in order, later ones on top: (kind, geometry, colour, opacity).
SHAPES = (
    ("rounded_rect", (0, 0, 512, 512, 112), DARK, 1.0),
    ("polygon", FRAME, HOLLOW, 1.0),
    ("rounded_rect", (96, DECK_TOP, 320, 52, 26), LIME, 1.0),
    ("circle", (150, 372, 26), LIME, 1.0),
    ("circle", (362, 372, 26), LIME, 1.0),
    ("stroke", (FRAME, STROKE), LIME, 0.85),
    ("stroke", (((232, 132), (280, 132)), STROKE), LIME, 1.0),
)

# Pixels cut by an edge are averaged over SUPERSAMPLE x SUPERSAMPLE points; the others take one sample.
SUPERSAMPLE = 16

WEB_ICONS = ((192, "icon-192.png"), (512, "icon-512.png"))


def _segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def _inside_convex(px, py, points):
    # Points go clockwise on screen (y down), so an inside point is right of every edge.
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        if (bx - ax) * (py - ay) - (by - ay) * (px - ax) < 0:
            return False
    return True


def _distance_function(kind, geometry):
    """Returns a signed distance, in drawing units, from a point to the shape's edge (negative inside)."""
    if kind == "rounded_rect":
        x, y, w, h, r = geometry
        cx, cy, hx, hy = x + w / 2, y + h / 2, w / 2 - r, h / 2 - r

        def rounded_rect(px, py):
            qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
            outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
            return outside + min(max(qx, qy), 0.0) - r

        return rounded_rect
    if kind == "circle":
        cx, cy, r = geometry
        return lambda px, py: math.hypot(px - cx, py - cy) - r
    if kind == "stroke":
        # Round caps and round joins make the stroke the union of capsules around its segments.
        points, width = geometry
        segments = [(*points[i], *points[i + 1]) for i in range(len(points) - 1)]
        half = width / 2

        def stroke(px, py):
            return min(_segment_distance(px, py, *s) for s in segments) - half

        return stroke
    if kind == "polygon":
        points = geometry
        n = len(points)
        edges = [(*points[i], *points[(i + 1) % n]) for i in range(n)]

        def polygon(px, py):
            d = min(_segment_distance(px, py, *e) for e in edges)
            return -d if _inside_convex(px, py, points) else d

        return polygon
    raise ValueError(f"unknown shape kind {kind!r}")


def _bounds(kind, geometry):
    """Box (x0, y0, x1, y1) in drawing units outside which the shape paints nothing."""
    if kind == "rounded_rect":
        x, y, w, h, _ = geometry
        return x, y, x + w, y + h
    if kind == "circle":
        cx, cy, r = geometry
        return cx - r, cy - r, cx + r, cy + r
    if kind == "stroke":
        points, width = geometry
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        return min(xs) - width / 2, min(ys) - width / 2, max(xs) + width / 2, max(ys) + width / 2
    xs, ys = [p[0] for p in geometry], [p[1] for p in geometry]
    return min(xs), min(ys), max(xs), max(ys)


def render(size):
    """Returns the drawing at size x size pixels as rows of (r, g, b, a) floats in 0..1, not premultiplied."""
    scale = CANVAS / size
    # A pixel whose centre is further than half its diagonal from every edge is wholly in or out.
    margin = 0.75 * scale
    shapes = []
    for kind, geometry, colour, opacity in SHAPES:
        x0, y0, x1, y1 = _bounds(kind, geometry)
        shapes.append((
            _distance_function(kind, geometry),
            tuple(c / 255 for c in colour),
            opacity,
            (x0 - margin, y0 - margin, x1 + margin, y1 + margin),
        ))
    offsets = [(i + 0.5) / SUPERSAMPLE * scale for i in range(SUPERSAMPLE)]
    samples = [(ox, oy) for oy in offsets for ox in offsets]

    rows = []
    for py in range(size):
        row = []
        top = py * scale
        cy = top + scale / 2
        for px in range(size):
            left = px * scale
            cx = left + scale / 2
            solid = []  # shapes covering the whole pixel, or cut by it (distance function kept)
            for distance, colour, opacity, (bx0, by0, bx1, by1) in shapes:
                if not (bx0 <= cx <= bx1 and by0 <= cy <= by1):
                    continue
                d = distance(cx, cy)
                if d <= -margin:
                    solid.append((None, colour, opacity))
                elif d < margin:
                    solid.append((distance, colour, opacity))
            if all(distance is None for distance, _, _ in solid):
                row.append(_unpremultiply(_composite(solid, None, None)))
                continue
            total = [0.0, 0.0, 0.0, 0.0]
            for ox, oy in samples:
                r, g, b, a = _composite(solid, left + ox, top + oy)
                total[0] += r
                total[1] += g
                total[2] += b
                total[3] += a
            n = len(samples)
            row.append(_unpremultiply(tuple(t / n for t in total)))
        rows.append(row)
    return rows


def _composite(layers, x, y):
    """Paints the layers at one point; returns premultiplied (r, g, b, a)."""
    r = g = b = a = 0.0
    for distance, (cr, cg, cb), opacity in layers:
        if distance is not None and distance(x, y) >= 0:
            continue
        keep = 1 - opacity
        r, g, b, a = cr * opacity + r * keep, cg * opacity + g * keep, cb * opacity + b * keep, opacity + a * keep
    return r, g, b, a


def _unpremultiply(pixel):
    r, g, b, a = pixel
    if a <= 0:
        return 0.0, 0.0, 0.0, 0.0
    return min(r / a, 1.0), min(g / a, 1.0), min(b / a, 1.0), min(a, 1.0)


def encode_png(rows, depth):
    """Encodes rows of float RGBA as a non-interlaced RGBA PNG (colour type 6) of 8 or 16 bits per channel."""
    size = len(rows)
    top = (1 << depth) - 1
    fmt = ">" + ("H" if depth == 16 else "B") * 4 * size
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none; the flat colours already compress well
        raw += struct.pack(fmt, *(int(v * top + 0.5) for pixel in row for v in pixel))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, depth, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def write_icon(size, depth, path):
    data = encode_png(render(size), depth)
    # Write beside the target and rename, so an interrupted run never leaves a truncated icon behind.
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, path)


def _size(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of pixels: {text!r}")
    if not 1 <= value <= MAX_SIZE:
        raise argparse.ArgumentTypeError(f"size must be between 1 and {MAX_SIZE} pixels, not {value}")
    return value


def main(argv):
    parser = argparse.ArgumentParser(description="Render the Ambla icon drawing as an RGBA PNG.")
    parser.add_argument("--web", action="store_true", help="rewrite web/icon-192.png and web/icon-512.png (16 bits)")
    parser.add_argument("--size", type=_size, help="width and height in pixels")
    parser.add_argument("--depth", type=int, choices=(8, 16), default=16, help="bits per channel (default 16)")
    parser.add_argument("--out", help="PNG file to write")
    args = parser.parse_args(argv)

    if args.web:
        if args.size is not None or args.out is not None:
            parser.error("--web writes the web icons; it takes no --size or --out")
        if args.depth != 16:
            parser.error("the web icons are 16 bits per channel")
        web = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "web")
        for size, name in WEB_ICONS:
            write_icon(size, 16, os.path.normpath(os.path.join(web, name)))
        return 0
    if args.size is None or not args.out:
        parser.error("give --size and --out, or --web")
    write_icon(args.size, args.depth, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
