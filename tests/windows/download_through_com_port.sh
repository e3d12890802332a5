#!/bin/sh
# praxload.exe under Wine downloads into the Linux `praxload simulate`
# through a COM port of the Wine prefix that points at the simulator's
# pseudo-terminal ($WINEPREFIX/dosdevices/comN): byte for byte into a new
# and an old bootloader, and the exit codes of a failed transfer and of a
# port that is not there.
#   download_through_com_port.sh LINUX_PRAXLOAD PRAXLOAD_EXE WINDOWS_TESTS_EXE RUNNER...
set -eu
linux=$1 exe=$2 helper=$3
shift 3
runner="$*"
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
  echo "no Linux praxload to simulate the device (set PRAXLOAD_LINUX_TOOL)"
  exit 77
fi
prefix=${WINEPREFIX:-$(dirname "$(dirname "$exe")")/wineprefix}
work=$(mktemp -d "${TMPDIR:-/tmp}/praxload-com-XXXXXX")
server=""
stop_device() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=""
}
trap 'stop_device; rm -f "$prefix"/dosdevices/com2[0-9]; rm -rf "$work"' EXIT
scale=20
failures=0

# start_device COMN [simulate options]: a simulator with its pty at COMN.
start_device() {
  port=$1
  shift
  : >"$work/served"
  "$linux" simulate --time-scale "$scale" --flashed-file "$work/flashed" "$@" >"$work/served" 2>"$work/served.err" &
  server=$!
  pty=""
  for _ in $(seq 50); do
    pty=$(head -n 1 "$work/served")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  mkdir -p "$prefix/dosdevices"
  ln -sfn "$pty" "$prefix/dosdevices/$(echo "$port" | tr 'A-Z' 'a-z')"
}

. "$(dirname "$0")/wine_download.sh"

# shellcheck disable=SC2086
$runner "$helper" --make-file "$work/new.prg"
# shellcheck disable=SC2086
$runner "$helper" --make-file "$work/old.prg" 7

for kind in new old; do
  if [ "$kind" = new ]; then port=COM21; start_device $port; else port=COM22; start_device $port --old-bootloader; fi
  rc=$(download $port "$work/$kind.prg" --time-scale "$scale")
  stop_device
  check_flashed $kind $port "$rc"
done

start_device COM23 --fault garbage:2
rc=$(download COM23 "$work/new.prg" --time-scale "$scale")
stop_device
if [ "$rc" -eq 8 ]; then echo "ok   a packet answered with garbage: exit 8"; else fail "garbage answer: exit $rc, not 8"; fi

rc=$(download COM29 "$work/new.prg" --time-scale "$scale")
if [ "$rc" -eq 4 ] && grep -q "cannot open COM29" "$work/out"; then
  echo "ok   a COM port that is not there: exit 4, $(head -n 1 "$work/out")"
else
  fail "missing port: exit $rc, not 4 with its reason"
fi

[ "$failures" -eq 0 ]
