#!/usr/bin/env bash
# The web build's tests: the module in Node, and the module and the page in
# headless Chromium, downloading into `praxload simulate` through the
# WebSocket bridge. Installs what is missing (emscripten, Chromium, Node and
# npm from Debian; puppeteer-core from npm, by web/package-lock.json),
# builds the web build into BUILD_DIR/out (default build-web) and, when
# PRAXLOAD_TOOL does not name a native praxload, the native tool into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
command -v emcc >/dev/null || extra+=(emscripten)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
command -v chromium >/dev/null || [ -n "${PRAXLOAD_CHROMIUM:-}" ] || extra+=(chromium)
bash scripts/install-deps.sh "${extra[@]}"

build=${BUILD_DIR:-build-web}
BUILD_DIR=$build bash scripts/build-web.sh "$build/out"

if [ -z "${PRAXLOAD_TOOL:-}" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target praxload -j "$(nproc)"
  PRAXLOAD_TOOL=$PWD/build/tools/praxload
fi

(cd web && npm ci --no-audit --no-fund --loglevel=error)
export PRAXLOAD_TOOL PRAXLOAD_WEB_OUT=$PWD/$build/out PRAXLOAD_WEB_SCREENSHOTS=$PWD/$build/screenshots
cd web
node --test tests/node.test.mjs tests/browser.test.mjs
