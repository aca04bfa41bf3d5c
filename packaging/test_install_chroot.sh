#!/usr/bin/env bash
# Installs the .deb with apt into a fresh Debian 12 (bookworm) root made by
# debootstrap, then removes and purges it, checking at each stage what an
# operator relies on: every dependency pulled in, the tools the service runs,
# its directories, conffiles, certificate and enabled unit, and what removal
# keeps and purge drops. test_package.sh checks the same package against a
# fake root; only a real apt run on a clean system shows that the Depends
# resolve and that the maintainer scripts work with the real dpkg.
#
# usage: test_install_chroot.sh [<kestrova-transport .deb>]
#   Without an argument the .deb is built with cpack from the build tree
#   (KESTROVA_BUILD, default build/release beside this directory), staged in
#   the temporary directory, never in the tree.
#
# Environment:
#   KESTROVA_BUILD          build tree to package (default <repo>/build/release)
#   KESTROVA_DEBIAN_MIRROR  Debian mirror (default: the one apt uses here)
#   KESTROVA_CHROOT_LOGS    directory to copy the debootstrap/apt logs and
#                           exec traces into before the root is deleted
#
# Needs root (debootstrap, chroot, mounts) and the network to the mirror;
# takes several minutes and about 2 GiB of /dev/shm (apt installs the
# Recommends too, as a plain `apt install` does). Exit status: 0 when every
# check passed, 1 when one failed, 77 when not run as root.
#
# The daemon is never started: it would look at this machine's block devices.
# A policy-rc.d refuses every service start, the chroot has no systemd running
# (so systemctl only edits links), and every apt run is traced for program
# executions to prove the daemon was never run. The chroot gets a private /dev
# holding only a few character devices, never the host's /dev, so nothing
# run inside can reach the host's disks; /sys is not mounted. Every exit,
# failed or not, ends processes left in the chroot, unmounts everything below
# the temporary directory, checks that nothing stays mounted there and only
# then deletes it.

# The ${...} in single quotes are dpkg-query formats and the script run by the
# chroot's shell, not this one's expansions.
# shellcheck disable=SC2016
set -euo pipefail

readonly SUITE=bookworm
readonly PKG=kestrova-transport
readonly CHROOT_PATH=/usr/sbin:/usr/bin:/sbin:/bin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${KESTROVA_BUILD:-$here/../build/release}
deb_arg=${1:-}

work=""
root=""
passed=0
failed=0
started=$SECONDS

log() { printf '== %s (%ds)\n' "$*" "$((SECONDS - started))"; }
die() {
  printf 'FAIL: %s\n' "$*"
  failed=$((failed + 1))
  exit 1
}
pass() {
  printf 'PASS: %s\n' "$*"
  passed=$((passed + 1))
}
fail() {
  printf 'FAIL: %s\n' "$*"
  failed=$((failed + 1))
}
# check <description> <command...>: one PASS/FAIL line for a command's status.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Mount points at or below $1, deepest first (mountinfo field 5; mktemp paths
# hold no characters that mountinfo would escape).
mounts_below() {
  awk -v base="$1" '$5 == base || index($5, base "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r
}

