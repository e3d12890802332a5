#!/usr/bin/env bash
# The web build's tests: the module in Node, and the module and the page in
# headless Chromium, downloading into `praxload simulate` through the
# WebSocket bridge.
#
# Usage: test-web.sh [STEP], STEP one of
#   deps     install what is missing (emscripten, Chromium, Node and npm
#            from Debian)
#   build    the web build into BUILD_DIR/out (default build-web), and
#            puppeteer-core from npm by web/package-lock.json
#   node     the module's tests in Node
#   browser  the module's and the page's tests in headless Chromium
#   all      (default) all four; the native tool is built into build/ when
#            PRAXLOAD_TOOL does not name one
# CTest runs build, node and browser with PRAXLOAD_WEB_INSTALL=0: a missing
# tool is then a skip (exit 77) with the reason, not an install.
set -euo pipefail
cd "$(dirname "$0")/.."

step=${1:-all}
build=${BUILD_DIR:-build-web}
mkdir -p "$build"
build=$(cd "$build" && pwd)
out=$build/out

skip() {
  echo "skipped: $*"
  exit 77
}

missing_tools() {
  local need=()
  case $1 in
    build) need=(emcc node npm) ;;
    node) need=(node) ;;
    browser) need=(node chromium) ;;
  esac
  for tool in "${need[@]}"; do
    if [ "$tool" = chromium ] && [ -n "${PRAXLOAD_CHROMIUM:-}" ]; then continue; fi
    command -v "$tool" >/dev/null || echo "$tool"
  done
}

deps() {
  local extra=()
  command -v emcc >/dev/null || extra+=(emscripten)
  command -v node >/dev/null || extra+=(nodejs)
  command -v npm >/dev/null || extra+=(npm)
  command -v chromium >/dev/null || [ -n "${PRAXLOAD_CHROMIUM:-}" ] || extra+=(chromium)
  bash scripts/install-deps.sh "${extra[@]}"
}

# Without installing: the step's tools, and for the tests the build's output.
check() {
  local missing
  missing=$(missing_tools "$1" | tr '\n' ' ')
  [ -z "$missing" ] || skip "not on this machine: ${missing% } (scripts/test-web.sh deps installs them)"
  if [ "$1" != build ]; then
    [ -f "$out/praxload.wasm" ] || skip "no web build in $out (the web.build test makes it where emscripten is)"
    [ -d web/node_modules/puppeteer-core ] || skip "puppeteer-core not installed in web/ (the web.build test installs it)"
  fi
}

# npm ci empties node_modules first: only when the lock file is newer, so
# that a build beside this one keeps its tests' packages meanwhile.
npm_packages() {
  (cd web && { [ -d node_modules/puppeteer-core ] && [ node_modules/.package-lock.json -nt package-lock.json ]; } ||
    npm ci --no-audit --no-fund --loglevel=error)
}

run_tests() {
  export PRAXLOAD_TOOL PRAXLOAD_WEB_OUT=$out PRAXLOAD_WEB_SCREENSHOTS=$build/screenshots
  cd web
  npm test --silent -- "$@"
}

if [ "$step" = all ] || [ "${PRAXLOAD_WEB_INSTALL:-1}" != 0 ]; then
  deps
fi
case $step in
  deps) ;;
  build)
    check build
    BUILD_DIR=$build bash scripts/build-web.sh "$out"
    npm_packages
    ;;
  node)
    check node
    run_tests tests/node.test.mjs
    ;;
  browser)
    check browser
    run_tests tests/browser.test.mjs
    ;;
  all)
    BUILD_DIR=$build bash scripts/build-web.sh "$out"
    npm_packages
    if [ -z "${PRAXLOAD_TOOL:-}" ]; then
      cmake -S . -B build -G Ninja >/dev/null
      cmake --build build --target praxload -j "$(nproc)"
      PRAXLOAD_TOOL=$PWD/build/tools/praxload
    fi
    run_tests
    ;;
  *)
    echo "usage: bash scripts/test-web.sh [deps|build|node|browser|all]" >&2
    exit 2
    ;;
esac
