#!/usr/bin/env bash
# Builds every artifact of a release into OUTDIR, each named with the
# version in include/praxload/Version.h:
#   Debian packages (amd64): libpraxload3, libpraxloadserial3 (the shared
#     libraries), libpraxload-dev (headers, pkg-config, CMake package) and
#     praxload (the tool with its simulator, completion and man page);
#   praxload-VERSION-windows-x64.zip: praxload.exe, both DLLs and every
#     runtime DLL they load, headers, import libraries, the C# assembly;
#   praxload-VERSION-py3-none-linux_x86_64.whl: the Python package with the
#     shared libraries it loads;
#   praxload-web-VERSION.tgz: the web module, its wasm and types (npm pack).
# Installs what it needs from Debian, as the other scripts do. With
# SOURCE_DATE_EPOCH set (default: the last commit's time) two runs give the
# same bytes. PRAXLOAD_PACKAGE_WORK (default build-package) holds the
# builds; PRAXLOAD_PACKAGES may name a subset: "deb windows wheel npm".
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: bash scripts/package.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
root=$PWD
part_of() { sed -n "s/^#define PRAXLOAD_VERSION_$1 \([0-9]*\)$/\1/p" include/praxload/Version.h; }
version=$(part_of MAJOR).$(part_of MINOR).$(part_of PATCH)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package.sh: no version in include/praxload/Version.h" >&2; exit 1; }
major=${version%%.*}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export TZ=UTC LC_ALL=C.UTF-8
umask 022
mkdir -p "${PRAXLOAD_PACKAGE_WORK:-build-package}"
work=$(cd "${PRAXLOAD_PACKAGE_WORK:-build-package}" && pwd)
which=${PRAXLOAD_PACKAGES:-deb windows wheel npm}
jobs=$(nproc)
maintainer="PraxLoad developers <developers@praxload.invalid>"

bash scripts/install-deps.sh dpkg-dev lintian zip unzip python3-venv

# Every file's time set to SOURCE_DATE_EPOCH, so archives do not carry the
# time of the build.
clamp_times() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# --- Debian packages --------------------------------------------------------

deb_build() {
  local build=$work/native stage=$work/stage
  echo "== native build for the Debian packages"
  # Debian's flags (hardening, and the build path mapped away).
  local cflags cxxflags ldflags cppflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  # The build folder's path, in the debug information the build ID covers.
  cflags="$cflags -ffile-prefix-map=$work=/build"
  cxxflags="$cxxflags -ffile-prefix-map=$work=/build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_SKIP_RPATH=ON \
    -DPRAXLOAD_BUILD_TESTS=OFF -DPRAXLOAD_BUILD_BENCH=OFF -DPRAXLOAD_BUILD_CSHARP=OFF >/dev/null
  # No RPATH at all, not even the build's (its length would differ from
  # folder to folder); the build's own runs find the libraries this way.
  LD_LIBRARY_PATH=$build:$build/serial cmake --build "$build" -j "$jobs"
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$build" >/dev/null
}

