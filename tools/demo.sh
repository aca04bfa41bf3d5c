#!/usr/bin/env bash
# The demo: a whole migration on this machine, without root.
#
#   1. builds a disk image of a few hundred MiB holding a real ext4 file
#      system (mkfs.ext4 -d over a directory of generated files) with the
#      unused space left as zeros;
#   2. starts the transport daemon on loopback with a generated ECDSA
#      certificate, a temporary tasks directory and an empty target image in
#      its unmapped-device-dir;
#   3. migrates the image into the target with kestrova-sim (simulated
#      conductor and packer agent, zlib compression, parallel streams);
#      then asks for the boot conversion and waits for its outcome (a
#      whole-disk guest that needs no virtio drivers: the run checks the
#      work directory, finds the root disk and reports success);
#   4. checks that target and source are identical, and stops the daemon.
#
# Everything lives in one temporary directory, removed on every exit.
set -euo pipefail
BUILD=$(cd "${1:?usage: demo.sh <build directory>}" && pwd)
BIN=$BUILD/bin
SIZE_MIB=${DEMO_SIZE_MIB:-320}
STREAMS=${DEMO_STREAMS:-2}
export PATH=$PATH:/usr/sbin:/sbin # mkfs.ext4 and e2fsck for non-root users

# shellcheck source=tools/daemon.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"
# shellcheck source=tools/appliance-kernel.sh
source "$(dirname "${BASH_SOURCE[0]}")/appliance-kernel.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")
OK=0
cleanup() {
  local status=$?
  daemon_stop || true
  if [[ $OK -ne 1 ]]; then
    echo "demo FAILED (exit status $status)" >&2
    if [[ -s "$WORK/transport.log" ]]; then
      echo "== last lines of the daemon's log:" >&2
      tail -n 20 "$WORK/transport.log" >&2
    fi
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { echo "== $*"; }
for tool in "$BIN/kestrova-transport" "$BIN/kestrova-sim"; do
  [[ -x "$tool" ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
command -v mkfs.ext4 >/dev/null || { echo "mkfs.ext4 not found (install e2fsprogs)" >&2; exit 1; }

# --- 1. the source disk image ------------------------------------------------
step "building a ${SIZE_MIB} MiB source image with an ext4 file system"
FILES=$WORK/files
mkdir -p "$FILES/random" "$FILES/text" "$FILES/logs"
# About a third of the image: incompressible data, compressible text, small files.
for i in 1 2 3 4; do # incompressible data, SIZE/32 each
  head -c $((SIZE_MIB << 15)) /dev/urandom >"$FILES/random/blob$i.bin"
done
LINES=$(((SIZE_MIB << 20) / 16 / 60))
for i in 1 2 3; do # compressible text, about SIZE/16 each
  seq -f "line %.0f of a generated text file for the kestrova demo" \
    $((i * 10000000)) $((i * 10000000 + LINES - 1)) >"$FILES/text/numbers$i.txt"
done
for i in $(seq 1 200); do # many small files
  printf 'entry %d: %s\n' "$i" "$(date -u +%FT%TZ)" >"$FILES/logs/app$i.log"
  head -c $((RANDOM % 16384)) /dev/urandom | base64 >>"$FILES/logs/app$i.log"
done
SOURCE=$WORK/source.img
truncate -s "${SIZE_MIB}M" "$SOURCE"
mkfs.ext4 -q -F -L kestrova-demo -d "$FILES" "$SOURCE"
rm -rf "$FILES"
echo "   $(du -m --apparent-size "$SOURCE" | cut -f1) MiB image, $(du -m "$SOURCE" | cut -f1) MiB of it allocated, the rest zeros"

# --- 2. the daemon -------------------------------------------------------------
# The conversion's appliance boots a kernel of this machine's (or one
# unpacked into the cache where /boot has none).
appliance_kernel "${KESTROVA_CACHE:-/var/cache/kestrova-dev}" ||
  { echo "no kernel for the conversion appliance" >&2; exit 1; }
step "starting kestrova-transport on loopback"
mkdir -p "$WORK/tasks" "$WORK/disks" "$WORK/v2v"
TARGET=$WORK/disks/target.img
truncate -s "${SIZE_MIB}M" "$TARGET"
daemon_ports "$BIN/kestrova-sim"
# One ECDSA certificate for the daemon and the simulated peers; the daemon
# trusts it for its own calls to them through ca-certificate.
"$BIN/kestrova-sim" gencert "$WORK/transport.pem" 127.0.0.1 localhost
daemon_config "$WORK/transport.conf" "$WORK" "$WORK/transport.pem" "\
unmapped-device-dir = \"$WORK/disks\"
work-dir = \"$WORK/v2v\"
v2v-log-dir = \"$WORK/v2v-logs\"
v2v-force-tcg = true"
daemon_start "$BIN/kestrova-transport" "$WORK/transport.conf" "$WORK/transport.log" "$WORK/stdout"
echo "   listening on 127.0.0.1:$RPC_PORT (conductor port $CONDUCTOR_PORT, packer port $PACKER_PORT)"

# --- 3. the migration ---------------------------------------------------------
step "migrating the image (zlib, $STREAMS parallel streams), then converting it"
"$BIN/kestrova-sim" migrate --transport "127.0.0.1:$RPC_PORT" --ca "$WORK/transport.pem" \
  --conductor-port "$CONDUCTOR_PORT" --packer-port "$PACKER_PORT" \
  --image "$SOURCE:$TARGET" --compress --streams "$STREAMS" --task demo-1 --convert | tee "$WORK/migrate.out"
SUMMARY=$(grep '^migrated ' "$WORK/migrate.out")
RATE=$(sed -n 's/.* s: \([0-9.]* MB\/s\).*/\1/p' <<<"$SUMMARY")
SECS=$(sed -n 's/.* in \([0-9.]*\) s:.*/\1/p' <<<"$SUMMARY")
grep -q '^verdict: OK.*(converted)' "$WORK/migrate.out" || { echo "conversion did not succeed" >&2; exit 1; }
[[ -f "$WORK/tasks/deleted/task_demo-1" ]] && echo "   task file moved to tasks/deleted/ by the removal"

# --- 4. the check -------------------------------------------------------------
step "comparing target and source"
SRC_SUM=$(sha256sum "$SOURCE" | cut -d' ' -f1)
DST_SUM=$(sha256sum "$TARGET" | cut -d' ' -f1)
echo "   source $SRC_SUM"
echo "   target $DST_SUM"
cmp -s "$SOURCE" "$TARGET" && [[ "$SRC_SUM" == "$DST_SUM" ]] || { echo "target differs from source" >&2; exit 1; }
if command -v e2fsck >/dev/null && e2fsck -fn "$TARGET" >"$WORK/fsck.out" 2>&1; then
  echo "   e2fsck: $(tail -n 1 "$WORK/fsck.out")"
fi

step "stopping the daemon"
daemon_stop
grep -q '"Server shutdown completed"' "$WORK/transport.log"

OK=1
echo "demo OK: ${SIZE_MIB} MiB ext4 image migrated in ${SECS} s (${RATE}, zlib, ${STREAMS} streams); conversion reported success; target identical to source (sha256 ${DST_SUM:0:16}...)"
