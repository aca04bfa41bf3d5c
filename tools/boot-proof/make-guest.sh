#!/usr/bin/env bash
# Builds, once, a small bootable Debian 12 (bookworm) disk image that stands in
# for a copied source server in conversion tests and in the boot proof.
#
# Result: ${KESTROVA_CACHE:-/var/cache/kestrova-dev}/guest/debian12.raw
#   - raw, 2 GiB sparse, msdos label, one partition: partition 1, ext4, from
#     1 MiB to the end, bootable flag set;
#   - a debootstrapped bookworm with linux-image-amd64, grub-pc (boot code in
#     the image's MBR and 1 MiB gap), systemd-sysv, udev and ifupdown; root's
#     password stays locked, as debootstrap leaves it;
#   - written as a source machine would have it before conversion: /etc/fstab
#     and the kernel command line in /boot/grub/grub.cfg name /dev/sda1 for /,
#     /etc/default/grub carries an "rd.lvm.lv=vg/root" word (the conversion's
#     GRUB step must drop it) and "console=ttyS0", so the kernel and a getty
#     (started by systemd for the kernel console) talk on the first serial
#     port; hostname "kestrova-guest".
#
# Usage: make-guest.sh [VARIANT]    (default: plain)
#   plain        the image above
#   grub-legacy  debian12-grub-legacy.raw: a copy of plain whose boot loader
#                configuration is GRUB legacy's, as an old release has it:
#                /boot/grub/grub.conf (title/root/kernel/initrd, the kernel
#                naming root=/dev/sda1) with menu.lst linked to it, a
#                device.map naming (hd0) /dev/sda, the stage1/stage2 files,
#                and no grub.cfg, GRUB 2 module directory or
#                /etc/default/grub. Debian 12 has no GRUB legacy, so the
#                stage files are stand-ins (text, not boot code), no grub
#                shell is installed, and the MBR boot code and the gap
#                after it are zeroed (the source's own legacy boot code
#                cannot be had): only boot code the conversion writes can
#                start it. Its packages still include GRUB 2's tools.
#   bullseye     debian11.raw: the plain image's recipe with Debian 11
#                (bullseye): an older kernel and GRUB.
#   no-virtio    debian12-no-virtio.raw: a copy of plain that cannot boot on
#                virtio by itself: its initramfs is rebuilt with
#                MODULES=list and the drivers a dependency-based initramfs of
#                a SATA/IDE machine holds (ahci, ata_piix, ata_generic,
#                sd_mod, ext4; a chroot over a loop device would make
#                MODULES=dep pick the loop driver instead), checked with
#                lsinitramfs to hold no virtio module; its kernel command
#                line and GRUB have no serial console ("quiet", no
#                GRUB_TERMINAL).
#   lvm          debian12-lvm.raw (also built for the names lvm-split and
#                whole-disk, which use it): the plain image's system laid out
#                as a Debian installer's "separate /boot, LVM" choice:
#                partition 1 (256 MiB, ext4) is /boot, partition 2 an LVM
#                physical volume of volume group vg0 holding "root" (1.5 GiB,
#                XFS) and "swap" (the rest). /etc/fstab names
#                /dev/mapper/vg0-root, /boot by UUID and /dev/mapper/vg0-swap;
#                the kernel command line root=/dev/mapper/vg0-root and
#                "rd.lvm.lv=vg0/root rd.lvm.lv=vg0/swap"; the initramfs
#                resumes from the swap volume and carries lvm2. This
#                machine's kernel may have no device-mapper, so the logical
#                volumes are never activated here: they are created without
#                activation and their file systems written through loop
#                devices at their extents' offsets (linear, one segment
#                each). debian12-lvm.layout beside the image gives the byte
#                offset and size of the boot partition and of each logical
#                volume ("boot", "root", "swap": offset bytes), so a proof
#                can send them as the source's volumes.
#   uefi         debian12-uefi.raw (also built for the names uefi-to-bios
#                and uefi-disk, which use it): the plain image's system as a
#                UEFI machine that a Debian installer would leave. GPT label;
#                partition 1 the EFI System Partition (200 MiB from 1 MiB,
#                type EF00, name "EFI System Partition", FAT32 labelled EFI)
#                mounted at /boot/efi, partition 2 the ext4 root (the rest).
#                grub-efi-amd64, grub-efi-amd64-signed and shim-signed
#                replace grub-pc (grub-pc and grub-pc-bin purged, no
#                /boot/grub/i386-pc: no BIOS boot code anywhere); dosfstools
#                for the ESP's fsck. Shim and GRUB are on the Debian path
#                (EFI/debian: shimx64.efi, grubx64.efi, mmx64.efi,
#                fbx64.efi, BOOTX64.CSV, grub.cfg) and the removable path
#                (EFI/BOOT/BOOTX64.EFI, shim, with grubx64.efi, mmx64.efi and
#                grub.cfg, without the fallback fbx64.efi, which would reset
#                the machine at its first boot); both grub.cfg files search
#                the root by its file-system UUID. No NVRAM entry is made,
#                and debconf says grub2/update_nvram false and
#                grub2/force_efi_extra_removable true, so the guest's own
#                GRUB updates refresh the removable path. /etc/fstab names
#                /dev/sda2 for / and /dev/sda1 for /boot/efi (vfat,
#                umask=0077), the kernel command line root=/dev/sda2; the
#                rest as plain. This machine's kernel may have no FAT driver,
#                so the ESP is formatted here but filled inside a libguestfs
#                appliance (see install_efi_boot). The image is then proven
#                before it is kept: booted as built under OVMF (TCG, q35, its
#                disk on SATA so that the kernel names it /dev/sda), it must
#                reach the login prompt on the serial console within
#                UEFI_GUEST_BOUND seconds (600); the seconds are written to
#                debian12-uefi.boot beside it.
#
# An existing image is kept as it is; delete it to rebuild. The image is built
# under a temporary name next to it and renamed only when complete, so an
# interrupted build never leaves a half image under the final name. Concurrent
# runs wait for each other through a lock file in the same directory.
#
# Environment:
#   KESTROVA_CACHE          cache root (default /var/cache/kestrova-dev)
#   KESTROVA_DEBIAN_MIRROR  Debian mirror (default: the one apt uses here)
#   UEFI_GUEST_BOUND        seconds the uefi image's proof boot may take (600)
#
# Needs root (loop devices, mounts, chroot) and network access to the mirror.
# The host's own disks are never touched: the image is attached to a loop
# device this script creates, and the chroot gets a private /dev holding only
# the basic character devices and that loop device, so nothing run inside it
# (package scripts, grub-install, grub-mkconfig) can see another disk. Every
# exit, failed or not, unmounts everything below the work directory and
# detaches the loop device.
set -euo pipefail

