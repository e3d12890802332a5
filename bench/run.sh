#!/usr/bin/env bash
# Builds and runs every benchmark and prints one line per figure with its
# target and whether it was met, beside the machine's cores and load; the
# benchmarks' own table goes to the log named at the end. Exits 1 when a
# figure misses its target.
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

# From the median row of a benchmark (its only row for one repetition,
# which has no aggregates): its real time in microseconds, or with "bps"
# its bytes per second.
median() {
  awk -F, -v name="\"$1" -v what="${2:-time}" -v single=$((repetitions == 1)) '
    index($0, name) == 1 && (single || $1 ~ /_median"$/) {
      if (what == "bps") { print $6; exit }
      t = $3; u = $5
      if (u == "ns") t /= 1000; else if (u == "ms") t *= 1000; else if (u == "s") t *= 1000000
      print t; exit
    }' "$csv"
}

base=$(median BM_TransferBaseline bps)
lib=$(median BM_TransferLibrary bps)
copy=$(median BM_SaveCopy/flush:0)
durable=$(median BM_SaveDurableCopy)
save=$(median BM_SaveLibrary)
open=$(median BM_OpenLargestHeader)

missed=0
# report NAME VALUE OP LIMIT DETAIL: one figure against its target (OP is
# min for "at least", max for "at most"); a miss makes the script fail.
report() {
  local name=$1 value=$2 op=$3 limit=$4 detail=$5 verdict
  if [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] &&
    awk -v v="$value" -v op="$op" -v l="$limit" 'BEGIN { exit !(op == "min" ? v >= l : v <= l) }'; then
    verdict=met
  else
    verdict=MISSED
    missed=1
  fi
  printf '%s %s (target: at %s %s; %s) %s\n' "$name" "$value" "$([[ $op == min ]] && echo least || echo most)" \
    "$limit" "$detail" "$verdict"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
report transfer_ratio "$(awk -v b="$base" -v l="$lib" 'BEGIN { printf "%.2f", l / b }')" min 0.5 \
  "$(awk -v b="$base" -v l="$lib" 'BEGIN { printf "library %.0f MB/s, baseline %.0f MB/s", l / 1e6, b / 1e6 }')"
# Small to large segments into a host that answers at once, timed from the
# erase's acknowledgement: a tenth lost at any size misses.
for kib in 1 4 16 64 256 1024; do
  b=$(median "BM_SegmentsBaseline/$kib/" bps)
  l=$(median "BM_SegmentsLibrary/$kib/" bps)
  w=$(median "BM_SegmentsLibraryWholeCall/$kib/" bps)
  report "segments_ratio_${kib}k" "$(awk -v b="$b" -v l="$l" 'BEGIN { printf "%.2f", l / b }')" min 0.95 \
    "$(awk -v b="$b" -v l="$l" -v w="$w" 'BEGIN {
      printf "library %.0f MB/s, baseline %.0f MB/s; whole call with the count of bytes %.0f MB/s", l / 1e6, b / 1e6, w / 1e6 }')"
done
# A save copies its data area twice (into the temporary file, then into
# the new file) but must cost little more than one durable copy.
report save_ratio "$(awk -v d="$durable" -v s="$save" 'BEGIN { printf "%.2f", s / d }')" max 1.15 \
  "$(awk -v c="$copy" -v d="$durable" -v s="$save" 'BEGIN {
    printf "save %.0f ms against a durable copy (written, flushed, renamed, folder flushed) %.0f ms; a copy alone %.0f ms",
      s / 1000, d / 1000, c / 1000 }')"
awk -v o="$open" 'BEGIN { printf "open_us %.1f (no target: Open and IsValid of a 2048-byte header)\n", o }'
growth=$(BUILD_DIR=$build bash bench/memory.sh | sed -n 's/^rss_growth_mib \([0-9.]*\).*/\1/p' || true)
report rss_growth_mib "${growth:-?}" max 4 "MiB, a 1 GiB data area against 1 MiB"
echo "benchmark table: $log"
if ((missed)); then
  echo "a figure missed its target" >&2
  exit 1
fi
