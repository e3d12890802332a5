# Shared by the scripts that run praxload.exe under Wine against the Linux
# simulator: sourced after they set $exe, $runner, $work and $failures.

# download PORT FILE [OPTIONS...]: praxload.exe's exit code, its output in
# $work/out.
download() {
  _port=$1 _file=$2
  shift 2
  set +e
  # shellcheck disable=SC2086
  $runner "$exe" download "$_file" -p "$_port" "$@" </dev/null >"$work/out" 2>&1
  rc=$?
  set -e
  echo "$rc"
}

fail() {
  echo "FAIL $1"
  cat "$work/out" "$work/served" "$work/served.err" "$work/server.log" 2>/dev/null || true
  failures=$((failures + 1))
}

# check_flashed KIND WHAT RC: the download into a KIND bootloader (new or
# old) through WHAT ended with RC; the device must hold $work/KIND.prg's
# data area and have been heard as such.
check_flashed() {
  if [ "$3" -ne 0 ]; then
    fail "$1 bootloader through $2: exit $3"
  elif ! cmp -s "$work/flashed" "$work/$1.prg.data"; then
    fail "$1 bootloader through $2: the device holds other bytes than the data area"
  elif ! grep -q "heard the $1 bootloader" "$work/out"; then
    fail "$1 bootloader through $2: not heard as such"
  else
    echo "ok   $1 bootloader through $2: $(wc -c <"$work/flashed") bytes flashed byte for byte"
  fi
}