SUITE=bookworm
readonly IMAGE_SIZE=2G
readonly HOSTNAME_GUEST=kestrova-guest
readonly GRUB_CMDLINE='rd.lvm.lv=vg/root console=tty0 console=ttyS0'

variant="${1:-plain}"
cache_root="${KESTROVA_CACHE:-/var/cache/kestrova-dev}"
guest_dir="${cache_root}/guest"
image="${guest_dir}/debian12.raw"
partial="${image}.partial"
lock_file="${guest_dir}/.debian12.lock"

work=""
root=""
loop=""
extra_loops=()
chroot_devs=()
built=0

log() { printf 'make-guest: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Mount points at or below $1, deepest first (mountinfo field 5; our paths come
# from mktemp and contain no characters that mountinfo would escape).
mounts_below() {
  awk -v base="$1" '$5 == base || index($5, base "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r
}

cleanup() {
  local rc=$?
  set +e
  if [[ -n "$work" ]]; then
    local m
    for m in $(mounts_below "$work"); do
      umount "$m" 2>/dev/null || umount -l "$m" || log "cannot unmount $m"
    done
  fi
  for m in "${extra_loops[@]}" "$loop"; do
    [[ -z "$m" ]] || losetup -d "$m" || log "cannot detach $m"
  done
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ -z "$(mounts_below "$work")" ]]; then
      rm -rf --one-file-system "$work"
    else
      log "leaving $work in place: something is still mounted below it"
    fi
  fi
  if [[ "$built" != 1 && -n "$partial" && -e "$partial" ]]; then
    rm -f "$partial"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# shellcheck source=tools/apt-mirror.sh
source "$(dirname "${BASH_SOURCE[0]}")/../apt-mirror.sh"

need_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v sfdisk >/dev/null || missing+=(fdisk)
  command -v mkfs.ext4 >/dev/null || missing+=(e2fsprogs)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
      install -y --no-install-recommends "${missing[@]}"
  fi
}

# Attaches the image being built ($partial) as $loop with a partition scan
# and waits for its partition $1: on some kernels the scan requested by
# --partscan finds nothing on a freshly attached image; asking again with
# partx does.
attach_partial() { # partition
  local i
  loop="$(losetup --find --show --partscan "$partial")"
  for i in $(seq 50); do
    [[ -b "${loop}p$1" ]] && break
    ((i == 10)) && partx -a "$loop" 2>/dev/null
    sleep 0.1
  done
  [[ -b "${loop}p$1" ]] || die "${loop}p$1 did not appear"
}

