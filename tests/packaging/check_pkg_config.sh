#!/bin/sh
# Compiles the consumer (C++17, or C99 with every warning an error for a .c
# file) with the flags that the installed praxload.pc (or the package
# PRAXLOAD_PC_PACKAGE names) alone gives and runs it, through the runner
# (Wine) if one follows the compiler. It adds no rpath of its own: the
# program finds the libraries in the prefix through the .pc file's.
set -eu
prefix=$1 source=$2 out=$3 extra=${4:-} cxx=${5:-c++}
shift $(($# < 5 ? $# : 5))
package=${PRAXLOAD_PC_PACKAGE:-praxload}
pcdir=$(dirname "$(find "$prefix" -name "$package.pc" | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
case "$source" in
  *.c) std="-std=c99 -Wall -Wextra -Wpedantic -Werror" ;;
  *) std="-std=c++17" ;;
esac
# shellcheck disable=SC2046,SC2086
"$cxx" $std $extra "$source" -o "$out" $(pkg-config --cflags --libs "$package")
"$@" "$out"
