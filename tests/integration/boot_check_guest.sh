#!/usr/bin/env bash
# Builds the small guests the boot check's integration test boots, as raw
# disk images in $1 (a directory that exists):
#   serial.img     GRUB on the serial console, kernel console=ttyS0
#   silent.img     GRUB (on the graphical terminal grub-mkconfig sets up by
#                  default) and kernel print nothing on a serial line
#   nobootcode.img silent.img with the boot code cleared
#   nokernel.img   its GRUB entry names a kernel that is not there
#   nodriver.img   its initramfs lacks the virtio disk driver
#   badfstab.img   its /etc/fstab names a file system UUID that does not exist
#   uefi.img       for UEFI firmware: GPT, an EFI System Partition (1) whose
#                  EFI/BOOT/BOOTX64.EFI is GRUB for x86_64-efi and whose
#                  EFI/BOOT/grub.cfg is the usual stub that searches the root
#                  (2) by UUID and hands over to its /boot/grub/grub.cfg
#   uefinoloader.img  uefi.img without EFI/BOOT/BOOTX64.EFI
# $2: the root of an unpacked Debian kernel package (boot/vmlinuz-*,
# lib/modules/*). Each BIOS guest is one msdos partition (ext4) with a static
# busybox, a busybox initramfs that loads the kernel's own virtio and ext4
# modules, and GRUB 2 installed by grub-install; the UEFI guests have the
# same root file system (silent.img's console settings). Its init scripts
# print the texts of initramfs-tools and systemd where a real guest would
# fail; the decision rules themselves are tested against real transcripts
# elsewhere.
#
# Needs root (a loop device and a mount, both undone on every exit), and for
# the UEFI guests GRUB's x86_64-efi modules and mtools (no mount: the file
# systems are made as files and copied into the disk image).
set -euo pipefail
out=$1 kroot=$2
kernel=$(find "$kroot/boot" -maxdepth 1 -name "vmlinuz-*" | sort | head -n 1)
kver=${kernel##*/vmlinuz-}
mods=$kroot/lib/modules/$kver/kernel
uuid=3b7e4c1a-5d2f-4e8b-9a61-0c2d4e6f8a10

work=$(mktemp -d "$out/build.XXXXXX")
loop="" mnt=$work/mnt
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || true; fi
  if [[ -n $loop ]]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The initramfs: busybox, the modules in load order, an init that waits for
# root= and switches to it.
make_initrd() { # $1: output, $2: "virtio" to include the disk driver
  local d=$work/initrd
  rm -rf "$d"
  mkdir -p "$d"/{bin,dev,proc,sys,root,lib}
  cp /bin/busybox "$d/bin/busybox"
  ln -s busybox "$d/bin/sh"
  local list=()
  if [[ $2 == virtio ]]; then
    list+=(drivers/virtio/virtio_ring drivers/virtio/virtio
      drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci_modern_dev
      drivers/virtio/virtio_pci drivers/block/virtio_blk)
  fi
  list+=(lib/crc16 fs/mbcache fs/jbd2/jbd2 crypto/crc32c_generic fs/ext4/ext4)
  for m in "${list[@]}"; do
    cp "$mods/$m.ko" "$d/lib/"
    basename "$m" >>"$d/modules"
  done
  cat >"$d/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod /lib/$m.ko; done
root=
for a in $(cat /proc/cmdline); do case $a in root=*) root=${a#root=} ;; esac; done
dev=
i=0
while [ $i -lt 20 ]; do
  dev=$(findfs "$root" 2>/dev/null) && break
  sleep 0.25
  i=$((i + 1))
done
if [ -z "$dev" ]; then
  echo "Gave up waiting for root file system device."
  echo "ALERT!  $root does not exist.  Dropping to a shell!"
  exec sh
fi
mount -t ext4 -o ro "$dev" /root
mount --move /dev /root/dev
umount /proc /sys
exec switch_root /root /sbin/init
EOF
  chmod 755 "$d/init"
  (cd "$d" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$1"
}

# The root file system tree.
tree=$work/tree
mkdir -p "$tree"/{bin,sbin,etc,dev,proc,sys,tmp,var,boot/grub,data}
cp /bin/busybox "$tree/bin/busybox"
for a in sh mount umount sleep cat echo sync printf mkdir; do ln -s busybox "$tree/bin/$a"; done
cp "$kernel" "$tree/boot/vmlinuz-$kver"
make_initrd "$tree/boot/initrd.img-$kver" virtio
cat >"$tree/sbin/init" <<'EOF'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -o remount,rw /
echo "Welcome to the boot check guest"
if ! mount -a; then
  echo "[FAILED] Failed to mount /data."
  echo "[DEPEND] Dependency failed for Local File Systems."
  echo "You are in emergency mode. After logging in, type \"journalctl -xb\" to view"
  exec sh
fi
echo "Starting rc-local.service - /etc/rc.local Compatibility..."
/etc/rc.local
printf '\nkestrova-test login: '
while :; do sleep 60; done
EOF
chmod 755 "$tree/sbin/init"
# The first-boot stage: it writes to the guest's disk, as the staged script
# does; the check must keep that out of the target.
printf '#!/bin/sh\necho first boot > /var/first-boot\nsync\n' >"$tree/etc/rc.local"
chmod 755 "$tree/etc/rc.local"
echo "proc /proc proc defaults 0 0" >"$tree/etc/fstab"

grub_cfg() { # $1: serial|console|gfx, $2: kernel path
  if [[ $1 == serial ]]; then
    printf 'serial --unit=0 --speed=115200\nterminal_input serial console\nterminal_output serial console\n'
  elif [[ $1 == gfx ]]; then
    # What grub-mkconfig writes without GRUB_TERMINAL: a graphical terminal,
    # which shows nothing on a serial line.
    printf 'if loadfont unicode ; then\n  set gfxmode=auto\n  insmod all_video\n  insmod gfxterm\nfi\nterminal_output gfxterm\n'
  fi
  printf 'set timeout=0\nset default=0\n'
  printf "menuentry 'Test guest' {\n"
  printf '\tsearch --no-floppy --fs-uuid --set=root %s\n' "$uuid"
  printf '\techo Loading Linux ...\n'
  local console=""
  [[ $1 == serial ]] && console=" console=ttyS0,115200"
  printf '\tlinux %s root=UUID=%s ro quiet%s\n' "$2" "$uuid" "$console"
  printf '\tinitrd /boot/initrd.img-%s\n}\n' "$kver"
}

# The base disk: 96 MiB, partition 1 from 1 MiB, ext4 with a fixed UUID,
# GRUB in the gap after the MBR.
base=$work/base.img
truncate -s 96M "$base"
echo 'start=2048, type=83, bootable' | sfdisk -q "$base"
loop=$(losetup -f --show -P "$base")
for i in $(seq 100); do
  [[ -b ${loop}p1 ]] && break
  [[ $i == 10 ]] && partx -a "$loop" 2>/dev/null
  sleep 0.05
done
grub_cfg gfx "/boot/vmlinuz-$kver" >"$tree/boot/grub/grub.cfg"
# GRUB 2.06 cannot read ext4 with these newer features.
mkfs.ext4 -q -U "$uuid" -O ^metadata_csum_seed,^orphan_file -d "$tree" "${loop}p1"
mkdir -p "$mnt"
mount "${loop}p1" "$mnt"
grub-install --target=i386-pc --boot-directory="$mnt/boot" \
  --modules="part_msdos ext2 search_fs_uuid serial" "$loop" 2>/dev/null

# Variants, each changed through the mount; copied while unmounted so no
# journal is left to replay.
variant() { # $1: name
  umount "$mnt"
  cp --sparse=always "$base" "$out/$1.img"
  mount "${loop}p1" "$mnt"
}
variant silent
grub_cfg serial "/boot/vmlinuz-$kver" >"$mnt/boot/grub/grub.cfg"
variant serial
# GRUB's text console reaches the serial line through the firmware; on its
# graphical terminal this error would not.
grub_cfg console "/boot/vmlinuz-missing" >"$mnt/boot/grub/grub.cfg"
variant nokernel
grub_cfg gfx "/boot/vmlinuz-$kver" >"$mnt/boot/grub/grub.cfg"
make_initrd "$mnt/boot/initrd.img-$kver" novirtio
variant nodriver
make_initrd "$mnt/boot/initrd.img-$kver" virtio
echo "UUID=0badf00d-0000-4000-8000-000000000000 /data ext4 defaults 0 2" >>"$mnt/etc/fstab"
variant badfstab
umount "$mnt"
losetup -d "$loop"
loop=""
cp --sparse=always "$out/silent.img" "$out/nobootcode.img"
dd if=/dev/zero of="$out/nobootcode.img" bs=440 count=1 conv=notrunc status=none

# The UEFI guests. The ESP and the root are made as files (FAT by mtools,
# ext4 by mkfs.ext4 -d) and copied to their partitions' offsets.
uefi_tools=1
for t in grub-mkimage mkfs.vfat mmd mcopy mmove mdel sgdisk; do
  command -v "$t" >/dev/null || uefi_tools=""
done
if [[ -d /usr/lib/grub/x86_64-efi && -n $uefi_tools ]]; then
  esp=$work/esp.fat root=$work/root.ext4 uefi=$out/uefi.img
  grub_cfg console "/boot/vmlinuz-$kver" >"$tree/boot/grub/grub.cfg"
  mkfs.ext4 -q -U "$uuid" -O ^metadata_csum_seed,^orphan_file -d "$tree" "$root" 64M >/dev/null
  grub-mkimage -O x86_64-efi -p /EFI/BOOT -o "$work/BOOTX64.EFI" \
    part_gpt fat ext2 normal configfile search search_fs_uuid linux echo
  printf 'search.fs_uuid %s root\nset prefix=($root)'"'"'/boot/grub'"'"'\nconfigfile $prefix/grub.cfg\n' \
    "$uuid" >"$work/stub.cfg"
  mkfs.vfat -C "$esp" $((32 * 1024)) >/dev/null
  mmd -i "$esp" ::/EFI ::/EFI/BOOT
  mcopy -i "$esp" "$work/BOOTX64.EFI" "$work/stub.cfg" ::/EFI/BOOT/
  mmove -i "$esp" ::/EFI/BOOT/stub.cfg ::/EFI/BOOT/grub.cfg
  truncate -s 100M "$uefi"
  sgdisk -n 1:2048:+32M -t 1:EF00 -n 2:67584:+64M -t 2:8300 "$uefi" >/dev/null
  dd if="$esp" of="$uefi" bs=1M seek=1 conv=notrunc,sparse status=none
  dd if="$root" of="$uefi" bs=1M seek=33 conv=notrunc,sparse status=none
  cp --sparse=always "$uefi" "$out/uefinoloader.img"
  mdel -i "$out/uefinoloader.img@@1M" ::/EFI/BOOT/BOOTX64.EFI
fi