# deb_package NAME SECTION SHORT LONG FILES... : one package from the
# staged files (paths below /), its Depends from dpkg-shlibdeps plus
# $extra_depends.
deb_package() {
  local name=$1 section=$2 short=$3 long=$4
  shift 4
  local dir=$work/deb/$name stage=$work/stage
  rm -rf "$dir"
  mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$name"
  local path
  for path in "$@"; do
    mkdir -p "$dir/$(dirname "$path")"
    cp -a "$stage/$path" "$dir/$path"
  done
  # Binaries stripped of what differs between builds or is not needed.
  local elf
  while IFS= read -r elf; do
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$elf"
  done < <(find "$dir/usr" -type f \( -name '*.so.*' -o -path '*/bin/*' \))
  find "$dir/usr" -type f -name '*.so.*' -exec chmod 0644 {} +
  find "$dir/usr" -type f -name '*.a' -exec strip --strip-debug --enable-deterministic-archives {} +
  if [ -d "$dir/usr/share/man" ]; then find "$dir/usr/share/man" -type f -exec gzip -9n {} +; fi
  cp "$work/deb/copyright" "$dir/usr/share/doc/$name/copyright"
  cp "$work/deb/changelog.gz" "$dir/usr/share/doc/$name/changelog.gz"

  local depends="" elves
  elves=$(find "$dir/usr" -type f \( -name '*.so.*' -o -path '*/bin/*' \) | sort)
  if [ -n "$elves" ]; then
    # shellcheck disable=SC2086
    depends=$(cd "$work/deb/src" && dpkg-shlibdeps -O -S"$stage" -l"$stage/usr/lib/$multiarch" $elves 2>/dev/null |
      sed -n 's/^shlibs:Depends=//p')
  fi
  [ -z "${extra_depends:-}" ] || depends=${depends:+$depends, }$extra_depends
  local multi=""
  case $name in lib*[0-9]) multi="Multi-Arch: same" ;; libpraxload-dev) multi="Multi-Arch: same" ;; esac
  {
    echo "Package: $name"
    echo "Source: praxload"
    echo "Version: $version"
    echo "Architecture: amd64"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --apparent-size "$dir/usr" | cut -f1)"
    [ -z "$depends" ] || echo "Depends: $depends"
    [ -z "$multi" ] || echo "$multi"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $short"
    echo "$long" | fold -s -w 72 | sed 's/ *$//; s/^/ /'
  } > "$dir/DEBIAN/control"
  if [ -n "${shlibs:-}" ]; then
    echo "$shlibs" > "$dir/DEBIAN/shlibs"
    echo "activate-noawait ldconfig" > "$dir/DEBIAN/triggers"
  fi
  (cd "$dir" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$dir/DEBIAN/md5sums"
  find "$dir/DEBIAN" -type f -exec chmod 0644 {} +
  clamp_times "$dir"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${name}_${version}_amd64.deb" >/dev/null
  echo "   ${name}_${version}_amd64.deb"
}

