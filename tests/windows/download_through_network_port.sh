#!/bin/sh
# praxload.exe under Wine downloads into the Linux `praxload simulate`
# through ser2net on this machine, by a port named rfc2217://127.0.0.1:PORT:
# byte for byte into a new bootloader at 921600, and into an old one over
# 7E1; a server that is not there fails with its reason (exit 4).
#   download_through_network_port.sh LINUX_PRAXLOAD PRAXLOAD_EXE WINDOWS_TESTS_EXE RUNNER...
set -eu
linux=$1 exe=$2 helper=$3
shift 3
runner="$*"
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
  echo "no Linux praxload to simulate the device (set PRAXLOAD_LINUX_TOOL)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/praxload-net-XXXXXX")
device="" server=""
stop_all() {
  for pid in $server $device; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server="" device=""
}
trap 'stop_all; rm -rf "$work"' EXIT
failures=0

serve_ser2net=$(dirname "$0")/../network/serve_ser2net.sh

# start KIND [simulate options]: a simulator behind ser2net on $port.
start() {
  : >"$work/served"
  "$linux" simulate --erase-ms 100 --flashed-file "$work/flashed" "$@" >"$work/served" 2>"$work/served.err" &
  device=$!
  pty=""
  for _ in $(seq 50); do
    pty=$(head -n 1 "$work/served")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  served=$(sh "$serve_ser2net" "$work" "$pty") || { rc=$?; [ $rc -eq 77 ] && exit 77; echo "$served"; exit 1; }
  port=${served% *} server=${served#* }
}

. "$(dirname "$0")/wine_download.sh"

# shellcheck disable=SC2086
$runner "$helper" --make-file "$work/new.prg"
# shellcheck disable=SC2086
$runner "$helper" --make-file "$work/old.prg" 7

for kind in new old; do
  if [ "$kind" = new ]; then start; else start --old-bootloader; fi
  name=rfc2217://127.0.0.1:$port
  rc=$(download "$name" "$work/$kind.prg" -b 921600)
  stop_all
  check_flashed $kind "ser2net ($name)" "$rc"
done

name=rfc2217://127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rc=$(download "$name" "$work/new.prg" -b 921600)
if [ "$rc" -eq 4 ] && grep -q "the server refused the connection" "$work/out"; then
  echo "ok   a server that is not there: exit 4, $(head -n 1 "$work/out")"
else
  fail "missing server: exit $rc, not 4 with its reason"
fi

[ "$failures" -eq 0 ]
