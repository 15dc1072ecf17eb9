#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sizes, quality and time of tilvane-cli's video-to-GIF export beside
# ffmpeg's two-pass GIF (palettegen, then paletteuse without dithering) of
# the very same filtered frames.
#
# Clips (854x480, 10 fps, 50 frames, stored losslessly as PNG in MOV so the
# export and ffmpeg read identical pixels), chosen with BENCH_CLIP:
#   zoom   a Mandelbrot zoom (every pixel moves) beside testsrc2 (a still
#          card with moving parts); the default
#   noisy  a still Mandelbrot picture with sensor-like noise and a moving
#          testsrc2 window over it
#   card   testsrc2 alone at 854x480 (a test card with moving parts)
#   h264   the same card at 30 fps through libx264 at its defaults, taken at
#          10 fps (a compressed recording: its artefacts flicker)
# The reference frames are tilvane's filter of each frame as a still PNG;
# both GIFs are decoded by ffmpeg and compared against them. Times are the
# best of three, wall clock and CPU (user + system): on a shared machine
# the CPU time is the steadier figure. ffmpeg's time does not include the
# filter, which its input already had.
# Usage: bench/gif_export_bench.sh [build-dir] [extra filter options...]
set -euo pipefail
build=${1:-build}
shift || true
cli=$(realpath "$build/src/tilvane-cli")
clip=${BENCH_CLIP:-zoom}
dir=${BENCH_DIR:-/tmp/tilvane-gif-bench}/$clip
mkdir -p "$dir"
cd "$dir"

if [ ! -s clip.mov ]; then
  case $clip in
    zoom)
      ffmpeg -v error -y -f lavfi -i "mandelbrot=size=427x480:rate=10" \
        -f lavfi -i "testsrc2=size=427x480:rate=10" \
        -filter_complex "[0:v][1:v]hstack=inputs=2,format=rgb24" -frames:v 50 \
        -c:v png tmp_clip.mov
      ;;
    noisy)
      ffmpeg -v error -y \
        -f lavfi -i "mandelbrot=size=854x480:rate=10:start_scale=0.5:end_scale=0.5:end_pts=1000" \
        -f lavfi -i "testsrc2=size=320x240:rate=10" \
        -filter_complex "[0:v][1:v]overlay=x='mod(t*100,534)':y=120,noise=alls=8:allf=t,format=rgb24" \
        -frames:v 50 -c:v png tmp_clip.mov
      ;;
    card)
      ffmpeg -v error -y -f lavfi -i "testsrc2=size=854x480:rate=10" \
        -vf format=rgb24 -frames:v 50 -c:v png tmp_clip.mov
      ;;
    h264)
      ffmpeg -v error -y -f lavfi -i "testsrc2=size=854x480:rate=30" -frames:v 150 \
        -c:v libx264 -pix_fmt yuv420p tmp_clip.mp4
      ffmpeg -v error -y -i tmp_clip.mp4 -vf fps=10,format=rgb24 -frames:v 50 -c:v png tmp_clip.mov
      rm tmp_clip.mp4
      ;;
    *)
      echo "BENCH_CLIP must be zoom, noisy, card or h264" >&2
      exit 2
      ;;
  esac
  mv tmp_clip.mov clip.mov
fi

# Reference: the export's frames, filtered one by one as stills.
rm -rf src ref
mkdir -p src ref
ffmpeg -v error -y -i clip.mov -frames:v 50 src/f_%04d.png
for f in src/f_*.png; do
  "$cli" convert "$f" -o "ref/$(basename "$f")" --overwrite -q "$@"
done

ours() { "$cli" export-gif clip.mov -o ours.gif --duration 5 --fps 10 --overwrite -q "$@"; }
peer() {
  ffmpeg -v error -y -framerate 10 -i ref/f_%04d.png -vf palettegen palette.png
  ffmpeg -v error -y -framerate 10 -i ref/f_%04d.png -i palette.png \
    -lavfi paletteuse=dither=none peer.gif
}

# Prints "wall cpu" in seconds, the best of three runs of a command.
best() {
  local wall=999999 cpu=999999 w u s c
  for _ in 1 2 3; do
    { time "$@" 2>/dev/null; } 2>times.txt
    read -r w u s <times.txt
    c=$(echo "$u + $s" | bc)
    wall=$(echo "if ($w < $wall) $w else $wall" | bc)
    cpu=$(echo "if ($c < $cpu) $c else $cpu" | bc)
  done
  echo "$wall $cpu"
}
TIMEFORMAT='%R %U %S'

psnr() { # gif: average PSNR over the frames against the reference
  ffmpeg -v info -i "$1" -framerate 10 -i ref/f_%04d.png -lavfi \
    "[0:v]setpts=N/(10*TB),format=rgb24[a];[1:v]setpts=N/(10*TB),format=rgb24[b];[a][b]psnr=stats_file=psnr.log" \
    -f null - 2>&1 | sed -n 's/.*PSNR .* average:\([^ ]*\).*/\1/p'
  [ "$(wc -l <psnr.log)" -eq 50 ] || echo "warning: $(wc -l <psnr.log) frames compared" >&2
}

read -r w_ours c_ours <<<"$(best ours "$@")"
read -r w_peer c_peer <<<"$(best peer)"
b_ours=$(stat -c %s ours.gif)
b_peer=$(stat -c %s peer.gif)
p_ours=$(psnr ours.gif)
p_peer=$(psnr peer.gif)
echo "clip: $clip, 50 frames of 854x480"
printf 'tilvane export: %9d bytes  PSNR %-9s dB  wall %5.2f s  cpu %5.2f s\n' \
  "$b_ours" "$p_ours" "$w_ours" "$c_ours"
printf 'ffmpeg 2-pass : %9d bytes  PSNR %-9s dB  wall %5.2f s  cpu %5.2f s\n' \
  "$b_peer" "$p_peer" "$w_peer" "$c_peer"
printf 'ratio tilvane/ffmpeg: bytes %.3f  wall %.2f  cpu %.2f\n' \
  "$(echo "$b_ours / $b_peer" | bc -l)" "$(echo "$w_ours / $w_peer" | bc -l)" \
  "$(echo "$c_ours / $c_peer" | bc -l)"
