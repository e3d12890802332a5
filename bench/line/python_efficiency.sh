#!/usr/bin/env bash
# Line efficiency of the Python package beside the praxload tool's, at
# 921600 baud into `praxload simulate --line-rate` on pseudo-terminals, for
# both answer styles (ACK CR, and a bare ACK): Python through pyserial
# (Downloader(line)) and, where the serial-line library is built, through
# Downloader.on_port. Each figure is the wire time of the transfer's bytes
# (the tool's count for the same file) over the transfer's measured time.
#
# With ACK_RESPONDER (bench/line/AckResponder.cpp), also the figures that
# device measures from outside, answering each packet with a bare ACK the
# moment it has crossed the line.
#
#   python_efficiency.sh PRAXLOAD MAKE_EXAMPLE PYTHON PACKAGE_DIR [SERIAL_LIBRARY [ACK_RESPONDER]]
#
# PRAXLOAD_LIBRARY must name the core library. Prints the load and cores
# first: figures depend on how busy the machine is.
set -euo pipefail

praxload=${1:?usage: python_efficiency.sh PRAXLOAD MAKE_EXAMPLE PYTHON PACKAGE_DIR [SERIAL_LIBRARY [ACK_RESPONDER]]}
make_example=${2:?}
python=${3:?}
package=${4:?}
serial_library=${5:-}
ack_responder=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
rate=921600
work=$(mktemp -d)
server=""

stop_server() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  server=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# serve ARGS...: a line-rate device; its path in $port.
serve() {
  : >"$work/server.out"
  "$praxload" simulate --line-rate --erase-ms 100 "$@" >"$work/server.out" 2>/dev/null &
  server=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/server.out")
}

field() { sed -n "s/.*\"$1\":\([-0-9.e+]*\).*/\1/p" <<<"$2"; }
efficiency() { awk -v w="$1" -v s="$2" 'BEGIN { printf "%.4f", w / s }'; }

# About 5 s of transfer at 921600; lengths whose bytes stay 7-bit.
"$make_example" "$work/bench.prg" 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512

echo "load: $(uptime | sed 's/.*load average: //') (1, 5, 15 min); cores: $(nproc)"
printf '%-16s %-10s %s\n' answers host efficiency
for style in ack-cr bare-ack; do
  args=()
  [ "$style" = bare-ack ] && args=(--bare-ack)
  serve "${args[@]}"
  result=$("$praxload" download "$work/bench.prg" --port "$port" --baud "$rate" --no-probe --json | grep '"event":"result"')
  stop_server
  if [ "$(sed -n 's/.*"ok":\([a-z]*\).*/\1/p' <<<"$result")" != true ]; then
    echo "the tool's download failed: $result" >&2
    exit 1
  fi
  wire=$(awk -v tx="$(field bytes_sent "$result")" -v rx="$(field bytes_received "$result")" -v r="$rate" \
    'BEGIN { print (tx + rx) * 10 / r }')
  tool=$(efficiency "$wire" "$(field transfer_seconds "$result")")
  printf '%-16s %-10s %s  (wire %.3f s)\n' "$style" tool "$tool" "$wire"
  hosts=(pyserial)
  [ -n "$serial_library" ] && hosts+=(on_port)
  for host in "${hosts[@]}"; do
    serve "${args[@]}"
    seconds=$(PYTHONPATH="$package" PRAXLOAD_SERIAL_LIBRARY="$serial_library" \
      "$python" "$here/python_efficiency.py" "$host" "$port" "$work/bench.prg" "$rate")
    stop_server
    figure=$(efficiency "$wire" "$seconds")
    verdict=$(awk -v p="$figure" -v t="$tool" 'BEGIN { print (p >= 0.95 && p >= t - 0.02) ? "met" : "MISSED" }')
    printf '%-16s %-10s %s  (transfer %.3f s; target >= 0.95 and >= tool - 0.02: %s)\n' \
      "$style" "$host" "$figure" "$seconds" "$verdict"
  done
done

[ -n "$ack_responder" ] || exit 0
# against_responder HOST COMMAND...: the responder's own figure for one
# download by COMMAND (@PORT@ replaced by its port).
against_responder() {
  local host=$1
  shift
  "$ack_responder" "$rate" >"$work/responder.out" 2>/dev/null &
  server=$!
  for _ in $(seq 100); do [ -s "$work/responder.out" ] && break; sleep 0.05; done
  local port args=()
  port=$(head -n 1 "$work/responder.out")
  for arg in "$@"; do args+=("${arg//@PORT@/$port}"); done
  "${args[@]}" >/dev/null
  wait "$server" 2>/dev/null || true
  server=""
  local figures
  figures=$(sed -n 's/^device_side efficiency //p' "$work/responder.out")
  printf '%-16s %-10s %s  (%s\n' responder "$host" "${figures%% *}" "${figures#* (}"
  figure=${figures%% *}
}
against_responder tool "$praxload" download "$work/bench.prg" --port @PORT@ --baud "$rate" --no-probe
tool=$figure
hosts=(pyserial)
[ -n "$serial_library" ] && hosts+=(on_port)
for host in "${hosts[@]}"; do
  PYTHONPATH="$package" PRAXLOAD_SERIAL_LIBRARY="$serial_library" \
    against_responder "$host" "$python" "$here/python_efficiency.py" "$host" @PORT@ "$work/bench.prg" "$rate"
  verdict=$(awk -v p="$figure" -v t="$tool" 'BEGIN { print (p >= 0.95 && p >= t - 0.02) ? "met" : "MISSED" }')
  echo "                            target >= 0.95 and >= tool - 0.02: $verdict"
done
