#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (clang, AddressSanitizer) and runs each for
# SECONDS (default 60) on a copy of its starting corpus, after replaying every
# kept regression input. Crash inputs are left in fuzz-work/.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
mkdir -p fuzz-work
status=0
for target in gif image cli_options palette video; do
  bin=build-fuzz/fuzz/fuzz_$target
  if [ -d "fuzz/regressions/$target" ]; then
    "$bin" -runs=0 fuzz/regressions/$target/* 2>&1 | tail -1
  fi
  work=fuzz-work/$target
  rm -rf "$work"
  mkdir -p "$work"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -timeout=20 \
       -artifact_prefix=fuzz-work/$target- "$work" fuzz/corpus/$target \
       > "fuzz-work/$target.log" 2>&1; then
    echo "fuzz_$target: FAILED (see fuzz-work/$target.log)"
    grep -E "SUMMARY|ERROR" "fuzz-work/$target.log" | head -5
    status=1
  fi
  echo "fuzz_$target: $(grep -E '^Done' "fuzz-work/$target.log" || tail -1 "fuzz-work/$target.log")"
done
exit $status
