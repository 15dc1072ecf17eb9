#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every hostile file through tilvane-cli: a clear exit code (0 or 1; 2 for a
# sprite sheet of a still), a line on stderr when it fails, bounded memory,
# and no file of the user's replaced.
# Usage: run_cli.sh CLI CORPUS_DIR
set -uo pipefail
cli="$1"
corpus="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
limit_kb=$((1536 * 1024))
for f in "$corpus"/hostile/*; do
  name=$(basename "$f")
  case "$name" in
    *.png|*.jpg|*.jpeg|*.webp|*.bmp) out="$work/out.png" ;;
    *.gif)
      # A GIF of one frame (or none readable) is a still image.
      if "$cli" info "$f" 2>/dev/null | grep -q "type: animated GIF"; then
        out="$work/out.gif"
      else
        out="$work/out.png"
      fi ;;
    *) out="$work/out.mp4" ;;
  esac
  for cmd in info convert; do
    rm -f "$out"
    args=("$cmd" "$f")
    [ "$cmd" = convert ] && args+=(-o "$out" --max-duration 2)
    [ "$cmd" = convert ] && [[ "$out" != *.mp4 ]] && args=("$cmd" "$f" -o "$out")
    /usr/bin/time -f "%M" -o "$work/mem" "$cli" "${args[@]}" > "$work/stdout" 2> "$work/stderr"
    rc=$?
    mem=$(tail -1 "$work/mem")
    outcome="rc=$rc mem=${mem}KB"
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
      echo "FAIL $cmd $name: $outcome $(head -c 300 "$work/stderr")"; fail=1
    elif [ "$rc" -eq 1 ] && ! grep -q "tilvane-cli:" "$work/stderr"; then
      echo "FAIL $cmd $name: exit 1 without a message"; fail=1
    elif [ "$mem" -gt "$limit_kb" ]; then
      echo "FAIL $cmd $name: $outcome over the memory limit"; fail=1
    else
      echo "ok   $cmd $name: $outcome $(grep -m1 tilvane-cli: "$work/stderr")"
    fi
  done
done
# Every hostile file as a palette file: refused with a message, or used.
for f in "$corpus"/hostile/*; do
  rm -f "$work/out.png"
  /usr/bin/time -f "%M" -o "$work/mem" "$cli" convert "$corpus"/good/a.png -o "$work/out.png" \
    --palette "$f" > /dev/null 2> "$work/stderr"
  rc=$?
  mem=$(tail -1 "$work/mem")
  name=$(basename "$f")
  if [ "$rc" -ne 0 ] && { [ "$rc" -ne 1 ] || ! grep -q "tilvane-cli: .*$name" "$work/stderr"; }; then
    echo "FAIL --palette $name: rc=$rc $(head -c 300 "$work/stderr")"; fail=1
  elif [ "$mem" -gt "$limit_kb" ]; then
    echo "FAIL --palette $name: mem=${mem}KB over the memory limit"; fail=1
  else
    echo "ok   --palette $name: rc=$rc mem=${mem}KB $(grep -m1 tilvane-cli: "$work/stderr")"
  fi
done
# Every hostile GIF and video as a sprite sheet: written whole, refused with a
# message (exit 2 for a still), and never half a pair left behind.
for f in "$corpus"/hostile/*; do
  case "$f" in *.png|*.jpg|*.jpeg|*.webp|*.bmp) continue ;; esac
  rm -f "$work/sheet.png" "$work/sheet.json"
  /usr/bin/time -f "%M" -o "$work/mem" "$cli" convert "$f" -o "$work/sheet.png" --sheet \
    --max-duration 2 > /dev/null 2> "$work/stderr"
  rc=$?
  mem=$(tail -1 "$work/mem")
  name=$(basename "$f")
  if [ "$rc" -gt 2 ] || { [ "$rc" -ne 0 ] && ! grep -q "tilvane-cli:" "$work/stderr"; }; then
    echo "FAIL --sheet $name: rc=$rc $(head -c 300 "$work/stderr")"; fail=1
  elif [ "$rc" -ne 0 ] && { [ -e "$work/sheet.png" ] || [ -e "$work/sheet.json" ]; }; then
    echo "FAIL --sheet $name: rc=$rc and a file left behind"; fail=1
  elif [ "$rc" -eq 0 ] && { [ ! -s "$work/sheet.png" ] || [ ! -s "$work/sheet.json" ]; }; then
    echo "FAIL --sheet $name: done without both files"; fail=1
  elif [ "$mem" -gt "$limit_kb" ]; then
    echo "FAIL --sheet $name: mem=${mem}KB over the memory limit"; fail=1
  else
    echo "ok   --sheet $name: rc=$rc mem=${mem}KB $(grep -m1 tilvane-cli: "$work/stderr")"
  fi
done
# An existing output is never replaced, whatever the input.
for f in "$corpus"/good/a.png "$corpus"/hostile/truncated.png; do
  echo "mine" > "$work/keep.png"
  "$cli" convert "$f" -o "$work/keep.png" > /dev/null 2>&1
  if [ "$(cat "$work/keep.png")" != "mine" ]; then
    echo "FAIL an existing output was replaced ($f)"; fail=1
  fi
done
exit $fail