# Processes whose root directory is the chroot: anything a package script
# left running there would keep the mounts busy (and must not outlive us).
chroot_pids() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    if [[ "$r" == "$root" || "$r" == "$root"/* ]]; then
      printf '%s\n' "${p#/proc/}"
    fi
  done
}

cleanup() {
  local rc=$? m pids
  set +e
  trap - EXIT INT TERM HUP
  if [[ -n "$root" && -d "$root" ]]; then
    mapfile -t pids < <(chroot_pids)
    if ((${#pids[@]})); then
      echo "cleanup: ending processes left in the chroot: ${pids[*]}"
      kill -TERM "${pids[@]}" 2>/dev/null
      sleep 2
      mapfile -t pids < <(chroot_pids)
      ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null
    fi
  fi
  if [[ -n "$work" ]]; then
    if [[ -n "${KESTROVA_CHROOT_LOGS:-}" ]]; then
      mkdir -p "$KESTROVA_CHROOT_LOGS" &&
        cp -f "$work"/*.log "$work"/*.trace "$KESTROVA_CHROOT_LOGS"/ 2>/dev/null
    fi
    for m in $(mounts_below "$work"); do
      umount "$m" 2>/dev/null || umount -l "$m" || echo "cleanup: cannot unmount $m"
    done
    if [[ -n "$(mounts_below "$work")" ]]; then
      # rm -rf would reach into whatever is still mounted: leave it all.
      fail "still mounted below $work, left in place: $(mounts_below "$work" | tr '\n' ' ')"
    else
      pass "cleanup: nothing left mounted below $work (mountinfo); removing it"
      rm -rf --one-file-system "$work"
    fi
  fi
  echo "total time $((SECONDS - started))s"
  echo "$passed passed, $failed failed"
  ((failed == 0)) || ((rc)) || rc=1
  exit "$rc"
}
# An interrupt during an apt run takes effect when apt returns: apt keeps
# dpkg, in its own session, from being cut off halfway.
trap cleanup EXIT
trap 'fail interrupted; exit 130' INT
trap 'fail terminated; exit 143' TERM HUP

# shellcheck source=tools/apt-mirror.sh
source "$here/../tools/apt-mirror.sh"

# The security archive apt uses here, if any: an operator's Debian 12 has it,
# so the dependencies resolve against the same versions theirs would.
security_mirror() {
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
  } | grep -E '^https?://[^ ]*/debian-security/?$' | head -n 1 || true
}

# Runs a command in the chroot with a clean environment: the host's TMPDIR,
# locale or PATH must not leak into the system under test.
in_chroot() {
  chroot "$root" /usr/bin/env -i PATH="$CHROOT_PATH" HOME=/root LC_ALL=C \
    DEBIAN_FRONTEND=noninteractive TERM=dumb "$@"
}

# apt-get in the chroot, niced, from /tmp (where the .deb is, readable by
# apt's sandbox user), with every program execution of the whole process tree
# recorded in <phase>.trace; output in <phase>.log.
apt_phase() {
  local phase=$1
  shift
  if strace -f -qq --seccomp-bpf -e trace=execve,execveat -e signal=none -s 256 \
    -o "$work/$phase.trace" \
    nice -n 10 chroot "$root" /usr/bin/env -i -C /tmp PATH="$CHROOT_PATH" HOME=/root \
    LC_ALL=C DEBIAN_FRONTEND=noninteractive TERM=dumb apt-get "$@" \
    >"$work/$phase.log" 2>&1; then
    pass "apt-get $* ($((SECONDS - phase_start))s)"
  else
    tail -n 40 "$work/$phase.log"
    die "apt-get $* (log above)"
  fi
}

# The daemon must never have run: no execution of its program (nor of the
# unit's start check) in the trace of a phase, none still in the chroot now,
# and no log of it. The trace must show dpkg, or it recorded nothing at all.
never_started() {
  local phase=$1 ran
  if ! grep -Eq '^[0-9]+ +execve\("[^"]*/dpkg"' "$work/$phase.trace"; then
    fail "$phase: the exec trace shows no dpkg run, so it cannot tell whether the daemon ran"
    return
  fi
  ran=$(grep -E '(execve\(|execveat\([^,]*, )"[^"]*/kestrova-transport"|"/usr/lib/kestrova/certificate", \[[^]]*"check"' \
    "$work/$phase.trace" || true)
  if [[ -z "$ran" ]]; then
    pass "$phase: the daemon was never executed (exec trace of apt, dpkg and the package scripts)"
  else
    fail "$phase: the daemon (or its unit's start check) was executed: $ran"
  fi
  local left
  left=$(chroot_pids | tr '\n' ' ')
  if [[ -z "$left" ]]; then
    pass "$phase: no process left running in the chroot"
  else
    fail "$phase: processes left running in the chroot: $left($(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done))"
  fi
}

# --- preparation on the host --------------------------------------------------
if ((EUID != 0)); then
  echo "SKIP: needs root (debootstrap, chroot, mounts)"
  exit 77
fi
missing=()
command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
command -v strace >/dev/null 2>&1 || missing+=(strace)
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d /dev/shm/kestrova-chroot.XXXXXX)
root=$work/root
mirror=${KESTROVA_DEBIAN_MIRROR:-$(default_mirror)}
security=$(security_mirror)

if [[ -n "$deb_arg" ]]; then
  [[ -f "$deb_arg" ]] || die "$deb_arg does not exist"
  deb=$deb_arg