in_chroot() {
  LC_ALL=C DEBIAN_FRONTEND=noninteractive \
    chroot "$root" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# A private /dev for the chroot: a tmpfs with the basic character devices and
# the image's loop device and partition only, instead of a bind of the host's
# /dev, which would put the host's disks in reach of package scripts.
mount_chroot_fs() {
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs -o mode=0755,size=16m,nosuid devtmp "$root/dev"
  local spec name mode
  for spec in null:666 zero:666 full:666 random:666 urandom:666 tty:666; do
    name="${spec%%:*}"
    mode="${spec##*:}"
    cp -a "/dev/$name" "$root/dev/$name"
    chmod "$mode" "$root/dev/$name"
  done
  cp -a "$loop" "${loop}p1" "${chroot_devs[@]}" "$root/dev/"
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
}

umount_chroot_fs() {
  local m
  for m in $(mounts_below "$root"); do
    [[ "$m" == "$root" ]] || umount "$m"
  done
}

configure_guest() {
  printf '%s\n' "$HOSTNAME_GUEST" >"$root/etc/hostname"
  cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	${HOSTNAME_GUEST}
::1		localhost ip6-localhost ip6-loopback
EOF
  # The source machine's view of its disk: the conversion rewrites these.
  cat >"$root/etc/fstab" <<'EOF'
# <file system> <mount point> <type> <options> <dump> <pass>
/dev/sda1 / ext4 errors=remount-ro 0 1
EOF
  cat >"$root/etc/network/interfaces" <<'EOF'
source /etc/network/interfaces.d/*

auto lo
iface lo inet loopback
EOF
  printf 'deb %s %s main\n' "$mirror" "$SUITE" >"$root/etc/apt/sources.list"
  # A fresh machine-id on first boot, as on an installed image.
  : >"$root/etc/machine-id"
}

# The guest's GRUB defaults: written over the package's copy, after its
# install, so ucf never has to decide between the two.
write_default_grub() {
  cat >"$root/etc/default/grub" <<EOF
GRUB_DEFAULT=0
GRUB_TIMEOUT=1
GRUB_DISTRIBUTOR=\`lsb_release -i -s 2> /dev/null || echo Debian\`
GRUB_CMDLINE_LINUX_DEFAULT=""
GRUB_CMDLINE_LINUX="${GRUB_CMDLINE}"
GRUB_TERMINAL="console serial"
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
EOF
}

# Installs grub-pc with its own install step switched off (the package would
# otherwise ask where to install), then installs the boot code into the
# image's MBR and writes grub.cfg ourselves.
install_grub() {
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  in_chroot debconf-set-selections <<'EOF'
grub-pc grub-pc/install_devices multiselect
grub-pc grub-pc/install_devices_empty boolean true
EOF
  in_chroot apt-get update
  in_chroot apt-get install -y --no-install-recommends grub-pc
  write_default_grub
  in_chroot grub-install --target=i386-pc --boot-directory=/boot "$loop"
  in_chroot grub-mkconfig -o /boot/grub/grub.cfg
  # grub-mkconfig names the loop partition; the source machine booted from
  # its first SCSI disk.
  sed -E -i '/^[[:space:]]*linux[[:space:]]/ s#root=[^[:space:]]+#root=/dev/sda1#' \
    "$root/boot/grub/grub.cfg"
  grep -Eq '^[[:space:]]*linux[[:space:]].* root=/dev/sda1 ' "$root/boot/grub/grub.cfg" ||
    die "grub.cfg has no kernel line with root=/dev/sda1"
  if grep -q '/dev/loop' "$root/boot/grub/grub.cfg"; then
    die "grub.cfg still names a loop device"
  fi
  rm -f "$root/usr/sbin/policy-rc.d"
  in_chroot apt-get clean
  rm -rf "$root/var/lib/apt/lists/"*
}

# Starts a derived image as a copy of the plain one, attached as $loop, its
# partition 1 mounted on $root.
copy_plain() {
  local plain="$guest_dir/debian12.raw"
  [[ -e "$plain" ]] || die "$plain is missing"
  cp --sparse=always "$plain" "$partial"
  work="$(mktemp -d /tmp/kestrova-guest.XXXXXX)"
  root="$work/root"
  mkdir "$root"
  attach_partial 1
  mount "${loop}p1" "$root"
}

# The plain image turned into a GRUB legacy system (see the header).
build_grub_legacy() {
  copy_plain
  local kver
  kver="$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' -printf '%f\n' |
    sed 's/^vmlinuz-//' | sort -V | tail -n 1)"
  [[ -n "$kver" ]] || die "no kernel in /boot"
  rm -rf "$root/boot/grub/i386-pc" "$root/boot/grub/fonts" "$root/boot/grub/locale"
  rm -f "$root/boot/grub/grub.cfg" "$root/boot/grub/grubenv" \
    "$root/boot/grub/unicode.pf2" "$root/etc/default/grub"
  cat >"$root/boot/grub/grub.conf" <<MENU
# GRUB legacy menu of the source machine
default=0
timeout=1
serial --unit=0 --speed=115200
terminal --timeout=1 serial console
title Debian GNU/Linux, kernel ${kver}
	root (hd0,0)
	kernel /boot/vmlinuz-${kver} root=/dev/sda1 ro console=tty0 console=ttyS0
	initrd /boot/initrd.img-${kver}
MENU
  ln -s grub.conf "$root/boot/grub/menu.lst"
  printf '(hd0)\t/dev/sda\n' >"$root/boot/grub/device.map"
  local f
  for f in stage1 stage2; do
    printf 'stand-in for GRUB legacy %s (no GRUB legacy on Debian 12)\n' "$f" \
      >"$root/boot/grub/$f"
  done
  umount "$root"
  e2fsck -f -n "${loop}p1" >/dev/null
  losetup -d "$loop"
  loop=""
  # No boot code of its own: the MBR's code area and the gap up to 1 MiB.
  dd if=/dev/zero of="$partial" bs=440 count=1 conv=notrunc status=none
  dd if=/dev/zero of="$partial" bs=512 seek=1 count=2047 conv=notrunc status=none
  sync "$partial"
  mv "$partial" "$image"
  built=1
  log "built $image (kernel $kver)"
}

# Copies the plain image's system file by file onto $root, through a
# read-only loop device over its partition 1 mounted on $work/plain.
copy_plain_files() {
  local plain="$guest_dir/debian12.raw" p_start p_sectors src_loop
  read -r p_start p_sectors < <(partx -g -n 1 -o START,SECTORS "$plain")
  src_loop="$(losetup --find --show --read-only --offset $((p_start * 512)) \
    --sizelimit $((p_sectors * 512)) "$plain")"
  extra_loops+=("$src_loop")
  mkdir -p "$work/plain"
  mount -o ro,noload "$src_loop" "$work/plain"
  cp -a "$work/plain/." "$root/"
  umount "$work/plain"
}

# LVM's commands, confined to the image's physical volume: no other device
# is scanned, nothing is activated (no device-mapper needed) and no metadata
# backup lands in this machine's /etc/lvm.
lvm_on() { # pv command args...
  local pv=$1
  shift
  LVM_SUPPRESS_FD_WARNINGS=1 lvm "$@" --devices "$pv" \
    --config 'backup { backup = 0 archive = 0 }'
}

# Byte offset (from the start of the physical volume) and size of the single
# linear segment of logical volume vg0/$2 on $1.
lv_extent() { # pv lv
  local pv=$1 lv=$2 pe_start ext range size
  pe_start="$(lvm_on "$pv" pvs --noheadings --units b --nosuffix -o pe_start "$pv" | tr -d ' ')"
  ext="$(lvm_on "$pv" vgs --noheadings --units b --nosuffix -o vg_extent_size vg0 | tr -d ' ')"
  range="$(lvm_on "$pv" lvs --noheadings -o seg_pe_ranges "vg0/$lv" | tr -d ' ')"
  size="$(lvm_on "$pv" lvs --noheadings --units b --nosuffix -o lv_size "vg0/$lv" | tr -d ' ')"
  [[ "$range" =~ :([0-9]+)-[0-9]+$ ]] || die "vg0/$lv is not one linear segment: $range"
  echo "$((pe_start + BASH_REMATCH[1] * ext)) $size"
}

# The plain image's system on a separate /boot and LVM (see the header).
build_lvm() {
  local plain="$guest_dir/debian12.raw" root_loop swap_loop i
  local boot_start=$((2048 * 512)) boot_bytes=$((256 << 20)) pv_start
  [[ -e "$plain" ]] || die "$plain is missing"
  if ! command -v lvm >/dev/null || ! command -v mkfs.xfs >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
      install -y --no-install-recommends lvm2 xfsprogs
  fi
  mirror="${KESTROVA_DEBIAN_MIRROR:-$(default_mirror)}"
  pv_start=$((boot_start + boot_bytes))
  truncate -s "$IMAGE_SIZE" "$partial"
  printf 'label: dos\nstart=2048, size=%d, type=83, bootable\nstart=%d, type=8e\n' \
    $((boot_bytes / 512)) $((pv_start / 512)) | sfdisk -q "$partial"
  work="$(mktemp -d /tmp/kestrova-guest.XXXXXX)"
  root="$work/root"
  mkdir "$root" "$work/plain"
  attach_partial 2

  local pv="${loop}p2"
  lvm_on "$pv" pvcreate -qy "$pv"
  lvm_on "$pv" vgcreate -q vg0 "$pv"
  lvm_on "$pv" lvcreate -q --driverloaded n -an -Zn -y -L 1536M -n root vg0
  lvm_on "$pv" lvcreate -q --driverloaded n -an -Zn -y -l 100%FREE -n swap vg0
  local root_at root_bytes swap_at swap_bytes
  read -r root_at root_bytes < <(lv_extent "$pv" root)
  read -r swap_at swap_bytes < <(lv_extent "$pv" swap)
  root_at=$((pv_start + root_at))
  swap_at=$((pv_start + swap_at))
  root_loop="$(losetup --find --show --offset "$root_at" --sizelimit "$root_bytes" "$partial")"
  extra_loops+=("$root_loop")
  swap_loop="$(losetup --find --show --offset "$swap_at" --sizelimit "$swap_bytes" "$partial")"
  extra_loops+=("$swap_loop")

  # GRUB 2.06 cannot read ext4 with these newer features.
  mkfs.ext4 -q -L boot -O ^metadata_csum_seed,^orphan_file "${loop}p1"
  mkfs.xfs -q -L root "$root_loop"
  mkswap -q -L swap "$swap_loop" >/dev/null
  mount "$root_loop" "$root"
  mkdir "$root/boot"
  mount "${loop}p1" "$root/boot"

  # The plain system, copied file by file (its /boot lands on partition 1).
  copy_plain_files

  local boot_uuid
  boot_uuid="$(blkid -o value -s UUID "${loop}p1")"
  [[ -n "$boot_uuid" ]] || die "the boot partition has no UUID"
  printf '%s\n' \
    '# <file system> <mount point> <type> <options> <dump> <pass>' \
    '/dev/mapper/vg0-root /               xfs     defaults        0       0' \
    '# /boot was on /dev/sda1 during installation' \
    "UUID=${boot_uuid} /boot           ext4    defaults        0       2" \
    '/dev/mapper/vg0-swap none            swap    sw              0       0' \
    >"$root/etc/fstab"
  printf 'RESUME=/dev/mapper/vg0-swap\n' >"$root/etc/initramfs-tools/conf.d/resume"
  sed -i 's|^GRUB_CMDLINE_LINUX=.*|GRUB_CMDLINE_LINUX="rd.lvm.lv=vg0/root rd.lvm.lv=vg0/swap console=tty0 console=ttyS0"|' \
    "$root/etc/default/grub"
  printf 'deb %s %s main\n' "$mirror" "$SUITE" >"$root/etc/apt/sources.list"

  mount_chroot_fs
  # The root file system's device under a disk-like name, its loop name a
  # link to it: GRUB's script skips every kernel when / resolves to
  # /dev/loopN ("loop-mounted from a file").
  local maj min
  IFS=: read -r maj min <"/sys/class/block/${root_loop##*/}/dev"
  mknod -m 0600 "$root/dev/sdr" b "$maj" "$min"
  ln -s sdr "$root/dev/${root_loop##*/}"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  in_chroot apt-get update
  in_chroot apt-get install -y --no-install-recommends lvm2 xfsprogs
  in_chroot update-initramfs -u -k all
  in_chroot grub-install --target=i386-pc --boot-directory=/boot "$loop"
  in_chroot grub-mkconfig -o /boot/grub/grub.cfg
  # grub-mkconfig names the loop device; the source booted from vg0/root.
  sed -E -i '/^[[:space:]]*linux[[:space:]]/ s#root=[^[:space:]]+#root=/dev/mapper/vg0-root#' \
    "$root/boot/grub/grub.cfg"
  grep -Eq '^[[:space:]]*linux[[:space:]]+/vmlinuz-.* root=/dev/mapper/vg0-root ' \
    "$root/boot/grub/grub.cfg" || {
    grep -E '^[[:space:]]*(linux|menuentry)' "$root/boot/grub/grub.cfg" >&2
    die "grub.cfg has no kernel line with root=/dev/mapper/vg0-root"
  }
  ! grep -q '/dev/loop' "$root/boot/grub/grub.cfg" || die "grub.cfg still names a loop device"
  rm -f "$root/usr/sbin/policy-rc.d"
  in_chroot apt-get clean
  rm -rf "$root/var/lib/apt/lists/"*
  local kver initrd
  kver="$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' -printf '%f\n' |
    sed 's/^vmlinuz-//' | sort -V | tail -n 1)"
  initrd="$(in_chroot lsinitramfs "/boot/initrd.img-$kver")"
  for i in sbin/lvm /xfs.ko virtio_blk.ko conf/conf.d/resume; do
    grep -q "$i" <<<"$initrd" || die "the initramfs has no $i"
  done
  : >"$root/etc/resolv.conf"
  umount_chroot_fs # /boot too
  umount "$root"
  e2fsck -f -n "${loop}p1" >/dev/null
  xfs_repair -n "$root_loop" >/dev/null 2>&1 || die "xfs_repair -n found faults on vg0/root"
  for i in "${extra_loops[@]}"; do losetup -d "$i"; done
  extra_loops=()
  losetup -d "$loop"
  loop=""
  printf 'boot %d %d\nroot %d %d\nswap %d %d\n' "$boot_start" "$boot_bytes" \
    "$root_at" "$root_bytes" "$swap_at" "$swap_bytes" >"${image%.raw}.layout"
  sync "$partial"
  mv "$partial" "$image"
  built=1
  log "built $image (kernel $kver; $(tr '\n' ';' <"${image%.raw}.layout"))"
}

