#!/usr/bin/env bash
# The boot proof: a Linux system migrated and converted by the daemon really
# boots on virtio.
#
#   1. the source: the cached Debian 12 disk of make-guest.sh (built on first
#      use, about 20 minutes here), whose /etc/fstab and grub.cfg name /dev/sda1;
#      partition 1's bytes are extracted once next to it as the root volume.
#      The proof migrates a copy of that volume with the rc.local that the
#      daemon's autostart step leaves on a source machine (the three lines
#      that start /root/post_linux_process.sh): Debian 12 ships no rc.local,
#      and without it the first-boot script would never run;
#   2. the daemon runs as root on loopback, its target disk a loop device
#      over a sparse image in the proof's directory, its post-process-dir
#      holding the real packaging/post_process/post_linux_process.sh;
#   3. kestrova-sim migrates the root partition as a partition-root Linux
#      task (set-up lays out partition 1 at 1 MiB, the packer streams the
#      blocks) and asks for the conversion (NeedV2V false: fstab by UUID,
#      GRUB defaults, GRUB reinstalled onto the target disk, the first-boot
#      script and its flag /root/postprocessflag copied in);
#   4. qemu boots the converted disk as a virtio disk under TCG with a serial
#      console: it must show the guest's login prompt within the bound. The
#      getty waits for rc.local, so the first-boot script has finished (or
#      hung, and the prompt never comes) by then. Under TCG its initramfs
#      rebuild takes most of the boot (about 14 minutes here, against
#      seconds on a KVM host), hence the first boot's own bound. qemu is
#      stopped once the guest had time to write back, and the disk
#      inspected: the flag must be gone and
#      /var/log/kestrova-post-process.log must show the initramfs rebuilt;
#   5. the negative control: qemu boots the unconverted source disk the same
#      way; it must NOT reach the prompt within BOOT_PROOF_BOUND;
#   6. prints the verdict: conversion time, boot time, the kernel command
#      line and /etc/fstab the converted guest booted with, and the
#      first-boot script's log.
#
# The converted boot keeps its writes (the target image is the proof's own
# scratch file); the negative control runs with -snapshot, so the cached
# source is never changed.
#
# How the loop device reaches the daemon under the names the conversion
# derives (partition N of disk D is D followed by N): the daemon accepts a
# device without a disk serial only inside its unmapped-device-dir, with
# links resolved, so <dir>/disks holds block device NODES (mknod, not links):
# disks/vdb with the loop disk's device number, and disks/vdb1, made after the
# set-up has partitioned the disk and before any block is pushed, with the
# number of /dev/loopNp1 (kestrova-sim's --after-setup runs this script in
# that role).
#
# Usage: run.sh <build directory>     (./dev.sh boot-proof passes build/release)
#
# One variant of the matrix (matrix.sh) runs with BOOT_PROOF_VARIANT set
# (plain, no-virtio, lvm-split, grub-legacy, whole-disk, bullseye, uefi,
# uefi-to-bios, uefi-disk; the guest comes from make-guest.sh <variant>) and
# BOOT_PROOF_MATRIX=1: the first-boot script is proven by the single proof
# only, so here its flag is removed from the converted disk before the boot
# (the script, started by rc.local, then finds nothing to do and the login
# prompt comes without the initramfs rebuild), the disk boots with -snapshot
# within BOOT_PROOF_MATRIX_BOUND seconds (900), and one line
# "variant|layout|firmware|conversion s|boot s|verdict|last console lines"
# is written to BOOT_PROOF_RESULT.
#
# The UEFI variants take make-guest.sh's uefi disk (GPT: partition 1 the
# EFI System Partition, partition 2 the ext4 root; fstab and grub.cfg name
# /dev/sda1 and /dev/sda2) and boot every disk, the converted one and the
# negative control's, under their target's firmware (firmware.sh):
#   uefi          the root partition (/dev/sda2, ext4) and the ESP as a
#                 volume of its own (kestrova-sim --esp-image: /dev/sda1,
#                 vfat, MountPoint /boot/efi, UseType boot) on one target
#                 disk, the daemon set to target-firmware = "auto"; booted
#                 under OVMF;
#   uefi-to-bios  the same with target-firmware = "bios"; booted under
#                 SeaBIOS;
#   uefi-disk     the whole GPT disk as one Type "disk" volume with
#                 RootPartitionNum 2 (kestrova-sim --root-partition) onto a
#                 target 256 MiB larger (its backup GPT header then is not
#                 at the end), target-firmware = "auto"; booted under OVMF.
# Their negative control is the unconverted source disk on virtio under the
# same firmware: it names /dev/sda2, which a virtio disk is not. The root's
# partition on the target of uefi and uefi-to-bios is the daemon's to
# choose; the proof finds it by the source root's file-system UUID.
# Environment:
#   KESTROVA_CACHE        cache root (default /var/cache/kestrova-dev)
#   BOOT_PROOF_BOUND      seconds the unconverted boot is given (240)
#   BOOT_PROOF_FIRST_BOOT seconds the converted first boot may take to reach
#                         the prompt, the initramfs rebuild included (1800)
#   BOOT_PROOF_SETTLE     seconds the converted guest is given to write back
#                         after the prompt before qemu is stopped (45)
#   BOOT_PROOF_DIR        parent of the proof's directory (/dev/shm: the
#                         target image is written there, up to 2 GiB)
#   BOOT_PROOF_CONVERT_ONLY  1: migrate and convert with the boot check off,
#                         print the conversion's phases from the daemon's
#                         log and stop there (bench/conversion.sh)
# Needs root (loop devices, mknod, mounts). Never touches a disk of this
# machine: only the loop devices it attaches itself. Every exit stops qemu and
# the daemon, unmounts everything below the proof's directory and detaches
# the loop devices.
set -euo pipefail
# shellcheck source=tools/daemon.sh
source "$(dirname "${BASH_SOURCE[0]}")/../daemon.sh"

