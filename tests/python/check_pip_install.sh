#!/bin/sh
# Installs the Python package the way a user does, offline (no index, no
# build isolation: setuptools comes from the system), into a scratch
# target, and imports it from there.
# usage: check_pip_install.sh PYTHON PACKAGE_DIR
set -eu
python=$1
package=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the build's scratch files stay out of the source tree.
cp -R "$package" "$work/src"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$python" -m pip install --quiet --no-build-isolation --no-deps --target "$work/target" "$work/src"
test -f "$work/target/praxload/py.typed" || { echo "py.typed was not installed"; exit 1; }
cd "$work"
PYTHONPATH="$work/target" "$python" -c '
import sys, praxload
assert praxload.__file__.startswith(sys.argv[1]), praxload.__file__
print("installed", praxload.__version__, "from", praxload.__file__)
if len(sys.argv) > 2:
    print("library", praxload.library_version(), "at", praxload.library_path())
' "$work/target" ${PRAXLOAD_LIBRARY:+load}