else
  # As test_package.sh does: the build tree's CPack configuration, output
  # staged outside the tree.
  for tool in cpack dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (or pass a .deb)"
  done
  [[ -f "$build/CPackConfig.cmake" ]] || die "$build is not a configured build tree"
  log "building the .deb from $build"
  if ! nice -n 10 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    die "cpack"
  fi
  deb=$(ls "$work"/out/"$PKG"_*.deb)
fi
[[ "$(dpkg-deb -f "$deb" Package)" == "$PKG" ]] || die "$deb is not the $PKG package"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb") (version $version)"
echo "Depends: $depends"
echo "mirror: $mirror${security:+, security: $security}"

# --- a fresh Debian 12 ----------------------------------------------------------
log "debootstrap --variant=minbase $SUITE"
phase_start=$SECONDS
if ! nice -n 10 debootstrap --variant=minbase "$SUITE" "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1; then
  tail -n 40 "$work/debootstrap.log"
  [[ ! -f "$root/debootstrap/debootstrap.log" ]] || tail -n 40 "$root/debootstrap/debootstrap.log"
  die "debootstrap (log above)"
fi
pass "debootstrap --variant=minbase $SUITE ($((SECONDS - phase_start))s)"

# The sources an installed Debian 12 has: the release, its updates and, when
# this machine uses one, the security archive.
{
  printf 'deb %s %s main\n' "$mirror" "$SUITE"
  printf 'deb %s %s-updates main\n' "$mirror" "$SUITE"
  [[ -z "$security" ]] || printf 'deb %s %s-security main\n' "$security" "$SUITE"
} >"$root/etc/apt/sources.list"

# Refuses every service start that invoke-rc.d or deb-systemd-invoke would
# do, and records what was asked so the report shows it.
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/policy-rc.d.refused
exit 101
EOF
chmod 0755 "$root/usr/sbin/policy-rc.d"

# /proc for the package scripts; a private /dev: a tmpfs holding only the
# basic character devices (made with mknod, never copied or bound from the
# host's /dev, which would expose its disks) and a new devpts instance so apt
# can give dpkg a terminal. /sys stays unmounted.
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755,size=1m,nosuid kestrova-dev "$root/dev"
for spec in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$spec"
  mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
done
mkdir -m 0755 "$root/dev/pts"
mkdir -m 1777 "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
[[ ! -e "$root/run/systemd/system" ]] ||
  die "the chroot claims a running systemd (/run/systemd/system): units could be started"

deb_name=$(basename "$deb")
install -m 0644 "$deb" "$root/tmp/$deb_name"

# --- install --------------------------------------------------------------------
log "apt-get update"
phase_start=$SECONDS
apt_phase update update
log "apt-get install ./$deb_name"
phase_start=$SECONDS
apt_phase install install -y "./$deb_name"
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/install.log" || true
grep -E '^Need to get ' "$work/install.log" || true
never_started install
if [[ -e "$root/var/log/kestrova/transport.log" ]]; then
  fail "install: the daemon's log /var/log/kestrova/transport.log exists, so it ran"
else
  pass "install: the daemon wrote no log"
fi
if [[ -s "$root/var/log/policy-rc.d.refused" ]]; then
  echo "policy-rc.d refused: $(tr '\n' ';' <"$root/var/log/policy-rc.d.refused")"
fi