# --- the after-setup role -----------------------------------------------------
# Run by kestrova-sim between the set-up answer and the snapshot (for a whole
# disk: once its data, partition table included, has landed), with
# BOOT_PROOF_PARTITION="<loop device>:<disk node>:<count>": makes the nodes
# <disk node>1..<count> of the loop's partitions that the daemon will write
# to (<count> "all": as many as the set-up made, at least one, for a layout
# the proof does not fix). A node carries its partition's device number, which is given out
# afresh whenever the partition is dropped and added again (partx -u does
# that, and the conversion runs it); a partition held open cannot be
# dropped, so a sleeping holder keeps each open (their pids in
# <proof dir>/partition-holder.pid, ended by the proof's cleanup) and the
# numbers stay the nodes'.
if [[ -n ${BOOT_PROOF_PARTITION:-} ]]; then
  IFS=: read -r loop disk_node count <<<"$BOOT_PROOF_PARTITION"
  partx -u "$loop" 2>/dev/null || true
  if [[ $count == all ]]; then
    count=$(find "/sys/class/block/${loop##*/}/" -maxdepth 1 -name "${loop##*/}p*" | wc -l)
    ((count > 0)) || { echo "after-setup: the set-up made no partition on $loop" >&2; exit 1; }
  fi
  for n in $(seq "${count:-1}"); do
    part=${loop}p$n
    node=$disk_node$n
    for _ in $(seq 100); do
      [[ -b $part ]] && break
      sleep 0.1
    done
    [[ -b $part ]] || partx -a "$loop" 2>/dev/null || true
    for _ in $(seq 50); do
      [[ -b $part ]] && break
      sleep 0.1
    done
    [[ -b $part ]] || { echo "after-setup: $part did not appear" >&2; exit 1; }
    # shellcheck disable=SC2217  # the open descriptor is the point, not input
    sleep infinity <"$part" >/dev/null 2>&1 &
    echo $! >>"$(dirname "$disk_node")/../partition-holder.pid"
    IFS=: read -r maj min <"/sys/class/block/${part##*/}/dev"
    mknod -m 0600 "$node" b "$maj" "$min"
    echo "   after set-up: $node made for $part ($maj:$min)"
  done
  exit 0
fi

BUILD=$(cd "${1:?usage: run.sh <build directory>}" && pwd)
BIN=$BUILD/bin
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SELF=$HERE/$(basename "${BASH_SOURCE[0]}")
CACHE=${KESTROVA_CACHE:-/var/cache/kestrova-dev}
VARIANT=${BOOT_PROOF_VARIANT:-plain}
MATRIX=${BOOT_PROOF_MATRIX:-}
RESULT=${BOOT_PROOF_RESULT:-}
# How the variant's source reaches the daemon: "part" (one root partition),
# "split" (a separate /boot partition and the root volume) or "disk" (the
# whole disk).
SHAPE=part
# NEED_V2V: the conversion must add the virtio drivers (the real virt-v2v
# runs). SILENT: the guest has no serial console of its own. FIRMWARE: what
# every boot of the proof runs under, the target's firmware ("bios":
# SeaBIOS, "uefi": OVMF; tools/boot-proof/firmware.sh); TARGET_FIRMWARE: the
# daemon's target-firmware setting, left out of its configuration when
# empty. DISK_SLACK: bytes a whole disk's target has beyond the source disk.
NEED_V2V=""
SILENT=""
FIRMWARE=bios
TARGET_FIRMWARE=""
DISK_SLACK=0
case $VARIANT in
plain)
  GUEST_NAME=debian12
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  ;;
no-virtio)
  GUEST_NAME=debian12-no-virtio
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  NEED_V2V=1
  SILENT=1
  ;;
lvm-split)
  # The source's /boot partition and its vg0/root logical volume (XFS)
  # become partitions 1 and 2; its swap volume stays behind.
  GUEST_NAME=debian12-lvm
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  SHAPE="split"
  ;;
whole-disk)
  GUEST_NAME=debian12-lvm
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  SHAPE="disk"
  ;;
grub-legacy)
  GUEST_NAME=debian12-grub-legacy
  # What the source's agent reports for an old release; the legacy path
  # itself is chosen by the stage1 file the guest carries.
  OS_NAME="Debian GNU/Linux 5.0 (lenny)"
  ;;
bullseye)
  GUEST_NAME=debian11
  OS_NAME="Debian GNU/Linux 11 (bullseye)"
  ;;
uefi | uefi-to-bios)
  # The source's root partition and its EFI System Partition, sent as a
  # volume of its own; converted for the firmware the daemon decides
  # ("auto": the source's, UEFI) or for BIOS, and booted under that one.
  GUEST_NAME=debian12-uefi
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  SHAPE="esp"
  FIRMWARE=uefi
  TARGET_FIRMWARE=auto
  if [[ $VARIANT == uefi-to-bios ]]; then
    FIRMWARE=bios
    TARGET_FIRMWARE=bios
  fi
  ;;
uefi-disk)
  # The whole GPT disk, onto a larger target: its backup GPT header is not
  # at the target's end until the conversion moves it.
  GUEST_NAME=debian12-uefi
  OS_NAME="Debian GNU/Linux 12 (bookworm)"
  SHAPE="disk"
  FIRMWARE=uefi
  TARGET_FIRMWARE=auto
  DISK_SLACK=$((256 << 20))
  ;;
*)
  echo "boot-proof: unknown variant $VARIANT (plain, no-virtio, lvm-split, grub-legacy, whole-disk, bullseye, uefi, uefi-to-bios, uefi-disk)" >&2
  exit 2
  ;;