# The plain image turned into a system that cannot boot on virtio by itself
# (see the header).
build_no_virtio() {
  local i
  copy_plain
  # What a dependency-based initramfs of a machine whose root disk hangs off
  # a SATA or IDE controller holds: that controller's drivers, the disk
  # driver and the root file system's, and no virtio.
  sed -i 's/^MODULES=.*/MODULES=list/' "$root/etc/initramfs-tools/initramfs.conf"
  printf '%s\n' ahci ata_piix ata_generic sd_mod ext4 >>"$root/etc/initramfs-tools/modules"
  # No serial console of its own: the kernel and GRUB talk on the screen.
  sed -i -e 's|^GRUB_CMDLINE_LINUX=.*|GRUB_CMDLINE_LINUX="quiet"|' \
    -e '/^GRUB_TERMINAL=/d' -e '/^GRUB_SERIAL_COMMAND=/d' "$root/etc/default/grub"
  mount_chroot_fs
  in_chroot update-initramfs -u -k all
  in_chroot grub-mkconfig -o /boot/grub/grub.cfg
  sed -E -i '/^[[:space:]]*linux[[:space:]]/ s#root=[^[:space:]]+#root=/dev/sda1#' \
    "$root/boot/grub/grub.cfg"
  grep -Eq '^[[:space:]]*linux[[:space:]].* root=/dev/sda1 ' "$root/boot/grub/grub.cfg" ||
    die "grub.cfg has no kernel line with root=/dev/sda1"
  ! grep -q 'ttyS0\|/dev/loop' "$root/boot/grub/grub.cfg" ||
    die "grub.cfg still names ttyS0 or a loop device"
  local kver initrd
  kver="$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' -printf '%f\n' |
    sed 's/^vmlinuz-//' | sort -V | tail -n 1)"
  initrd="$(in_chroot lsinitramfs "/boot/initrd.img-$kver")"
  ! grep -q 'virtio' <<<"$initrd" || die "the initramfs still holds virtio: $(grep virtio <<<"$initrd" | head -n 3 | tr '\n' ' ')"
  for i in /ahci.ko /ata_piix.ko /sd_mod.ko /ext4.ko; do
    grep -q "$i" <<<"$initrd" || die "the initramfs has no $i"
  done
  umount_chroot_fs
  umount "$root"
  e2fsck -f -n "${loop}p1" >/dev/null
  losetup -d "$loop"
  loop=""
  sync "$partial"
  mv "$partial" "$image"
  built=1
  log "built $image (kernel $kver; initramfs without virtio)"
}

