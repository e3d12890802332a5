#!/bin/sh
# Compiles the consumer with the flags that the installed praxload.pc gives
# and runs it, through the runner (Wine) if one follows the compiler.
set -eu
prefix=$1 source=$2 out=$3 extra=${4:-} cxx=${5:-c++}
shift $(($# < 5 ? $# : 5))
pcdir=$(dirname "$(find "$prefix" -name praxload.pc | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir praxload)
case "$cxx" in
  *mingw*) rpath="" ;;
  *) rpath="-Wl,-rpath,$libdir" ;;
esac
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $extra "$source" -o "$out" $(pkg-config --cflags --libs praxload) $rpath
"$@" "$out"