# Status of every package, and which ones every Debian system has (Essential
# or Priority required).
declare -A status=() essential=()
package_status() {
  local name st ess prio
  status=()
  essential=()
  while IFS='|' read -r name st ess prio; do
    status[$name]=${st%% *}
    [[ "$ess" != yes && "$prio" != required ]] || essential[$name]=1
  done < <(in_chroot dpkg-query -W -f='${Package}|${db:Status-Abbrev}|${Essential}|${Priority}\n')
}
package_status
installed=$(in_chroot dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$PKG" 2>/dev/null || true)
check "$PKG is installed at $version (dpkg: $installed)" test "$installed" = "ii  $version"
echo "packages installed in the chroot: $(in_chroot dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')"

# Every Depends entry, alternatives included, satisfied by an installed package.
declare -A direct=()
while IFS= read -r entry; do
  entry=$(sed -E 's/^ +//; s/ +$//' <<<"$entry")
  [[ -n "$entry" ]] || continue
  ok=""
  IFS='|' read -r -a alts <<<"$entry"
  for alt in "${alts[@]}"; do
    name=$(sed -E 's/^ +//; s/[ (:].*//' <<<"$alt")
    direct[$name]=1
    [[ "${status[$name]:-}" != "ii" ]] || ok=$name
  done
  if [[ -n "$ok" ]]; then
    pass "dependency $entry installed"
  else
    fail "dependency $entry not installed (status: ${status[$name]:-absent})"
  fi
done < <(tr ',' '\n' <<<"$depends")

# The programs the service and its maintainer scripts run on this machine, or
# that the conversion appliance copies from it (grub-install), each found on
# PATH and owned by a package the .deb depends on (or one every Debian system
# has), not present only because some other dependency happens to pull it
# in. grub-mkconfig is not among them: the conversion runs the migrated
# system's own, inside that system in the appliance.
tools=(parted partprobe fdisk sfdisk sgdisk blkid partx findmnt mountpoint
  losetup mount umount flock dd e2fsck resize2fs mkfs.ext4 tune2fs mkfs.xfs
  xfs_repair ntfsfix ntfsresize mkntfs mkfs.vfat fsck.vfat qemu-img
  grub-install udevadm dmidecode virt-v2v virt-v2v-in-place nbdkit openssl
  deb-systemd-helper bash)
# Prints "<tool> <path> <owner>", "-" for what is missing. dpkg records some
# programs under /bin or /sbin, found through the merged /usr, and some are
# links into /etc/alternatives: each form is tried.
find_tools='
for t; do
  p=$(command -v "$t") || { echo "$t - -"; continue; }
  o=""
  for c in "$p" "${p#/usr}" "$(readlink -f "$p")"; do
    o=$(dpkg -S "$c" 2>/dev/null | sed -n "/^diversion /d; s/: .*//p" | head -n 1)
    [ -z "$o" ] || break
  done
  echo "$t $p ${o:--}"
done'
while read -r tool path owner; do
  if [[ "$path" == - ]]; then
    fail "tool $tool: not found on PATH"
    continue
  fi
  # dpkg -S prints "pkg[:arch]" or "pkg1, pkg2" for shared paths.
  owner=${owner%%,*}
  owner=${owner%%:*}
  if [[ -n "${direct[$owner]:-}" || -n "${essential[$owner]:-}" ]]; then
    pass "tool $tool: $path (package $owner)"
  else
    fail "tool $tool: $path comes from $owner, which the package does not depend on"
  fi
done < <(in_chroot sh -c "$find_tools" sh "${tools[@]}")
check "GRUB's BIOS (i386-pc) images, which the conversion appliance copies" \
  test -f "$root/usr/lib/grub/i386-pc/boot.img" -a -f "$root/usr/lib/grub/i386-pc/kernel.img"
link=$(readlink "$root/usr/bin/kestrova/parted-3.1/parted/parted" || true)
check "partition tool /usr/bin/kestrova/parted-3.1/parted/parted -> $link, runnable" \
  in_chroot test -x /usr/bin/kestrova/parted-3.1/parted/parted
# The loader resolves the libraries without running the program. (A plain
# "error" would match libgpg-error.so, which libsystemd brings in.)
unresolved=$(in_chroot /lib64/ld-linux-x86-64.so.2 --list /usr/bin/kestrova-transport 2>&1 |
  grep -i 'not found\|error while loading' || true)
check "every shared library of /usr/bin/kestrova-transport resolves${unresolved:+: $unresolved}" \
  test -z "$unresolved"

# Directories and their modes (the private ones tightened by postinst).
for spec in /etc/kestrova/tasks:700 /etc/kestrova/boot:755 /etc/kestrova/post_process:755 \
  /var/log/kestrova:750 /var/log/kestrova/v2v:750 /v2v:755; do
  dir=${spec%%:*}
  want=${spec##*:}
  got=$(stat -c '%a %U:%G' "$root$dir" 2>/dev/null || echo absent)
  check "directory $dir mode $want root:root (is $got)" test "$got" = "$want root:root" -a -d "$root$dir"
done

# Conffiles: registered with dpkg, present, and as shipped.
conffiles=$(in_chroot dpkg-query -W -f='${Conffiles}\n' "$PKG")
for conf in /etc/kestrova/transport.conf /etc/kestrova/grub.conf \
  /etc/kestrova/post_process/post_linux_process.sh \
  /etc/kestrova/post_process/post_windows_process.cmd; do
  sum=$(awk -v f="$conf" '$1 == f { print $2 }' <<<"$conffiles")
  have=$({ md5sum "$root$conf" 2>/dev/null || true; } | cut -d' ' -f1)
  check "conffile $conf registered and as shipped" test -n "$sum" -a "$sum" = "$have"
done
for script in post_linux_process.sh post_windows_process.cmd; do
  check "post-process script /etc/kestrova/post_process/$script installed" \
    test -s "$root/etc/kestrova/post_process/$script"
done
check "first-boot script post_linux_process.sh executable" \
  test -x "$root/etc/kestrova/post_process/post_linux_process.sh"

# --- host hygiene: LVM and md keep away from target disks -------------------------
hold_rules=/usr/lib/udev/rules.d
for rule in 62-kestrova-target-disks.rules 70-kestrova-target-disks.rules; do
  check "udev rule $hold_rules/$rule installed" test -s "$root$hold_rules/$rule"
done
md_conf=/etc/mdadm/mdadm.conf.d/kestrova-transport.conf
sum=$(awk -v f="$md_conf" '$1 == f { print $2 }' <<<"$conffiles")
have=$({ md5sum "$root$md_conf" 2>/dev/null || true; } | cut -d' ' -f1)
check "conffile $md_conf registered and as shipped" test -n "$sum" -a "$sum" = "$have"
check "$md_conf disables auto-assembly (AUTO -all)" grep -qx 'AUTO -all' "$root$md_conf"
# The hold works through LVM's own rule skipping a flagged device: the
# installed LVM must still have that line.
lvm_rule=""
for d in /usr/lib/udev/rules.d /lib/udev/rules.d; do
  [[ -f "$root$d/69-lvm.rules" ]] && lvm_rule=$d/69-lvm.rules && break
done
if [[ -n $lvm_rule ]]; then
  check "LVM's $lvm_rule skips devices flagged DM_UDEV_DISABLE_OTHER_RULES_FLAG" \
    grep -qx 'ENV{DM_UDEV_DISABLE_OTHER_RULES_FLAG}=="1", GOTO="lvm_end"' "$root$lvm_rule"
else
  pass "no lvm2 installed: LVM's rule not checked"
fi
# --- end of host hygiene

# The certificate made at installation: the chroot's own openssl reads it.
pem=/etc/ssl/kestrova.pem
got=$(stat -c '%a %U' "$root$pem" 2>/dev/null || echo absent)
check "certificate $pem made at installation, mode 600 root (is $got)" test "$got" = "600 root"
if [[ "$got" != absent ]]; then
  subject=$(in_chroot openssl x509 -in "$pem" -noout -subject -nameopt RFC2253 2>&1 || true)
  issuer=$(in_chroot openssl x509 -in "$pem" -noout -issuer -nameopt RFC2253 2>&1 || true)
  check "certificate is self-signed (${subject})" test "${subject#subject=}" = "${issuer#issuer=}"
  verified=$(in_chroot openssl verify -no-CApath -no-CAstore -CAfile "$pem" "$pem" 2>&1 || true)
  check "certificate's signature verifies with its own key ($verified)" test "$verified" = "$pem: OK"
  cert_key=$(in_chroot openssl x509 -in "$pem" -noout -pubkey 2>/dev/null || echo none)
  priv_key=$(in_chroot openssl pkey -in "$pem" -pubout 2>/dev/null || echo missing)
  check "the private key in $pem belongs to the certificate" test "$cert_key" = "$priv_key"
  check "certificate valid for at least a year" \
    in_chroot sh -c "openssl x509 -in $pem -noout -checkend 31536000 >/dev/null"
  check "the unit's start check accepts it" \
    in_chroot /usr/lib/kestrova/certificate check /etc/kestrova/transport.conf
  check "installation recorded the certificate as its own (for purge)" \
    test -s "$root/var/lib/kestrova-transport/generated-certificate"
fi

# The unit: installed, and enabled by the wants link deb-systemd-helper makes.
unit=$PKG.service
unit_file=""
for d in /usr/lib/systemd/system /lib/systemd/system; do
  [[ -f "$root$d/$unit" ]] && unit_file=$d/$unit && break
done
check "unit $unit installed (${unit_file:-absent})" test -n "$unit_file"
wants=/etc/systemd/system/multi-user.target.wants/$unit
target=$(readlink "$root$wants" || true)
check "unit enabled: $wants -> ${target:-nothing}" \
  in_chroot test -L "$wants" -a -f "$wants"
enabled=$(in_chroot systemctl is-enabled "$unit" 2>&1 || true)
check "systemctl is-enabled $unit: $enabled" test "$enabled" = enabled

# --- log rotation, manual pages, systemd readiness ---------------------------
rotate=/etc/logrotate.d/$PKG
sum=$(awk -v f="$rotate" '$1 == f { print $2 }' <<<"$conffiles")
have=$({ md5sum "$root$rotate" 2>/dev/null || true; } | cut -d' ' -f1)
check "conffile $rotate registered and as shipped" test -n "$sum" -a "$sum" = "$have"
check "logrotate installed (recommended by the package)" test "${status[logrotate]:-}" = ii
if [[ "${status[logrotate]:-}" == ii ]]; then
  # -d reads and checks the configuration and changes nothing.
  rotate_out=$(in_chroot logrotate -d -s /tmp/logrotate.state "$rotate" 2>&1 ||
    echo "exit status $?")
  rotate_err=$(grep -E '^error|exit status' <<<"$rotate_out" || true)
  check "the chroot's logrotate accepts $rotate${rotate_err:+: $rotate_err}" \
    test -z "$rotate_err"
fi
for page in /usr/share/man/man8/kestrova-transport.8.gz /usr/share/man/man5/transport.conf.5.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$root$page" 2>&1 >/dev/null || echo "man failed")
  check "manual page $page installed, renders without warnings${warnings:+: $warnings}" \
    test -f "$root$page" -a -z "$warnings"
done
for line in Type=notify NotifyAccess=main; do
  check "unit $unit has $line" grep -qx "$line" "$root$unit_file"
done
# --- end of log rotation, manual pages, systemd readiness ---------------------

# --- remove ---------------------------------------------------------------------
# What removal must keep: tasks, logs, the certificate, captured boot images.
printf '{"TaskID":"dummy"}\n' >"$root/etc/kestrova/tasks/dummy-task"
printf '{"msg":"dummy"}\n' >"$root/var/log/kestrova/transport.log"
printf 'dummy\n' >"$root/var/log/kestrova/v2v/v2v_dummy-task"
printf 'dummy\n' >"$root/etc/kestrova/boot/2012.mbr"
log "apt-get remove $PKG"
phase_start=$SECONDS
apt_phase remove remove -y "$PKG"
never_started remove
removed=$(in_chroot dpkg-query -W -f='${db:Status-Abbrev}' "$PKG" 2>/dev/null || true)
check "after remove: only configuration left (dpkg: $removed)" test "$removed" = "rc "
check "after remove: the daemon is gone" test ! -e "$root/usr/bin/$PKG"
check "after remove: the unit file is gone" test ! -e "$root$unit_file"
for kept in /etc/kestrova/tasks/dummy-task /var/log/kestrova/transport.log \
  /var/log/kestrova/v2v/v2v_dummy-task $pem /etc/kestrova/transport.conf \
  /etc/kestrova/boot/2012.mbr; do
  check "after remove: $kept kept" test -f "$root$kept"
done

# --- purge ----------------------------------------------------------------------
log "apt-get purge $PKG"
phase_start=$SECONDS
apt_phase purge purge -y "$PKG"
never_started purge
purged=$(in_chroot dpkg-query -W -f='${db:Status-Abbrev}' "$PKG" 2>/dev/null || true)
check "after purge: dpkg knows nothing of $PKG (${purged:-no record})" test -z "$purged" -o "$purged" = "un "
for gone in /etc/kestrova/tasks /var/log/kestrova /v2v $pem /var/lib/kestrova-transport \
  /etc/kestrova/transport.conf /etc/kestrova/grub.conf /etc/kestrova/post_process \
  "/etc/logrotate.d/$PKG" \
  "$wants" "/etc/systemd/system/$unit" \
  "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" \
  "/var/lib/systemd/deb-systemd-helper-masked/$unit"; do
  check "after purge: $gone removed" test ! -e "$root$gone" -a ! -L "$root$gone"
done
check "after purge: the captured boot image /etc/kestrova/boot/2012.mbr kept" \
  test -f "$root/etc/kestrova/boot/2012.mbr"
# --- host hygiene
check "after purge: $md_conf removed" test ! -e "$root$md_conf"
check "after purge: the udev rules removed" \
  test ! -e "$root$hold_rules/62-kestrova-target-disks.rules" -a ! -e "$root$hold_rules/70-kestrova-target-disks.rules"
# --- end of host hygiene

# The summary line and the exit status come from cleanup, after the unmount
# check.
