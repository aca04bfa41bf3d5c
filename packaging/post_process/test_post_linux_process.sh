#!/bin/sh
# Checks post_linux_process.sh: shellcheck (skipped without it), then runs on
# fake system trees (KESTROVA_ROOT) of a Debian-like, a RHEL-like and a
# netplan guest: what each run changes, that a second run with the flag
# present changes nothing more, and that a run without the flag changes
# nothing at all. The script only logs the tools it would run there.
#
# usage: test_post_linux_process.sh [<script>]

set -eu

here=$(cd "$(dirname "$0")" && pwd)
script=${1:-$here/post_linux_process.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-post.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

case=shellcheck
if command -v shellcheck >/dev/null 2>&1; then
  shellcheck -s sh "$script" || fail "shellcheck"
else
  echo "shellcheck is not installed: skipping that check"
fi

# A network interface of the fake system bound to driver $2.
nic() {
  mkdir -p "$R/sys/class/net/$1" "$R/sys/devices/$1" "$R/sys/bus/drivers/$2"
  ln -s "$R/sys/devices/$1" "$R/sys/class/net/$1/device"
  ln -s "$R/sys/bus/drivers/$2" "$R/sys/devices/$1/driver"
}
tool() {
  mkdir -p "$R/usr/sbin"
  printf '#!/bin/sh\nexit 0\n' >"$R/usr/sbin/$1"
  chmod 755 "$R/usr/sbin/$1"
}
put() {
  mkdir -p "$(dirname "$R/$1")"
  printf '%s\n' "$2" >"$R/$1"
}
has() { grep -q -- "$2" "$R/$1" 2>/dev/null || fail "$1 lacks '$2'"; }
logged() { has var/log/kestrova-post-process.log "$1"; }
absent() { [ ! -e "$R/$1" ] || fail "$1 exists"; }
same() { [ "$(cat "$R/$1")" = "$2" ] || fail "$1 changed: $(cat "$R/$1")"; }

# Every file with its content, the log excepted.
snapshot() {
  (cd "$R" && find . -path ./var/log/kestrova-post-process.log -prune -o -print | sort |
    while read -r f; do
      if [ -f "$f" ] && [ ! -L "$f" ]; then echo "$f $(sha256sum <"$f")"; else echo "$f"; fi
    done)
}

run_script() { KESTROVA_ROOT=$R sh "$script" || fail "exit status $?"; }

# Runs the script on the tree, checks with $1, then checks that it settles.
exercise() {
  put root/postprocessflag ""
  run_script
  absent root/postprocessflag
  "$1"
  first=$(snapshot)
  put root/postprocessflag ""
  run_script
  [ "$(snapshot)" = "$first" ] || fail "a second run changed the tree"
  log=$(cat "$R/var/log/kestrova-post-process.log")
  run_script
  [ "$(cat "$R/var/log/kestrova-post-process.log")" = "$log" ] || fail "a run without the flag logged"
}

# --- Debian: update-initramfs, ifupdown, udev persistent names ---------------
case=debian
R=$work/debian
tool update-initramfs
put etc/initramfs-tools/modules "# modules for the initramfs"
put etc/udev/rules.d/70-persistent-net.rules 'SUBSYSTEM=="net", ATTR{address}=="00:50:56:aa:bb:cc", NAME="eth0"'
put etc/network/interfaces "source /etc/network/interfaces.d/*
auto lo
iface lo inet loopback
auto ens192
iface ens192 inet static
  address 10.0.0.5/24"
put etc/network/interfaces.d/ens4 "allow-hotplug ens4
iface ens4 inet static
  address 10.0.1.5/24"
nic eth0 virtio_net
nic ens4 virtio_net
nic eth9 e1000
check_debian() {
  has etc/initramfs-tools/modules '^virtio_blk$'
  has etc/initramfs-tools/modules '^virtio_net$'
  has etc/initramfs-tools/modules.kestrova-bak '# modules'
  logged 'update-initramfs -u -k all'
  absent etc/udev/rules.d/70-persistent-net.rules
  has etc/udev/rules.d/70-persistent-net.rules.kestrova-bak 'ATTR{address}'
  has etc/network/interfaces.d/kestrova-eth0 '^iface eth0 inet dhcp$'
  has etc/network/interfaces.d/kestrova-eth0 '^auto eth0$'
  logged 'ifup eth0'
  absent etc/network/interfaces.d/kestrova-ens4
  absent etc/network/interfaces.d/kestrova-eth9
  logged 'interface ens4 is configured: left alone'
  has etc/network/interfaces 'iface ens192 inet static'
}
exercise check_debian

# --- RHEL-like: dracut per kernel, ifcfg with a MAC binding ------------------
case=rhel
R=$work/rhel
tool dracut
put lib/modules/5.14.0-1.el9/kernel/drivers/block/virtio_blk.ko.xz ""
put lib/modules/5.14.0-1.el9/kernel/drivers/net/virtio_net.ko.xz ""
put lib/modules/5.14.0-1.el9/modules.builtin "kernel/drivers/virtio/virtio.ko
kernel/drivers/virtio/virtio_ring.ko"
put boot/initramfs-5.14.0-1.el9.img ""
put lib/modules/4.18.0-old/kernel/drivers/block/virtio_blk.ko.xz ""
put etc/sysconfig/network-scripts/ifcfg-eth0 'DEVICE=eth0
HWADDR=00:50:56:aa:bb:cc
BOOTPROTO=static
IPADDR=10.0.0.5'
nic eth0 virtio_net
nic eth1 virtio_net
check_rhel() {
  logged 'dracut -f --add-drivers virtio virtio_ring virtio_blk virtio_net /boot/initramfs-5.14.0-1.el9.img 5.14.0-1.el9'
  logged 'no initramfs of kernel 4.18.0-old in /boot: left alone'
  has etc/sysconfig/network-scripts/ifcfg-eth0 '^#HWADDR=00:50:56:aa:bb:cc$'
  has etc/sysconfig/network-scripts/ifcfg-eth0 '^IPADDR=10.0.0.5$'
  has etc/sysconfig/network-scripts/ifcfg-eth0.kestrova-bak '^HWADDR='
  has etc/sysconfig/network-scripts/ifcfg-eth1 '^BOOTPROTO=dhcp$'
  has etc/sysconfig/network-scripts/ifcfg-eth1 '^DEVICE=eth1$'
  logged 'ifup eth1'
}
exercise check_rhel

# --- netplan ----------------------------------------------------------------
case=netplan
R=$work/netplan
tool netplan
put etc/netplan/50-cloud-init.yaml "network:
  version: 2
  ethernets:
    ens3:
      dhcp4: true"
nic ens3 virtio_net
nic ens4 virtio_net
check_netplan() {
  has etc/netplan/90-kestrova-ens4.yaml '^    ens4:$'
  has etc/netplan/90-kestrova-ens4.yaml 'dhcp4: true'
  [ "$(stat -c %a "$R/etc/netplan/90-kestrova-ens4.yaml")" = 600 ] || fail "netplan file mode"
  absent etc/netplan/90-kestrova-ens3.yaml
  logged 'netplan apply'
  logged 'no update-initramfs, dracut or mkinitrd'
}
exercise check_netplan

# --- no flag: nothing happens -------------------------------------------------
case=no-flag
R=$work/untouched
put etc/udev/rules.d/70-persistent-net.rules "rule"
run_script
same etc/udev/rules.d/70-persistent-net.rules "rule"
absent var/log/kestrova-post-process.log

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "post-process script checks passed"
