#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, all at once, each on its own copy of
# its seed corpus, and prints per target the executions, executions per
# second, corpus size and findings. Exits 1 if any target found something.
#
#   fuzz/run.sh SECONDS [libFuzzer options...]
#
# BUILD_DIR (default build-fuzz) is a build configured with
# -DCMAKE_CXX_COMPILER=clang++ -DPRAXLOAD_BUILD_FUZZERS=ON; it is configured
# and built here if it is missing. Findings and logs stay in OUT_DIR
# (default: a new folder under /tmp, removed when nothing was found).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [libFuzzer options...]" >&2
  exit 2
fi
seconds=$1
shift
build=${BUILD_DIR:-build-fuzz}
targets=(reader command_list download save c_calls rfc2217)

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DPRAXLOAD_BUILD_FUZZERS=ON -DPRAXLOAD_BUILD_TESTS=OFF -DPRAXLOAD_BUILD_TOOLS=OFF \
    -DPRAXLOAD_BUILD_BENCH=OFF -DPRAXLOAD_INSTALL=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null

out=${OUT_DIR:-$(mktemp -d /tmp/praxload-fuzz-run-XXXXXX)}
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t.corpus" "$out/$t.tmp"
  # New inputs go to the first folder; the committed seeds stay as they are.
  TMPDIR=$out/$t.tmp "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/$t-" "$@" \
    "$out/$t.corpus" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

found=0
printf '%-14s %12s %10s %8s %s\n' target executions exec/s corpus findings
for t in "${targets[@]}"; do
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  findings=$(find "$out" -maxdepth 1 -name "$t-*" -type f | wc -l)
  if [[ $findings -gt 0 ]]; then found=1; fi
  printf '%-14s %12s %10s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${corpus:-?}" "$findings"
done

if [[ $found -eq 1 ]]; then
  echo "findings and logs: $out"
  find "$out" -maxdepth 1 -type f -name '*-*' ! -name '*.log' | sort
  exit 1
fi
if [[ -z ${OUT_DIR:-} ]]; then rm -rf "$out"; else echo "logs: $out"; fi
