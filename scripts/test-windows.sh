#!/usr/bin/env bash
# The Windows leg: installs what is missing (MinGW-w64, Wine, GoogleTest's
# source), cross-builds libPraxLoad.dll, praxload.exe and the tests for
# 64-bit Windows, and runs the tests under Wine through CTest, which ends
# with its summary. BUILD_DIR and PRAXLOAD_CMAKE_ARGS (extra cmake options)
# may be set; PRAXLOAD_LINUX_TOOL may name a Linux praxload whose simulate
# the Windows download test talks to (else one is built). Needs no terminal: every Wine program runs with its streams
# away from ours, and the Wine prefix lives inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev \
  wine wine64 googletest
build=${BUILD_DIR:-build-windows}
jobs=$(nproc)
linux_tool=${PRAXLOAD_LINUX_TOOL:-}
if [ -z "$linux_tool" ]; then
  echo "== a Linux praxload for the simulated device"
  cmake -S . -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRAXLOAD_BUILD_TESTS=OFF \
    -DPRAXLOAD_BUILD_BENCH=OFF -DPRAXLOAD_INSTALL=OFF >/dev/null
  cmake --build "$build/linux" -j "$jobs" --target praxload
  linux_tool=$PWD/$build/linux/tools/praxload
fi
echo "== cross build for Windows in $build"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRAXLOAD_WERROR=ON -DPRAXLOAD_BUILD_BENCH=OFF \
  -DPRAXLOAD_LINUX_TOOL="$linux_tool" ${PRAXLOAD_CMAKE_ARGS:-}

export WINEPREFIX=$PWD/$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# The prefix, a persistent wineserver and Wine's services, started before
# CTest so that none of them holds CTest's pipes; ended on the way out.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "== Wine prefix in $WINEPREFIX"
sh cmake/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1

cmake --build "$build" -j "$jobs"
# Now and then, on a loaded machine, Wine fails to start a test program: it
# ends at once having printed nothing, not even the test framework's first
# line. Such tests run once more, alone; any other failure stands.
if ! ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 </dev/null; then
  log=$build/Testing/Temporary/LastTest.log
  silent=$(awk -f scripts/silent-tests.awk "$log" | sort -u)
  failed=$(sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$build/Testing/Temporary/LastTestsFailed.log" | sort -u)
  if [ -z "$failed" ] || [ -n "$(comm -23 <(echo "$failed") <(echo "$silent"))" ]; then
    exit 1
  fi
  echo "== Wine started nothing for:"
  echo "$failed"
  echo "== once more"
  ctest --test-dir "$build" --output-on-failure --timeout 300 --rerun-failed </dev/null
fi
