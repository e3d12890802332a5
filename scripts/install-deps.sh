#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the tools
# and the benchmarks need and this machine lacks, and the packages named as
# arguments (scripts/test-windows.sh names the Windows leg's).
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev lld cmake ninja-build pkg-config binutils
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libcli11-dev
  zlib1g-dev libssl-dev
  python3-serial python3-pytest python3-setuptools python3-wheel python3-pip
  mono-devel
  python3-websockets
  ser2net
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
