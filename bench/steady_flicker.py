#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Flicker of still dots in exported GIFs, with and without steady dots.

Usage: steady_flicker.py TILVANE_CLI WORK_DIR [CLIP]

The clip (default: OpenCV's vtest.avi from opencv-doc, people walking past a
still background) is exported for 10 s at 10 fps and dot 3. For each pair of
frames, the dots whose source cell held still (no pixel of it moved by more
than 6 levels) are counted, and among them the share whose colour changed.
Reported per setting: that share, the GIF's bytes, and the mean CIEDE2000
between each dot and its cell's average in the source. ffmpeg's
palettegen/paletteuse on the same cells (16 colours, full-clip statistics,
changed-rectangle frames) runs beside it for comparison; then the MP4 bytes
of the same 10 s with steady off and on.

Needs ffmpeg and python3-skimage (numpy, imageio).
"""
import os
import subprocess
import sys
import time

import imageio
import numpy as np
from skimage.color import deltaE_ciede2000, rgb2lab

DOT = 3
SECONDS = 10
FPS = 10
STILL = 6


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def frames_of(path, folder, dot=1):
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", str(SECONDS * FPS), "-vsync", "0",
         os.path.join(folder, "%04d.png")])
    # A picture with one pixel per dot is enlarged to whole dots.
    return [np.repeat(np.repeat(imageio.imread(os.path.join(folder, f))[..., :3], dot, 0), dot, 1)
            for f in sorted(os.listdir(folder))]


def cells(frame):
    h, w = frame.shape[0] // DOT, frame.shape[1] // DOT
    f = frame[:h * DOT, :w * DOT].astype(np.int16).reshape(h, DOT, w, DOT, 3)
    return f


def measure(source, result):
    """Flicker share of still dots (%) and mean CIEDE2000 to the cell averages."""
    n = min(len(source), len(result))
    changed = still = 0
    errors = []
    for t in range(n):
        src = cells(source[t])
        h, w = src.shape[0], src.shape[2]
        dots = result[t][DOT // 2:h * DOT:DOT, DOT // 2:w * DOT:DOT].astype(np.int16)
        if t % 10 == 0:
            mean = src.mean(axis=(1, 3)) / 255.0
            errors.append(deltaE_ciede2000(rgb2lab(mean), rgb2lab(dots / 255.0)).mean())
        if t == 0:
            prev_src, prev_dots = src, dots
            continue
        moved = np.abs(src - prev_src).max(axis=(1, 3, 4))
        mask = moved <= STILL
        diff = (dots != prev_dots).any(axis=2)
        changed += int((diff & mask).sum())
        still += int(mask.sum())
        prev_src, prev_dots = src, dots
    return 100.0 * changed / max(1, still), float(np.mean(errors))


def main():
    cli, work = sys.argv[1], sys.argv[2]
    clip = sys.argv[3] if len(sys.argv) > 3 else "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
    os.makedirs(work, exist_ok=True)
    source = frames_of(clip, os.path.join(work, "source"))
    w, h = source[0].shape[1] // DOT, source[0].shape[0] // DOT
    settings = [
        ("levels (default)", []),
        ("16 colours + Floyd-Steinberg", ["--colors", "16", "--dither", "floyd-steinberg"]),
        ("16 colours + Bayer 8", ["--colors", "16", "--dither", "bayer8"]),
    ]
    print(f"{'setting':34} {'steady':7} {'flicker %':>9} {'bytes':>10} {'CIEDE2000':>9} {'s':>6}")
    for name, extra in settings:
        for steady in ["off", "normal", "strong"]:
            out = os.path.join(work, "out.gif")
            start = time.monotonic()
            run([cli, "export-gif", clip, "-o", out, "--overwrite", "-q", "--dot-size", str(DOT),
                 "--fps", str(FPS), "--duration", str(SECONDS), "--steady", steady] + extra)
            took = time.monotonic() - start
            flicker, error = measure(source, frames_of(out, os.path.join(work, "result")))
            print(f"{name:34} {steady:7} {flicker:9.2f} {os.path.getsize(out):10d} {error:9.2f} "
                  f"{took:6.1f}", flush=True)
    # ffmpeg's palette filters at one pixel per dot (paletteuse's output
    # cannot be enlarged without leaving its palette), beside Tilvane's
    # grid output (--scale grid) of the same 16 colours.
    print("one pixel per dot:")
    for dither, key in [("bayer:bayer_scale=2", "bayer8"), ("sierra2_4a", "floyd-steinberg"),
                        ("none", "none")]:
        out = os.path.join(work, "ffmpeg.gif")
        graph = (f"scale={w}:{h}:flags=area,split[a][b];[a]palettegen=max_colors=16:stats_mode=full[p];"
                 f"[b][p]paletteuse=dither={dither}:diff_mode=rectangle")
        start = time.monotonic()
        run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-t", str(SECONDS), "-r", str(FPS),
             "-filter_complex", graph, out])
        took = time.monotonic() - start
        flicker, error = measure(source, frames_of(out, os.path.join(work, "result"), DOT))
        print(f"{'ffmpeg 16 colours ' + dither.split(':')[0]:34} {'-':7} {flicker:9.2f} "
              f"{os.path.getsize(out):10d} {error:9.2f} {took:6.1f}", flush=True)
        for steady in ["off", "normal"]:
            out = os.path.join(work, "grid.gif")
            start = time.monotonic()
            run([cli, "export-gif", clip, "-o", out, "--overwrite", "-q", "--dot-size", str(DOT),
                 "--fps", str(FPS), "--duration", str(SECONDS), "--steady", steady, "--colors",
                 "16", "--dither", key, "--scale", "grid"])
            took = time.monotonic() - start
            flicker, error = measure(source, frames_of(out, os.path.join(work, "result"), DOT))
            print(f"{'tilvane 16 colours ' + key:34} {steady:7} {flicker:9.2f} "
                  f"{os.path.getsize(out):10d} {error:9.2f} {took:6.1f}", flush=True)
    for steady in ["off", "normal", "strong"]:
        out = os.path.join(work, "out.mp4")
        run([cli, "convert", clip, "-o", out, "--overwrite", "-q", "--dot-size", str(DOT),
             "--max-duration", str(SECONDS), "--steady", steady])
        print(f"MP4 {SECONDS} s, steady {steady:7}: {os.path.getsize(out)} bytes", flush=True)


if __name__ == "__main__":
    main()
