#!/bin/sh
# First-boot adjustments of a Linux system migrated by the kestrova transport.
#
# The conversion copies this script to /root/post_linux_process.sh of the
# migrated system together with the flag file /root/postprocessflag; the
# system's rc.local runs the script at every boot. It works only while the
# flag exists and removes it when done, so it runs once:
#
#   1. rebuild the initramfs of every installed kernel with the virtio
#      drivers (update-initramfs on Debian/Ubuntu, dracut on RHEL-likes and
#      SUSE, mkinitrd where there is no dracut);
#   2. move aside the udev rules that pin interface names to the source
#      machine's MAC addresses, and stop ifcfg files from binding to them;
#   3. give every virtio network interface that no configuration names a
#      DHCP configuration in the system's own network stack (netplan,
#      NetworkManager, ifcfg, ifupdown) and bring it up;
#   4. remove the flag.
#
# It never deletes a configuration: what it replaces is kept beside the
# original with the suffix .kestrova-bak. Running it again (flag present or
# not) changes nothing more. Everything it does is logged to
# /var/log/kestrova-post-process.log and, where logger exists, the journal.
#
# KESTROVA_ROOT (default empty, the running system) points the script at a
# system tree elsewhere; then it only edits files there and logs the tools it
# would run instead of running them.

set -u

ROOT=${KESTROVA_ROOT:-}
ROOT=${ROOT%/}
FLAG=$ROOT/root/postprocessflag
LOG=$ROOT/var/log/kestrova-post-process.log
BAK=.kestrova-bak
VIRTIO_MODULES="virtio virtio_ring virtio_pci virtio_blk virtio_scsi virtio_net"
failures=0

log() {
  printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S%z')" "$*" >>"$LOG" 2>/dev/null
  if [ -z "$ROOT" ] && command -v logger >/dev/null 2>&1; then
    logger -t kestrova-post-process -- "$*" 2>/dev/null
  fi
}

# Runs a tool of the system, logging the command and its output. Outside the
# running system only the command is logged.
run() {
  if [ -n "$ROOT" ]; then
    log "run (not executed below $ROOT): $*"
    return 0
  fi
  log "run: $*"
  out=$("$@" 2>&1)
  rc=$?
  [ -n "$out" ] && log "$out"
  if [ "$rc" -ne 0 ]; then
    log "failed with exit status $rc: $*"
    failures=$((failures + 1))
  fi
  return "$rc"
}

# True when the system has the program, looked up in its own directories.
have() {
  for d in /usr/sbin /usr/bin /sbin /bin; do
    [ -x "$ROOT$d/$1" ] && return 0
  done
  return 1
}

# Keeps a copy of a file before its first change.
backup() {
  [ -e "$1$BAK" ] || cp -p "$1" "$1$BAK"
}