esac
GUEST=$CACHE/guest/$GUEST_NAME.raw
ROOT_IMG=$CACHE/guest/$GUEST_NAME-root.raw
BOOT_IMG=$CACHE/guest/$GUEST_NAME-boot.raw
ESP_IMG=$CACHE/guest/$GUEST_NAME-esp.raw
# ROOT_PARTNO: the converted root's partition on the target ("" for a root
# inside LVM, "uuid": the partition holding the source root's file system,
# for a layout the daemon decides by firmware). The guest's kernel is in
# partition DISK_BOOT_PART of a whole disk, in its DISK_BOOT_DIR.
DISK_BOOT_PART=1
DISK_BOOT_DIR=""
# CONTROL: the matrix boots the unconverted source as a negative control
# (not for the LVM guest, which boots on virtio unconverted too).
case $SHAPE in
part) LAYOUT="partition root" ROOT_PARTNO=1 CONTROL=1 ;;
split) LAYOUT="boot + root partitions" ROOT_PARTNO=2 CONTROL="" ;;
esp) LAYOUT="ESP + root partitions" ROOT_PARTNO=uuid CONTROL=1 ;;
disk) LAYOUT="whole disk" ROOT_PARTNO="" CONTROL="" ;;
esac
if [[ $GUEST_NAME == debian12-uefi && $SHAPE == disk ]]; then
  LAYOUT="whole GPT disk" ROOT_PARTNO=2 DISK_BOOT_PART=2 DISK_BOOT_DIR=/boot CONTROL=1
fi
case $FIRMWARE in
bios) FIRMWARE_NAME=SeaBIOS ;;
uefi) FIRMWARE_NAME=OVMF ;;
esac
BOUND=${BOOT_PROOF_BOUND:-240}
FIRST_BOOT=${BOOT_PROOF_FIRST_BOOT:-1800}
SETTLE=${BOOT_PROOF_SETTLE:-45}
POST_LOG=var/log/kestrova-post-process.log
POST_FLAG=root/postprocessflag
PROMPT='kestrova-guest login:'
TASK=boot-proof
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

WORK=""
LOOP=""
SRC_LOOP=""
QEMU_PID=""
OK=0
STAGE="start"
CONVERT_SECS=""

say() { echo "== $*"; }
die() { echo "boot-proof: $*" >&2; exit 1; }

# Mount points at or below $1, deepest first (mountinfo field 5; the proof's
# paths come from mktemp and contain nothing mountinfo would escape).
mounts_below() {
  awk -v base="$1" '$5 == base || index($5, base "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r
}

stop() { # pid
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$1" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# shellcheck disable=SC2317  # called through the trap below
cleanup() {
  local status=$? m
  set +e
  stop "$QEMU_PID"
  stop "$DAEMON_PID"
  if [[ -s ${WORK:-/nonexistent}/partition-holder.pid ]]; then
    while read -r m; do stop "$m"; done <"$WORK/partition-holder.pid"
  fi
  if [[ -n $WORK ]]; then
    for m in $(mounts_below "$WORK"); do
      umount "$m" 2>/dev/null || umount -l "$m" || echo "cannot unmount $m" >&2
    done
  fi
  for m in "$LOOP" "$SRC_LOOP"; do
    [[ -z $m ]] || losetup -d "$m" || echo "cannot detach $m" >&2
  done
  if [[ $OK -ne 1 ]]; then
    if [[ -n $RESULT ]]; then
      local last=""
      [[ ! -s ${WORK:-/nonexistent}/converted.console ]] ||
        last=$(tr -d '\r' <"$WORK/converted.console" | grep -av '^[[:space:]]*$' |
          tail -n 3 | tr '\n|' '  ')
      printf '%s|%s|%s|%s|%s|FAILED at %s|%s\n' "$VARIANT" "$LAYOUT" "$FIRMWARE_NAME" \
        "${CONVERT_SECS:--}" "${BOOT_SECS:--}" "$STAGE" "$last" >"$RESULT"
    fi
    echo "boot proof FAILED (exit status $status)" >&2
    if [[ -s $WORK/transport.log ]]; then
      echo "== last lines of the daemon's log:" >&2
      tail -n 25 "$WORK/transport.log" >&2
    fi
  fi
  if [[ -n $WORK && -d $WORK ]]; then
    if [[ -n $(mounts_below "$WORK") ]]; then
      echo "leaving $WORK: something is still mounted below it" >&2
      status=1
    elif [[ -n ${BOOT_PROOF_KEEP:-} ]]; then
      echo "kept $WORK" >&2
    else
      rm -rf --one-file-system "$WORK"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

[[ $(id -u) == 0 ]] || die "needs root (loop devices, device nodes, mounts)"
for tool in "$BIN/kestrova-transport" "$BIN/kestrova-sim"; do
  [[ -x $tool ]] || die "missing $tool (build first)"
done
for tool in qemu-system-x86_64 parted partx udevadm losetup mknod blkid sfdisk; do
  command -v "$tool" >/dev/null || die "$tool not found"
done

# The conversion's appliance and virt-v2v's boot a kernel of this machine's
# (or one unpacked into the cache where /boot has none).
# shellcheck source=tools/appliance-kernel.sh
source "$HERE/../appliance-kernel.sh"
# shellcheck source=tools/boot-proof/firmware.sh
source "$HERE/firmware.sh"

# --- 1. the source -------------------------------------------------------------
start=$SECONDS
STAGE="guest build"
"$HERE/make-guest.sh" "$VARIANT"
GUEST_BUILD="cached"
((SECONDS - start < 5)) || GUEST_BUILD="built in $((SECONDS - start)) s"
[[ -n $MATRIX || $SHAPE == part ]] || die "variant $VARIANT runs in the matrix only (--matrix $VARIANT)"

# Bytes $2 at offset $1 of the guest disk, extracted once into $3 (again when
# the disk is newer), under a temporary name renamed when complete.
extract() { # offset bytes file
  if [[ ! -s $3 || $GUEST -nt $3 ]]; then
    say "extracting $(basename "$3") from $GUEST"
    dd if="$GUEST" of="$3.partial" bs=1M conv=sparse status=none \
      iflag=skip_bytes,count_bytes skip="$1" count="$2"
    mv "$3.partial" "$3"
  fi
  (($(stat -c %s "$3") == $2)) || die "$3 has $(stat -c %s "$3") bytes, not $2"
}

# Partition $1 of the guest disk, extracted once into $2.
extract_partition() { # number file
  local p_start p_sectors
  read -r p_start p_sectors < <(partx -g -n "$1" -o START,SECTORS "$GUEST")
  extract $((p_start * 512)) $((p_sectors * 512)) "$2"
}

# The source's volumes as the daemon receives them: partition 1 (part), the
# boot partition and the root logical volume at the offsets make-guest.sh
# recorded (split), the EFI System Partition and the root, partitions 1 and
# 2 (esp), or the whole disk (disk).
case $SHAPE in
part) extract_partition 1 "$ROOT_IMG" ;;
esp)
  extract_partition 1 "$ESP_IMG"
  extract_partition 2 "$ROOT_IMG"
  ;;
