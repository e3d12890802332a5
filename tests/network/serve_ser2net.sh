#!/bin/sh
# Starts ser2net serving the serial port PTY over Telnet with port control
# (RFC 2217) on a free port of ADDRESS (default 127.0.0.1; ::1 for IPv6),
# one client at a time, and prints "PORT PID" once it listens. Its
# configuration and log go to DIR; end it by its pid. Exits 77 when ser2net
# is not installed.
#   serve_ser2net.sh DIR PTY [CHARDELAY [ADDRESS]]   (CHARDELAY: true, ser2net's default, or false)
set -eu
dir=$1 pty=$2 chardelay=${3:-true} address=${4:-127.0.0.1}
ser2net=$(command -v ser2net || command -v /usr/sbin/ser2net || true)
if [ -z "$ser2net" ]; then
  echo "ser2net is not installed (scripts/install-deps.sh installs it)" >&2
  exit 77
fi
# A port nobody listens on now: the kernel's pick, let go again.
port=$(python3 -c 'import socket, sys
a = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET)
s.bind((a, 0))
print(s.getsockname()[1])' "$address")
cat >"$dir/ser2net-$port.yaml" <<EOT
connection: &device
  accepter: telnet(rfc2217),tcp,$address,$port
  connector: serialdev,$pty,9600n81,local
  options:
    max-connections: 1
    chardelay: $chardelay
EOT
"$ser2net" -n -u -c "$dir/ser2net-$port.yaml" </dev/null >"$dir/ser2net-$port.log" 2>&1 &
pid=$!
# Listening, seen without a connection, which would take the one client slot.
hex=$(printf ':%04X' "$port")
for _ in $(seq 200); do
  if cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p="$hex" '$1 != "sl" && substr($2, length($2) - 4) == p && $4 == "0A" { f = 1 } END { exit !f }'; then
    echo "$port $pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
echo "ser2net did not listen on port $port: $(cat "$dir/ser2net-$port.log")" >&2
kill "$pid" 2>/dev/null || true
exit 1