# Writes $2 to file $1 unless it already holds exactly that (mode $3).
write_file() {
  if [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; then
    return 1
  fi
  [ -f "$1" ] && backup "$1"
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1.kestrova-tmp" && chmod "$3" "$1.kestrova-tmp" &&
    mv -f "$1.kestrova-tmp" "$1"
  log "wrote $1"
  return 0
}

kernels() {
  for d in "$ROOT"/lib/modules/* "$ROOT"/usr/lib/modules/*; do
    [ -d "$d" ] && basename "$d"
  done | sort -u
}

# Virtio modules the kernel $1 has (as a module or built in).
kernel_virtio_modules() {
  mods=""
  for dir in "$ROOT/lib/modules/$1" "$ROOT/usr/lib/modules/$1"; do
    [ -d "$dir" ] || continue
    for m in $VIRTIO_MODULES; do
      case " $mods " in *" $m "*) continue ;; esac
      if find "$dir" -name "$m.ko*" 2>/dev/null | grep -q . ||
        grep -q "/$m\.ko" "$dir/modules.builtin" 2>/dev/null; then
        mods="$mods $m"
      fi
    done
  done
  echo "${mods# }"
}

# --- 1. initramfs ------------------------------------------------------------

rebuild_initramfs() {
  if have update-initramfs; then
    modules=$ROOT/etc/initramfs-tools/modules
    if [ -d "$ROOT/etc/initramfs-tools" ]; then
      [ -f "$modules" ] || : >"$modules"
      for m in $VIRTIO_MODULES; do
        if ! grep -qx "$m" "$modules"; then
          backup "$modules"
          echo "$m" >>"$modules"
          log "added $m to $modules"
        fi
      done
    fi
    run update-initramfs -u -k all
    return
  fi
  if have dracut; then
    for k in $(kernels); do
      image=""
      for f in "/boot/initramfs-$k.img" "/boot/initrd-$k"; do
        [ -e "$ROOT$f" ] && image=$f && break
      done
      if [ -z "$image" ]; then
        log "no initramfs of kernel $k in /boot: left alone"
        continue
      fi
      mods=$(kernel_virtio_modules "$k")
      if [ -z "$mods" ]; then
        log "kernel $k has no virtio modules: left alone"
        continue
      fi
      run dracut -f --add-drivers "$mods" "$image" "$k"
    done
    return
  fi
  if have mkinitrd; then
    sysconfig=$ROOT/etc/sysconfig/kernel
    if [ -f "$sysconfig" ] && grep -q '^INITRD_MODULES=' "$sysconfig"; then
      # SUSE: mkinitrd takes its modules from INITRD_MODULES.
      current=$(sed -n 's/^INITRD_MODULES="\(.*\)"$/\1/p' "$sysconfig")
      wanted=$current
      for m in virtio_pci virtio_blk virtio_scsi virtio_net; do
        case " $wanted " in *" $m "*) ;; *) wanted="${wanted:+$wanted }$m" ;; esac
      done
      if [ "$wanted" != "$current" ]; then
        backup "$sysconfig"
        sed -i "s/^INITRD_MODULES=.*/INITRD_MODULES=\"$wanted\"/" "$sysconfig"
        log "INITRD_MODULES in $sysconfig: $wanted"
      fi
      run mkinitrd
      return
    fi
    # Old Red Hat releases.
    for k in $(kernels); do
      [ -e "$ROOT/boot/initrd-$k.img" ] || continue
      with=""
      for m in $(kernel_virtio_modules "$k"); do with="$with --with=$m"; done
      # shellcheck disable=SC2086 # one word per option
      run mkinitrd -f $with "/boot/initrd-$k.img" "$k"
    done
    return
  fi
  log "no update-initramfs, dracut or mkinitrd: initramfs left alone"
}

# --- 2. MAC-bound network rules ----------------------------------------------

drop_mac_bindings() {
  for rules in "$ROOT"/etc/udev/rules.d/70-persistent-net.rules \
    "$ROOT"/etc/udev/rules.d/75-persistent-net-generator.rules; do
    [ -f "$rules" ] || continue
    mv -f "$rules" "$rules$BAK"
    log "moved $rules aside to $rules$BAK"
  done
  for f in "$ROOT"/etc/sysconfig/network-scripts/ifcfg-* \
    "$ROOT"/etc/sysconfig/network/ifcfg-*; do
    [ -f "$f" ] || continue
    case $f in *"$BAK" | *.kestrova-tmp) continue ;; esac
    if grep -Eq '^[[:space:]]*(HWADDR|MACADDR)=' "$f"; then
      backup "$f"
      sed -i -E 's/^[[:space:]]*(HWADDR|MACADDR)=/#&/' "$f"
      log "commented out the MAC address binding in $f"
    fi
  done
}

# --- 3. DHCP on unconfigured virtio interfaces -------------------------------

virtio_interfaces() {
  for dev in "$ROOT"/sys/class/net/*; do
    [ -e "$dev/device/driver" ] || continue
    case $(readlink "$dev/device/driver") in
      */virtio_net) basename "$dev" ;;
    esac
  done
}

