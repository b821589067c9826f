#!/usr/bin/env bash
# Prints how long zeltsim takes for the end-to-end benchmark recording.
#   tools/zeltsim/bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
out=$(mktemp /tmp/zeltsim-bench.XXXXXX)
trap 'rm -f "$out"' EXIT
start=$(date +%s.%N)
"$build/zeltsim" --aircraft 3000 --frames 1000000 --seed 1 --start-time 2026-12-18T12:00:00Z --beast-out "$out" --quiet
end=$(date +%s.%N)
size=$(stat -c %s "$out")
awk -v s="$start" -v e="$end" -v b="$size" 'BEGIN {
  t = e - s
  printf "zeltsim: 1000000 frames, 3000 aircraft, %.1f MB Beast in %.2f s (%.0f frames/s)\n", b / 1e6, t, 1e6 / t }'
