#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the small videos the video tests read, from ffmpeg's built-in sources.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
gen() {  # name, seconds, rate, size, with-sound, extra encoder arguments...
  local name=$1 secs=$2 rate=$3 size=$4 sound=$5
  shift 5
  [ -s "$name" ] && return 0
  local inputs=(-f lavfi -i "testsrc2=size=${size}:rate=${rate}:duration=${secs}")
  # "yes": sound as long as the pictures; a number: that many seconds of it.
  if [ "$sound" != no ]; then
    local sound_secs=$secs
    [ "$sound" != yes ] && sound_secs=$sound
    inputs+=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=${sound_secs}")
  fi
  ffmpeg -v error -y "${inputs[@]}" "$@" "tmp_$name"
  mv "tmp_$name" "$name"
}
gen s30.mp4 12 30 160x120 yes -c:v libx264 -pix_fmt yuv420p -c:a aac
gen s2997.mp4 11 30000/1001 160x120 no -c:v libx264 -pix_fmt yuv420p
gen s24.mp4 10 24 160x120 yes -c:v libx264 -pix_fmt yuv420p -c:a aac
gen s5.mp4 6 5 160x120 no -c:v libx264 -pix_fmt yuv420p
gen silent.mp4 3 30 160x120 no -c:v libx264 -pix_fmt yuv420p
gen sound.webm 3 30 160x120 yes -c:v libvpx -b:v 200k -c:a libvorbis
gen odd.mp4 3 30 161x121 yes -c:v mpeg4 -c:a aac
gen short_sound.mp4 4 30 160x120 2 -c:v libx264 -pix_fmt yuv420p -c:a aac
# Every sound packet damaged: the stream is there but gives no sound.
gen damaged_sound.mp4 3 30 160x120 yes -c:v libx264 -pix_fmt yuv420p -c:a aac -bsf:a noise=amount=1
# Stored on its side, to be shown turned a quarter.
if [ ! -s rotated.mp4 ]; then
  ffmpeg -v error -y -i silent.mp4 -c copy -metadata:s:v:0 rotate=90 tmp_rotated.mp4
  mv tmp_rotated.mp4 rotated.mp4
fi
