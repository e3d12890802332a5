#!/bin/sh
# The shared library exports the two classes and the clock seam, nothing of
# the platform layer or other internals. An ELF library carries its SONAME;
# a DLL exports nothing of the standard library and needs no MinGW runtime
# DLL beside it.
#   check_exports.sh LIB SONAME      check_exports.sh DLL OBJDUMP
set -eu
lib=$1
case "$lib" in
  *.dll)
    dump=$("$2" -p "$lib")
    symbols=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | c++filt)
    internal="^(praxload::(detail|platform|format)|praxsim|std::|__gnu|operator)" ;;
  *)
    symbols=$(nm -D --defined-only -C "$lib")
    internal=" [A-Za-z] (praxload::(detail|platform)|praxsim)" ;;
esac
for wanted in "CServiceFile::Save" "CPraxDownload::ExecuteDownload" "praxload::SetClock"; do
  echo "$symbols" | grep -q "$wanted" || { echo "missing export: $wanted"; exit 1; }
done
leaked=$(echo "$symbols" | grep -E "$internal" || true)
if [ -n "$leaked" ]; then
  echo "internal symbols exported:"; echo "$leaked"; exit 1
fi
case "$lib" in
  *.dll)
    imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
    foreign=$(echo "$imports" | grep -viE "^(kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$" || true)
    if [ -n "$foreign" ]; then
      echo "needs DLLs that Windows does not have:"; echo "$foreign"; exit 1
    fi
    echo "imports: $(echo "$imports" | tr '\n' ' ')" ;;
  *)
    readelf -d "$lib" | grep -q "SONAME.*\[$2\]" || { echo "SONAME is not $2"; exit 1; } ;;
esac
echo "exports ok: $(echo "$symbols" | wc -l) symbols"
