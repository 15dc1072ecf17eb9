#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Peak resident memory and time of tilvane-cli converting a long 1080p
# animated GIF (300 frames of 1920x1080), which streams frame by frame; the
# goal is well under 1 GiB. Also runs with adaptive colours, which adds a
# first pass for the palette sample.
# Usage: bench/gif_convert_memory.sh [build-dir]   (media are made in $BENCH_DIR)
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-gif-bench}
mkdir -p "$dir"
cd "$dir"

if [ ! -s long1080.gif ]; then
  # A fixed 3-3-2 palette keeps making the input quick.
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v 300 \
    -pix_fmt rgb8 tmp_long1080.gif
  mv tmp_long1080.gif long1080.gif
fi

run() { # label, extra options...
  local label=$1
  shift
  local report
  report=$(/usr/bin/time -v "$cli" convert long1080.gif -o out1080.gif --overwrite -q "$@" 2>&1 >/dev/null)
  local kib wall
  kib=$(awk '/Maximum resident/ {print $6}' <<<"$report")
  wall=$(awk '/Elapsed \(wall clock\)/ {print $8}' <<<"$report")
  printf '%-18s peak resident %5d MiB, wall %s, %d bytes out\n' "$label" $((kib / 1024)) "$wall" \
    "$(stat -c %s out1080.gif)"
}
echo "input: $(stat -c %s long1080.gif) bytes, 300 frames of 1920x1080"
run "levels (default)"
run "adaptive 32" --colors 32
