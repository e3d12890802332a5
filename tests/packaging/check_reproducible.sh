#!/usr/bin/env bash
# Builds the .deb files and the Windows zip a second time, from scratch in
# another folder, with the same SOURCE_DATE_EPOCH, and compares them byte
# for byte with those in OUTDIR.
#   check_reproducible.sh OUTDIR   (SOURCE_DATE_EPOCH as for OUTDIR's build)
set -euo pipefail
out=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
again=$(mktemp -d "${TMPDIR:-/tmp}/praxload-again-XXXXXX")
trap 'rm -rf "$again"' EXIT
PRAXLOAD_PACKAGE_WORK=$again/work PRAXLOAD_PACKAGES="deb windows" bash "$root/scripts/package.sh" "$again/out" > "$again/log" 2>&1 ||
  { cat "$again/log"; exit 1; }
status=0
count=0
for file in "$again"/out/*.deb "$again"/out/*.zip; do
  name=$(basename "$file")
  count=$((count + 1))
  if cmp -s "$file" "$out/$name"; then
    echo "same bytes: $name"
  else
    echo "DIFFERENT: $name"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "nothing was built"; exit 1; }
exit $status
