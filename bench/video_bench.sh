#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times tilvane-cli's video conversion beside a one-process ffmpeg peer doing
# the same work, runs alternating so that load changes hit both alike, and
# compares medians; then the peak memory of whole-length runs of both.
# Usage: bench/video_bench.sh [build-dir]   (media are made in $BENCH_DIR;
# RUNS pairs of timed runs, 5 unless set)
set -euo pipefail
build=${1:-build}
cli=$(realpath "$build/src/tilvane-cli")
dir=${BENCH_DIR:-/tmp/tilvane-bench}
runs=${RUNS:-5}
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

# The peer: the same steps in one ffmpeg process (dot 3, 16 levels per
# channel), by default at 10 fps for 10 s as tilvane-cli's defaults.
lut='lutrgb=r=trunc((val+8)/17)*17:g=trunc((val+8)/17)*17:b=trunc((val+8)/17)*17'
pixelate="scale=iw/3:ih/3:flags=bilinear,scale=iw*3:ih*3:flags=neighbor,$lut"
peer=(ffmpeg -v error -y -t 10 -i clip20.mp4 -vf "fps=10,$pixelate" -c:v libx264 -c:a aac peer.mp4)
ours=("$cli" convert clip20.mp4 -o ours.mp4 --overwrite)

# Wall seconds, peak resident KiB and CPU seconds (user + system) of one run.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>&1
  awk '{print $1, $2, $3 + $4}' "$dir/time.txt"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > peer.runs
: > ours.runs
for _ in $(seq "$runs"); do
  measure "${peer[@]}" >> peer.runs
  measure "${ours[@]}" >> ours.runs
done
t_peer=$(cut -d' ' -f1 peer.runs | median)
t_ours=$(cut -d' ' -f1 ours.runs | median)
c_peer=$(cut -d' ' -f3 peer.runs | median)
c_ours=$(cut -d' ' -f3 ours.runs | median)
printf 'convert 1080p30 20 s clip, defaults, median of %d alternating runs: tilvane %.2f s, ffmpeg peer %.2f s, ratio %.3f\n' \
  "$runs" "$t_ours" "$t_peer" "$(echo "$t_ours / $t_peer" | bc -l)"
printf '  CPU time (user + system): tilvane %.2f s, ffmpeg peer %.2f s, ratio %.3f\n' \
  "$c_ours" "$c_peer" "$(echo "$c_ours / $c_peer" | bc -l)"
echo "  tilvane wall: $(cut -d' ' -f1 ours.runs | tr '\n' ' ')"
echo "  peer wall:    $(cut -d' ' -f1 peer.runs | tr '\n' ' ')"

for secs in ${MEMORY_CLIPS:-20 60}; do
  make_clip "clip$secs.mp4" "$secs"
  m_ours=$(measure "$cli" convert "clip$secs.mp4" -o ours.mp4 --overwrite --max-duration original \
    --fps original | cut -d' ' -f2)
  m_peer=$(measure ffmpeg -v error -y -i "clip$secs.mp4" -vf "$pixelate" -c:v libx264 -c:a aac \
    peer.mp4 | cut -d' ' -f2)
  printf 'whole %s s 1080p clip at its own rate: peak resident tilvane %d MiB, ffmpeg peer %d MiB, ratio %.3f\n' \
    "$secs" $((m_ours / 1024)) $((m_peer / 1024)) "$(echo "$m_ours / $m_peer" | bc -l)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
