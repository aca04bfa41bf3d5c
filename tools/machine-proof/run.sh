#!/usr/bin/env bash
# The machine proof: the packaged service, started by its shipped systemd
# unit on a conversion machine whose PID 1 is systemd (the rig's Debian 12
# VM, where / and /sys have shared mount propagation), migrates and converts
# a Linux system onto a target disk it finds by serial, and the machine's own
# /sys/block, mount table and journal never see the conversion's mounts; the
# converted disk then boots on virtio.
#
#   1. builds the release tree (./dev.sh machine-proof has built it) and the
#      .deb (cpack -G DEB), and the boot proof's cached Debian 12 source disk
#      (tools/boot-proof/make-guest.sh; its root partition extracted once
#      beside it, as the boot proof does);
#   2. builds the rig image with the package's Depends and Recommends (read
#      from the .deb, shared-library dependencies included) installed, so
#      that the VM installs the .deb offline; cached in
#      MACHINE_PROOF_RIG_DIR (default <cache>/rig, apart from the shared
#      /var/tmp/rig that other users of the rig boot);
#   3. boots the VM with a sparse raw target image attached as a virtio disk
#      with a 20-character serial; inside (guest.sh): apt-get install of the
#      .deb, /etc/kestrova/transport.conf on loopback, systemctl start of the
#      unit as shipped, kestrova-sim migrate of the root partition with the
#      task's MappedUuid beginning with the disk's serial, a restart of the
#      unit before the conversion request, the conversion (code 10, then the
#      301 success), and the checks of /sys/block (sampled every 0.5 s), the
#      journal's mount units and the machine's mount table;
#   4. boots the converted image on the host under qemu TCG through a qcow2
#      overlay (the image itself is never written; its sha256 is compared)
#      until "kestrova-guest login:" or the bound.
#
# The source is sent as make-guest.sh built it, without the rc.local that
# starts the first-boot script: the initramfs rebuild that script does is
# the boot proof's to prove (and costs about 14 minutes under TCG); the
# plain guest's initramfs already carries the virtio drivers.
#
# Usage: run.sh <build directory>      (./dev.sh machine-proof passes build/release)
# Environment:
#   KESTROVA_CACHE             cache root (default /var/cache/kestrova-dev)
#   KESTROVA_RIG               the rig's scripts (default <repository>/../shared/rig)
#   MACHINE_PROOF_RIG_DIR      the rig image's directory (default <cache>/rig)
#   MACHINE_PROOF_VM_SECONDS   bound of the VM run (3600)
#   MACHINE_PROOF_BOOT_SECONDS bound of the converted disk's boot (900)
#   MACHINE_PROOF_RESTART      1: restart the unit before the conversion (1)
#   MACHINE_PROOF_DIR          parent of the proof's directory (/var/tmp)
#   MACHINE_PROOF_KEEP         set: keep the proof's directory (logs, images)
# Needs root (the rig's image build). Attaches no loop device and mounts
# nothing on this machine itself; every exit stops the VM and qemu and checks
# that no loop device or mount refers to the proof's files.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

