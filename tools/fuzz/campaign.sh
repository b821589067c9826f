#!/bin/bash
# A fuzzing campaign over every libFuzzer target of a build with ZF_FUZZ=ON:
# each target runs FUZZ_SECONDS on a scratch copy of its corpus, then the
# corpus is minimised back into the tree (libFuzzer's merge step: the
# smallest set of inputs with the same coverage), and every crash, leak or
# time-out input is kept under fuzz/<target>/regressions/, which the fuzz
# build's tests replay.
#
#   campaign.sh BUILD_DIR [FUZZ_DIR]
#   env: FUZZ_SECONDS (default 3600 each), FUZZ_JOBS targets at once
#        (default 1), FUZZ_WORK scratch directory (default BUILD_DIR/fuzz-campaign)
#
# Prints one summary line per target: time, runs, coverage (edges and
# features), corpus size before and after, crash inputs found.
set -u
BUILD=${1:?usage: campaign.sh BUILD_DIR [FUZZ_DIR]}
FUZZ_DIR=${2:-$(cd "$(dirname "$0")/../../fuzz" && pwd)}
SECONDS_EACH=${FUZZ_SECONDS:-3600}
JOBS=${FUZZ_JOBS:-1}
WORK=${FUZZ_WORK:-$BUILD/fuzz-campaign}
# The limits of the CTest runs: a slow input is a finding, so is a big one.
TIMEOUT_S=10
RSS_LIMIT_MB=2048

mapfile -t TARGETS < <(find "$BUILD/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "campaign: no fuzz targets under $BUILD/fuzz (configure with -DZF_FUZZ=ON and build)" >&2
  exit 1
fi
mkdir -p "$WORK"

run_target() {
  local bin=$1 name dir work log corpus before
  name=$(basename "$bin"); name=${name#fuzz_}
  dir=$FUZZ_DIR/$name
  work=$WORK/$name
  log=$WORK/$name.log
  corpus=$dir/corpus
  rm -rf "$work"; mkdir -p "$work/corpus" "$work/artifacts" "$corpus"
  cp -a "$corpus/." "$work/corpus/"
  before=$(find "$corpus" -type f | wc -l)
  local max_len
  max_len=$(sed -n 's/.*MAX_LEN \([0-9]*\).*/\1/p' "$dir/CMakeLists.txt" | head -1)
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=$TIMEOUT_S -rss_limit_mb=$RSS_LIMIT_MB \
    ${max_len:+-max_len=$max_len} -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1
  local status=$?
  # Minimise: the smallest set of inputs that keeps the coverage. The
  # hand-written seeds (named; what the campaigns add is named by content
  # hash) stay, and the merge adds only what they do not cover.
  local merged=$work/merged
  rm -rf "$merged"; mkdir -p "$merged"
  find "$corpus" -maxdepth 1 -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' -exec cp -a {} "$merged/" \;
  "$bin" -merge=1 ${max_len:+-max_len=$max_len} "$merged" "$work/corpus" >>"$log" 2>&1
  if [ "$(find "$merged" -type f | wc -l)" -gt 0 ]; then
    find "$corpus" -type f -delete
    cp -a "$merged/." "$corpus/"
  fi
  local crashes=0 f
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    mkdir -p "$dir/regressions"
    cp "$f" "$dir/regressions/$(basename "$f")"
    crashes=$((crashes + 1))
  done
  local stats runs cov ft
  stats=$(grep -E '^#[0-9]+' "$log" | grep -E 'DONE|pulse|NEW|REDUCE' | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(echo "$stats" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$stats" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  printf '%-8s %6ss  runs %-10s cov %-5s ft %-6s corpus %s -> %s  crash inputs %s  (exit %s)\n' \
    "$name" "$SECONDS_EACH" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$before" \
    "$(find "$corpus" -type f | wc -l)" "$crashes" "$status" >"$work.summary"
}

running=0
for bin in "${TARGETS[@]}"; do
  run_target "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
echo "fuzz campaign: ${#TARGETS[@]} targets, $SECONDS_EACH s each, $JOBS at once"
cat "$WORK"/*.summary
found=$(find "$FUZZ_DIR" -path '*/regressions/*' -type f | wc -l)
echo "regression inputs kept: $found (replayed by the fuzz build's tests)"
if grep -q 'crash inputs [1-9]' "$WORK"/*.summary; then
  echo "fuzz campaign: crash inputs found; fix them, the regression tests replay them" >&2
  exit 1
fi
