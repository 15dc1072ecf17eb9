#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Makes the hostile-file corpus: empty, truncated, mislabelled, oversized and
odd files of every kind the program takes in. Usage: make_corpus.py DIR"""
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_header_only(width, height):
    """A PNG whose header claims width x height and whose data is one row."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\x00" + b"\x00" * 3)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) +
            png_chunk(b"IEND", b""))


def gif_big_screen(width, height, frames):
    """Tiny file, huge logical screen: every decoded frame would be
    width x height pixels."""
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0)
    out += b"\x00\x00\x00\xff\xff\xff"
    for _ in range(frames):
        out += b"\x21\xf9\x04\x00\x0a\x00\x00\x00"          # 100 ms
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
        out += b"\x02\x02\x44\x01\x00"                       # one pixel
    return out + b"\x3b"


def main():
    d = Path(sys.argv[1])
    d.mkdir(parents=True, exist_ok=True)
    good = d / "good"
    good.mkdir(exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", str(good / "a.png"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", str(good / "a.jpg"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", str(good / "a.webp"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-pix_fmt", "bgr24",
           str(good / "a.bmp"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", str(good / "a.gif"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine",
           "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", str(good / "a.mp4"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "libvpx",
           str(good / "a.webm"))
    shutil.copy(good / "a.mp4", good / "a.mov")

    h = d / "hostile"
    h.mkdir(exist_ok=True)
    for src in sorted(good.iterdir()):
        ext = src.suffix
        (h / f"empty{ext}").write_bytes(b"")
        data = src.read_bytes()
        (h / f"truncated{ext}").write_bytes(data[: max(1, len(data) // 3)])
        (h / f"header-only{ext}").write_bytes(data[:16])
    (h / "png-named.gif").write_bytes((good / "a.png").read_bytes())
    (h / "png-named.jpg").write_bytes((good / "a.png").read_bytes())
    (h / "text-named.mp4").write_bytes(b"this is not a video\n" * 10)
    (h / "text-named.png").write_bytes(b"hello")
    (h / "huge-header.png").write_bytes(png_header_only(100000, 100000))
    (h / "many-gigabytes.gif").write_bytes(gif_big_screen(20000, 20000, 50))
    ffmpeg("-f", "lavfi", "-i", "color=c=red:s=4x4:r=100", "-t", "40",
           str(h / "thousands-of-frames.gif"))
    ffmpeg("-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "aac", str(h / "no-video-stream.mp4"))
    shutil.copy(good / "a.png", h / "ねこ 'single' \"double\" $(x).png")
    shutil.copy(good / "a.mp4", h / "動画 with spaces.mp4")


if __name__ == "__main__":
    main()
