#!/bin/sh
# Compiles the consumer with the flags that the installed praxload.pc gives.
set -eu
prefix=$1 source=$2 out=$3 extra=${4:-}
pcdir=$(dirname "$(find "$prefix" -name praxload.pc | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir praxload)
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $extra "$source" -o "$out" $(pkg-config --cflags --libs praxload) -Wl,-rpath,"$libdir"
"$out"