BUILD=$(cd "${1:?usage: run.sh <build directory>}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${KESTROVA_CACHE:-/var/cache/kestrova-dev}
RIG_TOOLS=${KESTROVA_RIG:-$ROOT/../shared/rig}
RIG=${MACHINE_PROOF_RIG_DIR:-$CACHE/rig}
VM_BOUND=${MACHINE_PROOF_VM_SECONDS:-3600}
BOOT_BOUND=${MACHINE_PROOF_BOOT_SECONDS:-900}
RESTART=${MACHINE_PROOF_RESTART:-1}
GUEST=$CACHE/guest/debian12.raw
ROOT_IMG=$CACHE/guest/debian12-root.raw
# virtio-blk serials hold 20 characters; the service matches the first 20
# characters of a volume's MappedUuid against them.
SERIAL=KESTROVAPROOF0000001
MAPPED_UUID=$SERIAL-machine-proof
TASK=machine-proof
OS_NAME="Debian GNU/Linux 12 (bookworm)"
PROMPT='kestrova-guest login:'

WORK=""
VM_PID=""
TAIL_PID=""
QEMU_PID=""
OK=0
STAGE=start
T_START=$SECONDS
TIMES=()

say() { echo "== $*"; }
die() { echo "machine-proof: $*" >&2; exit 1; }
timed() { TIMES+=("$(printf '%-22s %s' "$1:" "$2")"); }

stop() { # pid
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$1" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}

# What of this machine still refers to the proof's directory: processes,
# loop devices, mounts.
leftovers() {
  local p cmd
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} != "$$" && ${p#/proc/} != "$BASHPID" ]] || continue
    cmd=$({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null) || continue
    [[ $cmd != *"$WORK/"* ]] || echo "process ${p#/proc/}: ${cmd:0:120}"
  done
  losetup -a | grep -F "$WORK/" | sed 's/^/loop device /' || true
  grep -F " $WORK" /proc/self/mountinfo | sed 's/^/mount /' || true
}

# shellcheck disable=SC2317  # called through the trap below
cleanup() {
  local status=$? left t
  set +e
  stop "$QEMU_PID"
  stop "$VM_PID"
  stop "$TAIL_PID"
  if [[ -n $WORK && -d $WORK ]]; then
    left=$(leftovers)
    if [[ -n $left ]]; then
      echo "machine-proof: left behind:" >&2
      echo "$left" >&2
      status=1
      OK=0
    fi
  fi
  echo
  for t in "${TIMES[@]}"; do echo "  $t"; done
  echo "  total:                 $((SECONDS - T_START)) s"
  if [[ $OK -eq 1 ]]; then
    echo "machine proof PASSED"
  else
    echo "machine proof FAILED at $STAGE (exit status $status)"
  fi
  if [[ -n $WORK && -d $WORK ]]; then
    if [[ -n ${MACHINE_PROOF_KEEP:-} || $OK -ne 1 ]]; then
      echo "kept $WORK (console, the guest's logs, the images)"
    elif [[ -z $(leftovers) ]]; then
      rm -rf --one-file-system "$WORK"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

[[ $(id -u) == 0 ]] || die "needs root (the rig's image build: loop devices, chroot)"
for tool in qemu-system-x86_64 qemu-img cpack dpkg-deb partx debugfs sha256sum; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
for tool in build-image.sh run-vm.sh; do
  [[ -x $RIG_TOOLS/$tool ]] || die "no $RIG_TOOLS/$tool (KESTROVA_RIG names the rig's directory)"
done

# --- 1. the build, the package and the source --------------------------------------
STAGE="build"
t0=$SECONDS
say "building $BUILD and its .deb"
cmake --build "$BUILD" -j8 >/dev/null
rm -f "$BUILD"/kestrova-transport_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null) || die "cpack -G DEB failed"
DEB=$(compgen -G "$BUILD/kestrova-transport_*.deb" | head -n 1)
[[ -n $DEB ]] || die "cpack made no kestrova-transport_*.deb in $BUILD"
echo "   $DEB"
timed "build + .deb" "$((SECONDS - t0)) s"

STAGE="source disk"
t0=$SECONDS
say "the source: $GUEST (tools/boot-proof/make-guest.sh)"
"$ROOT/tools/boot-proof/make-guest.sh" plain
read -r p_start p_sectors < <(partx -g -n 1 -o START,SECTORS "$GUEST")
if [[ ! -s $ROOT_IMG || $GUEST -nt $ROOT_IMG ]]; then
  say "extracting $(basename "$ROOT_IMG") from $GUEST"
  dd if="$GUEST" of="$ROOT_IMG.partial" bs=1M conv=sparse status=none \
    iflag=skip_bytes,count_bytes skip=$((p_start * 512)) count=$((p_sectors * 512))
  mv "$ROOT_IMG.partial" "$ROOT_IMG"
fi
ROOT_BYTES=$(stat -c %s "$ROOT_IMG")
((ROOT_BYTES == p_sectors * 512)) || die "$ROOT_IMG has $ROOT_BYTES bytes, not $((p_sectors * 512))"
# Read from the file system image itself: nothing is mounted.
KERNEL_VER=$(debugfs -R 'ls -p /boot' "$ROOT_IMG" 2>/dev/null |
  awk -F/ '$6 ~ /^vmlinuz-/ { sub(/^vmlinuz-/, "", $6); print $6 }' | sort -V | tail -n 1)
[[ -n $KERNEL_VER ]] || die "the source has no /boot/vmlinuz-*"
echo "   root volume $((ROOT_BYTES >> 20)) MiB, kernel $KERNEL_VER"
timed "source disk" "$((SECONDS - t0)) s"

# --- 2. the rig image with the package's dependencies -------------------------------
# Package names of the .deb's Depends and Recommends, versions and
# alternatives dropped, in their order (the rig's cache key).
APT_PKGS=$(dpkg-deb -f "$DEB" Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
  sed -E 's/\|.*//; s/\(.*\)//; s/^ +//; s/ +$//' | awk 'NF && !seen[$0]++' | paste -sd ' ')
STAGE="rig image"
t0=$SECONDS
say "the rig image in $RIG with: $APT_PKGS"
RIG_DIR=$RIG APT_PKGS=$APT_PKGS SIZE=8G "$RIG_TOOLS/build-image.sh"
timed "rig image" "$((SECONDS - t0)) s"

# --- 3. the conversion machine -------------------------------------------------------
WORK=$(mktemp -d "${MACHINE_PROOF_DIR:-/var/tmp}/kestrova-machine-proof.XXXXXX")
TARGET=$WORK/target.img
truncate -s $((ROOT_BYTES + (4 << 20))) "$TARGET"
cp --sparse=always "$ROOT_IMG" "$WORK/source-root.img"
cp "$DEB" "$BUILD/bin/kestrova-sim" "$WORK/"
install -m 0755 "$HERE/guest.sh" "$WORK/run.sh"
{
  printf 'SERIAL=%q\n' "$SERIAL"
  printf 'MAPPED_UUID=%q\n' "$MAPPED_UUID"
  printf 'TASK=%q\n' "$TASK"
  printf 'OS_NAME=%q\n' "$OS_NAME"
  printf 'KERNEL_VER=%q\n' "$KERNEL_VER"
  printf 'RESTART=%q\n' "$RESTART"
} >"$WORK/proof.env"

STAGE="conversion machine"
say "booting the conversion machine (TCG, bound $VM_BOUND s), target $TARGET as a virtio disk with serial $SERIAL"
mkdir -p "$WORK/out"
RIG_IMAGE=$RIG/convmachine.qcow2 "$RIG_TOOLS/run-vm.sh" -t "$VM_BOUND" "$WORK" "$TARGET:$SERIAL" \
  >"$WORK/run-vm.log" 2>&1 &
VM_PID=$!
tail -n +1 -F --pid="$VM_PID" "$WORK/out/run.log" 2>/dev/null &
TAIL_PID=$!
vm_rc=0
wait "$VM_PID" || vm_rc=$?
VM_PID=""
stop "$TAIL_PID"
TAIL_PID=""
grep '^run-vm:' "$WORK/run-vm.log" | sed 's/^/   /'
VM_TIMES=$(sed -n 's/^run-vm: timings: //p' "$WORK/run-vm.log")
timed "conversion machine" "${VM_TIMES:-?}"
if ((vm_rc != 0)); then
  echo "== the console's last lines:" >&2
  tail -n 30 "$WORK/out/console.log" >&2 2>/dev/null || true
  die "the conversion machine's run ended with status $vm_rc (logs in $WORK/out)"
fi
[[ -s $WORK/out/summary ]] || die "the conversion machine wrote no summary"

# --- 4. the converted disk boots -------------------------------------------------------
STAGE="converted boot"
say "booting the converted disk on virtio (TCG, bound $BOOT_BOUND s, through a qcow2 overlay)"
SUM_BEFORE=$(sha256sum "$TARGET" | cut -d' ' -f1)
qemu-img create -q -f qcow2 -F raw -b "$TARGET" "$WORK/boot.qcow2"
CONSOLE=$WORK/converted.console
: >"$CONSOLE"
t0=$SECONDS
qemu-system-x86_64 -accel tcg -machine pc -cpu max -smp 2 -m 1024 \
  -drive "file=$WORK/boot.qcow2,format=qcow2,if=virtio" \
  -display none -monitor none -serial "file:$CONSOLE" -nic none -no-reboot \
  2>"$CONSOLE.qemu" &
QEMU_PID=$!
BOOT_SECS=""
while ((SECONDS - t0 < BOOT_BOUND)); do
  if grep -aq "$PROMPT" "$CONSOLE"; then
    BOOT_SECS=$((SECONDS - t0))
    break
  fi
  kill -0 "$QEMU_PID" 2>/dev/null || break
  sleep 1
done
stop "$QEMU_PID"
QEMU_PID=""
if [[ -z $BOOT_SECS ]]; then
  echo "== the converted guest's console (last lines):" >&2
  tr -d '\r' <"$CONSOLE" | tail -n 40 >&2
  cat "$CONSOLE.qemu" >&2
  timed "converted boot" "no prompt within $BOOT_BOUND s"
  die "the converted disk did not reach \"$PROMPT\" within $BOOT_BOUND s"
fi
timed "converted boot" "$BOOT_SECS s to \"$PROMPT\""
[[ $(sha256sum "$TARGET" | cut -d' ' -f1) == "$SUM_BEFORE" ]] || die "the boot changed $TARGET"
CMDLINE=$(tr -d '\r' <"$CONSOLE" | sed -n 's/^.*Command line: //p' | head -n 1)
ROOT_SEEN=$(tr -d '\r' <"$CONSOLE" |
  sed -En 's/^.*[[:space:]]([[:alnum:]-]+ \(vd[a-z]+[0-9]+\)): mounted filesystem.*/\1/p' | head -n 1)

STAGE="clean-up check"
OK=1
echo
echo "machine proof: what the conversion machine showed"
sed 's/^/  /' "$WORK/out/summary"
echo "  converted disk:        \"$PROMPT\" after $BOOT_SECS s on virtio (TCG, bound $BOOT_BOUND s, overlay; the image unchanged)"
echo "  kernel command line:   ${CMDLINE:-<not found on the console>}"
echo "  root mounted from:     ${ROOT_SEEN:-<not found on the console>}"
