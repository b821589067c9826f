#!/usr/bin/env bash
# Runs every benchmark there is and prints one summary table at the end.
#
#   bench/run.sh [BUILD_DIR]          (make bench)
#
# - every Google Benchmark binary BUILD_DIR/bench/*/bench_* that was built;
# - the end-to-end pipeline benchmark bench/pipeline/pipeline.py, the side
#   by side run at site rates bench/pipeline/site_rates.py and the feed's
#   share of the station's CPU bench/feed/station_feed.py (all need
#   BUILD_DIR/zeltfeed and BUILD_DIR/zeltsim).
# A benchmark that is not built is listed as missing; one that fails is
# listed as failed and makes the exit status 1, after the table. The
# scripts' targets ("target: met|MISSED ...", bench/benchtargets.py) follow
# the table; a missed target is reported, not a failure.
#
# Environment: ZF_BENCH_MIN_TIME (seconds per Google benchmark, default 0.2),
# ZF_BENCH_PIPELINE_ARGS (extra arguments for pipeline.py, e.g. "--no-paced"),
# ZF_BENCH_SITE_ARGS (extra arguments for site_rates.py, e.g. "--seconds 10").
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
min_time="${ZF_BENCH_MIN_TIME:-0.2}"

out="$(mktemp -d "${TMPDIR:-/tmp}/zf-bench.XXXXXX")"
trap 'rm -rf "$out"' EXIT
rows="$out/rows.tsv"   # name <TAB> figure <TAB> unit
: >"$rows"
targets="$out/targets.tsv"   # met|MISSED <TAB> script: what
: >"$targets"
failed=0

row() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$rows"; }

# Google Benchmark binaries: console output as it runs, JSON for the table.
found=0
for bin in "$build"/bench/*/bench_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  found=1
  name="$(basename "$bin")"
  echo "== $name"
  if "$bin" --benchmark_min_time="$min_time" --benchmark_out="$out/$name.json" \
      --benchmark_out_format=json; then
    python3 - "$out/$name.json" "$name" >>"$rows" <<'EOF'
import json, re, sys
path, binary = sys.argv[1], sys.argv[2]
# Counters worth a row: rates and the ones that must stay zero.
wanted = {"allocations", "lost", "dropped"}
standard = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "time_unit", "items_per_second",
            "bytes_per_second", "family_index", "per_family_instance_index", "aggregate_name",
            "aggregate_unit", "label", "error_occurred", "error_message"}
with open(path) as f:
    doc = json.load(f)
for b in doc.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
        continue
    name = "%s/%s" % (binary, re.sub(r"/(min_time:[^/]*|process_time|real_time|manual_time)", "", b["name"]))
    if b.get("error_occurred"):
        print("%s\tfailed\t%s" % (name, b.get("error_message", "")))
        continue
    if "items_per_second" in b:
        print("%s\t%.0f\titems/s" % (name, b["items_per_second"]))
    elif "bytes_per_second" in b:
        print("%s\t%.1f\tMB/s" % (name, b["bytes_per_second"] / 1e6))
    else:
        print("%s\t%.1f\t%s CPU" % (name, b["cpu_time"], b.get("time_unit", "ns")))
    if "items_per_second" in b and "bytes_per_second" in b:
        print("%s\t%.1f\tMB/s" % (name, b["bytes_per_second"] / 1e6))
    for key, value in b.items():
        if key in standard or not isinstance(value, (int, float)):
            continue
        if "/" not in key and key not in wanted:
            continue
        figure = "%.0f" % value if abs(value) >= 100 or float(value).is_integer() else "%.3g" % value
        print("%s:%s\t%s\t%s" % (name, key, figure, key if "/" in key else ""))
EOF
  else
    row "$name" "failed" ""
    failed=1
  fi
  echo
done
for expected in decode links feeds feed; do
  [ -x "$build/bench/$expected/bench_$expected" ] || row "bench_$expected" "missing" "(not built)"
done
[ "$found" -eq 1 ] || echo "no Google Benchmark binaries under $build/bench"

# A benchmark script run on the station: its figures go to the table, its
# targets after it; a bad run (its exit status, not tee's) fails the lot.
script_bench() {
  local name="$1" script="$2"
  shift 2
  echo "== $name"
  if [ ! -x "$build/zeltfeed" ] || [ ! -x "$build/zeltsim" ]; then
    row "$name" "missing" "(needs $build/zeltfeed and $build/zeltsim)"
    return
  fi
  python3 "$script" --build "$build" "$@" | tee "$out/$name.txt"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    awk '$1 == "figure:" { printf "%s\t%s\t%s\n", $2, $3, $4 }' "$out/$name.txt" >>"$rows"
    sed -n "s/^target: *\([A-Za-z]*\) *\(.*\)\$/\1\t$name: \2/p" "$out/$name.txt" >>"$targets"
  else
    row "$name" "failed" ""
    failed=1
  fi
}

# shellcheck disable=SC2086
script_bench pipeline "$root/bench/pipeline/pipeline.py" ${ZF_BENCH_PIPELINE_ARGS:-}
# The station beside readsb and dump1090-mutability at site rates.
# shellcheck disable=SC2086
script_bench site_rates "$root/bench/pipeline/site_rates.py" ${ZF_BENCH_SITE_ARGS:-}
# The service feed's share of the running station's CPU.
script_bench station_feed "$root/bench/feed/station_feed.py"

echo
echo "== summary ($build)"
awk -F'\t' '
  { name[NR] = $1; fig[NR] = $2; unit[NR] = $3; if (length($1) > w) w = length($1); if (length($2) > v) v = length($2) }
  END {
    if (w < 4) w = 4; if (v < 6) v = 6
    printf "%-*s  %*s  %s\n", w, "name", v, "figure", "unit"
    line = ""; for (i = 0; i < w + v + 10; i++) line = line "-"; print line
    for (i = 1; i <= NR; i++) printf "%-*s  %*s  %s\n", w, name[i], v, fig[i], unit[i]
  }' "$rows"
if [ -s "$targets" ]; then
  echo
  echo "== targets"
  awk -F'\t' '{ printf "  %-6s %s\n", $1, $2 }' "$targets"
fi
exit "$failed"
