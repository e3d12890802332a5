#!/bin/sh
# A host program holds one copy of the serial line: the one in
# libPraxLoadSerial, which it loads. None of the line's classes may be
# linked into the program itself, where a second copy would keep its own
# list of ports to put back on a stop.
#   check_one_line.sh PROGRAM
set -eu
program=$1
readelf -d "$program" | grep -q "NEEDED.*\[libPraxLoadSerial\.so" ||
  { echo "$program does not load libPraxLoadSerial"; exit 1; }
symbols=$(nm -C --defined-only "$program" 2>/dev/null || true)
# A stripped program has nothing to tell.
echo "$symbols" | grep -q " praxtool::" || { echo "$program has no symbols to look at"; exit 77; }
own=$(echo "$symbols" |
  grep -E " praxserial::(SerialLine|LineHost|MemoryLine|ComPortCodec|MakeSystemBackend|MakeNetworkBackend|RestoreSystemPorts)" || true)
if [ -n "$own" ]; then
  echo "$program holds a copy of the serial line:"; echo "$own" | head -20; exit 1
fi
echo "one line: $program loads libPraxLoadSerial and holds none of its code"
