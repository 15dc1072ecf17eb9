#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# PNG bytes and time of 12 MP results at the default settings (and, for the
# indexed road, with 64 adaptive colours and with the pico-8 palette):
# scikit-image's coffee and astronaut enlarged to 12 MP with ImageMagick, converted by two
# builds of tilvane-cli taken alternately (whole-process wall time, medians),
# then the same pixels written by ImageMagick's default PNG writer and by
# optipng -o2, and the encoder alone (OpenCV's PNG writer against Tilvane's)
# through bench_png_encode. Checks that both builds give the same pixels.
# Usage: bench/png_size.sh OLD_CLI NEW_CLI BENCH_PNG_ENCODE   (RUNS rounds, 5 unless set)
# Needs ImageMagick (convert, compare) and optipng; GRID=1 adds the table over
# zlib levels, strategies and row filters.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
encode=$(realpath "$3")
runs=${RUNS:-5}
data=${SKIMAGE_DATA:-/usr/lib/python3/dist-packages/skimage/data}
work=$(mktemp -d "${TMPDIR:-/tmp}/tilvane-png.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

seconds() {  # command...
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
bytes() { stat -c %s "$1"; }

printf '%-16s %10s %10s %10s %10s %8s %8s %9s %9s\n' picture old_B new_B magick_B optipng_B \
  new/mag new/opt old_s new_s
for source in coffee astronaut; do
  convert "$data/$source.png" -resize 12000000@ "$work/$source.png"
done
cases=("coffee" "astronaut" "coffee --colors 64" "astronaut --palette pico-8")
for c in "${cases[@]}"; do
  read -r source options <<<"$c"
  name=$source${options:+_${options##* }}
  old_t=() new_t=()
  # shellcheck disable=SC2086
  for ((r = 0; r < runs; r++)); do
    old_t+=("$(seconds "$old" convert "$work/$source.png" -o "$work/${name}_old.png" --overwrite -q $options)")
    new_t+=("$(seconds "$new" convert "$work/$source.png" -o "$work/${name}_new.png" --overwrite -q $options)")
  done
  differ=$(compare -metric AE "$work/${name}_old.png" "$work/${name}_new.png" null: 2>&1 || true)
  if [ "$differ" != "0" ]; then
    echo "$name: the two builds' pixels differ ($differ)" >&2
    exit 1
  fi
  convert "$work/${name}_new.png" "$work/${name}_magick.png"
  optipng -quiet -o2 -out "$work/${name}_optipng.png" "$work/${name}_new.png"
  n=$(bytes "$work/${name}_new.png")
  m=$(bytes "$work/${name}_magick.png")
  o=$(bytes "$work/${name}_optipng.png")
  printf '%-16s %10d %10d %10d %10d %8.3f %8.3f %9.2f %9.2f\n' "$name" \
    "$(bytes "$work/${name}_old.png")" "$n" "$m" "$o" "$(echo "$n / $m" | bc -l)" \
    "$(echo "$n / $o" | bc -l)" "$(median "${old_t[@]}")" "$(median "${new_t[@]}")"
done
echo
ROUNDS=$runs "$encode" "$work"/*_new.png
if [ "${GRID:-0}" = 1 ]; then
  echo
  ROUNDS=3 "$encode" --grid "$work"/*_new.png
fi
