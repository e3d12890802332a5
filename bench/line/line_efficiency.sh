#!/usr/bin/env bash
# End-to-end line efficiency of the praxload host: the time the data area's
# bytes and the device's answers need on the wire at the download rate,
# divided by the measured time of the transfer phase (handshake and erase
# excluded). The devices are `praxload simulate --line-rate` on
# pseudo-terminals, where every byte takes ten bit times, and the ACK
# responder (bench/line/AckResponder.cpp), which answers each packet with a
# bare ACK the moment it has crossed the line and measures from outside.
#
#   line_efficiency.sh PRAXLOAD MAKE_EXAMPLE [ACK_RESPONDER]
#
# Prints line_efficiency_57600, line_efficiency_921600 (answers ACK CR),
# line_efficiency_921600_bare_ack (a bare ACK, no CR) and
# line_efficiency_16x921600 (sixteen ports in one run, the lowest of the
# sixteen), each with the tool's CPU time and the load average and core
# count at its end; with the responder also
# line_efficiency_921600_ack_responder, the device's figure for the tool as
# a user runs it (no --json), with the host's turnaround per packet.
# Figures depend on how busy the machine is: measure when it is quiet.
set -euo pipefail

praxload=${1:?usage: line_efficiency.sh PRAXLOAD MAKE_EXAMPLE}
make_example=${2:?usage: line_efficiency.sh PRAXLOAD MAKE_EXAMPLE}
ack_responder=${3:-}
work=$(mktemp -d)
servers=()

# Segment lengths whose bytes stay 7-bit; about 5 s of transfer at each rate
# (3 s a port for the sixteen).
long="32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512 32512"
station="32512 32512 32512 32512 32512 32512 32512 32512 32512 32512"

field() { sed -n "s/.*\"$1\":\([-0-9.e+]*\).*/\1/p" <<<"$2"; }

# serve N ARGS...: starts N servers; their paths in $ports.
serve() {
  local count=$1
  shift
  ports=()
  for i in $(seq "$count"); do
    "$praxload" simulate --line-rate "$@" >"$work/server$i.out" 2>/dev/null &
    servers+=($!)
  done
  for i in $(seq "$count"); do
    for _ in $(seq 100); do [ -s "$work/server$i.out" ] && break; sleep 0.05; done
    ports+=(--port "$(head -n 1 "$work/server$i.out")")
  done
}

stop_servers() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  servers=()
}
trap 'stop_servers; rm -rf "$work"' EXIT

# measure NAME RATE SEGMENTS PORTS [SIMULATE ARGS...]
measure() {
  local name=$1 rate=$2 segments=$3 count=$4
  shift 4
  # shellcheck disable=SC2086
  "$make_example" "$work/bench.prg" $segments
  serve "$count" "$@"
  /usr/bin/time -f "%U %S" -o "$work/cpu" \
    "$praxload" download "$work/bench.prg" "${ports[@]}" --baud "$rate" --no-probe --json >"$work/events" || true
  stop_servers
  local lowest="" detail=""
  while read -r result; do
    if [ "$(sed -n 's/.*"ok":\([a-z]*\).*/\1/p' <<<"$result")" != "true" ]; then
      echo "$name: a download failed: $result" >&2
      exit 1
    fi
    local line
    line=$(awk -v rate="$rate" -v s="$(field transfer_seconds "$result")" -v tx="$(field bytes_sent "$result")" \
      -v rx="$(field bytes_received "$result")" 'BEGIN {
        wire = (tx + rx) * 10 / rate
        printf "%.4f wire %.3f s, transfer %.3f s, %d bytes out, %d back", wire / s, wire, s, tx, rx }')
    if [ -z "$lowest" ] || awk -v a="${line%% *}" -v b="$lowest" 'BEGIN { exit !(a < b) }'; then
      lowest=${line%% *}
      detail=${line#* }
    fi
  done < <(grep '"event":"result"' "$work/events")
  read -r user sys <"$work/cpu"
  local ports_text=""
  [ "$count" -gt 1 ] && ports_text="lowest of $count ports, "
  # The machine's state beside each figure: they depend on how busy it is.
  echo "$name $lowest  (${ports_text}$detail; tool CPU ${user} s user + ${sys} s system;" \
    "load average $(cut -d' ' -f1 /proc/loadavg), $(nproc) cores)"
}

measure line_efficiency_57600 57600 32512 1
measure line_efficiency_921600 921600 "$long" 1
measure line_efficiency_921600_bare_ack 921600 "$long" 1 --bare-ack
measure line_efficiency_16x921600 921600 "$station" 16

# against_responder NAME RATE SEGMENTS COMMAND...: runs COMMAND (its @PORT@
# and @FILE@ replaced) against the ACK responder and prints the figure the
# device measured. Other hosts (Python's) use it as the tool does.
against_responder() {
  local name=$1 rate=$2 segments=$3
  shift 3
  # shellcheck disable=SC2086
  "$make_example" "$work/responder.prg" $segments
  "$ack_responder" "$rate" >"$work/responder.out" 2>/dev/null &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$work/responder.out" ] && break; sleep 0.05; done
  local port args=()
  port=$(head -n 1 "$work/responder.out")
  for arg in "$@"; do
    arg=${arg//@PORT@/$port}
    args+=("${arg//@FILE@/$work/responder.prg}")
  done
  "${args[@]}" >/dev/null 2>"$work/host.err" || { echo "$name: the download failed: $(cat "$work/host.err")" >&2; exit 1; }
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
  # "0.9812 (without ...: wire ...)" from the device's line.
  local figures
  figures=$(sed -n 's/^device_side efficiency //p' "$work/responder.out")
  figures=${figures%)}
  echo "$name ${figures%% *}  (${figures#* (}; load average $(cut -d' ' -f1 /proc/loadavg), $(nproc) cores)"
}

if [ -n "$ack_responder" ]; then
  against_responder line_efficiency_921600_ack_responder 921600 "$long" \
    "$praxload" download @FILE@ --port @PORT@ --baud 921600 --no-probe
fi