# The plain image's system as a UEFI machine (see the header).
build_uefi() {
  local plain="$guest_dir/debian12.raw" esp_bytes=$((200 << 20)) i
  [[ -e "$plain" ]] || die "$plain is missing"
  local missing=()
  command -v mkfs.vfat >/dev/null || missing+=(dosfstools)
  command -v guestfish >/dev/null || missing+=(guestfish)
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
      install -y --no-install-recommends "${missing[@]}"
  fi
  mirror="${KESTROVA_DEBIAN_MIRROR:-$(default_mirror)}"
  truncate -s "$IMAGE_SIZE" "$partial"
  printf 'label: gpt\nstart=2048, size=%d, type=U, name="EFI System Partition"\ntype=L, name="root"\n' \
    $((esp_bytes / 512)) | sfdisk -q "$partial"
  work="$(mktemp -d /tmp/kestrova-guest.XXXXXX)"
  root="$work/root"
  mkdir "$root"
  attach_partial 2
  mkfs.vfat -F 32 -n EFI "${loop}p1" >/dev/null
  # GRUB 2.06 cannot read ext4 with these newer features.
  mkfs.ext4 -q -L root -O ^metadata_csum_seed,^orphan_file "${loop}p2"
  mount "${loop}p2" "$root"
  copy_plain_files
  # BIOS GRUB's modules, installed by the plain image's grub-pc.
  rm -rf "$root/boot/grub/i386-pc"
  mkdir -p "$root/boot/efi"
  printf '%s\n' \
    '# <file system> <mount point> <type> <options> <dump> <pass>' \
    '/dev/sda2 / ext4 errors=remount-ro 0 1' \
    '/dev/sda1 /boot/efi vfat umask=0077 0 1' >"$root/etc/fstab"
  printf 'deb %s %s main\n' "$mirror" "$SUITE" >"$root/etc/apt/sources.list"

  chroot_devs+=("${loop}p2")
  mount_chroot_fs
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  # Never an NVRAM entry (a copied machine has none to keep); the package's
  # own later installs refresh the removable path too, as a VM image wants.
  in_chroot debconf-set-selections <<'EOF'
grub-efi-amd64 grub2/update_nvram boolean false
grub-efi-amd64 grub2/force_efi_extra_removable boolean true
EOF
  in_chroot apt-get update
  # grub-efi-amd64 conflicts with grub-pc, which apt removes; its
  # boot-code files go too: a UEFI install has no BIOS GRUB.
  in_chroot apt-get install -y --no-install-recommends \
    grub-efi-amd64 grub-efi-amd64-signed shim-signed dosfstools
  in_chroot apt-get purge -y grub-pc grub-pc-bin
  in_chroot apt-get autoremove --purge -y
  for i in grub-pc grub-pc-bin; do
    # shellcheck disable=SC2016  # dpkg-query's format, not the shell's
    [[ "$(in_chroot dpkg-query -W -f='${db:Status-Abbrev}' "$i" 2>/dev/null)" != ii* ]] ||
      die "$i is still installed"
  done
  write_default_grub
  in_chroot grub-mkconfig -o /boot/grub/grub.cfg
  # grub-mkconfig names the loop partition; the source machine booted from
  # partition 2 of its first SCSI disk.
  sed -E -i '/^[[:space:]]*linux[[:space:]]/ s#root=[^[:space:]]+#root=/dev/sda2#' \
    "$root/boot/grub/grub.cfg"
  grep -Eq '^[[:space:]]*linux[[:space:]].* root=/dev/sda2 ' "$root/boot/grub/grub.cfg" ||
    die "grub.cfg has no kernel line with root=/dev/sda2"
  ! grep -Eq '/dev/(loop|vd|nvme)' "$root/boot/grub/grub.cfg" ||
    die "grub.cfg names a device of this machine: $(grep -E '/dev/(loop|vd|nvme)' "$root/boot/grub/grub.cfg" | head -n 1)"
  rm -f "$root/usr/sbin/policy-rc.d"
  in_chroot apt-get clean
  rm -rf "$root/var/lib/apt/lists/"*
  : >"$root/etc/resolv.conf"
  local kver
  kver="$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' -printf '%f\n' |
    sed 's/^vmlinuz-//' | sort -V | tail -n 1)"
  umount_chroot_fs
  umount "$root"
  e2fsck -f -n "${loop}p2" >/dev/null
  for i in "${extra_loops[@]}"; do losetup -d "$i"; done
  extra_loops=()
  losetup -d "$loop"
  loop=""

  install_efi_boot
  prove_uefi_boot
  sync "$partial"
  mv "$partial" "$image"
  built=1
  log "built $image (kernel $kver; $(cat "${image%.raw}.boot"))"
  sfdisk -d "$image" >&2
}

