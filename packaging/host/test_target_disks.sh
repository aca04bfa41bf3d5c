#!/bin/bash
# The host configuration shipped with the package, against this machine's own
# udev rules, LVM and mdadm, on loop devices that stand for disks:
#   - a physical volume of a migrated system's volume group: the host's udev
#     rules run no LVM scan and no activation for it;
#   - a physical volume marked as the host's own (the README's exception
#     rule): LVM's rule still finds its volume group complete and runs the
#     activation, which is then run (where the kernel has device-mapper);
#   - an md member of a migrated system's array: mdadm refuses to assemble it;
#   - an md member of an array named by an ARRAY line: mdadm assembles it
#     (where the kernel has md).
#
# Everything runs in a private mount namespace over a private /dev (only the
# test's loop devices), /run, /etc/lvm and /etc/mdadm, so neither this
# machine's configuration nor its runtime state changes, and no tool sees its
# disks. Every exit deactivates and stops what was started, detaches the loop
# devices and removes the images.
#
# usage: test_target_disks.sh <source dir of the shipped files>
# Exit status 77 (skipped) without root or the tools.
set -euo pipefail
# The tools inherit descriptors from ctest; LVM would warn about each one.
export LVM_SUPPRESS_FD_WARNINGS=1

if [[ ${1:-} == --inside ]]; then
  inside=1
  shift
else
  inside=
