# shellcheck shell=bash disable=SC2034  # app_display is for the script that sources this
# Sourced by the package checks that start the desktop app: a private X server and session bus,
# and what the app's server child says about itself.
#
# app_session DIR BUS_SOCKET: starts Xvfb and a session bus listening on BUS_SOCKET (a path the
# app can reach); sets app_display (":<n>") and app_bus_pids; returns 1 when either did not start.
# app_session_end: stops both.
# app_server_child PID TRIES: waits (TRIES × 0.2 s) for a zvt child of the process PID and prints
# its pid, nothing when none came.
# ctl_status SOCKET: the server's status line from its control socket (JSON), nothing on failure.
app_session() {
  local dir=$1 bus=$2
  app_bus_pids=()
  mkdir -p "$dir"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  app_bus_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || return 1
  app_display=":$(cat "$dir/display")"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/bus.conf" --nofork >/dev/null 2>&1 &
  app_bus_pids+=($!)
  for _ in $(seq 1 100); do [ -S "$bus" ] && return 0; sleep 0.1; done
  return 1
}

app_session_end() {
  local p
  for p in "${app_bus_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${app_bus_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  app_bus_pids=()
}

app_server_child() {
  local parent=$1 tries=$2 c
  for _ in $(seq 1 "$tries"); do
    for c in $(cat "/proc/$parent/task/"*/children 2>/dev/null); do
      if [ "$(basename "$(readlink "/proc/$c/exe" 2>/dev/null)")" = zvt ]; then
        echo "$c"
        return 0
      fi
    done
    kill -0 "$parent" 2>/dev/null || return 0
    sleep 0.2
  done
}

ctl_status() {
  python3 - "$1" <<'EOF' 2>/dev/null || true
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"status\n")
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode().strip())
EOF
}
