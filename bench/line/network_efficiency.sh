#!/usr/bin/env bash
# Line efficiency at 921600 baud through a local pseudo-terminal and through
# ser2net on the loopback, side by side: the tool, a C host on the
# serial-line library (c_efficiency.c) and Python's on_port, each into
# `praxload simulate --line-rate`. A figure is the wire time of the
# transfer's bytes (the tool's count of bytes out and back) over the
# transfer's time as the host measures it, from the progress report that
# starts the transfer to the one that ends it.
# One download's figure moves by more than the 0.02 asked for once the
# machine is busy, so each host downloads REPETITIONS times (default 5)
# through the pty and through ser2net with `chardelay: false`, as a
# station should set it, in turns so that both see the same load; the
# verdict compares the medians. ser2net as installed (it holds the
# device's bytes for two character times, at least 1 ms, before it sends
# them on) gets one download a host, for comparison.
#
#   network_efficiency.sh PRAXLOAD MAKE_EXAMPLE [C_HOST [PYTHON PACKAGE_DIR SERIAL_LIBRARY]]
#
# PRAXLOAD_LIBRARY must name the core library for the Python figures.
# Prints a line naming the cores and the load, then network_efficiency_*
# lines (median, lowest and highest, through ser2net and the pty, and the
# gap), and exits 1 when a host's ser2net median is more than 0.02 below
# its pty median.
set -euo pipefail

praxload=${1:?usage: network_efficiency.sh PRAXLOAD MAKE_EXAMPLE [C_HOST [PYTHON PACKAGE_DIR SERIAL_LIBRARY]]}
make_example=${2:?}
c_host=${3:-}
python=${4:-}
package=${5:-}
serial_library=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
rate=921600
repetitions=${REPETITIONS:-5}
case $repetitions in '' | *[!0-9]* | 0) echo "REPETITIONS must be a whole number above 0" >&2; exit 2 ;; esac
work=$(mktemp -d)
pids=()
missed=0

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

field() { sed -n "s/.*\"$1\":\([-0-9.e+]*\).*/\1/p" <<<"$2"; }

# serve [chardelay]: a line-rate device, and ser2net in front of it if
# asked; the port's name in $port.
serve() {
  : >"$work/device.out"
  "$praxload" simulate --line-rate --erase-ms 100 >"$work/device.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/device.out" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/device.out")
  [ $# -gt 0 ] || return 0
  local served
  served=$(sh "$here/../../tests/network/serve_ser2net.sh" "$work" "$port" "$1")
  pids+=("${served#* }")
  port=rfc2217://127.0.0.1:${served% *}
}

# The tool's figure: "EFFICIENCY SECONDS BYTES_OUT BYTES_BACK".
tool_figure() {
  "$praxload" download "$work/bench.prg" --port "$port" --baud "$rate" --no-probe --json >"$work/events" ||
    { echo "the tool's download through $port failed" >&2; exit 1; }
  local result
  result=$(grep '"event":"result"' "$work/events")
  local tx rx
  tx=$(field bytes_sent "$result")
  rx=$(field bytes_received "$result")
  # The other hosts count no bytes: they are measured against these.
  echo "$tx $rx" >"$work/bytes"
  awk -v s="$(field transfer_seconds "$result")" -v tx="$tx" -v rx="$rx" -v rate="$rate" \
    'BEGIN { printf "%.4f %.3f", (tx + rx) * 10 / rate / s, s }'
}

# A figure from a host's transfer seconds, against the tool's byte counts
# of the same file (the other hosts count no bytes).
figure_of() {
  [ -n "$1" ] || { echo "a download through $port failed" >&2; exit 1; }
  local tx rx
  read -r tx rx <"$work/bytes"
  awk -v s="$1" -v tx="$tx" -v rx="$rx" -v rate="$rate" \
    'BEGIN { printf "%.4f %.3f", (tx + rx) * 10 / rate / s, s }'
}

c_figure() {
  figure_of "$("$c_host" "$port" "$work/bench.prg" "$rate")"
}

python_figure() {
  figure_of "$(PYTHONPATH=$package PRAXLOAD_SERIAL_LIBRARY=$serial_library \
    "$python" "$here/python_efficiency.py" on_port "$port" "$work/bench.prg" "$rate")"
}

# spread FIGURE...: "MEDIAN LOWEST HIGHEST" of the efficiencies (the first
# word of each "EFFICIENCY SECONDS").
spread() {
  printf '%s\n' "$@" | cut -d' ' -f1 | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.4f %.4f %.4f", m, v[1], v[NR] }'
}

# measure HOST: REPETITIONS figures through the pty and through ser2net
# with chardelay off, taken in turns, and one through ser2net as installed.
measure() {
  local host=$1 pty=() server=() delayed i
  for ((i = 0; i < repetitions; i++)); do
    serve
    pty+=("$("${host}_figure")")
    stop_all
    serve false
    server+=("$("${host}_figure")")
    stop_all
  done
  serve true
  delayed=$("${host}_figure")
  stop_all
  local p s gap verdict=met
  read -r -a p <<<"$(spread "${pty[@]}")"
  read -r -a s <<<"$(spread "${server[@]}")"
  gap=$(awk -v a="${s[0]}" -v b="${p[0]}" 'BEGIN { printf "%+.4f", a - b }')
  awk -v g="$gap" 'BEGIN { exit !(g < -0.02) }' && { verdict=MISSED; missed=1; }
  echo "network_efficiency_${host}_921600 ${s[0]}  (ser2net, chardelay off, median of $repetitions:" \
    "${s[1]} to ${s[2]}; pty ${p[0]}, ${p[1]} to ${p[2]}; gap $gap, within 0.02: $verdict;" \
    "ser2net as installed ${delayed%% *}, one download; load average $(cut -d' ' -f1 /proc/loadavg))"
}

# About 5 s of transfer at 921600.
"$make_example" "$work/bench.prg" 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512
echo "network_efficiency: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "$repetitions downloads a host and setting"
measure tool
if [ -n "$c_host" ]; then
  measure c
fi
if [ -n "$python" ] && [ -n "$serial_library" ]; then
  measure python
fi
exit "$missed"
