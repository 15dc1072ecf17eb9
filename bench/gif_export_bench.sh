#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sizes, quality and time of tilvane-cli's video-to-GIF export beside
# ffmpeg's two-pass GIF (palettegen, then paletteuse without dithering) of
# the very same filtered frames.
#
# The clip is 854x480 at 10 fps, stored losslessly (PNG in MOV) so that the
# export and ffmpeg read identical pixels: a Mandelbrot zoom (every pixel
# moves) beside testsrc2 (a static card with moving parts). The reference
# frames are tilvane's filter of each frame as a PNG, and both GIFs are
# decoded by ffmpeg and compared against them.
# Usage: bench/gif_export_bench.sh [build-dir] [extra filter options...]
set -euo pipefail
build=${1:-build}
shift || true
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-gif-bench}
mkdir -p "$dir"
cd "$dir"

if [ ! -s clip.mov ]; then
  ffmpeg -v error -y -f lavfi -i "mandelbrot=size=427x480:rate=10" \
    -f lavfi -i "testsrc2=size=427x480:rate=10" \
    -filter_complex "[0:v][1:v]hstack=inputs=2,format=rgb24" -frames:v 50 \
    -c:v png tmp_clip.mov
  mv tmp_clip.mov clip.mov
fi

# Reference: the export's frames, filtered one by one as stills.
rm -rf src ref
mkdir -p src ref
ffmpeg -v error -y -i clip.mov -frames:v 50 src/f_%04d.png
for f in src/f_*.png; do
  "$cli" convert "$f" -o "ref/$(basename "$f")" --overwrite "$@"
done

seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
best() { # best of three
  local b=999999 t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  echo "$b"
}

ours() { "$cli" export-gif clip.mov -o ours.gif --duration 5 --fps 10 --overwrite "$@" >/dev/null 2>&1; }
peer() {
  ffmpeg -v error -y -framerate 10 -i ref/f_%04d.png -vf palettegen palette.png
  ffmpeg -v error -y -framerate 10 -i ref/f_%04d.png -i palette.png \
    -lavfi paletteuse=dither=none peer.gif
}

psnr() { # gif: average PSNR over the frames against the reference
  ffmpeg -v info -i "$1" -framerate 10 -i ref/f_%04d.png -lavfi \
    "[0:v]setpts=N/(10*TB),format=rgb24[a];[1:v]setpts=N/(10*TB),format=rgb24[b];[a][b]psnr=stats_file=psnr.log" \
    -f null - 2>&1 | sed -n 's/.*PSNR .* average:\([^ ]*\).*/\1/p'
  echo "frames compared: $(wc -l <psnr.log)" >&2
}

t_ours=$(best ours "$@")
t_peer=$(best peer)
b_ours=$(stat -c %s ours.gif)
b_peer=$(stat -c %s peer.gif)
p_ours=$(psnr ours.gif)
p_peer=$(psnr peer.gif)
printf 'tilvane export: %9d bytes  PSNR %-8s dB  %.2f s\n' "$b_ours" "$p_ours" "$t_ours"
printf 'ffmpeg 2-pass : %9d bytes  PSNR %-8s dB  %.2f s\n' "$b_peer" "$p_peer" "$t_peer"
printf 'ratio: bytes %.3f  time %.2f\n' "$(echo "$b_ours / $b_peer" | bc -l)" \
  "$(echo "$t_ours / $t_peer" | bc -l)"