split)
  read -r _ boot_at boot_bytes < <(grep '^boot ' "${GUEST%.raw}.layout")
  read -r _ root_at root_bytes < <(grep '^root ' "${GUEST%.raw}.layout")
  extract "$boot_at" "$boot_bytes" "$BOOT_IMG"
  extract "$root_at" "$root_bytes" "$ROOT_IMG"
  ;;
esac
if [[ $SHAPE == disk ]]; then
  ROOT_BYTES=$(stat -c %s "$GUEST")
  echo "   source: $GUEST ($GUEST_BUILD); the whole disk, $((ROOT_BYTES >> 20)) MiB"
else
  ROOT_BYTES=$(stat -c %s "$ROOT_IMG")
  echo "   source: $GUEST ($GUEST_BUILD); root volume $((ROOT_BYTES >> 20)) MiB"
fi
BOOT_BYTES=0
[[ $SHAPE != split ]] || BOOT_BYTES=$(stat -c %s "$BOOT_IMG")
ROOT_UUID=""
if [[ $SHAPE == esp ]]; then
  BOOT_BYTES=$(stat -c %s "$ESP_IMG")
  ROOT_UUID=$(blkid -o value -s UUID "$ROOT_IMG")
  [[ -n $ROOT_UUID ]] || die "$ROOT_IMG has no file-system UUID"
  echo "   EFI System Partition $((BOOT_BYTES >> 20)) MiB; target firmware: ${TARGET_FIRMWARE} (booted under $FIRMWARE_NAME)"
fi

WORK=$(mktemp -d "${BOOT_PROOF_DIR:-/dev/shm}/kestrova-boot-proof.XXXXXX")
mkdir -p "$WORK/disks" "$WORK/tasks" "$WORK/v2v" "$WORK/v2v-logs" "$WORK/post" "$WORK/mnt"

# The newest kernel version under $1.
kernel_in() {
  find "$1" -maxdepth 1 -name 'vmlinuz-*' -printf '%f\n' |
    sed 's/^vmlinuz-//' | sort -V | tail -n 1
}

if [[ $SHAPE == disk ]]; then
  # Sent as it is: the LVM guest's root is inside LVM, which this machine
  # may be unable to map, and the whole-disk conversion stages no first-boot
  # script for it; the UEFI guest's ESP is FAT, which this machine's kernel
  # may not mount.
  SOURCE=$GUEST
  read -r p_start p_sectors < <(partx -g -n "$DISK_BOOT_PART" -o START,SECTORS "$GUEST")
  mount -o ro,loop,noload,offset=$((p_start * 512)),sizelimit=$((p_sectors * 512)) \
    "$GUEST" "$WORK/mnt"
  KERNEL_VER=$(kernel_in "$WORK/mnt$DISK_BOOT_DIR")
  umount "$WORK/mnt"
else
  # The source machine as the daemon's autostart step leaves it: an
  # executable rc.local whose first command line is preceded by the three
  # lines that start the first-boot script. Written into a copy, so the
  # cached volume stays as make-guest.sh built it.
  SOURCE=$WORK/source-root.img
  cp --sparse=always "$ROOT_IMG" "$SOURCE"
  SRC_LOOP=$(losetup --find --show "$SOURCE")
  mount "$SRC_LOOP" "$WORK/mnt"
  [[ ! -e $WORK/mnt/etc/rc.local ]] || die "the source already has an /etc/rc.local"
  [[ $SHAPE == split ]] || KERNEL_VER=$(kernel_in "$WORK/mnt/boot")
  cat >"$WORK/mnt/etc/rc.local" <<'RCLOCAL'
#!/bin/sh -e
#
# rc.local: run by systemd's rc-local.service at the end of the boot.
#
if [ -f /root/post_linux_process.sh ];then
/root/post_linux_process.sh
fi
exit 0
RCLOCAL
  chmod 0755 "$WORK/mnt/etc/rc.local"
  umount "$WORK/mnt"
  losetup -d "$SRC_LOOP"
  SRC_LOOP=""
  echo "   source copy with the rc.local autostart: $SOURCE"
  if [[ $SHAPE == split ]]; then
    mount -o ro,loop,noload "$BOOT_IMG" "$WORK/mnt"
    KERNEL_VER=$(kernel_in "$WORK/mnt")
    umount "$WORK/mnt"
  fi
fi
[[ -n $KERNEL_VER ]] || die "the source has no /boot/vmlinuz-*"

