#!/usr/bin/env bash
# Peak resident size of a download and of a save, for a 1 MiB and a 1 GiB
# data area, each in a process of its own (the simulated device keeps only
# a checksum). Prints one line per run and the growth from 1 MiB to 1 GiB.
#
#   bench/memory.sh [PROBE]    PROBE: the praxload_memory_probe binary
#                              (default $BUILD_DIR/bench/praxload_memory_probe)
#
# The files go to a new folder under $TMPDIR (or /tmp), removed at the end;
# it needs about 3 GiB there.
set -euo pipefail
cd "$(dirname "$0")/.."

probe=${1:-${BUILD_DIR:-build-bench}/bench/praxload_memory_probe}
if [[ ! -x $probe ]]; then
  echo "no probe at $probe: build the target praxload_memory_probe, or pass its path" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/praxload-memory-XXXXXX")
trap 'rm -rf "$dir"' EXIT

declare -A peak
for mib in 1 1024; do
  "$probe" make "$dir/data.prg" "$mib" >/dev/null
  peak[download,$mib]=$("$probe" download "$dir/data.prg" | awk '/^peak_rss_kib/ {print $2}')
  peak[save,$mib]=$(TMPDIR=$dir "$probe" save "$dir/data.prg" "$dir/saved.prg" | awk '/^peak_rss_kib/ {print $2}')
  rm -f "$dir/data.prg" "$dir/saved.prg"
  printf 'download_%s_mib_peak_kib %s\n' "$mib" "${peak[download,$mib]}"
  printf 'save_%s_mib_peak_kib %s\n' "$mib" "${peak[save,$mib]}"
done

growth=0
for op in download save; do
  g=$((peak[$op,1024] - peak[$op,1]))
  if ((g > growth)); then growth=$g; fi
done
awk -v kib="$growth" 'BEGIN { printf "rss_growth_mib %.2f (target: at most 4)\n", kib / 1024 }'
# A missed target fails the script.
((growth <= 4 * 1024))
