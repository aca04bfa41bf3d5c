# shellcheck shell=bash
# Starting and stopping a kestrova-transport on loopback for the demo, the
# peer benchmark and the boot proof (sourced; needs bash 4).
#
#   daemon_ports <kestrova-sim>
#       sets RPC_PORT, CONDUCTOR_PORT and PACKER_PORT to free loopback ports;
#   daemon_config <file> <work dir> <certificate> [more lines]
#       writes the configuration those scripts share (loopback, the three
#       ports, one certificate for the daemon and its peers, the log and the
#       tasks directory under <work dir>, no SELinux relabelling), followed
#       by the caller's own lines;
#   daemon_start <kestrova-transport> <config file> <log file> <output file>
#       starts it in the background (stdout and stderr into <output file>),
#       sets DAEMON_PID and returns once its log says "Listening for
#       signals"; fails with the daemon's output when it exits or does not
#       get there within 10 s;
#   daemon_stop
#       sends SIGTERM, waits for the exit and clears DAEMON_PID; returns the
#       daemon's exit status. Does nothing when none runs.
#
# The caller's EXIT trap should call daemon_stop, so no daemon outlives it.

DAEMON_PID=""

daemon_ports() {
  RPC_PORT=$("$1" free-port)
  CONDUCTOR_PORT=$("$1" free-port)
  PACKER_PORT=$("$1" free-port)
}

daemon_config() {
  local file=$1 work=$2 pem=$3 more=${4:-}
  {
    cat <<CONF
bind-address = "127.0.0.1"
rpc-port = "$RPC_PORT"
conductor-port = "$CONDUCTOR_PORT"
packer-port = "$PACKER_PORT"
https-certificate = "$pem"
ca-certificate = "$pem"
log-file = "$work/transport.log"
tasks-dir = "$work/tasks"
setfiles-path = ""
CONF
    [[ -z $more ]] || printf '%s\n' "$more"
  } >"$file"
}

daemon_start() {
  local bin=$1 conf=$2 log=$3 out=$4 wrap=()
  # Each conversion run enters a mount namespace of its own, which needs
  # CAP_SYS_ADMIN: a user without root gets it in a user namespace of the
  # daemon's own (exec keeps the daemon's pid the one signalled).
  if ((EUID != 0)); then
    wrap=(unshare --user --map-root-user)
  fi
  "${wrap[@]}" "$bin" -config "$conf" >"$out" 2>&1 &
  DAEMON_PID=$!
  local _
  for _ in $(seq 200); do
    grep -q '"Listening for signals"' "$log" 2>/dev/null && return 0
    if ! kill -0 "$DAEMON_PID" 2>/dev/null; then
      wait "$DAEMON_PID" 2>/dev/null || true
      DAEMON_PID=""
      echo "kestrova-transport exited at start:" >&2
      cat "$out" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "kestrova-transport did not start within 10 s" >&2
  cat "$out" >&2
  return 1
}

daemon_stop() {
  [[ -n $DAEMON_PID ]] || return 0
  local pid=$DAEMON_PID rc=0
  DAEMON_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || rc=$?
  return "$rc"
}