# --- 2. the target disk and the daemon ----------------------------------------
say "attaching the target disk and starting kestrova-transport as root"
# A whole disk lands on a disk of its size (larger by DISK_SLACK for the
# UEFI guest); partitions need room for the 1 MiB gap before them and some
# after (a GPT's backup copy among it).
TARGET=$WORK/target.img
if [[ $SHAPE == disk ]]; then
  truncate -s $((ROOT_BYTES + DISK_SLACK)) "$TARGET"
else
  truncate -s $((ROOT_BYTES + BOOT_BYTES + (4 << 20))) "$TARGET"
fi
LOOP=$(losetup --find --show --partscan "$TARGET")
IFS=: read -r maj min <"/sys/class/block/${LOOP##*/}/dev"
mknod -m 0600 "$WORK/disks/vdb" b "$maj" "$min"
echo "   target: $LOOP ($maj:$min) over $TARGET, named $WORK/disks/vdb"

install -m 0755 "$ROOT/packaging/post_process/post_linux_process.sh" "$WORK/post/"
daemon_ports "$BIN/kestrova-sim"
"$BIN/kestrova-sim" gencert "$WORK/transport.pem" 127.0.0.1 localhost
daemon_config "$WORK/transport.conf" "$WORK" "$WORK/transport.pem" "\
unmapped-device-dir = \"$WORK/disks\"
partition-tool = \"/usr/sbin/parted\"
work-dir = \"$WORK/v2v\"
v2v-log-dir = \"$WORK/v2v-logs\"
post-process-dir = \"$WORK/post\"
grub-template = \"$ROOT/packaging/grub.conf\"
tool-dir = \"$ROOT/packaging/tool-dir\"
v2v-force-tcg = true
boot-check = \"$([[ -n ${BOOT_PROOF_CONVERT_ONLY:-} ]] && echo off || echo require)\"
boot-check-seconds = 600${TARGET_FIRMWARE:+
target-firmware = \"$TARGET_FIRMWARE\"}"
if [[ -n $NEED_V2V ]]; then
  for tool in virt-v2v virt-v2v-in-place qemu-img; do
    command -v "$tool" >/dev/null || die "$tool not found (apt-get install virt-v2v)"
  done
fi
# The conversion's appliance (and virt-v2v's) boots a kernel of this machine's.
appliance_kernel "$CACHE" || die "no kernel for the conversion appliance"
daemon_start "$BIN/kestrova-transport" "$WORK/transport.conf" "$WORK/transport.log" "$WORK/stdout" ||
  die "the daemon did not start"

# --- 3. migration and conversion ------------------------------------------------
case $SHAPE in
part)
  say "migrating the root partition as a partition-root Linux task, then converting it"
  SHAPE_ARGS=(--layout part --fs ext4 --after-setup "$SELF")
  export BOOT_PROOF_PARTITION="$LOOP:$WORK/disks/vdb:1"
  ;;
split)
  say "migrating the boot partition and the root volume (XFS) as a partition-root Linux task, then converting it"
  SHAPE_ARGS=(--layout part --fs xfs --root-path /dev/mapper/vg0-root
    --boot-image "$BOOT_IMG" --boot-fs ext4 --boot-path /dev/sda1 --after-setup "$SELF")
  export BOOT_PROOF_PARTITION="$LOOP:$WORK/disks/vdb:2"
  ;;
esp)
  say "migrating the root partition and the EFI System Partition (vfat, /boot/efi) as a partition-root Linux task, then converting it (target-firmware \"$TARGET_FIRMWARE\")"
  SHAPE_ARGS=(--layout part --fs ext4 --root-path /dev/sda2
    --esp-image "$ESP_IMG" --esp-path /dev/sda1 --after-setup "$SELF")
  # A UEFI target has both on its disk; how a BIOS target keeps the ESP is
  # the daemon's to decide, so its partitions are taken as they come.
  parts=all
  [[ $FIRMWARE != uefi ]] || parts=2
  export BOOT_PROOF_PARTITION="$LOOP:$WORK/disks/vdb:$parts"
  ;;
disk)
  say "migrating the whole disk as a whole-disk Linux task, then converting it${TARGET_FIRMWARE:+ (target-firmware \"$TARGET_FIRMWARE\")}"
  # Its partitions come with its data: their nodes are made once every block
  # has landed, before the conversion (and its boot check) reads them.
  SHAPE_ARGS=(--before-convert "$SELF")
  # As the source's agent reports a disk whose root is a plain partition
  # (RootPartitionNum); the LVM guest's root is a logical volume.
  [[ -z $ROOT_PARTNO ]] || SHAPE_ARGS+=(--root-partition "$ROOT_PARTNO")
  export BOOT_PROOF_PARTITION="$LOOP:$WORK/disks/vdb:2"
  ;;
esac
STAGE="migration or conversion"
start=$SECONDS
[[ -z $NEED_V2V ]] || SHAPE_ARGS+=(--need-v2v)
"$BIN/kestrova-sim" migrate --transport "127.0.0.1:$RPC_PORT" --ca "$WORK/transport.pem" \
  --conductor-port "$CONDUCTOR_PORT" --packer-port "$PACKER_PORT" \
  --image "$SOURCE:$WORK/disks/vdb" "${SHAPE_ARGS[@]}" \
  --os-name "$OS_NAME" --kernel-ver "$KERNEL_VER" \
  --task "$TASK" --streams 2 --convert --timeout 1500 |
  tee "$WORK/migrate.out"