# GRUB and shim installed into the image's ESP on the Debian path
# (EFI/debian) and the removable path (EFI/BOOT/BOOTX64.EFI), with the
# guest's own grub-install. This machine's kernel may have no FAT driver, so
# the ESP is never mounted here: the guest's root and ESP are mounted inside
# a libguestfs appliance whose only disk is the image, and grub-install runs
# there, chrooted into the guest (libguestfs's "command"), so whatever it
# probes can only be the image. What it probed is checked: the ESP must be
# /dev/sda1 holding FAT, /boot/grub /dev/sda2.
install_efi_boot() {
  local out="$work/efi-install.out" devices probed
  # shellcheck source=tools/appliance-kernel.sh
  source "$(dirname "${BASH_SOURCE[0]}")/../appliance-kernel.sh"
  appliance_kernel "$cache_root" >&2 || die "no kernel for the libguestfs appliance"
  log "installing GRUB and shim into the ESP inside a libguestfs appliance (TCG)"
  LIBGUESTFS_BACKEND=direct LIBGUESTFS_BACKEND_SETTINGS=force_tcg LC_ALL=C \
    timeout --kill-after=30 900 guestfish --format=raw -a "$partial" >"$out" <<'EOF' ||
run
echo devices:
list-devices
mount /dev/sda2 /
mount /dev/sda1 /boot/efi
echo probed:
command "grub-probe --target=device /boot/efi"
command "grub-probe --target=fs /boot/efi"
command "grub-probe --target=device /boot/grub"
command "grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=debian --no-nvram"
command "grub-install --target=x86_64-efi --efi-directory=/boot/efi --removable --no-nvram"
echo files:
find /boot/efi
EOF
    die "grub-install in the appliance failed: $(tail -n 5 "$out")"
  devices="$(sed -n '/^devices:$/,/^probed:$/p' "$out" | grep '^/dev/' | tr '\n' ' ')"
  [[ "$devices" == "/dev/sda " ]] || die "the appliance saw other disks than the image: $devices"
  probed="$(sed -n '/^probed:$/,/^files:$/p' "$out" | grep -v -e ':$' -e '^[[:space:]]*$' | tr '\n' ' ')"
  [[ "$probed" == "/dev/sda1 fat /dev/sda2 " ]] ||
    die "grub-install probed something else than the image's ESP and root: $probed"
  local f files
  files="$(sed -n '/^files:$/,$p' "$out" | grep -v -e ':$' -e '^[[:space:]]*$')"
  for f in EFI/debian/shimx64.efi EFI/debian/grubx64.efi EFI/debian/grub.cfg \
    EFI/BOOT/BOOTX64.EFI EFI/BOOT/grubx64.efi; do
    grep -qix "/$f" <<<"$files" || die "the ESP has no $f: $(tr '\n' ' ' <<<"$files")"
  done
  # Shim's fallback on the removable path would create an NVRAM entry and
  # reset the machine at the first boot.
  ! grep -qix /EFI/BOOT/fbx64.efi <<<"$files" ||
    die "the ESP's removable path holds shim's fallback fbx64.efi"
  log "grub-install probed: $probed; ESP: $(grep -i '\.efi$\|\.cfg$' <<<"$files" | tr '\n' ' ')"
}

