#!/bin/sh
# Compiles the consumer (C++17, or C99 with every warning an error for a .c
# file) with the flags that the installed praxload.pc (or the package
# PRAXLOAD_PC_PACKAGE names) alone gives and runs it, through the runner
# (Wine) if one follows the compiler.
set -eu
prefix=$1 source=$2 out=$3 extra=${4:-} cxx=${5:-c++}
shift $(($# < 5 ? $# : 5))
package=${PRAXLOAD_PC_PACKAGE:-praxload}
pcdir=$(dirname "$(find "$prefix" -name "$package.pc" | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir "$package")
case "$cxx" in
  *mingw*) rpath="" ;;
  *) rpath="-Wl,-rpath,$libdir" ;;
esac
case "$source" in
  *.c) std="-std=c99 -Wall -Wextra -Wpedantic -Werror" ;;
  *) std="-std=c++17" ;;
esac
# shellcheck disable=SC2046,SC2086
"$cxx" $std $extra "$source" -o "$out" $(pkg-config --cflags --libs "$package") $rpath
"$@" "$out"
