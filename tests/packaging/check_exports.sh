#!/bin/sh
# The shared library exports the two classes and the clock seam, nothing of
# the platform layer or other internals, and carries its SONAME.
set -eu
lib=$1 soname=$2
symbols=$(nm -D --defined-only -C "$lib")
for wanted in "CServiceFile::Save" "CPraxDownload::ExecuteDownload" "praxload::SetClock"; do
  echo "$symbols" | grep -q "$wanted" || { echo "missing export: $wanted"; exit 1; }
done
leaked=$(echo "$symbols" | grep -E " [A-Za-z] (praxload::(detail|platform)|praxsim)" || true)
if [ -n "$leaked" ]; then
  echo "internal symbols exported:"; echo "$leaked"; exit 1
fi
readelf -d "$lib" | grep -q "SONAME.*\[$soname\]" || { echo "SONAME is not $soname"; exit 1; }
echo "exports ok: $(echo "$symbols" | wc -l) symbols"