# Boots the image as built under OVMF (TCG, its disk on SATA, where the
# kernel names it /dev/sda as fstab and grub.cfg do) with its writes
# discarded; it must reach the login prompt on the serial console within
# UEFI_GUEST_BOUND seconds (600). The seconds go to <image>.boot.
prove_uefi_boot() {
  local console="$work/uefi-proof.console" bound=${UEFI_GUEST_BOUND:-600} t0 secs="" pid
  # shellcheck source=tools/boot-proof/firmware.sh
  source "$(dirname "${BASH_SOURCE[0]}")/firmware.sh"
  firmware_args uefi "$work" || die "no OVMF firmware"
  log "booting $partial under OVMF (TCG, SATA disk, bound ${bound} s)"
  : >"$console"
  t0=$SECONDS
  qemu-system-x86_64 -accel tcg "${FIRMWARE_ARGS[@]}" -cpu max -smp 2 -m 1024 \
    -drive "file=$partial,format=raw,if=ide,snapshot=on" \
    -display none -monitor none -serial "file:$console" -nic none -no-reboot \
    2>"$console.qemu" &
  pid=$!
  while ((SECONDS - t0 < bound)); do
    if grep -aq "${HOSTNAME_GUEST} login:" "$console"; then
      secs=$((SECONDS - t0))
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  if [[ -z "$secs" ]]; then
    tr -d '\r' <"$console" | grep -av '^[[:space:]]*$' | tail -n 30 >&2
    cat "$console.qemu" >&2
    die "the UEFI guest did not reach \"${HOSTNAME_GUEST} login:\" under OVMF within ${bound} s"
  fi
  printf 'login prompt under OVMF after %d s (TCG, q35, SATA disk)\n' "$secs" >"${image%.raw}.boot"
  log "login prompt under OVMF after ${secs} s; kernel command line: $(tr -d '\r' <"$console" | sed -n 's/^.*Command line: //p' | head -n 1)"
}

