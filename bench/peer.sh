#!/usr/bin/env bash
# Peer comparison: what the receiving server spends in CPU for one transfer of
# the same 1 GiB disk image, done two ways on loopback TLS, against the cost
# of the work the protocol itself demands.
#
#   daemon  kestrova-sim migrate (2 streams) -> kestrova-transport, raw and
#           zlib level 1 (--compress);
#   peer    nbdcopy -> nbdkit file, an established fast block server (no
#           compression in its protocol, so the same transfer serves as the
#           peer of both daemon workloads);
#   work    MD5 of the carried bytes, plus inflate for zlib-1, which no
#           receiver of this protocol can avoid.
#
# The image: 1 MiB blocks alternating data and zeros (512 MiB of data cut
# from this machine's files, 256 MiB under /usr/lib then 256 MiB under
# /usr/share, as kestrova-ingest-bench cuts its own), zeros written out so
# that both senders have to find them by content. Targets live in /dev/shm.
# Each pair runs the daemon then nbdkit, alternating, so drift on this shared
# machine hits both sides alike; the figures are medians.
#
#   bench/peer.sh <build directory> [--pairs N]     (N: pairs per workload, 3)
#
# Server CPU is utime+stime of the server's pid (all its threads) from
# /proc/<pid>/stat, read once it is ready and again just before it is
# stopped, so start-up and shutdown count for neither side. Without nbdkit
# and nbdcopy the peer side is skipped. Quote ratios, not absolute figures.
set -euo pipefail
BUILD=$(cd "${1:?usage: bench/peer.sh <build directory> [--pairs N]}" && pwd)
shift
PAIRS=3
while (($#)); do
  case "$1" in
    --pairs)
      PAIRS=${2:?--pairs needs a number}
      shift 2
      ;;
    *)
      echo "unknown option $1 (usage: bench/peer.sh <build directory> [--pairs N])" >&2
      exit 2
      ;;
  esac
done
[[ $PAIRS =~ ^[1-9][0-9]*$ ]] || { echo "--pairs must be a positive number" >&2; exit 2; }

BIN=$BUILD/bin
SIM=$BIN/kestrova-sim
TRANSPORT=$BIN/kestrova-transport
INGEST=$BIN/kestrova-ingest-bench
MIB=$((1 << 20))
BLOCKS=1024 # 1 MiB blocks in the image: 1 GiB, every other one zero
DATA_BYTES=$((BLOCKS * MIB / 2))
STREAMS=2
TICK=$(getconf CLK_TCK)

for tool in "$TRANSPORT" "$SIM"; do
  [[ -x "$tool" ]] || { echo "missing $tool (build it first)" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "openssl not found (apt-get install openssl)" >&2; exit 1; }
PEER=1
if ! command -v nbdkit >/dev/null || ! command -v nbdcopy >/dev/null; then
  PEER=0
  echo "nbdkit or nbdcopy not found: the peer side is skipped"
  echo "(apt-get install nbdkit libnbd-bin, or run ./dev.sh bench --peer)"
fi

SHM=""
WORK=""
# shellcheck source=tools/daemon.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/daemon.sh"

