#!/bin/sh
# The shared library exports the two classes, the clock seam, the result
# texts and the C interface (praxload_*), nothing of the platform layer, the
# format module or other internals; the serial-line library exports its C
# interface (praxload_serial_*) and its C++ face (praxload::SerialPort,
# praxload::LinePeer) alone. An ELF library carries its SONAME; a
# DLL exports nothing of the standard library and needs no MinGW runtime
# DLL beside it (the core's DLL beside it is ours).
#   check_exports.sh LIB SONAME      check_exports.sh DLL OBJDUMP
set -eu
lib=$1
case "$lib" in
  *.dll)
    dump=$("$2" -p "$lib")
    symbols=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | c++filt)
    exported=$symbols ;;
  *)
    symbols=$(nm -D --defined-only -C "$lib")
    exported=$(echo "$symbols" | grep -E " [A-Za-z] " | sed 's/^[^ ]* [A-Za-z] //') ;;
esac
case "$lib" in
  *PraxLoadSerial*)
    interface="^(praxload_serial_[a-z_]+|praxload::(SerialPort|LinePeer)::.*|(typeinfo (name )?|vtable )for praxload::(SerialPort|LinePeer))$"
    wanted_list="praxload_serial_open praxload_serial_close praxload_serial_downloader_new praxload::SerialPort::Open praxload::LinePeer::Now" ;;
  *)
    interface="^(CServiceFile::|CPraxDownload::|typeinfo (name )?for (CServiceFile|CPraxDownload)$|vtable for (CServiceFile|CPraxDownload)$|praxload::(SetClock|ResultText|SaveFailureText)\(|praxload_[a-z_]+$)"
    wanted_list="CServiceFile::Save CPraxDownload::ExecuteDownload praxload::SetClock praxload_download praxload_cancel praxload_result_text" ;;
esac
# Everything exported beyond the interface is a leak.
leaked=$(echo "$exported" | grep -vE "$interface" || true)
for wanted in $wanted_list; do
  echo "$symbols" | grep -q "$wanted" || { echo "missing export: $wanted"; exit 1; }
done
if [ -n "$leaked" ]; then
  echo "symbols exported beyond the interface:"; echo "$leaked"; exit 1
fi
case "$lib" in
  *.dll)
    imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
    foreign=$(echo "$imports" | grep -viE "^(kernel32|advapi32|ws2_32|msvcrt|ucrtbase|api-ms-win-.*|libPraxLoad)\.dll$" || true)
    if [ -n "$foreign" ]; then
      echo "needs DLLs that Windows does not have:"; echo "$foreign"; exit 1
    fi
    echo "imports: $(echo "$imports" | tr '\n' ' ')" ;;
  *)
    readelf -d "$lib" | grep -q "SONAME.*\[$2\]" || { echo "SONAME is not $2"; exit 1; } ;;
esac
echo "exports ok: $(echo "$symbols" | wc -l) symbols"
