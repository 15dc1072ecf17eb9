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

make_clip() {  # name seconds [size]
  [ -s "$1" ] && return 0
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=${3:-1920x1080}:rate=30:duration=$2" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$2" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "tmp_$1"
  mv "tmp_$1" "$1"
}
make_clip clip20.mp4 20
make_clip clip720.mp4 20 1280x720
make_clip clip4k.mp4 10 3840x2160
film=/usr/share/doc/opencv-doc/examples/data/Megamind.avi  # from opencv-doc

# The peer: the same steps in one ffmpeg process, by default at 10 fps for
# 10 s as tilvane-cli's defaults: each 3 x 3 cell's mean (area shrink), 16
# levels per channel reaching 0 and 255, enlarged by repeating, encoded as
# H.264 4:2:0 (BT.601 limited, as tilvane writes) with libx264's defaults,
# the sound copied as tilvane copies AAC. The 4:4:4 line is the older peer,
# which hands rgb24 to libx264 and so encodes more.
lut='lutrgb=r=trunc((val+8)/17)*17:g=trunc((val+8)/17)*17:b=trunc((val+8)/17)*17'
pixelate="scale=iw/3:ih/3:flags=area,scale=iw*3:ih*3:flags=neighbor,$lut"
yuv420="format=yuv420p"

# Wall seconds, peak resident KiB and CPU seconds (user + system) of one run.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>&1
  awk '{print $1, $2, $3 + $4}' "$dir/time.txt"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.2f-%.2f", v[1], v[NR]}'; }

# Alternating runs of tilvane and the peer on one clip; medians and spread
# of wall and CPU time, and the medians' peak memory.
compare() {  # label clip peer-format audio-codec
  local label=$1 clip=$2 format=$3 audio=$4
  local peer=(ffmpeg -v error -y -t 10 -i "$clip" -vf "fps=10,$pixelate,$format" -c:v libx264
    -c:a "$audio" peer.mp4)
  local ours=("$cli" convert "$clip" -o ours.mp4 --overwrite)
  : > peer.runs
  : > ours.runs
  for _ in $(seq "$runs"); do
    measure "${peer[@]}" >> peer.runs
    measure "${ours[@]}" >> ours.runs
  done
  local tw pw tc pc tm pm
  tw=$(cut -d' ' -f1 ours.runs | median); pw=$(cut -d' ' -f1 peer.runs | median)
  tc=$(cut -d' ' -f3 ours.runs | median); pc=$(cut -d' ' -f3 peer.runs | median)
  tm=$(cut -d' ' -f2 ours.runs | median); pm=$(cut -d' ' -f2 peer.runs | median)
  printf '%s: wall tilvane %.2f s (%s), peer %.2f s (%s), ratio %.3f; CPU %.2f s / %.2f s, ratio %.3f; peak %d / %d MiB, ratio %.3f\n' \
    "$label" "$tw" "$(cut -d' ' -f1 ours.runs | spread)" "$pw" "$(cut -d' ' -f1 peer.runs | spread)" \
    "$(echo "$tw / $pw" | bc -l)" "$tc" "$pc" "$(echo "$tc / $pc" | bc -l)" \
    $((${tm%.*} / 1024)) $((${pm%.*} / 1024)) "$(echo "$tm / $pm" | bc -l)"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $runs alternating runs each, defaults"
compare "1080p30 20 s test clip, 4:2:0 peer" clip20.mp4 "$yuv420" copy
compare "1080p30 20 s test clip, 4:4:4 peer (older line)" clip20.mp4 "null" aac
compare "720p30 test clip, 4:2:0 peer" clip720.mp4 "$yuv420" copy
# Its AC-3 sound is made AAC by both.
[ -r "$film" ] && compare "Megamind.avi (film, 720x528, AC-3 sound), 4:2:0 peer" "$film" "$yuv420" aac
compare "4K30 test clip, 4:2:0 peer" clip4k.mp4 "$yuv420" copy

for secs in ${MEMORY_CLIPS:-20 60}; do
  make_clip "clip$secs.mp4" "$secs"
  m_ours=$(measure "$cli" convert "clip$secs.mp4" -o ours.mp4 --overwrite --max-duration original \
    --fps original | cut -d' ' -f2)
  m_peer=$(measure ffmpeg -v error -y -i "clip$secs.mp4" -vf "$pixelate,$yuv420" -c:v libx264 \
    -c:a copy peer.mp4 | cut -d' ' -f2)
  printf 'whole %s s 1080p clip at its own rate: peak resident tilvane %d MiB, ffmpeg peer %d MiB, ratio %.3f\n' \
    "$secs" $((m_ours / 1024)) $((m_peer / 1024)) "$(echo "$m_ours / $m_peer" | bc -l)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
