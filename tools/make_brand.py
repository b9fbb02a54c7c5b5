#!/usr/bin/env python3
"""Draws the brand image ui/dist/brand.png: a slate-blue gear overlapped by two interlocked
chain links, one orange and one slate-blue, on a transparent background.

The picture is computed from simple shapes, sampled 4 x 4 times per pixel for smooth edges,
and written as a 192 x 192 PNG with 8-bit RGBA using only the standard library, so the
committed file can be reproduced byte for byte:

    python3 tools/make_brand.py [output]     (default: ui/dist/brand.png beside this folder)
"""

import math
import pathlib
import struct
import sys
import zlib

SIZE = 192
SAMPLES = 4  # per axis, per pixel

GEAR = (0x52, 0x6C, 0x9C)         # slate blue
GEAR_LIGHT = (0x70, 0x89, 0xB8)   # the gear's inner bevel
LINK_ORANGE = (0xF2, 0x8A, 0x1F)
LINK_ORANGE_LIGHT = (0xFF, 0xB0, 0x57)
LINK_BLUE = (0x3A, 0x55, 0x86)
LINK_BLUE_LIGHT = (0x62, 0x7E, 0xB4)

# Gear: centre, hub hole, body and tooth radii, tooth count and half-widths.
GEAR_CENTRE = (80.0, 80.0)
HOLE_RADIUS = 21.0
BODY_RADIUS = 52.0
TIP_RADIUS = 69.0
TEETH = 9
TOOTH_BASE = 12.5
TOOTH_TIP = 8.5
BEVEL = 6.0           # width of the lighter ring inside the body's rim and around the hole

# Chain: two stadium-shaped rings along one diagonal axis.
CHAIN_CENTRE = (121.0, 118.0)
CHAIN_DIRECTION = (1.0 / math.sqrt(2.0), -1.0 / math.sqrt(2.0))
LINK_OFFSET = 24.0     # each link's centre from the chain's centre
LINK_HALF_LENGTH = 20.0  # half the distance between a link's two round ends
LINK_RADIUS = 16.0     # radius of the ring's centre line
LINK_WIDTH = 11.0      # thickness of the ring
GAP = 3.5              # transparent gap cut around a shape lying on top of another


def gear_colour(x, y):
    """The gear's colour at a point, or None outside it."""
    dx = x - GEAR_CENTRE[0]
    dy = y - GEAR_CENTRE[1]
    r = math.hypot(dx, dy)
    if r < HOLE_RADIUS or r > TIP_RADIUS:
        return None
    if r <= BODY_RADIUS:
        if r < HOLE_RADIUS + BEVEL * 0.5 or r > BODY_RADIUS - BEVEL:
            return GEAR
        return GEAR_LIGHT if r < BODY_RADIUS - BEVEL - 1.5 else GEAR
    # Teeth: trapezoids on the rim, tapering towards the tip.
    angle = math.atan2(dy, dx) + math.pi / 2.0
    step = 2.0 * math.pi / TEETH
    offset = (angle + step / 2.0) % step - step / 2.0
    across = abs(r * math.sin(offset))
    share = (r - BODY_RADIUS) / (TIP_RADIUS - BODY_RADIUS)
    half_width = TOOTH_BASE + (TOOTH_TIP - TOOTH_BASE) * share
    return GEAR if across <= half_width and math.cos(offset) > 0 else None


def link_axis(sign):
    """Centre of link -1 (orange, lower left) or +1 (blue, upper right)."""
    return (CHAIN_CENTRE[0] + sign * LINK_OFFSET * CHAIN_DIRECTION[0],
            CHAIN_CENTRE[1] + sign * LINK_OFFSET * CHAIN_DIRECTION[1])


def link_distance(x, y, sign):
    """Signed distance from the ring of one link (negative inside the ring's band) and the
    offset across the ring's band (negative towards its inner edge)."""
    cx, cy = link_axis(sign)
    ux, uy = CHAIN_DIRECTION
    along = (x - cx) * ux + (y - cy) * uy
    across = (x - cx) * -uy + (y - cy) * ux
    clamped = max(-LINK_HALF_LENGTH, min(LINK_HALF_LENGTH, along))
    to_centre_line = math.hypot(along - clamped, across) - LINK_RADIUS
    return abs(to_centre_line) - LINK_WIDTH / 2.0, to_centre_line


def across_chain(x, y):
    """Position across the chain's axis; the sign picks which link lies on top where they cross."""
    ux, uy = CHAIN_DIRECTION
    return (x - CHAIN_CENTRE[0]) * -uy + (y - CHAIN_CENTRE[1]) * ux


def link_colour(band, base, light):
    """A ring shaded like a rounded bar: lightest along its centre line, the base colour at its edges."""
    share = min(1.0, abs(band) / (LINK_WIDTH / 2.0)) ** 2
    return tuple(round(l + (b - l) * share) for l, b in zip(light, base))


def colour_at(x, y):
    """The picture's colour at a point, or None where it is transparent."""
    orange, orange_band = link_distance(x, y, -1.0)
    blue, blue_band = link_distance(x, y, 1.0)
    # The links interlock: the orange one is on top on one side of the axis, the blue one on the other.
    orange_on_top = across_chain(x, y) > 0.0
    if orange <= 0.0 and (orange_on_top or blue > GAP):
        return link_colour(orange_band, LINK_ORANGE, LINK_ORANGE_LIGHT)
    if blue <= 0.0 and (not orange_on_top or orange > GAP):
        return link_colour(blue_band, LINK_BLUE, LINK_BLUE_LIGHT)
    if min(orange_band, blue_band) <= LINK_WIDTH / 2.0 + GAP:
        return None  # the links' openings and the gap around them let the background through
    return gear_colour(x, y)


def render():
    """Rows of RGBA bytes, each colour averaged over the covered samples."""
    rows = []
    step = 1.0 / SAMPLES
    total = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            red = green = blue = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if colour is not None:
                        red += colour[0]
                        green += colour[1]
                        blue += colour[2]
                        covered += 1
            if covered == 0:
                row += b'\0\0\0\0'
                continue
            row += bytes((round(red / covered), round(green / covered), round(blue / covered),
                          round(255 * covered / total)))
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    header = struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    raw = b''.join(b'\0' + row for row in rows)  # filter "none" on every row
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / 'ui' / 'dist' / 'brand.png'
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    target.write_bytes(png(render()))


if __name__ == '__main__':
    main()
