# Sourced by the install checks. ping_served LOG PORT PID TRIES: waits (TRIES × 0.2 s) for the
# server started in the background as PID to say it listens, then asks it for /zvt-ping on
# 127.0.0.1:PORT; prints "ok" when it answered 200, nothing when it did not or ended first.
ping_served() {
  local log=$1 port=$2 pid=$3 tries=$4 ok=""
  for _ in $(seq 1 "$tries"); do
    if grep -q 'listening on' "$log" && exec 5<>"/dev/tcp/127.0.0.1/$port"; then
      printf 'GET /zvt-ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&5
      head -c 12 <&5 | grep -q '^HTTP/1.1 200' && ok=1
      exec 5<&-
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -n "$ok" ]; then echo ok; fi
}