unset BOOT_PROOF_PARTITION
MIGRATE_SECS=$((SECONDS - start))
grep -q '^verdict: OK.*(converted)' "$WORK/migrate.out" || die "migration or conversion failed"
MIGRATED=$(sed -n 's/^migrated \(.*\) in [0-9.]* s:.*/\1/p' "$WORK/migrate.out")
CONVERT_SECS=$(sed -n 's/^conversion finished (301): success in \([0-9.]*\) s$/\1/p' "$WORK/migrate.out")
if [[ -n ${BOOT_PROOF_CONVERT_ONLY:-} ]]; then
  # The phases, from the daemon's own log lines.
  field() { grep -a "\"msg\":\"$1\"" "$WORK/transport.log" | tail -n 1 |
    sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p"; }
  echo "conversion phases: total ${CONVERT_SECS} s; appliance launch $(field "conversion appliance up" seconds) s;" \
    "commit $(field "conversion committed" seconds) s"
  OK=1
  exit 0
fi
# The daemon boots the converted disk itself before its 301 (boot-check =
# "require"): its verdict must be "came up".
BOOT_CHECK=$(grep -a '"msg":"boot check"' "$WORK/transport.log" | tail -n 1)
CHECK_VERDICT=$(sed -n 's/.*"verdict":"\([^"]*\)".*/\1/p' <<<"$BOOT_CHECK")
CHECK_SECS=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' <<<"$BOOT_CHECK")
[[ $CHECK_VERDICT == "came up" ]] || die "boot check: ${BOOT_CHECK:-no verdict in the log}"
stop "$DAEMON_PID"
DAEMON_PID=""
sync
blockdev --flushbufs "$LOOP"

# --- 4./5. the boots -----------------------------------------------------------
# Boots $1 as a virtio disk under the target's firmware (FIRMWARE; OVMF
# with a fresh copy of its variable store each time, so no boot inherits a
# boot entry an earlier one made) with its console on $2 (qemu's own
# messages in $2.qemu) for at most $4 seconds; sets BOOT_SECS to the seconds
# until the login prompt, or to "" when it did not come (or qemu ended
# first). $3 "snapshot" leaves the disk unchanged; "keep" lets the guest
# write to it and, before qemu is stopped, gives it SETTLE seconds to write
# back what it wrote (the kernel's default expiry is 30 s). The guest has no logind, so an
# ACPI power button would go unheard. SETTLED says how it ended.
boot() {
  local disk=$1 console=$2 mode=$3 bound=$4 t0 extra=()
  : >"$console"
  [[ $mode == keep ]] || extra=(-snapshot)
  firmware_args "$FIRMWARE" "$WORK" || die "no $FIRMWARE_NAME firmware"
  t0=$SECONDS
  qemu-system-x86_64 -accel tcg "${FIRMWARE_ARGS[@]}" -cpu max -smp 2 -m 1024 \
    -drive "file=$disk,format=raw,if=virtio" "${extra[@]}" \
    -display none -monitor none -serial "file:$console" -nic none -no-reboot \
    2>"$console.qemu" &
  QEMU_PID=$!
  BOOT_SECS=""
  SETTLED=""
  while ((SECONDS - t0 < bound)); do
    if grep -aq "$PROMPT" "$console"; then
      BOOT_SECS=$((SECONDS - t0))
      break
    fi
    kill -0 "$QEMU_PID" 2>/dev/null || break
    sleep 1
  done
  if [[ $mode == keep ]] && kill -0 "$QEMU_PID" 2>/dev/null; then
    # Also when the prompt did not come: what the guest logged is the
    # diagnosis.
    sleep "$SETTLE"
    SETTLED="qemu stopped ${SETTLE} s after the prompt, its writes back on the disk"
  fi
  stop "$QEMU_PID"
  QEMU_PID=""
}

# Boots a copy of disk $1 (a file) as a virtio disk for $3 seconds, its writes
# kept in the copy, then reads back what the guest's own journal recorded of
# that boot: for a guest without a serial console of its own, which says
# nothing on ours. Sets BOOT_SECS to the guest's own clock (seconds since
# its kernel started) at the first sign that it came up (rc-local.service or
# a getty started, or the multi-user target reached), or to "" when there is
# none; JOURNAL_LINES to the number of entries of the boot, JOURNAL_CMDLINE
# to the kernel command line it logged. $2 names the console file. The
# guest's root is partition 1 at 1 MiB, as for every partition-root variant.
boot_silent() {
  local copy=$WORK/silent.img j
  cp --sparse=always "$1" "$copy"
  boot "$copy" "$2" keep "$3"
  JOURNAL_LINES=0
  JOURNAL_CMDLINE=""
  BOOT_SECS=""
  mount -o ro,loop,noload,offset=$((2048 * 512)) "$copy" "$WORK/mnt"
  j=$WORK/mnt/var/log/journal
  if [[ -d $j ]]; then
    journalctl -D "$j" -o short-monotonic --no-pager >"$2.journal" 2>/dev/null || true
    JOURNAL_LINES=$(grep -c '^\[' "$2.journal" || true)
    JOURNAL_CMDLINE=$(sed -n 's/^.*kernel: Command line: //p' "$2.journal" | head -n 1)
    # No such line (the negative control) is no error.
    BOOT_SECS=$(grep -m 1 -E 'Start(ed|ing) rc-local\.service|Started getty@tty1\.service|Reached target multi-user\.target' "$2.journal" |
      sed -n 's/^\[ *\([0-9]*\)\..*/\1/p' || true)
  fi
  umount "$WORK/mnt"
  rm -f "$copy"
}

# The negative control: the unconverted source disk booted the same way on
# virtio must not come up within BOUND seconds. Sets CONTROL_LAST to why it
# stopped, as the guest said it, else its last words.
negative_control() {
  say "negative control: booting the unconverted source disk the same way"
  STAGE="negative control"
  if [[ -n $SILENT ]]; then
    boot_silent "$GUEST" "$WORK/source.console" "$BOUND"
    ((JOURNAL_LINES == 0)) ||
      die "the unconverted disk wrote $JOURNAL_LINES journal entries on virtio: the proof proves nothing"
    CONTROL_LAST="nothing in its journal after ${BOUND} s: its root file system was never mounted"
    return
  fi
  boot "$GUEST" "$WORK/source.console" snapshot "$BOUND"
  if [[ -n $BOOT_SECS ]]; then
    die "the unconverted disk reached \"$PROMPT\" after ${BOOT_SECS} s: the proof proves nothing"
  fi
  CONTROL_LAST=$(tr -d '\r' <"$WORK/source.console" | grep -a '^ALERT!' | tail -n 1 || true)
  [[ -n $CONTROL_LAST ]] ||
    CONTROL_LAST=$(tr -d '\r' <"$WORK/source.console" | grep -av '^[[:space:]]*$' | tail -n 1 || true)
  # A GPT disk under SeaBIOS: no boot code that says anything.
  [[ -n $CONTROL_LAST ]] || CONTROL_LAST="nothing on the serial console under $FIRMWARE_NAME"
  echo "   no login prompt within ${BOUND} s"
}

# After a failed converted boot: what the first-boot script logged, and
# what the guest's journal kept of rc-local.service.
show_first_boot() {
  blockdev --flushbufs "$LOOP"
  partx -u "$LOOP" 2>/dev/null || true
  blockdev --flushbufs "${LOOP}p1"
  mount -o ro "${LOOP}p1" "$WORK/mnt" || return 0
  echo "== /$POST_LOG of the converted system:"
  sed 's/^/    /' "$WORK/mnt/$POST_LOG" 2>/dev/null || echo "    <none>"
  if [[ -d $WORK/mnt/var/log/journal ]]; then
    echo "== the guest's journal, rc-local.service and the last lines:"
    journalctl --directory="$WORK/mnt/var/log/journal" --no-pager -u rc-local.service 2>&1 | tail -n 40
    journalctl --directory="$WORK/mnt/var/log/journal" --no-pager 2>&1 | tail -n 60
  fi
  umount "$WORK/mnt"
}

# The number of the target's partition holding the file system whose UUID
# is $1; fails when none does.
partition_with_uuid() { # uuid
  local p name=${LOOP##*/}
  partx -u "$LOOP" 2>/dev/null || true
  for p in "/sys/class/block/$name/$name"p*; do
    [[ -e $p ]] || continue
    if [[ $(blkid -p -o value -s UUID "/dev/${p##*/}" 2>/dev/null) == "$1" ]]; then
      echo "${p##*/"$name"p}"
      return 0
    fi
  done
  return 1
}

if [[ -n $MATRIX ]]; then
  # What the daemon laid out.
  TARGET_LAYOUT=$(sfdisk -d "$TARGET" 2>/dev/null | grep -E '^(label:|last-lba:|/)' |
    sed "s#^$TARGET#p#; s/^/    /" || true)
  if [[ $ROOT_PARTNO == uuid ]]; then
    ROOT_PARTNO=$(partition_with_uuid "$ROOT_UUID") ||
      die "no partition of the converted disk holds the source's root file system (UUID $ROOT_UUID)"
  fi
  # The first-boot script's work is the single proof's to wait for. (A
  # whole disk gets no first-boot script when its root is inside LVM.)
  if [[ -n $ROOT_PARTNO ]]; then
    partx -u "$LOOP" 2>/dev/null || true
    mount "${LOOP}p$ROOT_PARTNO" "$WORK/mnt"
    rm -f "$WORK/mnt/$POST_FLAG" "$WORK/mnt/kestrova/postprocessflag"
    FSTAB=$(grep -v '^[[:space:]]*$' "$WORK/mnt/etc/fstab" | sed 's/^/    /' || true)
    umount "$WORK/mnt"
    blockdev --flushbufs "${LOOP}p$ROOT_PARTNO"
  fi
  blockdev --flushbufs "$LOOP"
  MBOUND=${BOOT_PROOF_MATRIX_BOUND:-900}
  STAGE="converted boot"
  if [[ -n $SILENT ]]; then
    SBOUND=${BOOT_PROOF_SILENT_BOUND:-420}
    say "booting a copy of the converted disk on virtio (TCG, ${SBOUND} s, first-boot flag left out; no serial console: its journal is read back)"
    boot_silent "$TARGET" "$WORK/converted.console" "$SBOUND"
    if [[ -z $BOOT_SECS ]]; then
      tail -n 40 "$WORK/converted.console.journal" >&2 2>/dev/null || true
      die "the converted disk's journal shows no boot that came up within ${SBOUND} s ($JOURNAL_LINES entries)"
    fi
    CONVERTED_SECS=$BOOT_SECS
    PROMPT_SAID="came up after ${CONVERTED_SECS} s by its own journal ($JOURNAL_LINES entries; ${SBOUND} s run, TCG, first-boot flag left out)"
    CMDLINE=$JOURNAL_CMDLINE
  else
    say "booting the converted disk on virtio under $FIRMWARE_NAME (TCG, bound ${MBOUND} s, first-boot flag left out)"
    boot "$LOOP" "$WORK/converted.console" snapshot "$MBOUND"
    if [[ -z $BOOT_SECS ]]; then
      echo "== console of the converted guest (last lines):" >&2
      tr -d '\r' <"$WORK/converted.console" | tail -n 40 >&2
      die "the converted disk did not reach \"$PROMPT\" within ${MBOUND} s"
    fi
    CONVERTED_SECS=$BOOT_SECS
    PROMPT_SAID="\"$PROMPT\" after ${CONVERTED_SECS} s (bound ${MBOUND} s, TCG, $FIRMWARE_NAME, first-boot flag left out)"
    CMDLINE=$(tr -d '\r' <"$WORK/converted.console" | sed -n 's/^.*Command line: //p' | head -n 1)
  fi
  echo "   $PROMPT_SAID"
  if [[ -n $CONTROL ]]; then
    negative_control
  else
    # The source names its root by LVM path, found on any disk bus, and its
    # initramfs carries virtio: unconverted, it boots on virtio too.
    CONTROL_LAST="none (the unconverted source boots on virtio too: LVM paths, virtio in its initramfs)"
  fi
  OK=1
  [[ -z $RESULT ]] || printf '%s|%s|%s|%s|%s|PASSED|control: %s\n' "$VARIANT" "$LAYOUT" "$FIRMWARE_NAME" \
    "${CONVERT_SECS:-?}" "$CONVERTED_SECS" "${CONTROL_LAST:-<silent console>}" >"$RESULT"
  cat <<VERDICT

boot proof PASSED for variant $VARIANT
  migrated+converted:  ${MIGRATE_SECS} s, of which the conversion (code 10 to 301) ${CONVERT_SECS:-?} s
  boot check:          ${CHECK_VERDICT} after ${CHECK_SECS} s (TCG; console $WORK/v2v-logs/v2v_$TASK.console)
  converted, virtio:   $PROMPT_SAID
  unconverted, virtio: ${CONTROL_LAST:-<silent console>}
  kernel command line: ${CMDLINE:-<not found on the console>}
  target disk:         target-firmware ${TARGET_FIRMWARE:-not set}, booted under $FIRMWARE_NAME
${TARGET_LAYOUT:-    <no partition table>}
  /etc/fstab of the converted system:
${FSTAB:-    <not read: the root is not a partition of the target>}
VERDICT
  exit 0
fi

say "booting the converted disk on virtio (TCG, bound ${FIRST_BOOT} s: its first boot rebuilds the initramfs)"
boot "$LOOP" "$WORK/converted.console" keep "$FIRST_BOOT"
if [[ -z $BOOT_SECS ]]; then
  echo "== console of the converted guest (last lines):" >&2
  tr -d '\r' <"$WORK/converted.console" | tail -n 60 >&2
  cat "$WORK/converted.console.qemu" >&2
  [[ -s $WORK/converted.console ]] ||
    echo "(nothing on the serial console: the boot loader stopped before reading its configuration)" >&2
  echo "   ${SETTLED:-qemu ended by itself}" >&2
  show_first_boot >&2
  die "the converted disk did not reach \"$PROMPT\" within ${FIRST_BOOT} s"
fi
CONVERTED_SECS=$BOOT_SECS
echo "   login prompt after ${CONVERTED_SECS} s; $SETTLED"

# --- what the first boot left on the converted disk ------------------------------
# qemu wrote through the whole disk's device; the partition's device may
# still cache blocks from the conversion's mount.
blockdev --flushbufs "$LOOP"
partx -u "$LOOP" 2>/dev/null || true
blockdev --flushbufs "${LOOP}p1"
mount -o ro "${LOOP}p1" "$WORK/mnt"
FSTAB=$(grep -v '^[[:space:]]*$' "$WORK/mnt/etc/fstab" | sed 's/^/    /' || true)
FLAG_LEFT=""
[[ ! -e $WORK/mnt/$POST_FLAG ]] || FLAG_LEFT=1
LOG_FOUND=""
POST_LINES=""
if [[ -f $WORK/mnt/$POST_LOG ]]; then
  LOG_FOUND=1
  POST_LINES=$(sed 's/^/    /' "$WORK/mnt/$POST_LOG")
fi
umount "$WORK/mnt"
[[ -n $(mounts_below "$WORK") ]] && die "something is still mounted below $WORK"

if [[ -n $LOG_FOUND ]]; then
  echo "== /$POST_LOG of the converted system:"
  echo "${POST_LINES:-    <empty>}"
fi
[[ -n $LOG_FOUND ]] || die "the converted system has no /$POST_LOG: the first-boot script did not run"
[[ -z $FLAG_LEFT ]] || die "/$POST_FLAG is still on the converted system"
grep -q ' run: update-initramfs ' <<<"$POST_LINES" ||
  die "the first-boot script's log shows no initramfs rebuild"
grep -q 'update-initramfs: Generating /boot/initrd.img-' <<<"$POST_LINES" ||
  die "update-initramfs generated no initramfs"
! grep -q 'failed with exit status [0-9]*: update-initramfs' <<<"$POST_LINES" ||
  die "the initramfs rebuild failed"
grep -q ' post-process finished ' <<<"$POST_LINES" ||
  die "the first-boot script's log does not end with \"post-process finished\""

negative_control

# --- 6. what the guest booted with ---------------------------------------------
CMDLINE=$(tr -d '\r' <"$WORK/converted.console" |
  sed -n 's/^.*Command line: //p' | head -n 1)
ROOT_SEEN=$(tr -d '\r' <"$WORK/converted.console" |
  sed -En 's/^.*[[:space:]]([[:alnum:]-]+ \(vd[a-z]+[0-9]+\)): mounted filesystem.*/\1/p' | head -n 1)

OK=1
cat <<VERDICT

boot proof PASSED
  source:              Debian 12 disk ($GUEST_BUILD), root partition of ${MIGRATED:-?}
  migrated+converted:  ${MIGRATE_SECS} s, of which the conversion (code 10 to 301) ${CONVERT_SECS:-?} s
  boot check:          ${CHECK_VERDICT} after ${CHECK_SECS} s (TCG; console $WORK/v2v-logs/v2v_$TASK.console)
  converted, virtio:   "$PROMPT" after ${CONVERTED_SECS} s (bound ${FIRST_BOOT} s, TCG), the first-boot script's initramfs rebuild included
  unconverted, virtio: no prompt within ${BOUND} s: ${CONTROL_LAST:-<silent console>}
  kernel command line: ${CMDLINE:-<not found on the console>}
  root mounted from:   ${ROOT_SEEN:-<not found on the console>}
  /etc/fstab of the converted system:
${FSTAB:-    <empty>}
  first-boot script:   /$POST_FLAG removed; /$POST_LOG:
$POST_LINES
VERDICT