debs() {
  deb_build
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  local lib=usr/lib/$multiarch date
  date=$(date -R -d "@$SOURCE_DATE_EPOCH")
  mkdir -p "$work/deb/src/debian"
  # What dpkg-shlibdeps needs to name our own libraries' packages.
  printf 'Source: praxload\n\nPackage: praxload\nArchitecture: amd64\n' > "$work/deb/src/debian/control"
  printf 'libPraxLoad %s libpraxload%s (>= %s)\nlibPraxLoadSerial %s libpraxloadserial%s (>= %s)\n' \
    "$major" "$major" "$version" "$major" "$major" "$version" > "$work/deb/src/debian/shlibs.local"
  sed "s/@YEAR@/$(date -d "@$SOURCE_DATE_EPOCH" +%Y)/" "$root/cmake/debian-copyright.in" > "$work/deb/copyright"
  printf 'praxload (%s) unstable; urgency=medium\n\n  * Release %s; see CHANGELOG.md.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$date" | gzip -9n > "$work/deb/changelog.gz"
  touch -d "@$SOURCE_DATE_EPOCH" "$work/deb/changelog.gz"

  echo "== Debian packages"
  local core serial
  core=$(cd "$work/stage" && ls -d "$lib"/libPraxLoad.so.*)
  serial=$(cd "$work/stage" && ls -d "$lib"/libPraxLoadSerial.so.*)
  shlibs="libPraxLoad $major libpraxload$major (>= $version)" extra_depends="" \
    deb_package "libpraxload$major" libs "firmware download library over a serial line" \
    "PraxLoad reads, checks, edits and saves firmware service files and downloads them into a device's bootloader over a serial line, through callbacks of the host program. This package holds the shared library." \
    $core
  shlibs="libPraxLoadSerial $major libpraxloadserial$major (>= $version)" extra_depends="" \
    deb_package "libpraxloadserial$major" libs "serial-line library of PraxLoad" \
    "The host side of the serial line for PraxLoad downloads: it opens a serial port (or a network serial server) for one host alone and gives a downloader whose line side is done. This package holds the shared library." \
    $serial
  local dev=(usr/include "$lib/libPraxLoad.so" "$lib/libPraxLoadSerial.so" "$lib/cmake" "$lib/pkgconfig")
  local archive
  for archive in "$work/stage/$lib"/*.a; do [ -e "$archive" ] && dev+=("$lib/$(basename "$archive")"); done
  shlibs="" extra_depends="libpraxload$major (= $version), libpraxloadserial$major (= $version)" \
    deb_package libpraxload-dev libdevel "firmware download library over a serial line (development files)" \
    "PraxLoad reads, checks, edits and saves firmware service files and downloads them into a device's bootloader over a serial line. This package holds the C and C++ headers, the pkg-config files and the CMake package, and the device simulator's static libraries for host tests." \
    "${dev[@]}"
  shlibs="" extra_depends="" \
    deb_package praxload electronics "inspect, edit and download firmware service files" \
    "praxload checks, shows and edits firmware service files, turns bare images into service files, and downloads them into devices over serial ports or network serial servers, several at once; it also simulates a device on a pseudo-terminal for host tests." \
    usr/bin/praxload usr/share/man usr/share/bash-completion

  echo "== lintian"
  local report
  report=$(lintian --tag-display-limit 0 "$out"/*_"$version"_amd64.deb 2>&1 || true)
  report=$(echo "$report" | grep -v 'running with root privileges' || true)
  [ -z "$report" ] || echo "$report" | sed 's/^/   /'
  if echo "$report" | grep -q '^E: '; then
    echo "package.sh: lintian reports errors" >&2
    exit 1
  fi
}

# --- Windows zip ------------------------------------------------------------

windows() {
  bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  local build=$work/windows stage=$work/windows-stage name=praxload-$version-windows-x64
  echo "== Windows cross build"
  # No link time in the PE headers, and the build path mapped away.
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/praxload \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$work=/build" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$work=/build" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,--no-insert-timestamp" -DCMAKE_SHARED_LINKER_FLAGS="-Wl,--no-insert-timestamp" \
    -DPRAXLOAD_BUILD_TESTS=OFF -DPRAXLOAD_BUILD_BENCH=OFF -DPRAXLOAD_BUILD_CSHARP=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  # The build ran the example maker under Wine, whose server would stay
  # for ten minutes after the build.
  WINEPREFIX=$build/wineprefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$stage"
  local dir=$stage/$name
  cmake --install "$build" --prefix "$dir" >/dev/null
  # For C and C++ hosts: the headers, import libraries and .def files;
  # the simulator's static libraries and the MinGW-only package files stay
  # out.
  rm -rf "$dir/share" "$dir/lib/cmake" "$dir/lib/pkgconfig" "$dir/include/praxsim" "$dir"/lib/libprax*.a
  x86_64-w64-mingw32-strip --strip-unneeded "$dir"/bin/*.exe "$dir"/bin/*.dll
  # Every DLL the programs load that Windows does not bring: MinGW's
  # runtime, zlib; found by walking the imports.
  local objdump=x86_64-w64-mingw32-objdump compiler=x86_64-w64-mingw32-g++-posix
  local pending=("$dir"/bin/*.exe "$dir"/bin/*.dll) seen=" " file dll found
  while [ ${#pending[@]} -gt 0 ]; do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for dll in $($objdump -p "$file" | sed -n 's/^\tDLL Name: //p'); do
      case "$seen" in *" $dll "*) continue ;; esac
      seen="$seen$dll "
      [ -e "$dir/bin/$dll" ] && continue
      found=$($compiler -print-file-name="$dll")
      [ "$found" = "$dll" ] && found=$(find /usr/x86_64-w64-mingw32 /usr/lib/gcc/x86_64-w64-mingw32 -name "$dll" 2>/dev/null | grep -m1 posix || find /usr/x86_64-w64-mingw32 -name "$dll" 2>/dev/null | head -1)
      if [ -n "$found" ] && [ -f "$found" ]; then
        cp "$found" "$dir/bin/$dll"
        pending+=("$dir/bin/$dll")
      fi
    done
  done
  # The C# binding, built deterministically.
  if command -v mcs >/dev/null; then
    local sources=()
    mapfile -t sources < <(ls "$root"/csharp/*.cs | LC_ALL=C sort)
    cmake -DVERSION_HEADER="$root/include/praxload/Version.h" -DOUTPUT="$work/AssemblyInfo.cs" \
      -P "$root/csharp/AssemblyInfo.cmake"
    sources+=("$work/AssemblyInfo.cs")
    mcs -sdk:4.7.2-api -langversion:6 -deterministic -nologo -target:library \
      -doc:"$dir/bin/PraxLoad.xml" -out:"$dir/bin/PraxLoad.dll" "${sources[@]}"
  fi
  cp "$root/README.md" "$dir/README.md"
  cp "$root/LICENSE" "$dir/LICENSE.txt"
  [ ! -f "$root/CHANGELOG.md" ] || cp "$root/CHANGELOG.md" "$dir/CHANGELOG.md"
  clamp_times "$dir"
  rm -f "$out/$name.zip"
  (cd "$stage" && find "$name" | LC_ALL=C sort | zip -q -X -D -9 "$out/$name.zip" -@)
  echo "   $name.zip"
}

# --- Python wheel -----------------------------------------------------------

wheel() {
  bash scripts/install-deps.sh python3-setuptools python3-wheel
  [ -d "$work/stage" ] || deb_build
  multiarch=${multiarch:-$(dpkg-architecture -qDEB_HOST_MULTIARCH)}
  local src=$work/wheel-src python=/usr/bin/python3
  echo "== Python wheel"
  rm -rf "$src"
  cp -R "$root/python" "$src"
  rm -rf "$src/build" "$src"/*.egg-info
  local lib
  for lib in libPraxLoad libPraxLoadSerial; do
    cp "$work/stage/usr/lib/$multiarch/$lib.so.$major" "$src/praxload/"
    strip --strip-unneeded --remove-section=.comment "$src/praxload/$lib.so.$major"
  done
  # A wheel for this platform: the package holds native libraries.
  cat >> "$src/pyproject.toml" <<EOF

[tool.distutils.bdist_wheel]
python-tag = "py3"
plat-name = "linux_x86_64"
EOF
  printf '[bdist_wheel]\npython_tag = py3\nplat_name = linux_x86_64\n' > "$src/setup.cfg"
  sed -i 's/^praxload = \["py.typed"\]$/praxload = ["py.typed", "*.so.*"]/' "$src/pyproject.toml"
  rm -f "$out"/praxload-*.whl
  (cd "$src" && PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore \
    "$python" -m pip wheel --quiet --no-deps --no-build-isolation -w "$out" .)
  ls "$out"/praxload-"$version"-py3-none-linux_x86_64.whl >/dev/null
  echo "   praxload-$version-py3-none-linux_x86_64.whl"
}

# --- npm package ------------------------------------------------------------

npm_package() {
  local web=$work/web dir=$work/npm
  echo "== web build and npm package"
  BUILD_DIR=$work/web-build bash scripts/build-web.sh "$web" >/dev/null
  rm -rf "$dir"
  mkdir -p "$dir"
  # The module and all it loads: the web build less the flasher page.
  local file
  for file in "$web"/*; do
    case $(basename "$file") in index.html | page.mjs | page.css) ;; *) cp "$file" "$dir/" ;; esac
  done
  cp "$root/web/npm/README.md" "$dir/README.md"
  cp "$root/LICENSE" "$dir/LICENSE"
  sed "s/@VERSION@/$version/" "$root/web/npm/package.json.in" > "$dir/package.json"
  chmod 0644 "$dir"/*
  clamp_times "$dir"
  rm -f "$out"/praxload-web-*.tgz
  (cd "$dir" && npm pack --silent --pack-destination "$out" >/dev/null)
  ls "$out/praxload-web-$version.tgz" >/dev/null
  echo "   praxload-web-$version.tgz"
}

for part in $which; do
  case $part in
    deb) debs ;;
    windows) windows ;;
    wheel) wheel ;;
    npm) npm_package ;;
    *) echo "package.sh: unknown part $part" >&2; exit 2 ;;
  esac
done
