#!/usr/bin/env bash
# Builds and runs every benchmark and prints one line per figure with its
# target; the benchmarks' own table goes to the log named at the end.
#
#   bench/run.sh
#
# BUILD_DIR (default build-bench) is configured as a Release build if it is
# missing. Generated files go to a new folder under $TMPDIR (or /tmp) and
# are removed; the save and memory runs need about 3 GiB there. Each figure
# is the median of REPETITIONS runs (default 3), each benchmark beside its
# baseline in the same process.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-bench}
repetitions=${REPETITIONS:-3}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRAXLOAD_BUILD_BENCH=ON \
    -DPRAXLOAD_BUILD_TESTS=OFF -DPRAXLOAD_BUILD_TOOLS=OFF -DPRAXLOAD_INSTALL=OFF >/dev/null
fi
cmake --build "$build" --target praxload_bench praxload_memory_probe >/dev/null

log=$(mktemp "${TMPDIR:-/tmp}/praxload-bench-XXXXXX.log")
csv=$(mktemp "${TMPDIR:-/tmp}/praxload-bench-XXXXXX.csv")
trap 'rm -f "$csv"' EXIT
"$build/bench/praxload_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$csv" --benchmark_out_format=csv >"$log" 2>&1

# From the median row of a benchmark: its real time in microseconds, or
# with "bps" its bytes per second.
median() {
  awk -F, -v name="\"$1" -v what="${2:-time}" '
    index($0, name) == 1 && $1 ~ /_median"$/ {
      if (what == "bps") { print $6; exit }
      t = $3; u = $5
      if (u == "ns") t /= 1000; else if (u == "ms") t *= 1000; else if (u == "s") t *= 1000000
      print t; exit
    }' "$csv"
}

base=$(median BM_TransferBaseline bps)
lib=$(median BM_TransferLibrary bps)
copy=$(median BM_SaveCopy/flush:0)
flushed=$(median BM_SaveCopy/flush:1)
save=$(median BM_SaveLibrary)
open=$(median BM_OpenLargestHeader)

awk -v b="$base" -v l="$lib" 'BEGIN {
  printf "transfer_ratio %.2f (target: at least 0.5; library %.0f MB/s, baseline %.0f MB/s)\n", l / b, l / 1e6, b / 1e6 }'
awk -v c="$copy" -v f="$flushed" -v s="$save" 'BEGIN {
  printf "save_ratio %.2f (target: at most 3; save %.0f ms, copy %.0f ms; %.2f against a copy flushed to disk, %.0f ms)\n", s / c, s / 1000, c / 1000, s / f, f / 1000 }'
awk -v o="$open" 'BEGIN { printf "open_us %.1f (no target: Open and IsValid of a 2048-byte header)\n", o }'
BUILD_DIR=$build bash bench/memory.sh | grep '^rss_growth_mib'
echo "benchmark table: $log"
