#!/usr/bin/env bash
# End-to-end line efficiency of the praxload host: the time the data area's
# bytes and the device's answers need on the wire at the download rate,
# divided by the measured time of the transfer phase (handshake and erase
# excluded). The device is `praxload simulate --line-rate` on a
# pseudo-terminal, where every byte takes ten bit times.
#
#   line_efficiency.sh PRAXLOAD MAKE_EXAMPLE
set -euo pipefail

praxload=${1:?usage: line_efficiency.sh PRAXLOAD MAKE_EXAMPLE}
make_example=${2:?usage: line_efficiency.sh PRAXLOAD MAKE_EXAMPLE}
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Segment lengths whose bytes stay 7-bit; about 5 s of transfer at each rate.
declare -A segments=(
  [57600]="32512"
  [921600]="32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512"
)

field() { sed -n "s/.*\"$1\":\([-0-9.e+]*\).*/\1/p" <<<"$2"; }

for rate in 57600 921600; do
  # shellcheck disable=SC2086
  "$make_example" "$work/bench.prg" ${segments[$rate]}
  "$praxload" simulate --line-rate >"$work/server.out" 2>/dev/null &
  server=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/server.out")
  result=$("$praxload" download "$work/bench.prg" --port "$port" --baud "$rate" --no-probe --json | tail -n 1)
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
  if [ "$(sed -n 's/.*"ok":\([a-z]*\).*/\1/p' <<<"$result")" != "true" ]; then
    echo "download at $rate baud failed: $result" >&2
    exit 1
  fi
  seconds=$(field transfer_seconds "$result")
  sent=$(field bytes_sent "$result")
  received=$(field bytes_received "$result")
  awk -v rate="$rate" -v s="$seconds" -v tx="$sent" -v rx="$received" 'BEGIN {
    wire = (tx + rx) * 10 / rate
    printf "line_efficiency_%d %.4f  (wire %.3f s, transfer %.3f s, %d bytes out, %d back)\n", rate, wire / s, wire, s, tx, rx
  }'
done
