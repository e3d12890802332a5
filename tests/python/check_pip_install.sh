#!/bin/sh
# Installs the Python package the way a user does, offline (no index, no
# build isolation: setuptools comes from the system), and imports it: from
# a scratch target with the library named by PRAXLOAD_LIBRARY, and, given
# LIBRARY, from a scratch prefix that holds the library in its lib folder
# as an install there does.
# usage: check_pip_install.sh PYTHON PACKAGE_DIR [LIBRARY]
set -eu
python=$1
package=$2
library=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the build's scratch files stay out of the source tree.
cp -R "$package" "$work/src"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
pip_install() {
  "$python" -m pip install --quiet --no-build-isolation --no-deps "$@" "$work/src"
  rm -rf "$work/src/build" "$work/src"/*.egg-info
}

# Prints where the package and the library were loaded from.
check() {
  PYTHONPATH="$1" "$python" -c '
import sys, praxload
assert praxload.__file__.startswith(sys.argv[1]), praxload.__file__
print("package", praxload.__version__, "at", praxload.__file__)
if sys.argv[2] == "load":
    print("library", praxload.library_version(), "at", praxload.library_path())
    assert praxload.library_path().startswith(sys.argv[3]), praxload.library_path()
' "$1" "$2" "$3"
}

pip_install --target "$work/target"
test -f "$work/target/praxload/py.typed" || { echo "py.typed was not installed"; exit 1; }
(cd "$work" && check "$work/target" "${PRAXLOAD_LIBRARY:+load}" "${PRAXLOAD_LIBRARY:-}")

if [ -n "$library" ]; then
  pip_install --prefix "$work/prefix"
  site=$(dirname "$(find "$work/prefix" -name py.typed -path '*/praxload/*')")
  site=$(dirname "$site")
  mkdir -p "$work/prefix/lib"
  cp "$library" "$work/prefix/lib/"
  (cd "$work" && unset PRAXLOAD_LIBRARY && check "$site" load "$work/prefix/lib/")
fi
