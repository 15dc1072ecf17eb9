#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What steady dots cost in a 1080p video conversion: tilvane-cli convert with
# --steady off and normal (and Floyd-Steinberg with 16 colours, where the
# colour step is the longest), run alternately, wall and CPU seconds and
# output bytes, medians of RUNS (default 5).
# Usage: bench/steady_cost.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-bench}
runs=${RUNS:-5}
mkdir -p "$dir"
cd "$dir"
if [ ! -s steady1080.mp4 ]; then
  ffmpeg -v error -y -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -t 10 \
    -vf scale=1920:1080 -c:v libx264 -preset veryfast -pix_fmt yuv420p tmp_steady1080.mp4
  mv tmp_steady1080.mp4 steady1080.mp4
fi
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for extra in "" "--colors 16 --dither floyd-steinberg"; do
  declare -A wall=() cpu=() bytes=()
  for ((i = 0; i < runs; i++)); do
    for steady in off normal; do
      # shellcheck disable=SC2086
      /usr/bin/time -f "%e %U %S" -o t.txt "$cli" convert steady1080.mp4 -o out.mp4 --overwrite -q \
        --steady "$steady" $extra
      read -r e u s < t.txt
      wall[$steady]+="$e "
      cpu[$steady]+="$(echo "$u + $s" | bc) "
      bytes[$steady]=$(stat -c %s out.mp4)
    done
  done
  for steady in off normal; do
    printf '%-40s steady %-6s wall %6.2f s (runs: %s) cpu %6.2f s, %s bytes\n' \
      "${extra:-defaults}" "$steady" "$(tr ' ' '\n' <<<"${wall[$steady]}" | grep . | median)" \
      "${wall[$steady]}" "$(tr ' ' '\n' <<<"${cpu[$steady]}" | grep . | median)" "${bytes[$steady]}"
  done
  unset wall cpu bytes
done
