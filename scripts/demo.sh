#!/usr/bin/env bash
# Installs what is missing, builds, and downloads the example service file
# into a simulated device, so you can watch a whole download.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
"$build/tools/praxload" download "$build/examples/demo.prg" --simulate
