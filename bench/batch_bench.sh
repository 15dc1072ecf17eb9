#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times one batch run of tilvane-cli over a folder of 40 mixed stills (JPEG
# and PNG, 1-12 MP) beside converting them one by one in a shell loop. Runs
# alternate (batch, loop, batch, ...) so that load from elsewhere hits both
# alike; medians, spread, peak resident memory and the CPU others used while
# each run lasted are printed as a table.
# Usage: bench/batch_bench.sh [tilvane-cli]   (default build/src/tilvane-cli;
# RUNS pairs, 3 unless set; media are made in a temporary folder removed at
# the end, or kept in BENCH_MEDIA when that names a folder)
set -euo pipefail

# The loop as a user would write it, run as its own process so that
# /usr/bin/time reports its largest child's peak memory.
if [ "${1:-}" = --loop ]; then
  cli=$2
  out=$3
  shift 3
  for f in "$@"; do
    base=$(basename "$f")
    "$cli" convert "$f" -o "$out/${base%.*}_dot.png" -q
  done
  exit 0
fi

cli=$(realpath "${1:-build/src/tilvane-cli}")
runs=${RUNS:-3}
self=$(realpath "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/tilvane-batch-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
media=${BENCH_MEDIA:-$work/media}
mkdir -p "$media"
media=$(realpath "$media")

# 40 stills: sizes from 1200x900 to 4000x3000, four kinds of content made
# photo-like by a soft blur and grain that is the same on every run, half of them JPEGs.
sizes=(1200x900 1600x1200 2048x1536 2560x1920 3000x2000 3264x2448 3648x2736 4000x3000)
make_still() {  # index
  # Each kind of content at every size, in both formats.
  local i=$1 size=${sizes[$((($1 + $1 / 4) % ${#sizes[@]}))]} src
  case $((i % 4)) in
    0) src="testsrc2=size=$size:rate=1" ;;
    1) src="mandelbrot=size=$size:rate=1:maxiter=256:start_scale=$((2 + i % 3))" ;;
    2) src="cellauto=size=$size:rate=1:rule=$((30 + i * 7 % 90)):random_seed=$i:start_full=1" ;;
    # Soft colour fields (ffmpeg's gradients source differs run to run).
    3) src="nullsrc=size=$size:rate=1,format=gbrp,geq=r='128+90*sin(X/W*$((2 + i % 5))+Y/H*3)'"
       src+=":g='128+90*sin(Y/H*$((1 + i % 4))-X/W*2)':b='128+90*cos((X+Y)/H*$((1 + i % 3)))'" ;;
  esac
  local grain="gblur=sigma=$((1 + i % 3)),noise=alls=$((8 + i % 12)):allf=u:all_seed=$((1000 + i))"
  local name ext=png
  [ $((i / 4 % 2)) -eq 1 ] && ext=jpg
  name=$(printf 'still_%02d.%s' "$i" "$ext")
  [ -s "$media/$name" ] && return 0
  local args=(ffmpeg -v error -nostdin -y -f lavfi -i "$src" -vf "$grain,format=rgb24" -frames:v 1)
  [ "$ext" = jpg ] && args+=(-q:v 3 -pix_fmt yuvj420p)
  "${args[@]}" "$media/tmp_$name"
  mv -- "$media/tmp_$name" "$media/$name"
}
echo "making 40 stills in $media ..."
for i in $(seq 0 39); do make_still "$i"; done
files=("$media"/still_*)
pixels=$(for f in "${files[@]}"; do
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$f"
done | awk -F, '{s += $1 * $2} END {printf "%.0f", s / 1e6}')
fingerprint=$(cat "${files[@]}" | md5sum | cut -c1-12)
echo "${#files[@]} stills, $pixels MP in all, $(du -sh "$media" | cut -f1) on disk, md5 $fingerprint"

# Busy CPU jiffies of the whole machine (user, nice, system, irq, softirq,
# steal), to tell our share from what others used during a run.
busy_jiffies() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
hz=$(getconf CLK_TCK)

# One run under /usr/bin/time -v: appends "wall peak_kib cpu_s others_cores
# load1" to the file named first.
measure() {
  local into=$1 t0 t1 j0 j1
  shift
  j0=$(busy_jiffies)
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  t1=$EPOCHREALTIME
  j1=$(busy_jiffies)
  awk -v t0="$t0" -v t1="$t1" -v j0="$j0" -v j1="$j1" -v hz="$hz" \
    -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    /User time/ {u = $NF} /System time/ {s = $NF} /Maximum resident/ {m = $NF}
    END {w = t1 - t0; cpu = u + s; o = ((j1 - j0) / hz - cpu) / w; if (o < 0) o = 0
         printf "%.3f %d %.2f %.2f %s\n", w, m, cpu, o, load}' "$work/time.txt" >> "$into"
}

batch_out="$work/batch_out"
loop_out="$work/loop_out"
: > "$work/batch.runs"
: > "$work/loop.runs"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
for _ in $(seq "$runs"); do
  rm -rf -- "$batch_out" "$loop_out"
  mkdir -p "$batch_out" "$loop_out"
  measure "$work/batch.runs" "$cli" convert "$media" -o "$batch_out" -q
  measure "$work/loop.runs" "$self" --loop "$cli" "$loop_out" "${files[@]}"
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# What every process of the loop pays before its work: loading and
# linking the program and its libraries.
: > "$work/start.runs"
for _ in 1 2 3 4 5; do measure "$work/start.runs" "$cli" --version; done

# Every still converted by both, to the same pixels.
[ "$(find "$batch_out" -name '*_dot.png' | wc -l)" -eq "${#files[@]}" ] || {
  echo "batch wrote $(find "$batch_out" -name '*_dot.png' | wc -l) of ${#files[@]}" >&2
  exit 1
}
for f in "$loop_out"/*_dot.png; do
  cmp -s "$f" "$batch_out/$(basename "$f")" || { echo "differs: $(basename "$f")" >&2; exit 1; }
done

# column: 1 wall, 2 peak KiB, 3 CPU s, 4 others' cores, 5 load
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
col() { cut -d' ' -f"$2" "$work/$1.runs"; }
row() {  # name runs-file
  local wall peak cpu others
  wall=$(col "$2" 1 | median)
  peak=$(col "$2" 2 | sort -g | tail -1)
  cpu=$(col "$2" 3 | median)
  others=$(col "$2" 4 | median)
  printf '%-6s %9.2f %9.2f %9.2f %9.2f %10d %9.2f   %s\n' "$1" "$wall" \
    "$(col "$2" 1 | sort -g | head -1)" "$(col "$2" 1 | sort -g | tail -1)" "$cpu" \
    $((peak / 1024)) "$others" "$(col "$2" 1 | tr '\n' ' ')"
}
printf '\n%d alternating runs each, %d stills, %d MP\n' "$runs" "${#files[@]}" "$pixels"
printf '%-6s %9s %9s %9s %9s %10s %9s   %s\n' run "median s" "min s" "max s" "cpu s" "peak MiB" \
  "others" "walls"
row batch batch
row loop loop
printf 'start-up of one process (--version): median %.3f s wall, %.3f s CPU\n' \
  "$(col start 1 | median)" "$(col start 3 | median)"
b=$(col batch 1 | median)
l=$(col loop 1 | median)
printf 'batch / loop wall time: %.3f\n' "$(echo "$b / $l" | bc -l)"
echo "(cpu s: user + system of the run; others: cores busy with other work meanwhile, median;"
echo " loop peak: the largest single conversion)"
