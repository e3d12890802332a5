#!/bin/sh
# Runs a Windows program under Wine: the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, so that CTest and test discovery run the
# .exe files as if native.
#   wine-run.sh PREFIX PROGRAM [ARGS...]   (WINEPREFIX, when set, wins)
#
# The first run in a prefix boots it and starts a persistent wineserver and
# Wine's service processes with every stream on /dev/null: a server or a
# service that inherits CTest's or Ninja's pipes makes each test take
# seconds, or CTest wait for ever. `wineserver -k` ends them.
set -eu
prefix=${WINEPREFIX:-$1}
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}
# The MinGW runtime DLLs, for programs not linked statically (Z: is /).
runtime='Z:\usr\lib\gcc\x86_64-w64-mingw32\12-posix;Z:\usr\x86_64-w64-mingw32\lib'
export WINEPATH="${WINEPATH:+$WINEPATH;}$runtime"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine
export WINELOADER=${WINELOADER:-$wine}

# Whether this prefix's server and Wine's service processes run (services
# of a prefix deleted under its server do not count).
warm() {
  wineserver -k0 >/dev/null 2>&1 || return 1
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = services.exe ] || continue
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

# Boots the prefix if new and starts the server and the services. None of
# them may keep the lock below open: they outlive this script.
boot() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
  fi
  wineserver -p600 || true
  "$wine" cmd /c exit
}

if ! warm; then
  (
    flock 9
    warm || boot 9>&- </dev/null >/dev/null 2>&1
  ) 9>"$WINEPREFIX/.lock"
fi
exec "$wine" "$@"
