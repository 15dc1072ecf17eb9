#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the program icon: a 16 x 16 pixel-art mosaic, enlarged without
smoothing, written as resources/dot_icon.png and resources/dot_icon.ico."""
import struct
import zlib
from pathlib import Path

BG = (0x16, 0x21, 0x3e, 255)
EDGE = (0x0f, 0x34, 0x60, 255)
CLEAR = (0, 0, 0, 0)
PINK = (0xe9, 0x45, 0x60, 255)
PINK_D = (0xb8, 0x2e, 0x4a, 255)
TEAL = (0x4e, 0xcc, 0xa3, 255)
TEAL_D = (0x34, 0x9c, 0x7c, 255)
SKY = (0x5a, 0xbf, 0xd9, 255)
GOLD = (0xf5, 0xc5, 0x42, 255)
WHITE = (0xea, 0xea, 0xea, 255)

# A rounded tile holding a big pixel "dot" and a staircase of smaller dots.
ART = [
    "..eeeeeeeeeeee..",
    ".ebbbbbbbbbbbbe.",
    "ebbbbbbbbbbbbbbe",
    "ebbppppbbbbbbbbe",
    "ebpppppPbbbbttbe",
    "ebppwppPbbbbtTbe",
    "ebppppPPbbbbbbbe",
    "ebbpPPPbbbssbbbe",
    "ebbbbbbbbbssbbbe",
    "ebbbttbbbbbbbbbe",
    "ebbbtTbbbggbbbbe",
    "ebbbbbbbbggbbsbe",
    "ebbsbbbbbbbbbbbe",
    "ebbbbbbttbbbbbbe",
    ".ebbbbbbbbbbbbe.",
    "..eeeeeeeeeeee..",
]
PALETTE = {".": CLEAR, "e": EDGE, "b": BG, "p": PINK, "P": PINK_D, "t": TEAL,
           "T": TEAL_D, "s": SKY, "g": GOLD, "w": WHITE}


def png(size):
    scale = size // len(ART)
    rows = []
    for line in ART:
        row = b"".join(bytes(PALETTE[c]) * scale for c in line)
        rows.extend([b"\x00" + row] * scale)
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) +
            chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    res = Path(__file__).resolve().parent.parent / "resources"
    res.mkdir(exist_ok=True)
    (res / "dot_icon.png").write_bytes(png(256))
    (res / "dot_icon.ico").write_bytes(ico([16, 32, 48, 256]))


if __name__ == "__main__":
    main()
