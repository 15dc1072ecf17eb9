#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times tilvane-cli's video conversion beside a one-process ffmpeg peer doing
# the same work, and measures the peak memory of a whole-length run.
# Usage: bench/video_bench.sh [build-dir]   (media are made in $BENCH_DIR)
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-bench}
mkdir -p "$dir"
cd "$dir"

make_clip() {  # name seconds
  [ -s "$1" ] && return 0
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$2" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$2" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "tmp_$1"
  mv "tmp_$1" "$1"
}
make_clip clip20.mp4 20

# The peer: the same steps in one ffmpeg process (10 fps, 10 s, dot 3,
# 16 levels per channel).
lut='lutrgb=r=trunc((val+8)/17)*17:g=trunc((val+8)/17)*17:b=trunc((val+8)/17)*17'
peer() {
  ffmpeg -v error -y -t 10 -i clip20.mp4 \
    -vf "fps=10,scale=iw/3:ih/3:flags=bilinear,scale=iw*3:ih*3:flags=neighbor,$lut" \
    -c:v libx264 -c:a aac peer.mp4
}
ours() { "$cli" convert clip20.mp4 -o ours.mp4 --overwrite 2>/dev/null; }

seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
best() {  # best of three
  local b=999999 t
  for _ in 1 2 3; do t=$(seconds "$@"); b=$(echo "if ($t < $b) $t else $b" | bc); done
  echo "$b"
}
t_peer=$(best peer)
t_ours=$(best ours)
printf 'convert 1080p30 20 s clip, defaults: tilvane %.2f s, ffmpeg peer %.2f s, ratio %.2f\n' \
  "$t_ours" "$t_peer" "$(echo "$t_ours / $t_peer" | bc -l)"

for secs in ${MEMORY_CLIPS:-20 60}; do
  make_clip "clip$secs.mp4" "$secs"
  peak=$(/usr/bin/time -v "$cli" convert "clip$secs.mp4" -o mem.mp4 --overwrite \
    --max-duration original --fps original 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
  printf 'whole %s s 1080p clip at its own rate: peak resident %d MiB\n' "$secs" $((peak / 1024))
done
