#!/usr/bin/env python3
"""Writes the small seed images of the PNG fuzz targets' corpora.

The targets hand their input to the system libpng, which is not instrumented: without seeds
the fuzzer rarely gets past the signature. These cover the bit depths (1, 4, 8, 16), every
colour type (grey, RGB, palette, grey with alpha, RGBA), transparency chunks, Adam7
interlacing and the five row filters, each in a few hundred bytes.

  python3 scripts/png_fuzz_seeds.py            # rewrites testdata/fuzz/<target>/*.png
"""
import os
import struct
import sys
import zlib

TARGETS = ("png_reader_fuzz", "morvo_image_fuzz")

# Samples per pixel of each colour type.
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}

# Adam7 passes: first column, first row, column step, row step.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def sample(x, y, c, depth):
    """A deterministic gradient with some texture, in [0, 2^depth)."""
    top = (1 << depth) - 1
    return ((x * 37 + y * 11 + c * 71 + x * y * 5) * (top // 15 or 1)) % (top + 1)


def pack_row(values, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(values), per_byte):
        byte = 0
        group = values[i:i + per_byte]
        for j, v in enumerate(group):
            byte |= v << (8 - depth * (j + 1))
        out.append(byte)
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i] if prev else 0
        c = prev[i - bpp] if prev and i >= bpp else 0
        predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out.append((x - predictor) & 0xFF)
    return bytes(out)


def image_rows(width, height, colour, depth, palette_size):
    """Rows of samples (lists of ints) of the whole image."""
    rows = []
    for y in range(height):
        values = []
        for x in range(width):
            if colour == 3:
                values.append((x + 3 * y) % palette_size)
            else:
                values.extend(sample(x, y, c, depth) for c in range(CHANNELS[colour]))
        rows.append(values)
    return rows


def scanlines(rows, width, colour, depth, interlaced):
    """The filtered scanlines: one image, or the seven reduced images of Adam7."""
    n = CHANNELS[colour]
    bpp = max(1, n * depth // 8)
    passes = ADAM7 if interlaced else ((0, 0, 1, 1),)
    out = bytearray()
    kind = 0
    for x0, y0, dx, dy in passes:
        prev = None
        for y in range(y0, len(rows), dy):
            values = []
            for x in range(x0, width, dx):
                values.extend(rows[y][x * n:(x + 1) * n])
            if not values:
                break
            packed = pack_row(values, depth)
            out += filter_row(kind, packed, prev, bpp)
            kind = (kind + 1) % 5
            prev = packed
    return bytes(out)


def png(width, height, colour, depth, interlaced=False, palette_size=0, trns=None):
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0,
                                       1 if interlaced else 0))
    if colour == 3:
        entries = (bytes((i * 53 % 256, i * 97 % 256, i * 151 % 256)) for i in range(palette_size))
        data += chunk(b"PLTE", b"".join(entries))
    if trns is not None:
        data += chunk(b"tRNS", trns)
    rows = image_rows(width, height, colour, depth, palette_size)
    data += chunk(b"IDAT", zlib.compress(scanlines(rows, width, colour, depth, interlaced), 9))
    data += chunk(b"IEND", b"")
    return data


SEEDS = {
    "grey1.png": lambda: png(9, 3, 0, 1),
    "grey8.png": lambda: png(5, 4, 0, 8),
    "grey16_interlaced.png": lambda: png(9, 9, 0, 16, interlaced=True),
    "grey_alpha8.png": lambda: png(4, 3, 4, 8),
    "rgb8.png": lambda: png(5, 3, 2, 8),
    "rgb16_trns.png": lambda: png(3, 3, 2, 16, trns=struct.pack(">HHH", 0, 0, 0)),
    "rgba8_interlaced.png": lambda: png(9, 9, 6, 8, interlaced=True),
    "rgba16.png": lambda: png(3, 2, 6, 16),
    "palette4_trns.png": lambda: png(7, 3, 3, 4, palette_size=12, trns=bytes([0, 128, 255])),
    "palette8_interlaced.png": lambda: png(9, 9, 3, 8, interlaced=True, palette_size=40),
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "fuzz")
    for target in TARGETS:
        directory = os.path.join(root, target)
        os.makedirs(directory, exist_ok=True)
        for name, make in SEEDS.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