fi
src=$(cd "${1:?usage: $0 <dir of the shipped host files>}" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rules_dir=
for d in /usr/lib/udev/rules.d /lib/udev/rules.d; do
  if [[ -e $d/69-lvm.rules ]]; then
    rules_dir=$d
    break
  fi
done

# Writes an md 1.2 superblock for a one-device raid1 array with the array
# UUID $2 (32 hex digits) and the name $3 onto the device $1: the kernel of a
# test machine may have no md driver to let mdadm create one.
write_md_superblock() {
  local dev=$1 uuid=$2 name=$3 sectors i c sum=0 out=""
  local -a b
  sectors=$(blockdev --getsz "$dev")
  for ((i = 0; i < 258; i++)); do b[i]=0; done
  put() {
    local off=$1 len=$2 val=$3 j
    for ((j = 0; j < len; j++)); do b[off + j]=$(((val >> (8 * j)) & 255)); done
  }
  put 0 4 $((0xa92b4efc)) # magic
  put 4 4 1               # major version
  for ((i = 0; i < 16; i++)); do b[16 + i]=$((16#${uuid:2*i:2})); done
  for ((i = 0; i < ${#name}; i++)); do
    printf -v c '%d' "'${name:i:1}"
    b[32 + i]=$c
  done
  put 64 8 1700000000            # creation time
  put 72 4 1                     # raid1
  put 80 8 $((sectors - 2048))   # component size
  put 92 4 1                     # raid disks
  put 128 8 2048                 # data offset
  put 136 8 $((sectors - 2048))  # data size
  put 144 8 8                    # superblock offset (4 KiB)
  for ((i = 0; i < 16; i++)); do b[168 + i]=$((i * 7 + 3)); done
  put 192 8 1700000000 # update time
  put 200 8 1          # events
  put 208 8 -1         # resync offset: in sync
  put 220 4 1          # max_dev
  put 256 2 0          # role of device 0: slot 0
  for ((i = 0; i < 256; i += 4)); do
    sum=$((sum + b[i] + (b[i + 1] << 8) + (b[i + 2] << 16) + (b[i + 3] << 24)))
  done
  sum=$((sum + b[256] + (b[257] << 8)))
  put 216 4 $(((sum & 0xffffffff) + (sum >> 32)))
  for ((i = 0; i < 258; i++)); do out+=$(printf '\\x%02x' "${b[i]}"); done
  # shellcheck disable=SC2059 # the format is the escaped bytes
  printf "$out" | dd of="$dev" bs=4096 seek=1 conv=notrunc,fsync status=none
}

# --- outside: images, loop devices, then the namespace ---------------------------
if [[ -z $inside ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root (loop devices, a mount namespace)"
  for tool in losetup unshare udevadm lvm mdadm blockdev mknod; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  [[ -n $rules_dir ]] || skip "LVM's udev rules (69-lvm.rules) are not installed"
  [[ -e $rules_dir/64-md-raid-assembly.rules ]] || skip "mdadm's udev rules are not installed"

  work=$(mktemp -d /dev/shm/kestrova-host.XXXXXX)
  loops=()
  # shellcheck disable=SC2317 # run by the traps
  cleanup() {
    local rc=$? l
    trap - EXIT INT TERM HUP
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || echo "cannot detach $l"; done
    rm -rf "$work"
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  for name in guest-pv host-pv guest-md host-md; do
    truncate -s 32M "$work/$name.img"
    l=$(losetup -f --show "$work/$name.img") || skip "cannot attach a loop device"
    loops+=("$l")
  done
  write_md_superblock "${loops[2]}" 0123456789abcdef0123456789abcdef guest:md0
  write_md_superblock "${loops[3]}" fedcba9876543210fedcba9876543210 host:md1

  # Bounded: a tool waiting on a udev that does not run must fail the test.
  rc=0
  timeout 300 unshare --mount --propagation private "$0" --inside "$src" "${loops[@]}" || rc=$?
  if grep -q kestrova-host /proc/self/mountinfo; then
    echo "FAIL: a mount of the test outlived its namespace"
    rc=1
  fi
  exit "$rc"
fi

# --- inside the private mount namespace --------------------------------------------
guest_pv=$2 host_pv=$3 guest_md=$4 host_md=$5
mount -t tmpfs -o mode=755 kestrova-host-run /run
mkdir -p /run/kestrova-host/lvm /run/kestrova-host/mdadm/mdadm.conf.d /run/udev/rules.d
# This machine's LVM configuration as it is, on a copy.
cp -a /etc/lvm/. /run/kestrova-host/lvm/
mount --bind /run/kestrova-host/lvm /etc/lvm
mount -t tmpfs -o mode=755 kestrova-host-dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
for l in "$guest_pv" "$host_pv" "$guest_md" "$host_md"; do
  IFS=: read -r maj min <"/sys/class/block/${l#/dev/}/dev"
  mknod -m 660 "$l" b "$maj" "$min"
done
dm=
if [[ -r /sys/class/misc/device-mapper/dev ]]; then
  mkdir /dev/mapper
  IFS=: read -r maj min </sys/class/misc/device-mapper/dev
  mknod -m 600 /dev/mapper/control c "$maj" "$min"
  dm=1
fi
md=
[[ -e /proc/mdstat ]] && md=1

# The host's mdadm.conf as Debian writes it, with the host's array listed.
cat >/run/kestrova-host/mdadm/mdadm.conf <<'EOF'
HOMEHOST <system>
MAILADDR root
ARRAY /dev/md/kestrova-host metadata=1.2 UUID=fedcba98:76543210:fedcba98:76543210
EOF
cp "$src/kestrova-transport.mdadm.conf" /run/kestrova-host/mdadm/mdadm.conf.d/kestrova-transport.conf
mkdir -p /etc/mdadm
mount --bind /run/kestrova-host/mdadm /etc/mdadm
cp "$src"/62-kestrova-target-disks.rules "$src"/70-kestrova-target-disks.rules /run/udev/rules.d/

# shellcheck disable=SC2317 # run by the traps
cleanup_inside() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [[ -n $dm ]]; then
    lvm vgchange -q -an hostvg guestvg >/dev/null 2>&1 || true
  fi
  if [[ -n $md ]]; then
    mdadm --stop --scan >/dev/null 2>&1 || true
  fi
  exit "$rc"
}
trap cleanup_inside EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

lvm pvcreate -q "$guest_pv" "$host_pv" >/dev/null
lvm vgcreate -q guestvg "$guest_pv" >/dev/null
lvm vgcreate -q hostvg "$host_pv" >/dev/null
# A logical volume needs device-mapper even to be made; a group without one
# is still found complete and activated.
if [[ -n $dm ]]; then
  lvm lvcreate -q -an -Zn -L 8M -n root guestvg >/dev/null
  lvm lvcreate -q -an -Zn -L 8M -n root hostvg >/dev/null
fi
host_pv_uuid=$(lvm pvs --noheadings -o pv_uuid "$host_pv" | tr -d ' ')
# The README's exception for a volume group the host keeps activating.
cat >/run/udev/rules.d/61-kestrova-host-disks.rules <<EOF
ENV{ID_FS_TYPE}=="LVM2_member", ENV{ID_FS_UUID}=="$host_pv_uuid", ENV{KESTROVA_HOST_DISK}="1"
EOF

# How the host's udev handles the device: a loop device's change event is
# the one LVM's rule treats as its arrival (add for a disk).
seen() {
  udevadm test --action="$2" "/sys/class/block/${1#/dev/}" 2>&1
}
has() { grep -q -- "$2" <<<"$1"; }
# The lines of a udev run that tell what LVM and mdadm were asked to do.
relevant() { grep -E 'lvm|LVM|KESTROVA|SYSTEMD_READY|mdadm|^MD_|^run:' <<<"$1" || true; }

# 1. The guest's physical volume: no scan, no activation; LVM's flag does
#    not reach the later rules.
for action in change add; do
  out=$(seen "$guest_pv" "$action")
  has "$out" '^KESTROVA_LVM_HELD=1$' || fail "guest PV ($action): not held: $(relevant "$out")"
  ! has "$out" 'pvscan' || fail "guest PV ($action): LVM scanned it"
  ! has "$out" "^run: .*vgchange" || fail "guest PV ($action): activation would run"
  ! has "$out" '^DM_UDEV_DISABLE_OTHER_RULES_FLAG=' ||
    fail "guest PV ($action): the flag outlived LVM's rule"
  ! has "$out" '^SYSTEMD_READY=0$' || fail "guest PV ($action): marked not ready"
done
echo "ok: guest volume group left inactive"

# 2. The host's physical volume: LVM's rule finds the group complete and
#    runs the activation.
out=$(seen "$host_pv" change)
has "$out" '^LVM_VG_NAME_COMPLETE=hostvg$' || fail "host PV: no complete group: $(relevant "$out")"
has "$out" "^run: '/sbin/lvm vgchange -aay --autoactivation event hostvg'$" ||
  fail "host PV: no activation: $(relevant "$out")"
! has "$out" 'KESTROVA_LVM_HELD' || fail "host PV: held"
if [[ -n $dm ]]; then
  lvm vgchange -aay --autoactivation event hostvg >/dev/null
  [[ $(lvm lvs --noheadings -o lv_active hostvg/root | tr -d ' ') == active ]] ||
    fail "host LV not active after the activation"
  [[ $(lvm lvs --noheadings -o lv_active guestvg/root | tr -d ' ') != active ]] ||
    fail "guest LV active"
  echo "ok: host volume group activated"
else
  echo "ok: host volume group's activation would run (this kernel has no device-mapper to run it)"
fi

# 3. The guest's md member: udev's incremental assembly assembles nothing,
#    and mdadm says why.
out=$(seen "$guest_md" add)
has "$out" "mdadm --incremental" || fail "guest md: udev did not ask mdadm: $(relevant "$out")"
! has "$out" '^MD_DEVICE=' || fail "guest md: assembled: $(relevant "$out")"
out=$(mdadm --incremental -v --export "$guest_md" --offroot 2>&1) || true
has "$out" 'auto-assembly is disabled' || fail "guest md: mdadm did not refuse: $out"
echo "ok: guest array not assembled"

# 4. The host's listed array is still assembled.
out=$(mdadm --incremental -v --export "$host_md" --offroot 2>&1) || true
! has "$out" 'auto-assembly is disabled' || fail "host md: refused: $out"
if [[ -n $md ]]; then
  has "$out" '^MD_STARTED=yes$' || fail "host md: not started: $out"
  echo "ok: host array assembled"
else
  has "$out" '/dev/md' || fail "host md: mdadm did not go on to assemble: $out"
  echo "ok: host array goes on to assembly (this kernel has no md driver to run it)"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "host configuration checks passed"
