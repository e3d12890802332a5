#!/usr/bin/env bash
# Installs and runs each artifact that scripts/package.sh wrote into OUTDIR,
# as a user would on a machine with nothing of ours on it:
#   the .deb files: dpkg -i, then praxload downloads into its own simulator
#     and a C host builds with pkg-config against /usr; removed at the end;
#   the Windows zip: unpacked into an empty folder and run under a fresh
#     Wine prefix that sees no MinGW runtime: -V, info, and a download
#     through a COM port into the simulator;
#   the wheel: into a fresh virtual environment; on_port downloads into the
#     simulator with the libraries the wheel carries;
#   the npm package: into an empty project, used from Node and from a page
#     without a bundler in headless Chromium.
# Needs root for dpkg -i (else that part is skipped with the reason).
#   check_release.sh OUTDIR DEMO_FILE
set -euo pipefail
out=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
part_of() { sed -n "s/^#define PRAXLOAD_VERSION_$1 \([0-9]*\)$/\1/p" "$root/include/praxload/Version.h"; }
version=$(part_of MAJOR).$(part_of MINOR).$(part_of PATCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/praxload-release-XXXXXX")
chmod 755 "$work"
pids=()
installed=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ ${#installed[@]} -eq 0 ] || dpkg -r "${installed[@]}" >/dev/null 2>&1 || true
  [ -z "${WINEPREFIX:-}" ] || WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The package build's own tool (built without RPATH) simulates the device
# for the zip and the wheel.
native=$(cd "${PRAXLOAD_PACKAGE_WORK:-$root/build-package}/native" && pwd)
# A script that execs the tool, so that the pid start_device keeps is the
# simulator's own and its kill ends the simulator (a shell function run
# in the background would leave it running behind a subshell).
cat > "$work/sim" <<SIM
#!/bin/sh
LD_LIBRARY_PATH='$native:$native/serial' exec '$native/tools/praxload' "\$@"
SIM
chmod 755 "$work/sim"
sim=$work/sim
header=$("$sim" info --json "$demo" | python3 -c 'import json,sys; print(json.load(sys.stdin)["header_length"])')
tail -c +$((header + 1)) "$demo" > "$work/demo.data"

# start_device TOOL [options]: a simulator; its pty in $pty, flashed bytes
# in $work/flashed.
start_device() {
  local tool=$1
  shift
  rm -f "$work/flashed" "$work/served"
  "$tool" simulate --time-scale 20 --flashed-file "$work/flashed" "$@" > "$work/served" 2>&1 &
  pids+=($!)
  pty=""
  for _ in $(seq 100); do
    pty=$(head -n 1 "$work/served" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || { fail "the simulator gave no pty"; cat "$work/served"; return 1; }
}
stop_device() {
  local pid=${pids[-1]}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}
flashed_right() { cmp -s "$work/flashed" "$work/demo.data"; }

# --- Debian packages --------------------------------------------------------
debs=("$out"/*_"$version"_amd64.deb)
if [ "$(id -u)" -ne 0 ]; then
  echo "skip the .deb files: dpkg -i needs root"
elif [ ! -e "${debs[0]}" ]; then
  fail "no .deb files for $version in $out"
elif dpkg-query -W -f='${Status}' praxload 2>/dev/null | grep -q 'install ok installed'; then
  echo "skip the .deb files: praxload is installed on this machine already"
else
  for deb in "${debs[@]}"; do installed+=("$(dpkg-deb -f "$deb" Package)"); done
  if dpkg -i "${debs[@]}" > "$work/dpkg.log" 2>&1; then
    ok "dpkg -i ${installed[*]}"
    [ "$(/usr/bin/praxload -V)" = "praxload $version" ] && ok "praxload -V: praxload $version" ||
      fail "praxload -V says $(/usr/bin/praxload -V)"
    man -w praxload >/dev/null 2>&1 && ok "man praxload" || fail "no man page for praxload"
    start_device /usr/bin/praxload
    if /usr/bin/praxload download "$demo" -p "$pty" --time-scale 20 > "$work/out" 2>&1 && flashed_right; then
      ok "the installed praxload downloads into its simulator byte for byte"
    else
      fail "installed praxload download"; cat "$work/out"
    fi
    stop_device
    cat > "$work/host.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <praxload/serial.h>
int main(int argc, char **argv) {
  praxload_serial *line = NULL;
  praxload_result opened = praxload_serial_open(argv[1], &line);
  printf("%s %d\n", praxload_version(), (int)opened);
  if (opened != PRAXLOAD_OK) return 1;
  praxload_downloader *dl = praxload_serial_downloader_new(line, NULL);
  praxload_result result = praxload_open(dl, argv[2], false);
  if (result == PRAXLOAD_OK) result = praxload_probe(dl);
  if (result == PRAXLOAD_OK) result = praxload_download(dl);
  printf("%s\n", praxload_result_text(result));
  praxload_downloader_free(dl);
  praxload_serial_close(line);
  return result == PRAXLOAD_OK ? 0 : 1;
}
EOF
    # shellcheck disable=SC2046
    if cc -std=c99 -Wall -Werror -o "$work/host" "$work/host.c" $(pkg-config --cflags --libs praxload-serial) \
        > "$work/cc.log" 2>&1; then
      ok "a C host builds with pkg-config --cflags --libs praxload-serial against /usr"
      start_device /usr/bin/praxload
      if "$work/host" "$pty" "$demo" > "$work/out" 2>&1 && flashed_right; then
        ok "the C host downloads byte for byte: $(tail -n 1 "$work/out")"
      else
        fail "C host download"; cat "$work/out"
      fi
      stop_device
    else
      fail "the C host does not build"; cat "$work/cc.log"
    fi
  else
    fail "dpkg -i"; cat "$work/dpkg.log"
  fi
fi

# --- Windows zip ------------------------------------------------------------
zip=$out/praxload-$version-windows-x64.zip
if [ ! -f "$zip" ]; then
  fail "no $zip"
elif ! command -v wine >/dev/null; then
  echo "skip the Windows zip: no wine"
else
  mkdir "$work/win"
  (cd "$work/win" && unzip -q "$zip")
  exe=$work/win/praxload-$version-windows-x64/bin/praxload.exe
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d
  unset WINEPATH
  wine64=/usr/lib/wine/wine64
  [ -x "$wine64" ] || wine64=wine
  wineboot -i > /dev/null 2>&1 < /dev/null || true
  said=$("$wine64" "$exe" -V < /dev/null 2> "$work/wine.err" | tr -d '\r' || true)
  [ "$said" = "praxload $version" ] && ok "praxload.exe -V from the unpacked zip: $said" ||
    { fail "praxload.exe -V said '$said'"; cat "$work/wine.err"; }
  if "$wine64" "$exe" info "Z:$demo" < /dev/null > "$work/out" 2>&1 && grep -q 'DemoBoard' "$work/out"; then
    ok "praxload.exe info"
  else
    fail "praxload.exe info"; cat "$work/out"
  fi
  start_device "$sim"
  mkdir -p "$WINEPREFIX/dosdevices"
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com21"
  if "$wine64" "$exe" download "Z:$demo" -p COM21 --time-scale 20 < /dev/null > "$work/out" 2>&1 && flashed_right; then
    ok "praxload.exe downloads through COM21 into the simulator byte for byte"
  else
    fail "praxload.exe download through COM21"; cat "$work/out"
  fi
  stop_device
  wineserver -k > /dev/null 2>&1 || true
  unset WINEPREFIX
fi

# --- Python wheel -----------------------------------------------------------
wheel=$out/praxload-$version-py3-none-linux_x86_64.whl
if [ ! -f "$wheel" ]; then
  fail "no $wheel"
else
  /usr/bin/python3 -m venv "$work/venv"
  if PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install --quiet "$wheel" > "$work/pip.log" 2>&1; then
    ok "pip install of the wheel into a fresh virtual environment"
    start_device "$sim"
    if (cd "$work" && env -u PRAXLOAD_LIBRARY -u PRAXLOAD_SERIAL_LIBRARY \
        "$work/venv/bin/python" - "$pty" "$demo" "$work/venv" > "$work/out" 2>&1 <<'EOF'
import sys
import praxload
assert praxload.__version__ == praxload.library_version(), (praxload.__version__, praxload.library_version())
assert praxload.library_path().startswith(sys.argv[3]), praxload.library_path()
with praxload.Downloader.on_port(sys.argv[1], sys.argv[2], download_baudrate=115200) as dl:
    dl.probe()
    dl.download()
print("downloaded with", praxload.library_path())
EOF
    ) && flashed_right; then
      ok "the wheel's on_port downloads byte for byte: $(tail -n 1 "$work/out")"
    else
      fail "the wheel's on_port download"; cat "$work/out"
    fi
    stop_device
  else
    fail "pip install of the wheel"; cat "$work/pip.log"
  fi
fi

# --- npm package ------------------------------------------------------------
tgz=$out/praxload-web-$version.tgz
if [ ! -f "$tgz" ]; then
  fail "no $tgz"
else
  mkdir "$work/project"
  (cd "$work/project" && echo '{"name":"try-praxload","private":true,"type":"module"}' > package.json &&
    npm install --offline --no-audit --no-fund --loglevel=error "$tgz" > "$work/npm.log" 2>&1) ||
    { fail "npm install of $tgz"; cat "$work/npm.log"; }
  cp "$demo" "$work/project/demo.prg"
  cat > "$work/project/try.mjs" <<'EOF'
import { readFileSync } from 'node:fs';
import { createPraxLoad } from 'praxload-web';
const px = await createPraxLoad();
const file = px.openServiceFile(new Uint8Array(readFileSync('demo.prg')));
console.log('deviceType', file.getField('deviceType'));
EOF
  if (cd "$work/project" && node try.mjs > "$work/out" 2>&1) && grep -q 'deviceType DemoBoard' "$work/out"; then
    ok "the npm package in Node: $(cat "$work/out")"
  else
    fail "the npm package in Node"; cat "$work/out"
  fi
  chromium=${PRAXLOAD_CHROMIUM:-$(command -v chromium || true)}
  if [ -z "$chromium" ]; then
    echo "skip the npm package in a page: no chromium"
  else
    cat > "$work/project/index.html" <<'EOF'
<!doctype html>
<title>try</title>
<pre id="result">not loaded</pre>
<script type="module">
import { createPraxLoad } from './node_modules/praxload-web/praxload.mjs';
const result = document.getElementById('result');
try {
  const px = await createPraxLoad();
  const bytes = new Uint8Array(await (await fetch('demo.prg')).arrayBuffer());
  result.textContent = 'deviceType ' + px.openServiceFile(bytes).getField('deviceType');
} catch (error) {
  result.textContent = 'failed: ' + error;
}
</script>
EOF
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    (cd "$work/project" && exec python3 -m http.server --bind 127.0.0.1 "$port" > /dev/null 2>&1) &
    pids+=($!)
    for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break; sleep 0.1; done
    flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
      --disable-component-update --disable-sync --user-data-dir="$work/chromium" --virtual-time-budget=15000)
    [ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
    timeout 60 "$chromium" "${flags[@]}" --dump-dom "http://127.0.0.1:$port/index.html" > "$work/dom" 2> /dev/null || true
    if grep -q 'deviceType DemoBoard' "$work/dom"; then
      ok "the npm package in a page without a bundler, in headless Chromium"
    else
      fail "the npm package in a page"; grep -o '<pre id="result">[^<]*' "$work/dom" || true
    fi
  fi
fi

if [ "$failures" -eq 0 ]; then echo "release artifacts: all passed"; else echo "release artifacts: $failures failed"; fi
[ "$failures" -eq 0 ]
