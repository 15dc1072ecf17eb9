#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times two builds of tilvane-cli doing the same work, alternately, so that
# load from elsewhere hits both alike: a batch of 12 photo-like stills (1-12
# MP, JPEG and PNG) into a folder, and one video conversion (20 s 720p30
# with sound, made by ffmpeg). Prints the median and the spread (min-max) of
# the wall time of each, and the ratio of the medians.
# Usage: bench/before_after.sh OLD_CLI NEW_CLI   (RUNS rounds, 5 unless set)
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
runs=${RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/tilvane-ab.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/stills"
sizes=(1200x900 1600x1200 2048x1536 2560x1920 3264x2448 4000x3000)
for i in "${!sizes[@]}"; do
  for ext in jpg png; do
    ffmpeg -v error -f lavfi -i "mandelbrot=size=${sizes[$i]}:start_scale=$((i + 2))" \
      -vf "noise=alls=12:allf=u,boxblur=2" -frames:v 1 -y "$work/stills/s${i}.$ext"
  done
done
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20" \
  -f lavfi -i "sine=frequency=440:duration=20" -vf "noise=alls=8:allf=t" \
  -c:v libx264 -preset veryfast -c:a aac -shortest -y "$work/clip.mp4"

seconds() {  # command...
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
declare -A times
for ((r = 0; r < runs; r++)); do
  for side in old new; do
    cli=${!side}
    rm -rf "$work/out"
    times[$side.batch]+="$(seconds "$cli" convert "$work/stills" -o "$work/out/" -q) "
    times[$side.video]+="$(seconds "$cli" convert "$work/clip.mp4" -o "$work/v.mp4" --overwrite -q) "
  done
done
stats() {  # values...
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%.2f s (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR]}'
}
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
for work_kind in batch video; do
  # shellcheck disable=SC2086
  o=$(median ${times[old.$work_kind]})
  # shellcheck disable=SC2086
  n=$(median ${times[new.$work_kind]})
  # shellcheck disable=SC2086
  printf '%-6s old %s   new %s   new/old %.3f\n' "$work_kind" "$(stats ${times[old.$work_kind]})" \
    "$(stats ${times[new.$work_kind]})" "$(echo "$n / $o" | bc -l)"
done