# True when some network configuration of the system names interface $1.
configured() {
  i=$1
  for f in "$ROOT"/etc/network/interfaces "$ROOT"/etc/network/interfaces.d/*; do
    [ -f "$f" ] &&
      grep -Eq "^[[:space:]]*(iface|auto|allow-hotplug|allow-auto)[[:space:]](.*[[:space:]])?$i([[:space:]]|\$)" "$f" &&
      return 0
  done
  for f in "$ROOT"/etc/netplan/*.yaml "$ROOT"/etc/netplan/*.yml; do
    [ -f "$f" ] && grep -Eq "^[[:space:]]+$i:" "$f" && return 0
  done
  for f in "$ROOT/etc/sysconfig/network-scripts/ifcfg-$i" \
    "$ROOT/etc/sysconfig/network/ifcfg-$i"; do
    [ -f "$f" ] && return 0
  done
  for f in "$ROOT"/etc/sysconfig/network-scripts/ifcfg-* \
    "$ROOT"/etc/sysconfig/network/ifcfg-*; do
    [ -f "$f" ] || continue
    grep -Eq "^[[:space:]]*(DEVICE|NAME)=[\"']?${i}[\"']?[[:space:]]*\$" "$f" && return 0
  done
  for f in "$ROOT"/etc/NetworkManager/system-connections/*; do
    [ -f "$f" ] && grep -q "^interface-name=$i\$" "$f" && return 0
  done
  return 1
}

dhcp_netplan() {
  write_file "$ROOT/etc/netplan/90-kestrova-$1.yaml" "# Written by the kestrova post-process at first boot.
network:
  version: 2
  ethernets:
    $1:
      dhcp4: true" 600 || return 0
  run netplan apply
}

dhcp_networkmanager() {
  write_file "$ROOT/etc/NetworkManager/system-connections/kestrova-$1.nmconnection" "# Written by the kestrova post-process at first boot.
[connection]
id=kestrova-$1
type=ethernet
interface-name=$1
autoconnect=true

[ipv4]
method=auto

[ipv6]
method=auto" 600 || return 0
  run nmcli connection reload && run nmcli connection up "kestrova-$1"
}

dhcp_ifcfg_redhat() {
  write_file "$ROOT/etc/sysconfig/network-scripts/ifcfg-$1" "# Written by the kestrova post-process at first boot.
DEVICE=$1
TYPE=Ethernet
BOOTPROTO=dhcp
ONBOOT=yes" 644 || return 0
  run ifup "$1"
}

dhcp_ifcfg_suse() {
  write_file "$ROOT/etc/sysconfig/network/ifcfg-$1" "# Written by the kestrova post-process at first boot.
BOOTPROTO='dhcp'
STARTMODE='auto'" 644 || return 0
  if have wicked; then run wicked ifup "$1"; else run ifup "$1"; fi
}

dhcp_ifupdown() {
  interfaces=$ROOT/etc/network/interfaces
  stanza="auto $1
iface $1 inet dhcp"
  if [ -f "$interfaces" ] && grep -Eq '^[[:space:]]*source(-directory)?[[:space:]]+/etc/network/interfaces\.d' "$interfaces"; then
    write_file "$ROOT/etc/network/interfaces.d/kestrova-$1" "# Written by the kestrova post-process at first boot.
$stanza" 644 || return 0
  else
    [ -f "$interfaces" ] && backup "$interfaces"
    printf '\n# Added by the kestrova post-process at first boot.\n%s\n' "$stanza" >>"$interfaces"
    log "added a DHCP stanza for $1 to $interfaces"
  fi
  run ifup "$1"
}

enable_dhcp() {
  found=""
  for i in $(virtio_interfaces); do
    found=1
    if configured "$i"; then
      log "interface $i is configured: left alone"
      continue
    fi
    log "interface $i has no configuration: enabling DHCP"
    if [ -d "$ROOT/etc/netplan" ] && have netplan; then
      dhcp_netplan "$i"
    elif [ -d "$ROOT/etc/NetworkManager" ] && have NetworkManager; then
      dhcp_networkmanager "$i"
    elif [ -d "$ROOT/etc/sysconfig/network-scripts" ]; then
      dhcp_ifcfg_redhat "$i"
    elif [ -d "$ROOT/etc/sysconfig/network" ]; then
      dhcp_ifcfg_suse "$i"
    elif [ -d "$ROOT/etc/network" ]; then
      dhcp_ifupdown "$i"
    else
      log "no known network configuration system: $i left alone"
    fi
  done
  [ -n "$found" ] || log "no virtio network interface found"
}

# --- main --------------------------------------------------------------------

[ -e "$FLAG" ] || exit 0
mkdir -p "$(dirname "$LOG")" 2>/dev/null
log "post-process started"
rebuild_initramfs
drop_mac_bindings
enable_dhcp
rm -f "$FLAG"
log "post-process finished ($failures failed commands); removed $FLAG"
exit 0
