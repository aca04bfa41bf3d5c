#!/usr/bin/env bash
# The demo: starts the daemon on loopback with a generated certificate, asks
# it a question with the project's own client, and shuts it down cleanly.
set -euo pipefail
BUILD=${1:?build directory}
BIN=$BUILD/bin
WORK=$(mktemp -d /tmp/kestrova-demo.XXXXXX)
DAEMON_PID=""
cleanup() {
  if [[ -n "$DAEMON_PID" ]] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID" 2>/dev/null || true
    wait "$DAEMON_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$((20000 + RANDOM % 20000))
"$BIN/kestrova-sim" gencert "$WORK/transport.pem" 127.0.0.1 localhost
mkdir -p "$WORK/tasks"
cat > "$WORK/transport.conf" <<CONF
bind-address = "127.0.0.1"
rpc-port = "$PORT"
https-certificate = "$WORK/transport.pem"
log-file = "$WORK/transport.log"
tasks-dir = "$WORK/tasks"
setfiles-path = ""
CONF

echo "== starting kestrova-transport on 127.0.0.1:$PORT"
"$BIN/kestrova-transport" -config "$WORK/transport.conf" &
DAEMON_PID=$!
for _ in $(seq 100); do
  grep -q '"Listening for signals"' "$WORK/transport.log" 2>/dev/null && break
  sleep 0.05
done
echo "== asking for the free attach number"
"$BIN/kestrova-sim" attach-num "127.0.0.1:$PORT" -ca "$WORK/transport.pem"
echo "== stopping the daemon"
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
status=$?
DAEMON_PID=""
grep -q '"Server shutdown completed"' "$WORK/transport.log"
echo "== log:"
cat "$WORK/transport.log"
echo "demo OK: daemon answered and shut down cleanly (exit status $status)"