SERVER_PID=""
cleanup() {
  daemon_stop || true
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [[ -z "$SHM" ]] || rm -rf "$SHM"
  [[ -z "$WORK" ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The image and the targets in memory, so that neither side waits on a disk;
# certificates, configuration and logs in /tmp.
SHM=$(mktemp -d /dev/shm/kestrova-peer.XXXXXX)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-peer.XXXXXX")
SOURCE=$SHM/source.img
DATA=$SHM/data.bin
TARGET=$SHM/target.img
RESULTS=$WORK/results # one line per run: side workload wall server-cpu client-cpu [notifier-cpu]

step() { echo "== $*"; }
fail() {
  echo "peer bench FAILED: $*" >&2
  exit 1
}

# utime + stime of a process and all its threads, in clock ticks.
cpu_ticks() {
  local stat fields
  stat=$(<"/proc/$1/stat")
  # The command name may hold spaces; the fields after it start at field 3.
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

# utime + stime of the threads of process $1 named $2 (0 when there are none).
thread_ticks() {
  local task stat fields sum=0
  for task in /proc/"$1"/task/*; do
    [[ $(<"$task/comm") == "$2" ]] || continue
    stat=$(<"$task/stat")
    read -r -a fields <<<"${stat##*) }"
    sum=$((sum + fields[11] + fields[12]))
  done
  echo "$sum"
}

ticks_to_s() { awk -v t="$1" -v h="$TICK" 'BEGIN { printf "%.3f", t / h }'; }

# Runs "$@" with its output in file $1 and sets T_WALL and T_CPU (user + sys
# of it and its children, seconds) and T_USER.
timed() {
  local out=$1 t
  shift
  local TIMEFORMAT='%R %U %S'
  if ! t=$({ time "$@" >"$out" 2>&1; } 2>&1); then
    tail -n 20 "$out" >&2
    fail "$1 failed"
  fi
  read -r T_WALL T_USER T_SYS <<<"$t"
  T_CPU=$(awk -v u="$T_USER" -v s="$T_SYS" 'BEGIN { printf "%.3f", u + s }')
}

median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median of column $3 over the runs of side $1 and workload $2.
med() { awk -v s="$1" -v w="$2" -v c="$3" '$1 == s && $2 == w { print $c }' "$RESULTS" | median; }

# A fresh target with every page written once: on these VMs the first write
# into a new tmpfs page costs several times the copy itself, a cost of the
# machine rather than of either server (kestrova-ingest-bench does the same).
fresh_target() {
  rm -f "$TARGET"
  dd if=/dev/zero of="$TARGET" bs=1M count="$BLOCKS" status=none
}

check_target() {
  cmp -s "$SOURCE" "$TARGET" || fail "$1: the target differs from the source"
}

stop_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# --- the source image ----------------------------------------------------------
step "building a 1 GiB image: 1 MiB blocks alternating this machine's files and zeros"
# cat dies of SIGPIPE once head has its bytes: pipefail stays off in here.
first_bytes_of() (
  set +o pipefail
  find "$1" -type f -print0 2>/dev/null | xargs -0 cat 2>/dev/null | head -c "$2"
)
{
  first_bytes_of /usr/lib $((DATA_BYTES / 2))
  first_bytes_of /usr/share $((DATA_BYTES / 2))
} >"$DATA"
# A machine with fewer files repeats what it found.
have=$(stat -c %s "$DATA")
((have > 0)) || fail "no readable files under /usr/lib and /usr/share"
if ((have < DATA_BYTES)); then
  cp "$DATA" "$WORK/seed"
  while (($(stat -c %s "$DATA") < DATA_BYTES)); do cat "$WORK/seed" >>"$DATA"; done
  truncate -s "$DATA_BYTES" "$DATA"
  rm -f "$WORK/seed"
fi
# Zeros written, not left as holes: both senders must find them by reading.
dd if=/dev/zero of="$SOURCE" bs=1M count="$BLOCKS" status=none
for ((i = 0; i < BLOCKS / 2; i++)); do
  dd if="$DATA" of="$SOURCE" bs=1M count=1 skip="$i" seek=$((2 * i)) conv=notrunc status=none
done
echo "   $((BLOCKS)) MiB, $((DATA_BYTES / MIB)) MiB of it data"

# --- certificates -----------------------------------------------------------
# Both servers get an ECDSA P-256 certificate, so handshakes cost alike.
"$SIM" gencert "$WORK/transport.pem" 127.0.0.1 localhost
if ((PEER)); then
  # nbdkit reads server-cert.pem, server-key.pem and ca-cert.pem from one
  # directory; libnbd trusts the same self-signed certificate as its CA.
  TLS_DIR=$WORK/nbd-tls
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$TLS_DIR/server-key.pem" -out "$TLS_DIR/server-cert.pem" -subj /CN=localhost \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -addext "basicConstraints=critical,CA:TRUE" 2>"$WORK/openssl.err" ||
    { cat "$WORK/openssl.err" >&2; fail "openssl req"; }
  chmod 600 "$TLS_DIR/server-key.pem"
  cp "$TLS_DIR/server-cert.pem" "$TLS_DIR/ca-cert.pem"
fi

# --- one run of each side ----------------------------------------------------------
# The daemon, fresh for each run, with the configuration kestrova-ingest-bench
# gives it: the simulated conductor and packer agent live inside the migrate
# command, on the ports named here.
daemon_run() {
  local workload=$1 n=$2 rpc cport pport before after notify_before notify_after compress=()
  if [[ $workload == zlib-1 ]]; then compress=(--compress); fi
  daemon_ports "$SIM"
  rpc=$RPC_PORT cport=$CONDUCTOR_PORT pport=$PACKER_PORT
  rm -rf "$WORK/tasks" "$WORK/transport.log"
  mkdir -p "$WORK/tasks"
  daemon_config "$WORK/transport.conf" "$WORK" "$WORK/transport.pem" "\
log-level = \"info\"
unmapped-device-dir = \"$SHM\""
  fresh_target
  daemon_start "$TRANSPORT" "$WORK/transport.conf" "$WORK/transport.log" "$WORK/transport.out" ||
    fail "the daemon did not start"
  SERVER_PID=$DAEMON_PID
  before=$(cpu_ticks "$SERVER_PID")
  notify_before=$(thread_ticks "$SERVER_PID" kt-progress)
  timed "$WORK/migrate.out" "$SIM" migrate --transport "127.0.0.1:$rpc" --ca "$WORK/transport.pem" \
    --conductor-port "$cport" --packer-port "$pport" --image "$SOURCE:$TARGET" \
    "${compress[@]}" --streams "$STREAMS" --task "peer-$workload-$n"
  after=$(cpu_ticks "$SERVER_PID")
  notify_after=$(thread_ticks "$SERVER_PID" kt-progress)
  SERVER_PID=""
  daemon_stop || true
  check_target "daemon $workload run $n"
  local cpu notify summary
  cpu=$(ticks_to_s $((after - before)))
  notify=$(ticks_to_s $((notify_after - notify_before)))
  summary=$(grep '^migrated ' "$WORK/migrate.out")
  REPORTS[$workload]=$(sed -n 's/.*[^0-9]\([0-9]*\) progress notification(s).*/\1/p' <<<"$summary")
  WIRE_DAEMON[$workload]=$(sed -n 's/.* \([0-9.]* [KMG]*i*B\) on the wire in \([0-9]*\) requests.*/\1 in \2 requests/p' <<<"$summary")
  echo "daemon $workload $T_WALL $cpu $T_CPU $notify" >>"$RESULTS"
  printf '   daemon %-6s pair %d: wall %6.2f s  server CPU %6.3f s  kestrova-sim CPU %6.3f s\n' \
    "$workload" "$n" "$T_WALL" "$cpu" "$T_CPU"
}

# nbdkit's file plugin writing the same kind of target, fresh for each run.
# The stats filter (a few counters per request) tells what nbdcopy sent.
nbdkit_run() {
  local workload=$1 n=$2 port before after
  port=$("$SIM" free-port)
  fresh_target
  rm -f "$WORK/nbdkit.pid" "$WORK/nbdkit.stats"
  nbdkit -f --exit-with-parent -i 127.0.0.1 -p "$port" -P "$WORK/nbdkit.pid" \
    --tls=require --tls-certificates="$TLS_DIR" --filter=stats \
    file file="$TARGET" statsfile="$WORK/nbdkit.stats" >"$WORK/nbdkit.out" 2>&1 &
  SERVER_PID=$!
  # nbdkit writes its pid file once it listens.
  for _ in $(seq 200); do
    [[ -s "$WORK/nbdkit.pid" ]] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/nbdkit.out" >&2; fail "nbdkit exited"; }
    sleep 0.05
  done
  [[ -s "$WORK/nbdkit.pid" ]] || fail "nbdkit did not start"
  before=$(cpu_ticks "$SERVER_PID")
  # Defaults: sparse detection of 4 KiB zero runs (-S 4096), one thread and
  # one connection per core (2 here, like the daemon's 2 streams), 256 KiB
  # requests, no flush at the end.
  timed "$WORK/nbdcopy.out" nbdcopy "$SOURCE" "nbds://127.0.0.1:$port/?tls-certificates=$TLS_DIR"
  after=$(cpu_ticks "$SERVER_PID")
  stop_server
  check_target "nbdkit run $n"
  local cpu
  cpu=$(ticks_to_s $((after - before)))
  echo "nbdkit $workload $T_WALL $cpu $T_CPU" >>"$RESULTS"
  printf '   nbdkit %-6s pair %d: wall %6.2f s  server CPU %6.3f s  nbdcopy CPU      %6.3f s\n' \
    "$workload" "$n" "$T_WALL" "$cpu" "$T_CPU"
}

# MD5 of exactly the bytes a raw transfer carries (zero blocks carry none);
# user time only: the read() copies are the tool's, not the work. A check on
# the in-process figure below, and the figure itself when that is missing.
md5_run() {
  timed "$WORK/md5.out" openssl dgst -md5 "$DATA"
  echo "md5 raw 0 $T_USER 0" >>"$RESULTS"
}

# --- the work ----------------------------------------------------------------
# MD5 of the carried bytes, and for zlib-1 their inflate (libdeflate, as the
# daemon links): kestrova-ingest-bench measures these in-process, per thread,
# on 1 GiB of the same shape cut from the same files, deflated per 1 MiB block
# at level 1 as kestrova-sim does. Its figures are the lowest to be had, so
# the ratio is not flattered by a tool's own overhead. Its own daemon runs
# come along; only its ceiling is used.
declare -A WIRE_DAEMON=() REPORTS=()
ZLIB_MD5="" ZLIB_INFLATE="" BENCH_RAW_MD5="" BENCH_ZLIB_WIRE=""
if [[ -x "$INGEST" ]]; then
  step "kestrova-ingest-bench --gib 1 --senders 1 (for the in-process MD5 and inflate cost)"
  "$INGEST" --gib 1 --senders 1 >"$WORK/ingest.out" 2>&1 ||
    { tail -n 20 "$WORK/ingest.out" >&2; fail "kestrova-ingest-bench"; }
  read -r ZLIB_MD5 ZLIB_INFLATE < <(awk '$1 == "zlib-1" && $2 == "md5" { print $3, $5 }' "$WORK/ingest.out")
  BENCH_RAW_MD5=$(awk '$1 == "raw" && $2 == "md5" { print $3 }' "$WORK/ingest.out")
  [[ -n "$BENCH_RAW_MD5" ]] || fail "no raw ceiling line in kestrova-ingest-bench's output"
  BENCH_ZLIB_WIRE=$(sed -n 's/^ *zlib-1 .* requests, \(.* MiB\) on the wire.*/\1/p' "$WORK/ingest.out")
  [[ -n "$ZLIB_MD5" && -n "$ZLIB_INFLATE" ]] || fail "no ceiling line in kestrova-ingest-bench's output"
else
  echo "   $INGEST is missing (no libbenchmark-dev at build time): MD5 from openssl, no zlib-1 work figure"
fi

# --- the pairs ----------------------------------------------------------------
: >"$RESULTS"
for ((n = 1; n <= PAIRS; n++)); do
  step "pair $n of $PAIRS"
  for workload in raw zlib-1; do
    daemon_run "$workload" "$n"
    if ((PEER)); then nbdkit_run "$workload" "$n"; fi
  done
  md5_run
done

# --- the summary ----------------------------------------------------------------
echo
step "summary: medians of $PAIRS pairs; 1 GiB image, 512 MiB of it data; server CPU in seconds"
# Other work on a shared machine inflates CPU figures too, not only wall times.
read -r load1 load5 _ </proc/loadavg
echo "   load average at the end: $load1 (1 min), $load5 (5 min) on $(nproc) cores"
if ((PEER)); then
  # Fields: "write: <n> ops, <s> s, <size> <unit>, ...".
  awk '$1 == "write:" || $1 == "zero:" { sub(",", "", $7); c[$1] = $2 " " substr($1, 1, length($1) - 1) " requests (" $6 " " $7 ")" }
    END { printf "   nbdcopy sent %s and %s in its last run:\n", c["write:"] ? c["write:"] : "no write requests",
      c["zero:"] ? c["zero:"] : "no zero requests" }' "$WORK/nbdkit.stats"
  echo "            its sparse detection (-S 4096, the default) turns every all-zero 4 KiB run it"
  echo "            reads into a zero request without payload: the zero half, and zero pages inside data"
fi
for workload in raw zlib-1; do
  d_wall=$(med daemon "$workload" 3)
  d_cpu=$(med daemon "$workload" 4)
  d_send=$(med daemon "$workload" 5)
  d_notify=$(med daemon "$workload" 6)
  echo
  echo "   $workload (daemon: ${WIRE_DAEMON[$workload]} on the wire)"
  printf '     %-38s wall %6.2f s  server CPU %6.3f\n' "daemon, kestrova-sim $STREAMS streams" "$d_wall" "$d_cpu"
  awk -v t="$d_notify" -v n="${REPORTS[$workload]:-0}" 'BEGIN {
    printf "     %-38s of which %.3f s on the threads sending its %s progress reports", "", t, n ? n : "?"
    if (n > 0) printf " (%.2f ms each)", 1000 * t / n
    printf "\n" }'
  if [[ $workload == raw ]]; then
    openssl_md5=$(med md5 raw 4)
    if [[ -n "$BENCH_RAW_MD5" ]]; then
      work=$BENCH_RAW_MD5
      work_text="MD5 $work (kestrova-ingest-bench; openssl dgst on the image's 512 MiB of data: $openssl_md5)"
    else
      work=$openssl_md5
      work_text=$(printf 'MD5 %.3f (openssl dgst, the 512 MiB of data)' "$work")
    fi
  elif [[ -n "$ZLIB_MD5" ]]; then
    work=$(awk -v m="$ZLIB_MD5" -v i="$ZLIB_INFLATE" 'BEGIN { printf "%.3f", m + i }')
    work_text="MD5 $ZLIB_MD5 + inflate $ZLIB_INFLATE (kestrova-ingest-bench, $BENCH_ZLIB_WIRE on its wire)"
  else
    work=""
    work_text="n/a"
  fi
  if ((PEER)); then
    p_wall=$(med nbdkit "$workload" 3)
    p_cpu=$(med nbdkit "$workload" 4)
    printf '     %-38s wall %6.2f s  server CPU %6.3f\n' "nbdkit file, nbdcopy (no compression)" "$p_wall" "$p_cpu"
  fi
  echo "     work: $work_text"
  if ((PEER)) && [[ -n "$work" ]]; then
    # The progress reports are the protocol's work too (one TLS connection
    # each, at every percent: many on a 1 GiB image, few on a real disk);
    # nbdkit sends none.
    awk -v d="$d_cpu" -v p="$p_cpu" -v w="$work" -v n="$d_notify" 'BEGIN {
      r = d / (p + w)
      printf "     daemon CPU / (nbdkit CPU + work) = %.3f / (%.3f + %.3f) = %.3f (target <= 1.00: %s)\n",
        d, p, w, r, r <= 1.0 ? "met" : "not met"
      printf "     the same with the progress reports counted as work: %.3f / (%.3f + %.3f + %.3f) = %.3f\n",
        d, p, w, n, d / (p + w + n) }'
    # The machine drifts over a bench (other tenants come and go), and the
    # two medians above may come from different pairs; each pair's own ratio
    # compares runs made a few seconds apart.
    pair_ratios=$(awk -v wl="$workload" -v w="$work" '
      $2 == wl && $1 == "daemon" { d[++nd] = $4 }
      $2 == wl && $1 == "nbdkit" { p[++np] = $4 }
      END { for (i = 1; i <= nd && i <= np; i++) printf "%.3f\n", d[i] / (p[i] + w) }' "$RESULTS")
    if [[ -n "$pair_ratios" ]]; then
      printf '     pair by pair: %s (median %.3f)\n' "$(paste -sd " " <<<"$pair_ratios")" "$(median <<<"$pair_ratios")"
    fi
  else
    echo "     daemon CPU / (nbdkit CPU + work): n/a (no peer or no work figure)"
  fi
  # The run is CPU-bound on a small machine: whichever side spends more sets
  # the pace, so the sender is set beside the daemon.
  awk -v s="$d_send" -v d="$d_cpu" 'BEGIN { printf "     sender: kestrova-sim %.3f CPU s/GiB (with its simulated conductor and packer; the daemon %.3f)\n", s, d }'
  if ((PEER)); then
    awk -v s="$(med nbdkit "$workload" 5)" 'BEGIN { printf "             nbdcopy      %.3f CPU s/GiB\n", s }'
  fi
done