# Builds image $1 (a name in the guest directory) from the plain image with
# function $2, once: concurrent runs wait for each other on its lock, and an
# image already there is kept. Exits the script.
derived() { # name builder
  "$0" plain
  image="${guest_dir}/$1.raw"
  partial="${image}.partial"
  lock_file="${guest_dir}/.$1.lock"
  [[ -e "$image" ]] && { log "already built: $image"; exit 0; }
  exec 9>"$lock_file"
  flock 9
  [[ -e "$image" ]] && { log "already built: $image"; exit 0; }
  rm -f "$partial" # left by an interrupted build
  "$2"
  exit 0
}

main() {
  case "$variant" in
  plain) ;;
  # Derived from the plain image, which is built first by its own run.
  grub-legacy) derived debian12-grub-legacy build_grub_legacy ;;
  no-virtio) derived debian12-no-virtio build_no_virtio ;;
  lvm | lvm-split | whole-disk) derived debian12-lvm build_lvm ;;
  uefi | uefi-to-bios | uefi-disk) derived debian12-uefi build_uefi ;;
  bullseye)
    SUITE=bullseye
    image="${guest_dir}/debian11.raw"
    partial="${image}.partial"
    lock_file="${guest_dir}/.debian11.lock"
    ;;
  *) die "unknown variant $variant (plain, grub-legacy, bullseye, lvm, no-virtio, uefi)" ;;
  esac
  [[ -e "$image" ]] && { log "already built: $image"; exit 0; }
  [[ "$(id -u)" == 0 ]] || die "needs root (loop devices, mounts, chroot)"
  mkdir -p "$guest_dir"
  exec 9>"$lock_file"
  flock 9
  [[ -e "$image" ]] && { log "already built: $image"; exit 0; }
  rm -f "$partial" # left by an interrupted build

  need_host_tools
  mirror="${KESTROVA_DEBIAN_MIRROR:-$(default_mirror)}"
  log "building $image from $mirror ($SUITE)"

  truncate -s "$IMAGE_SIZE" "$partial"
  printf 'label: dos\nstart=2048, type=83, bootable\n' | sfdisk -q "$partial"

  work="$(mktemp -d /tmp/kestrova-guest.XXXXXX)"
  root="$work/root"
  mkdir "$root"
  attach_partial 1

  # GRUB 2.06 cannot read ext4 with these newer features.
  mkfs.ext4 -q -L root -O ^metadata_csum_seed,^orphan_file "${loop}p1"
  mount "${loop}p1" "$root"

  debootstrap --variant=minbase \
    --include=linux-image-amd64,systemd-sysv,udev,kmod,ifupdown,initramfs-tools,procps \
    "$SUITE" "$root" "$mirror"

  configure_guest
  mount_chroot_fs
  install_grub
  umount_chroot_fs
  # resolv.conf came from the host for the package downloads.
  : >"$root/etc/resolv.conf"

  umount "$root"
  e2fsck -f -n "${loop}p1" >/dev/null
  losetup -d "$loop"
  loop=""
  sync "$partial"
  mv "$partial" "$image"
  built=1
  log "built $image"
}

main "$@"
