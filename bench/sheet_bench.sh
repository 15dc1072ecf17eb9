#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Bytes, time and peak memory of tilvane-cli's sprite sheets beside the
# moving outputs of the same frames: a 40-frame GIF (the first 4 s of
# OpenCV's vtest.avi at 10 fps, 768x576, exported by tilvane-cli) as a
# sheet at 1 and 3 pixels a dot and with 16 colours, and as a GIF and an
# APNG at 1 pixel a dot. Times are the best of three, wall clock and CPU
# (user + system): on a shared machine the CPU time is the steadier figure.
# Usage: bench/sheet_bench.sh [build-dir] [video]
set -euo pipefail
build=${1:-build}
video=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-sheet-bench}
mkdir -p "$dir"
cd "$dir"
[ -s clip.gif ] || "$cli" export-gif "$video" -o clip.gif --duration 4 --fps 10 -q

# best-of-three "wall cpu peak_kb" of a tilvane-cli run whose output is $1
best() {
  local out=$1
  shift
  local best_wall="" best_cpu="" peak=""
  for _ in 1 2 3; do
    rm -f "$out" "${out%.*}.json"
    /usr/bin/time -f "%e %U %S %M" -o time.txt "$cli" "$@" -q
    read -r wall user sys kb < time.txt
    cpu=$(echo "$user + $sys" | bc)
    if [ -z "$best_wall" ] || (( $(echo "$wall < $best_wall" | bc) )); then best_wall=$wall; fi
    if [ -z "$best_cpu" ] || (( $(echo "$cpu < $best_cpu" | bc) )); then best_cpu=$cpu; fi
    peak=$kb
  done
  printf '%-28s %10s B  %6s s wall  %6s s cpu  %7s KB peak\n' "$out" \
    "$(stat -c %s "$out")" "$best_wall" "$best_cpu" "$peak"
}

echo "source: $(stat -c %s clip.gif) B, $("$cli" info clip.gif | tr '\n' ' ')"
best sheet1.png convert clip.gif -o sheet1.png --sheet
best sheet3.png convert clip.gif -o sheet3.png --sheet --scale 3
best sheet1_16.png convert clip.gif -o sheet1_16.png --sheet --colors 16
best grid.gif convert clip.gif -o grid.gif --scale grid
best grid.apng convert clip.gif -o grid.apng --scale grid
best grid16.gif convert clip.gif -o grid16.gif --scale grid --colors 16
