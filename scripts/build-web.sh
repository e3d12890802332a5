#!/usr/bin/env bash
# Builds PraxLoad for the browser and for Node: the library, its C interface
# and the web glue as WebAssembly, and writes the page and the module into
# OUTDIR (index.html, page.mjs, page.css, praxload.mjs, praxload.d.ts,
# praxload-core.mjs, praxload-line.mjs, praxload.wasm). Installs Debian's
# emscripten when it is missing. BUILD_DIR (default build-web) holds the build, PRAXLOAD_JOBS its
# parallel jobs.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: bash scripts/build-web.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
root=$PWD

# emscripten, and CMake and Ninja for the build (with the rest of the
# tree's packages) when any is missing.
if ! command -v emcc >/dev/null || ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  bash scripts/install-deps.sh emscripten
fi
# Debian's emcc runs its JavaScript optimiser with Node and finds acorn
# there; another node first on PATH does not look in /usr/share/nodejs.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# Emscripten's cache of system libraries, out of the packaged folder when
# that is not ours to write; Debian's is frozen (built in, never written),
# and a user's empty one would then fail the build.
if [ "$(em-config FROZEN_CACHE 2>/dev/null)" != True ] &&
  [ ! -w "$(em-config CACHE 2>/dev/null || echo /usr/share/emscripten/cache)" ]; then
  export EM_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/praxload-emscripten
fi

build=${BUILD_DIR:-build-web}
emcmake cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DPRAXLOAD_BUILD_TESTS=OFF -DPRAXLOAD_BUILD_TOOLS=OFF -DPRAXLOAD_BUILD_BENCH=OFF -DPRAXLOAD_INSTALL=OFF \
  ${PRAXLOAD_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target praxload_web -j "${PRAXLOAD_JOBS:-$(nproc)}"

cp "$build/web/praxload-core.mjs" "$out/praxload-core.mjs"
cp "$build/web/praxload-core.wasm" "$out/praxload.wasm"
cp "$build/web/praxload-line.mjs" "$out/praxload-line.mjs"
cp "$root"/web/src/{index.html,page.mjs,page.css,praxload.mjs,praxload.d.ts} "$out/"
echo "wrote $out: index.html praxload.mjs praxload.wasm"
