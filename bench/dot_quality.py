#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How each dot-colour mode keeps a picture, on real photos and a zone plate.

Runs tilvane-cli on each picture with --color-level color_original (so only
the dot colour differs) and prints one table:
  moire     zone plate, RMS (8-bit) between the result and the source, both
            blurred by a Gaussian of one dot (sigma = dot size)
  dE_blur   photos, mean CIEDE2000 between result and source seen from afar
            (both blurred the same way)
  halo      photos, share of cells cut by a strong edge (two sides at least
            25 CIEDE2000 apart, each at least a fifth of the cell) whose dot
            is a blend: further than 30 % of the sides' distance from both
  stray     photos, share of dots at least 8 CIEDE2000 from each of their
            eight neighbours

Usage: bench/dot_quality.py [build/src/tilvane-cli] [--dot 8]
Needs Debian's python3-skimage (run with /usr/bin/python3) and opencv-doc
for two of the photos.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from skimage import color, io
from skimage.filters import gaussian

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
OPENCV = "/usr/share/doc/opencv-doc/examples/data"
PHOTOS = [os.path.join(SKIMAGE, n) for n in ("astronaut.png", "chelsea.png", "coffee.png",
                                            "rocket.jpg")] + \
         [os.path.join(OPENCV, n) for n in ("baboon.jpg", "fruits.jpg")]
MODES = os.environ.get("MODES", "sample average crisp dominant").split()


def rgb(path):
    img = io.imread(path)
    if img.ndim == 2:
        img = np.stack([img] * 3, axis=-1)
    return img[..., :3].astype(np.uint8)


def convert(cli, src, mode, dot, tmp):
    out = os.path.join(tmp, f"out_{mode}.png")
    subprocess.run([cli, "convert", src, "-o", out, "--overwrite", "-q", "--dot-size", str(dot),
                    "--color-level", "color_original", "--dot-color", mode], check=True)
    return rgb(out)


def blurred(img, dot):
    return gaussian(img.astype(float) / 255.0, sigma=dot, channel_axis=-1)


def cells(img, dot):
    h, w = img.shape[0] // dot * dot, img.shape[1] // dot * dot
    c = img[:h, :w].reshape(h // dot, dot, w // dot, dot, -1).swapaxes(1, 2)
    return c.reshape(h // dot, w // dot, dot * dot, -1)


def two_sides(lab_cells):
    """Two-means per cell in Lab: the two centres and each pixel's side."""
    rows, cols, n, _ = lab_cells.shape
    flat = lab_cells.reshape(-1, n, 3)
    mean = flat.mean(axis=1, keepdims=True)
    far = np.take_along_axis(flat, ((flat - mean) ** 2).sum(-1).argmax(1)[:, None, None], 1)
    other = np.take_along_axis(flat, ((flat - far) ** 2).sum(-1).argmax(1)[:, None, None], 1)
    a, b = far[:, 0], other[:, 0]
    for _ in range(5):
        side = ((flat - a[:, None]) ** 2).sum(-1) > ((flat - b[:, None]) ** 2).sum(-1)
        cnt_b = side.sum(1)
        cnt_a = n - cnt_b
        a = np.where(cnt_a[:, None] > 0,
                     (flat * ~side[..., None]).sum(1) / np.maximum(cnt_a, 1)[:, None], a)
        b = np.where(cnt_b[:, None] > 0,
                     (flat * side[..., None]).sum(1) / np.maximum(cnt_b, 1)[:, None], b)
    return a, b, np.minimum(cnt_a, cnt_b) / n


def photo_figures(src, out, dot):
    blur_e = color.deltaE_ciede2000(color.rgb2lab(blurred(src, dot)),
                                    color.rgb2lab(blurred(out, dot))).mean()
    src_lab = color.rgb2lab(src)
    a, b, minority = two_sides(cells(src_lab, dot))
    apart = color.deltaE_ciede2000(a, b)
    cut = (apart >= 25) & (minority >= 0.2)
    dots = cells(color.rgb2lab(out), dot)[:, :, 0, :].reshape(-1, 3)
    to_near = np.minimum(color.deltaE_ciede2000(dots, a), color.deltaE_ciede2000(dots, b))
    halo = ((to_near > 0.3 * apart) & cut).sum() / max(cut.sum(), 1)
    grid = cells(color.rgb2lab(out), dot)[:, :, 0, :]
    inner = grid[1:-1, 1:-1]
    apart_all = np.ones(inner.shape[:2], bool)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy or dx:
                nb = grid[1 + dy:grid.shape[0] - 1 + dy, 1 + dx:grid.shape[1] - 1 + dx]
                apart_all &= color.deltaE_ciede2000(inner, nb) >= 8
    return blur_e, halo, apart_all.mean()


def zone_plate(size=512):
    y, x = np.mgrid[0:size, 0:size] - size / 2
    v = 127.5 + 127.5 * np.cos(np.pi * (x * x + y * y) / size)
    g = np.clip(np.rint(v), 0, 255).astype(np.uint8)
    return np.stack([g] * 3, axis=-1)


def main():
    args = sys.argv[1:]
    dot = 8
    if "--dot" in args:
        i = args.index("--dot")
        dot = int(args[i + 1])
        del args[i:i + 2]
    cli = args[0] if args else "build/src/tilvane-cli"
    with tempfile.TemporaryDirectory() as tmp:
        plate = os.path.join(tmp, "zone.png")
        zp = zone_plate()
        io.imsave(plate, zp, check_contrast=False)
        print(f"dot {dot}; photos: " + ", ".join(os.path.basename(p) for p in PHOTOS))
        print(f"{'mode':10}{'moire':>8}{'dE_blur':>9}{'halo %':>8}{'stray %':>9}")
        for mode in MODES:
            out = convert(cli, plate, mode, dot, tmp)
            moire = np.sqrt(((blurred(out, dot) - blurred(zp, dot)) ** 2).mean()) * 255
            figures = []
            for photo in PHOTOS:
                src = rgb(photo)
                local = os.path.join(tmp, "src.png")
                io.imsave(local, src, check_contrast=False)
                figures.append(photo_figures(src, convert(cli, local, mode, dot, tmp), dot))
            e, h, s = np.mean(figures, axis=0)
            print(f"{mode:10}{moire:8.2f}{e:9.3f}{h * 100:8.1f}{s * 100:9.2f}")


if __name__ == "__main__":
    main()
